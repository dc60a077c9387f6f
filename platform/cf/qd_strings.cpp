/*
 * Turns the bytes of a strings table, or of a property list holding one, into key and value texts
 * in two ways: a Dictionary with each text decoded up front, or a StringsTable that keeps the text
 * and decodes a value when it is looked up. Both paths first tell property lists apart, bring
 * other bytes to UTF-8 and run the same Scanner, which hands out tokens as offsets into that text.
 * Decoding reports no errors, so it has to follow a scan that accepted the token. StringsTable
 * looks keys up through a hash index built once the scan has succeeded.
 */
#include "qd_strings.h"

#include "qd_plist_file.h"
#include "qd_text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>

namespace qd::cf {

namespace {

// Surrogates and values past U+10FFFF have no UTF-8 form, so they become U+FFFD and the output
// stays valid whatever an escape said. The lead byte carries the top bits and each following byte
// six more: U+00E9 gives 0xC0|3 and 0x80|0x29, that is C3 A9.
void append_utf8(std::string &out, char32_t cp) {
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool is_unquoted_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '$' || c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
}

// The table's text as UTF-8, from its byte-order mark or, without one, from its bytes: a view
// of bytes themselves when they are UTF-8 already (the common case, no copy), else of the
// converted text kept in `converted`.
std::string_view table_text(std::string_view bytes, std::string &converted) {
    auto starts = [&](std::string_view p) { return bytes.substr(0, p.size()) == p; };
    if (starts("\xFF\xFE"))
        return converted = decode_text_lossy(bytes.substr(2), Encoding::UTF16LE);
    if (starts("\xFE\xFF"))
        return converted = decode_text_lossy(bytes.substr(2), Encoding::UTF16BE);
    // The zero-byte tests must come before the UTF-8 test, because a NUL is valid UTF-8 and
    // unmarked UTF-16 of plain ASCII would pass it. A table opening with a quote starts 22 00 in
    // little-endian and 00 22 in big-endian order. Text with a UTF-8 mark skips both tests.
    if (starts("\xEF\xBB\xBF"))
        bytes.remove_prefix(3);
    else if (bytes.size() >= 2 && bytes[0] != '\0' && bytes[1] == '\0')
        return converted = decode_text_lossy(bytes, Encoding::UTF16LE);
    else if (bytes.size() >= 2 && bytes[0] == '\0' && bytes[1] != '\0')
        return converted = decode_text_lossy(bytes, Encoding::UTF16BE);
    if (is_valid_utf8(bytes))
        return bytes;
    // Old tables were saved in the system encoding.
    return converted = decode_text_lossy(bytes, system_encoding());
}

// A key or value as it stands in the text: where it is and whether it has escapes to decode.
// (Quoted: the text between the quotes; unquoted: the whole token.)
struct Token {
    // Offsets count from the start of the scanned text, so a token has meaning only together with
    // that same text.
    std::size_t start = 0;
    std::size_t length = 0;
    bool escaped = false;
};

// The text of an escaped token's characters, its escapes decoded. The scanner checked them, so
// this cannot fail.
std::string decode_escapes(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    // A high surrogate cannot be written until the next escape is known, so it is held here.
    // Whatever follows other than a low surrogate, be it plain text, another kind of escape or the
    // end, first flushes it as U+FFFD, which keeps the output in order.
    char32_t pending_high = 0; // a \U high surrogate waiting for its pair (0: none)
    auto flush_high = [&] {
        if (pending_high) {
            append_utf8(out, 0xFFFD);
            pending_high = 0;
        }
    };
    while (pos < s.size()) {
        // The text up to the next escape, in one piece.
        const std::size_t escape = std::min(s.find('\\', pos), s.size());
        if (escape > pos) {
            flush_high();
            out.append(s.substr(pos, escape - pos));
        }
        // With no escape left, escape equals s.size(), so pos lands past the end and the loop
        // stops.
        pos = escape + 1;
        if (pos >= s.size())
            break;
        const char e = s[pos++];
        if (e == 'U' || e == 'u') {
            char32_t unit = 0;
            // Takes one to four digits and stops at the first character that is not hexadecimal,
            // so \U41 followed by a space is "A". The scanner has made sure of the first digit.
            for (int digits = 0; digits < 4 && pos < s.size() && hex_digit_value(s[pos]) >= 0;
                 ++digits)
                unit = unit * 16 + static_cast<char32_t>(hex_digit_value(s[pos++]));
            // A pair is joined into one character: \UD83D\UDE00 gives 0x10000 + (0x3D << 10) +
            // 0x200 = U+1F600. A second high surrogate in a row turns the first into U+FFFD, and a
            // low one without a partner becomes U+FFFD in append_utf8.
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                flush_high();
                pending_high = unit;
            } else if (unit >= 0xDC00 && unit <= 0xDFFF && pending_high) {
                append_utf8(out, 0x10000 + ((pending_high - 0xD800) << 10) + (unit - 0xDC00));
                pending_high = 0;
            } else {
                flush_high();
                append_utf8(out, unit);
            }
            continue;
        }
        flush_high();
        // One to three octal digits name a code point, not a raw byte: \101 is 65, "A", while \351
        // is U+00E9 and comes out as two bytes. The largest, \777, is 511 and still fits the
        // two-byte form.
        if (e >= '0' && e <= '7') {
            char32_t value = static_cast<char32_t>(e - '0');
            for (int i = 0; i < 2 && pos < s.size() && s[pos] >= '0' && s[pos] <= '7'; ++i)
                value = value * 8 + static_cast<char32_t>(s[pos++] - '0');
            append_utf8(out, value);
            continue;
        }
        switch (e) {
        case 'a':
            out += '\a';
            break;
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'v':
            out += '\v';
            break;
        default:
            out += e; // \" \' \\ and any other character stand for themselves
        }
    }
    flush_high();
    return out;
}

std::string token_text(std::string_view text, const Token &token) {
    const std::string_view raw = text.substr(token.start, token.length);
    return token.escaped ? decode_escapes(raw) : std::string(raw);
}

// Checks the whole text and hands each entry, in file order, to the sink:
// `sink(key, value)`, value null for `"key";` (the key stands for itself).
class Scanner {
public:
    explicit Scanner(std::string_view text) : s_(text) {}

