/*
 * Converts text between UTF-8 and the other encodings through iconv. A conversion builds a
 * Converter, which borrows a descriptor from the calling thread's ConverterCache, checks ok() and
 * then calls run, where the loop over the input lives. The strict functions pass run no
 * replacement and turn its empty result into an Error; the lossy ones pass a replacement already
 * written in the target encoding, and the field functions build on both. UTF-8 checking does its
 * own byte tests without iconv and shares them with the step that skips bad input.
 */
#include "qd_text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iconv.h>
#include <optional>

namespace qd::cf {

namespace {

// The host-order case names its byte order outright, because with a bare "UTF-16" iconv may write
// or look for a byte-order mark.
const char *iconv_name(Encoding e) {
    switch (e) {
    case Encoding::MacRoman:
        return "MACINTOSH";
    case Encoding::UTF8:
        return "UTF-8";
    case Encoding::UTF16:
        return std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";
    case Encoding::UTF16BE:
        return "UTF-16BE";
    case Encoding::UTF16LE:
        return "UTF-16LE";
    case Encoding::ASCII:
        return "ASCII";
    case Encoding::ISOLatin1:
        return "ISO-8859-1";
    }
    return "UTF-8";
}

bool is_utf16(Encoding e) {
    return e == Encoding::UTF16 || e == Encoding::UTF16BE || e == Encoding::UTF16LE;
}

// Length of the well-formed UTF-8 sequence at the start of s, or 0 when it is not one.
std::size_t utf8_sequence_length(std::string_view s) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // Reads the first byte unchecked, so callers must pass at least one byte.
    const unsigned lead = byte(0);
    if (lead < 0x80)
        return 1;
    std::size_t n = 0;
    unsigned low = 0x80, high = 0xBF; // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF; // nothing past U+10FFFF
    }
    // n is still 0 for a stray continuation byte, for C0 and C1 and for F5 and above. The size
    // test has to come before byte(1): a lone E2 has n = 3 but one byte, and stops there.
    if (n == 0 || n > s.size() || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < n; ++i)
        if ((byte(i) & 0xC0) != 0x80)
            return 0;
    return n;
}

// Bytes of one input character of `from` to step over when it cannot be converted. For
// UTF-8 that is a whole sequence, or the broken start of one (one "?" per broken character).
std::size_t bad_input_length(std::string_view rest, Encoding from) {
    if (from == Encoding::UTF8) {
        if (const std::size_t n = utf8_sequence_length(rest))
            return n;
        const auto lead = static_cast<unsigned char>(rest[0]);
        const std::size_t expected = lead >= 0xC2 && lead <= 0xDF   ? 2
                                     : lead >= 0xE0 && lead <= 0xEF ? 3
                                     : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                                    : 1;
        // Stops early at a byte that is no continuation: for E2 82 41, expected is 3 but n ends at
        // 2, so the 41 ("A") is still converted.
        std::size_t n = 1;
        while (n < expected && n < rest.size() &&
               (static_cast<unsigned char>(rest[n]) & 0xC0) == 0x80)
            ++n;
        return n;
    }
    if (is_utf16(from))
        return rest.size() >= 2 ? 2 : rest.size();
    return 1;
}

// Opening a converter costs more than converting a label: each thread keeps one per pair of
// encodings, reset before every use.
class ConverterCache {
public:
    // Relies on ISOLatin1 being the last enumerator: one added after it would index past the table
    // in get.
    static constexpr int kEncodings = static_cast<int>(Encoding::ISOLatin1) + 1;
    ConverterCache() {
        for (auto &row : cds_)
            row.fill(kNone);
    }
    ~ConverterCache() {
        for (auto &row : cds_)
            for (iconv_t cd : row)
                if (cd != kNone && cd != kFailed)
                    iconv_close(cd);
    }
    ConverterCache(const ConverterCache &) = delete;
    ConverterCache &operator=(const ConverterCache &) = delete;

