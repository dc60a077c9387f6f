// Text encodings. Strings inside the system are UTF-8 std::strings; the system encoding of the
// files, driver records and fixed-size name fields is Mac OS Roman.
#pragma once

#include "qd_result.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace qd::cf {

enum class Encoding {
    MacRoman,
    UTF8,
    UTF16, // host byte order, no byte-order mark
    UTF16BE,
    UTF16LE,
    ASCII,
    ISOLatin1,
};

// The encoding the system's byte strings use.
constexpr Encoding system_encoding() {
    return Encoding::MacRoman;
}

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past
// U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The value of one hexadecimal digit, or -1 for any other character.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// UTF-8 text → bytes in `to`. Fails with ErrorCode::unencodable when a character has no form
// in that encoding or the text is not valid UTF-8.
Result<std::string> encode_text(std::string_view utf8, Encoding to);
// Bytes in `from` → UTF-8. Fails with ErrorCode::corrupt on bytes that are not valid there.
Result<std::string> decode_text(std::string_view bytes, Encoding from);

// Like encode_text, but every character that does not convert (and every invalid UTF-8
// byte) becomes `replacement`, which must be ASCII.
std::string encode_text_lossy(std::string_view utf8, Encoding to, char replacement = '?');
// Like decode_text, with U+FFFD for every byte that is not valid in `from`.
std::string decode_text_lossy(std::string_view bytes, Encoding from);

std::u16string utf8_to_utf16(std::string_view utf8);  // invalid bytes become U+FFFD
std::string utf16_to_utf8(std::u16string_view utf16); // lone surrogates become U+FFFD

enum class FieldStatus { ok, too_long, unconvertible };

// Puts the text into a fixed-size byte field as a NUL-terminated string in `to`; the rest of
// the field is zero. When the text does not fit with its NUL (too_long) or does not convert
// (unconvertible), the field is left all zero so that no half-written name is ever used.
FieldStatus encode_into_field(std::string_view utf8, std::span<char> field,
                              Encoding to = system_encoding());
// The NUL-terminated (or field-long) string of a fixed-size field, as UTF-8.
std::string decode_field(std::span<const char> field, Encoding from = system_encoding());

// The most bytes `length` UTF-16 code units can take in an encoding (for sizing buffers).
std::size_t max_encoded_size(std::size_t length, Encoding encoding);

} // namespace qd::cf