    // Entries reach the sink as they are read, so a sink may already have taken some when a later
    // error is returned; both callers drop their table in that case. White space and comments are
    // skipped before each token and each mark, and text that ends between entries is the one
    // successful end.
    template <class Sink> std::optional<Error> scan(Sink &&sink) {
        for (;;) {
            if (const char *e = skip_space())
                return fail(e);
            if (at_end())
                return std::nullopt;
            Token key, value;
            if (const char *e = token(key, "expected a key"))
                return fail(e);
            if (const char *e = skip_space())
                return fail(e);
            const bool has_value = peek() == '=';
            if (has_value) {
                ++pos_;
                if (const char *e = skip_space())
                    return fail(e);
                if (const char *e = token(value, "expected a value"))
                    return fail(e);
                if (const char *e = skip_space())
                    return fail(e);
            }
            // peek() gives NUL at the end of the text, so a last entry without its semicolon fails
            // here too.
            if (peek() != ';')
                return fail("expected \";\"");
            ++pos_;
            sink(key, has_value ? &value : nullptr);
        }
    }

private:
    bool at_end() const { return pos_ >= s_.size(); }
    char peek() const { return at_end() ? '\0' : s_[pos_]; }

    // Lines are counted from the start only when something fails, which spares the scan any
    // bookkeeping. The line is that of pos_: an unterminated comment is reported where it opens,
    // an unterminated string at the end of the text, and a missing semicolon at the next token,
    // which may be a line further down.
    Error fail(const char *what) const {
        std::size_t line = 1;
        for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i)
            line += s_[i] == '\n';
        return Error{ErrorCode::corrupt,
                     "strings table, line " + std::to_string(line) + ": " + what};
    }

