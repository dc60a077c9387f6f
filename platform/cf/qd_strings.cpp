#include "qd_strings.h"

#include "qd_plist_file.h"
#include "qd_text.h"

#include <algorithm>
#include <optional>

namespace qd::cf {

namespace {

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

class Parser {
public:
    explicit Parser(std::string_view text) : s_(text) {}

    Result<Dictionary> parse() {
        Dictionary table;
        // Every entry ends with ";", so there are at most that many: no regrowing as it fills.
        // (Capped: text full of ";" must not make a huge table up front.)
        const auto ends = static_cast<std::size_t>(std::count(s_.begin(), s_.end(), ';'));
        table.reserve(std::min<std::size_t>(ends, 4096));
        for (;;) {
            if (auto e = skip_space(); !e.empty())
                return fail(e);
            if (at_end())
                return table;
            auto key = token("a key");
            if (!key)
                return key.error();
            if (auto e = skip_space(); !e.empty())
                return fail(e);
            std::string value;
            if (peek() == '=') {
                ++pos_;
                if (auto e = skip_space(); !e.empty())
                    return fail(e);
                auto v = token("a value");
                if (!v)
                    return v.error();
                value = std::move(*v);
                if (auto e = skip_space(); !e.empty())
                    return fail(e);
            } else {
                value = *key; // `"key";` stands for itself
            }
            if (peek() != ';')
                return fail("expected \";\"");
            ++pos_;
            table.set(std::move(*key), Value(std::move(value)));
        }
    }

private:
    bool at_end() const { return pos_ >= s_.size(); }
    char peek() const { return at_end() ? '\0' : s_[pos_]; }

    Error fail(const std::string &what) const {
        std::size_t line = 1;
        for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i)
            line += s_[i] == '\n';
        return Error{ErrorCode::corrupt,
                     "strings table, line " + std::to_string(line) + ": " + what};
    }

    // Skips white space and comments; the text of an error, or empty.
    std::string skip_space() {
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
        return {};
    }

    Result<std::string> token(const char *what) {
        const char c = peek();
        if (c == '"' || c == '\'')
            return quoted(c);
        const std::size_t start = pos_;
        while (!at_end() && is_unquoted_char(s_[pos_]))
            ++pos_;
        if (pos_ == start)
            return fail(std::string("expected ") + what);
        return std::string(s_.substr(start, pos_ - start));
    }

    Result<std::string> quoted(char quote) {
        ++pos_;
        std::string out;
        char32_t pending_high = 0; // a \U high surrogate waiting for its pair (0: none)
        auto flush_high = [&] {
            if (pending_high) {
                append_utf8(out, 0xFFFD);
                pending_high = 0;
            }
        };
        for (;;) {
            // The text up to the closing quote or the next escape, in one piece.
            const std::size_t start = pos_;
            while (!at_end() && s_[pos_] != quote && s_[pos_] != '\\')
                ++pos_;
            if (pos_ > start) {
                flush_high();
                out.append(s_.substr(start, pos_ - start));
            }
            if (at_end())
                return fail("unterminated string");
            if (s_[pos_++] == quote) {
                flush_high();
                return out;
            }
            if (at_end())
                return fail("unterminated string");
            const char e = s_[pos_++];
            if (e == 'U' || e == 'u') {
                char32_t unit = 0;
                int digits = 0;
                while (digits < 4 && !at_end() && hex_digit_value(s_[pos_]) >= 0) {
                    unit = unit * 16 + static_cast<char32_t>(hex_digit_value(s_[pos_++]));
                    ++digits;
                }
                if (digits == 0)
                    return fail("\\U without hexadecimal digits");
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
            if (e >= '0' && e <= '7') {
                char32_t value = static_cast<char32_t>(e - '0');
                for (int i = 0; i < 2 && !at_end() && s_[pos_] >= '0' && s_[pos_] <= '7'; ++i)
                    value = value * 8 + static_cast<char32_t>(s_[pos_++] - '0');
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
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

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
        Dictionary strings;
        for (const auto &entry : *dict)
            if (entry.value.is<std::string>())
                strings.set(entry.key, entry.value);
        return strings;
    }
    std::string converted;
    return Parser(table_text(bytes, converted)).parse();
}

} // namespace qd::cf