    // Opens the pair on first use and stores the outcome through the reference, kFailed included,
    // so a missing converter is not tried again. iconv_open takes the target before the source.
    iconv_t get(Encoding from, Encoding to) {
        iconv_t &cd = cds_[static_cast<int>(from)][static_cast<int>(to)];
        if (cd == kNone)
            cd = iconv_open(iconv_name(to), iconv_name(from));
        return cd;
    }

    static inline const iconv_t kFailed = reinterpret_cast<iconv_t>(-1);

private:
    static inline const iconv_t kNone = nullptr;
    std::array<std::array<iconv_t, kEncodings>, kEncodings> cds_;
};

// A descriptor carries conversion state, so two threads must not work with one at the same time.
ConverterCache &cache() {
    thread_local ConverterCache converters;
    return converters;
}

// Borrows its descriptor and never closes it. run hands cd_ straight to iconv, so ok() has to be
// checked first.
class Converter {
public:
    Converter(Encoding from, Encoding to) : cd_(cache().get(from, to)) {}
    bool ok() const { return cd_ != ConverterCache::kFailed; }

    // Converts all of input. At a character that cannot be converted, `replacement` (already
    // in the target encoding) is written and the character skipped; without a replacement
    // the conversion fails.
    std::optional<std::string> run(std::string_view input, Encoding from,
                                   std::optional<std::string_view> replacement) {
        std::string out;
        // A first guess that may be too small: one MacRoman byte can need three in UTF-8. The
        // E2BIG branch grows it.
        out.resize(input.size() * 2 + 16);
        std::size_t used = 0;
        char *in = const_cast<char *>(input.data());
        std::size_t in_left = input.size();
        // An earlier run may have stopped in the middle of its input; this puts the descriptor
        // back to its initial state.
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);
        for (;;) {
            // Worked out again on each pass, since a resize can move the buffer.
            char *dst = out.data() + used;
            std::size_t dst_left = out.size() - used;
            const std::size_t r = in_left ? iconv(cd_, &in, &in_left, &dst, &dst_left)
                                          : iconv(cd_, nullptr, nullptr, &dst, &dst_left);
            // Comes before the error tests because iconv has already written the good part ahead
            // of the stop.
            used = out.size() - dst_left;
            if (r != static_cast<std::size_t>(-1)) {
                if (in_left == 0)
                    break;
                continue;
            }
            if (errno == E2BIG) {
                out.resize(out.size() * 2);
                continue;
            }
            // EILSEQ (no such character or invalid input) or EINVAL (cut off at the end).
            if (!replacement)
                return std::nullopt;
            // At least one byte, so the loop moves on. "é" (C3 A9) going to ASCII is skipped as
            // two bytes and yields one replacement.
            const std::size_t skip = bad_input_length(std::string_view(in, in_left), from);
            in += skip;
            in_left -= skip;
            if (out.size() - used < replacement->size())
                out.resize(out.size() * 2 + replacement->size());
            std::memcpy(out.data() + used, replacement->data(), replacement->size());
            used += replacement->size();
        }
        out.resize(used);
        return out;
    }

private:
    iconv_t cd_;
};

std::string replacement_in(Encoding to, char ascii) {
    if (!is_utf16(to))
        return std::string(1, ascii);
    const bool big = to == Encoding::UTF16BE ||
                     (to == Encoding::UTF16 && std::endian::native == std::endian::big);
    return big ? std::string{'\0', ascii} : std::string{ascii, '\0'};
}

Error conversion_error(ErrorCode code, const char *what, Encoding e) {
    return Error{code, std::string(what) + " " + iconv_name(e)};
}

} // namespace

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        // Plain ASCII eight bytes at a time: the common case in property lists.
        if (i + 8 <= bytes.size()) {
            // The copy avoids an unaligned read. The mask picks the top bit of all eight bytes, so
            // zero means that all are ASCII.
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                i += 8;
                continue;
            }
        }
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = utf8_sequence_length(bytes.substr(i));
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