    // Skips white space and comments; the text of an error, or null.
    const char *skip_space() {
        while (!at_end()) {
            const char c = s_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++pos_;
            } else if (s_.substr(pos_, 2) == "//") {
                const auto eol = s_.find('\n', pos_);
                pos_ = eol == std::string_view::npos ? s_.size() : eol + 1;
            } else if (s_.substr(pos_, 2) == "/*") {
                const auto close = s_.find("*/", pos_ + 2);
                if (close == std::string_view::npos)
                    return "unterminated comment";
                pos_ = close + 2;
            } else {
                break;
            }
        }
        return nullptr;
    }

    // The text of an error (missing: what a token missing is), or null.
    const char *token(Token &out, const char *missing) {
        const char c = peek();
        if (c == '"' || c == '\'')
            return quoted(out, c);
        out.start = pos_;
        while (!at_end() && is_unquoted_char(s_[pos_]))
            ++pos_;
        if (pos_ == out.start)
            return missing;
        out.length = pos_ - out.start;
        return nullptr;
    }

    // Finds the closing quote, checking on the way every escape that decoding would need.
    const char *quoted(Token &out, char quote) {
        out.start = ++pos_;
        // The next quote (null: there is none), unless an escape comes first; tables are mostly
        // plain text. Searched again only once an escape has taken it.
        const char *close = nullptr;
        // Tells "not searched yet" from "searched, none found". Without it, a string with no
        // closing quote but many escapes would be searched to the end of the text again after each
        // escape.
        bool searched = false;
        for (;;) {
            const char *from = s_.data() + pos_;
            const std::size_t rest = s_.size() - pos_;
            // In "a\"b" the first search finds the escaped quote. Once the escape has been stepped
            // over, that quote lies behind from, so the search runs again and finds the real end.
            if (!searched || (close != nullptr && close < from)) {
                close = static_cast<const char *>(std::memchr(from, quote, rest));
                searched = true;
            }
            const std::size_t before_close = close ? static_cast<std::size_t>(close - from) : rest;
            // Looking for a backslash no further than the quote keeps one short string from
            // scanning the rest of the table.
            const auto *escape = static_cast<const char *>(std::memchr(from, '\\', before_close));
            if (escape == nullptr) {
                pos_ += before_close;
                if (close == nullptr)
                    return "unterminated string";
                // pos_ is on the closing quote here: the length leaves it out, then pos_ steps
                // past it.
                out.length = pos_++ - out.start;
                return nullptr;
            }
            pos_ += static_cast<std::size_t>(escape - from) + 1;
            out.escaped = true;
            if (at_end())
                return "unterminated string";
            // The escaped character is consumed whatever it is, so an escaped quote or backslash
            // cannot end the string or start another escape. One hexadecimal digit after \U is
            // enough, as decoding accepts fewer than four.
            const char e = s_[pos_++];
            if ((e == 'U' || e == 'u') && (at_end() || hex_digit_value(s_[pos_]) < 0))
                return "\\U without hexadecimal digits";
        }
    }

    // Not owned: the text must outlive the scanner and stay unchanged while it runs.
    std::string_view s_;
    std::size_t pos_ = 0;
};

// Empty or blank input is no property list, so it goes on to the scanner and yields an empty
// table.
bool looks_like_plist(std::string_view bytes) {
    auto p = bytes.find_first_not_of(" \t\r\n");
    if (p == std::string_view::npos)
        return false;
    bytes.remove_prefix(p);
    return bytes.starts_with("bplist") || bytes.starts_with("<?xml") ||
           bytes.starts_with("<plist") || bytes.starts_with("<!DOCTYPE");
}

} // namespace

Result<Dictionary> parse_strings_table(std::string_view bytes) {
    if (looks_like_plist(bytes)) {
        auto dict = parse_plist_dictionary(bytes);
        if (!dict)
            return dict.error();
        // Numbers, arrays and other values that are not strings are left out without an error.
        Dictionary strings;
        for (const auto &entry : *dict)
            if (entry.value.is<std::string>())
                strings.set(entry.key, entry.value);
        return strings;
    }
    std::string converted;
    const std::string_view text = table_text(bytes, converted);
    Dictionary table;
    // Every entry ends with ";", so there are at most that many: no regrowing as it fills.
    // (Capped: text full of ";" must not make a huge table up front.)
    const auto ends = static_cast<std::size_t>(std::count(text.begin(), text.end(), ';'));
    table.reserve(std::min<std::size_t>(ends, 4096));
    auto broken = Scanner(text).scan([&](const Token &key, const Token *value) {
        std::string key_text = token_text(text, key);
        // The value is made before the key is moved into the table, since a lone key is copied to
        // serve as its own value.
        std::string value_text = value ? token_text(text, *value) : key_text;
        table.set(std::move(key_text), Value(std::move(value_text)));
    });
    if (broken)
        return *broken;
    return table;
}

// Takes the bytes by value so that text already in UTF-8 can be kept without a copy. Tokens are
// stored as 32-bit offsets instead of views, so they stay right when the table and its text are
// moved, as on return.
Result<StringsTable> StringsTable::read(std::string bytes) {
    StringsTable table;
    if (looks_like_plist(bytes)) {
        auto dict = parse_strings_table(bytes);
        if (!dict)
            return dict.error();
        table.plist_ = std::move(*dict);
        return table;
    }
    std::string converted;
    const std::string_view text = table_text(bytes, converted);
    if (!converted.empty()) {
        table.text_ = std::move(converted);
    } else if (!text.empty()) { // the bytes themselves, but for a byte-order mark
        // The distance is 3 after a UTF-8 mark and 0 otherwise. It has to be taken before bytes is
        // moved, because text points into bytes.
        const auto mark = static_cast<std::size_t>(text.data() - bytes.data());
        table.text_ = std::move(bytes);
        table.text_.erase(0, mark);
    }
    // Offsets, lengths and slot numbers are all 32-bit. An entry takes at least two characters, as
    // in "a;", so this limit on the text also bounds the entry count.
    if (table.text_.size() > UINT32_MAX)
        return Error{ErrorCode::corrupt, "strings table, larger than 4 GB"};
    const std::string_view kept = table.text_;

    auto broken = Scanner(kept).scan([&](const Token &key, const Token *value) {
        Entry entry{};
        // key_start has two meanings: an index into decoded_keys_ when the key had escapes,
        // otherwise an offset into text_. Keys are decoded now because each lookup compares them,
        // while values wait until find() asks for one.
        entry.key_decoded = key.escaped;
        if (key.escaped) {
            entry.key_start = static_cast<std::uint32_t>(table.decoded_keys_.size());
            table.decoded_keys_.push_back(token_text(kept, key));
        } else {
            entry.key_start = static_cast<std::uint32_t>(key.start);
            entry.key_length = static_cast<std::uint32_t>(key.length);
        }
        const Token &text_of_value = value ? *value : key;
        entry.value_start = static_cast<std::uint32_t>(text_of_value.start);
        entry.value_length = static_cast<std::uint32_t>(text_of_value.length);
        entry.value_escaped = text_of_value.escaped;
        table.entries_.push_back(entry);
    });
    if (broken)
        return *broken;

    // The slot count is a power of two, so a mask can replace the remainder, and at least twice
    // the entry count, so a probe always meets an empty slot. Nine entries need 18 and get 32.
    std::size_t slots = 16;
    while (slots < table.entries_.size() * 2)
        slots *= 2;
    table.slots_.assign(slots, 0);
    // Must run in file order: slot_of() returns the slot an equal key already holds, and the later
    // entry overwrites it. Slots hold the index plus one, leaving 0 to mean empty.
    for (std::size_t i = 0; i < table.entries_.size(); ++i) // a repeated key keeps its last value
        table.slots_[table.slot_of(table.key_of(table.entries_[i]))] =
            static_cast<std::uint32_t>(i + 1);
    return table;
}

// The view points into this table's own storage and is good only while the table lives unchanged.
std::string_view StringsTable::key_of(const Entry &entry) const {
    if (entry.key_decoded)
        return decoded_keys_[entry.key_start];
    return std::string_view(text_).substr(entry.key_start, entry.key_length);
}

// Returns the slot holding the key or, failing that, the empty one where it would go, which serves
// both filling and lookup. Collisions move on to the next slot and wrap round at the end. Needs a
// non-empty slots_ with at least one free slot, or the loop would not end.
std::size_t StringsTable::slot_of(std::string_view key) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = std::hash<std::string_view>{}(key)&mask;; slot = (slot + 1) & mask) {
        const std::uint32_t stored = slots_[slot];
        if (stored == 0 || key_of(entries_[stored - 1]) == key)
            return slot;
    }
}

std::optional<std::string> StringsTable::find(std::string_view key) const {
    if (plist_)
        return plist_->find_as<std::string>(key);
    // A table that was never filled by a scan has no slots, and slot_of() cannot work on none.
    if (slots_.empty())
        return std::nullopt;
    const std::uint32_t stored = slots_[slot_of(key)];
    if (stored == 0)
        return std::nullopt;
    const Entry &entry = entries_[stored - 1];
    return token_text(text_, Token{entry.value_start, entry.value_length, entry.value_escaped});
}

std::size_t StringsTable::size() const {
    if (plist_)
        return plist_->size();
    // Counts used slots rather than entries_, which still holds the overridden entries of repeated
    // keys.
    return static_cast<std::size_t>(
        std::count_if(slots_.begin(), slots_.end(), [](std::uint32_t s) { return s != 0; }));
}

} // namespace qd::cf