Result<std::string> encode_text(std::string_view utf8, Encoding to) {
    Converter c(Encoding::UTF8, to);
    if (!c.ok())
        return conversion_error(ErrorCode::invalid_argument, "no converter to", to);
    // run gives the same empty result for invalid UTF-8 and for a character the target lacks, so
    // both are reported as unencodable.
    auto out = c.run(utf8, Encoding::UTF8, std::nullopt);
    if (!out)
        return conversion_error(ErrorCode::unencodable, "the text has no form in", to);
    return std::move(*out);
}

Result<std::string> decode_text(std::string_view bytes, Encoding from) {
    Converter c(from, Encoding::UTF8);
    if (!c.ok())
        return conversion_error(ErrorCode::invalid_argument, "no converter from", from);
    auto out = c.run(bytes, from, std::nullopt);
    if (!out)
        return conversion_error(ErrorCode::corrupt, "the bytes are not valid", from);
    return std::move(*out);
}

std::string encode_text_lossy(std::string_view utf8, Encoding to, char replacement) {
    Converter c(Encoding::UTF8, to);
    if (!c.ok())
        return {};
    const std::string rep = replacement_in(to, replacement);
    return c.run(utf8, Encoding::UTF8, rep).value_or(std::string());
}

std::string decode_text_lossy(std::string_view bytes, Encoding from) {
    Converter c(from, Encoding::UTF8);
    if (!c.ok())
        return {};
    return c.run(bytes, from, std::string_view("\xEF\xBF\xBD")).value_or(std::string());
}

std::u16string utf8_to_utf16(std::string_view utf8) {
    Converter c(Encoding::UTF8, Encoding::UTF16);
    if (!c.ok())
        return {};
    const char16_t replacement = 0xFFFD;
    const std::string_view rep(reinterpret_cast<const char *>(&replacement), 2);
    const std::string bytes = c.run(utf8, Encoding::UTF8, rep).value_or(std::string());
    std::u16string out(bytes.size() / 2, u'\0');
    std::memcpy(out.data(), bytes.data(), out.size() * 2);
    return out;
}

std::string utf16_to_utf8(std::u16string_view utf16) {
    std::string_view bytes(reinterpret_cast<const char *>(utf16.data()), utf16.size() * 2);
    return decode_text_lossy(bytes, Encoding::UTF16);
}

FieldStatus encode_into_field(std::string_view utf8, std::span<char> field, Encoding to) {
    // Clearing first covers the failure returns and also supplies the terminator. The text must
    // not lie inside field, as it would be wiped before it is read.
    std::fill(field.begin(), field.end(), '\0');
    auto encoded = encode_text(utf8, to);
    if (!encoded)
        return FieldStatus::unconvertible;
    // For "abc", MacRoman needs 3 + 1 = 4 bytes and UTF-16 needs 6 + 2 = 8.
    const std::size_t terminator = is_utf16(to) ? 2 : 1;
    if (encoded->size() + terminator > field.size())
        return FieldStatus::too_long;
    std::memcpy(field.data(), encoded->data(), encoded->size());
    return FieldStatus::ok;
}

std::string decode_field(std::span<const char> field, Encoding from) {
    std::size_t length = 0;
    if (is_utf16(from)) {
        // Goes by whole units, so the zero byte in 00 41 does not end the string. In a field of
        // odd size without a terminator, the last byte is left out.
        while (length + 1 < field.size() && (field[length] != '\0' || field[length + 1] != '\0'))
            length += 2;
    } else {
        while (length < field.size() && field[length] != '\0')
            ++length;
    }
    return decode_text_lossy(std::string_view(field.data(), length), from);
}

std::size_t max_encoded_size(std::size_t length, Encoding encoding) {
    switch (encoding) {
    case Encoding::UTF8:
        // Three is the worst case per unit: a surrogate pair is two units but takes four bytes,
        // less than the six allowed for.
        return length * 3;
    case Encoding::UTF16:
    case Encoding::UTF16BE:
    case Encoding::UTF16LE:
        return length * 2;
    default:
        return length;
    }
}

} // namespace qd::cf
