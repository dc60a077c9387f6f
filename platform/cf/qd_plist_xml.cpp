// The XML writer: walks the values once, checks what no file can hold on the way, and spells
// everything as libplist's writer does (tabs, entities, number forms, base64 line widths), so
// that files come out byte for byte as they always have; only a CR in text is written as a
// reference, where libplist writes it raw and readers then take it for a line end.
#include "qd_plist_nodes.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

namespace qd::cf::detail {

namespace {

// The root value follows this at depth 0, so it stands at the left margin like the plist tag
// itself.
constexpr std::string_view kProlog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                     "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                                     "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                                     "<plist version=\"1.0\">\n";
constexpr std::string_view kEpilog = "</plist>\n";

// The 11323 days from 1970-01-01 to 2001-01-01, times 86400. The writer adds it to reach Unix time
// and the reader subtracts it, so both must use the same number.
constexpr std::int64_t kUnixSecondsAt2001 = 978307200;

void indent(std::string &out, unsigned depth) {
    out.append(depth, '\t');
}

// Text with the three characters XML cannot hold as they are spelled as entities, and a CR
// as a character reference, since readers make a raw one LF; nothing else is touched.
void append_escaped(std::string &out, std::string_view text) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char *entity = nullptr;
        switch (text[i]) {
        case '\r':
            entity = "&#13;";
            break;
        case '<':
            entity = "&lt;";
            break;
        case '>':
            entity = "&gt;";
            break;
        case '&':
            entity = "&amp;";
            break;
        default:
            continue;
        }
        out.append(text.data() + start, i - start);
        out.append(entity);
        start = i + 1;
    }
    out.append(text.data() + start, text.size() - start);
}

// The text goes in unescaped, so callers pass what holds no markup: numbers, the names of special
// reals, and dates.
void append_element(std::string &out, std::string_view tag, std::string_view text) {
    out += '<';
    out += tag;
    out += '>';
    out += text;
    out += "</";
    out += tag;
    out += ">\n";
}

void append_integer(std::string &out, std::int64_t value) {
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
    // room and its error code is not looked at.
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    append_element(out, "integer", std::string_view(buffer, end - buffer));
}

// 17 significant digits, as printf's %.17g gives them; zero, infinities and NaN by name.
void append_real(std::string &out, double value) {
    char buffer[40];
    std::string_view text;
    // NaN and the infinities must be caught before to_chars, which has spellings of its own for
    // them. Negative zero compares equal to 0.0 and so is written without its sign.
    if (std::isnan(value))
        text = "nan";
    else if (std::isinf(value))
        text = value > 0 ? "+infinity" : "-infinity";
    else if (value == 0.0)
        text = "0.0";
    else {
        // 17 digits are enough to get the same double back when the text is read: 0.1 is written
        // as 0.10000000000000001. The longest result has 24 characters (sign, point, 17 digits and
        // an exponent such as e-308), which fits the buffer.
        const auto end =
            std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 17)
                .ptr;
        text = std::string_view(buffer, end - buffer);
    }
    append_element(out, "real", text);
}

// The civil date of a day count from 1970-01-01 (proleptic Gregorian calendar).
void civil_from_days(std::int64_t days, std::int64_t &year, unsigned &month, unsigned &day) {
    // Counts from 0000-03-01 instead of 1970-01-01. With years starting in March the leap day is
    // the last day of a year and shifts no month after it.
    days += 719468;
    // Division in C++ cuts toward zero, so negative counts are first lowered by 146096 to round
    // down. An era is 400 years, or 146097 days, and day_of_era then lies in 0 to 146096.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned day_of_era = static_cast<unsigned>(days - era * 146097);
    // Takes out the leap days passed so far, so that dividing by 365 gives the year. For
    // 1970-01-01 day_of_era is 135080, and (135080 - 92 + 3 - 0) / 365 is 369.
    const unsigned year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Months counted from March run 31, 30, 31, 30, 31 days, 153 for five, which this formula
    // follows. Day 306 gives shifted month 10, which is January, and day 306 - 306 + 1 = 1.
    const unsigned shifted_month = (5 * day_of_year + 2) / 153;
    day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    // January and February end a year that began in March, so they belong to the next civil year:
    // 369 + 4 * 400 + 1 = 1970.
    year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2);
}

// Writes exactly width digits, filled from the right with leading zeros (7 in width 2 is "07"),
// and moves the caller's pointer past them. Digits beyond width would be dropped.
void append_digits(char *&at, unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    at += width;
}

// Whole seconds, as 2001-01-01T00:00:00Z.
void append_date(std::string &out, std::int64_t seconds_since_2001) {
    const std::int64_t unix_seconds = seconds_since_2001 + kUnixSecondsAt2001;
    std::int64_t days = unix_seconds / 86400, second_of_day = unix_seconds % 86400;
    // The remainder takes the sign of the dividend, so times before 1970 need a borrow from the
    // day: -1 gives day 0 and second -1, corrected to day -1 and second 86399, which is
    // 1969-12-31T23:59:59Z.
    if (second_of_day < 0) {
        second_of_day += 86400;
        --days;
    }
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(days, year, month, day);
    char buffer[40];
    char *at = buffer;
    // Years of four digits get the fixed width; others are spelled with as many digits as they
    // have, and a minus sign when negative.
    if (year >= 1000 && year <= 9999)
        append_digits(at, static_cast<unsigned>(year), 4);
    else
        at = std::to_chars(at, buffer + 20, year).ptr;
    *at++ = '-';
    append_digits(at, month, 2);
    *at++ = '-';
    append_digits(at, day, 2);
    *at++ = 'T';
    const auto s = static_cast<unsigned>(second_of_day);
    append_digits(at, s / 3600, 2);
    *at++ = ':';
    append_digits(at, s / 60 % 60, 2);
    *at++ = ':';
    append_digits(at, s % 60, 2);
    *at++ = 'Z';
    append_element(out, "date", std::string_view(buffer, at - buffer));
}

void append_base64(std::string &out, const unsigned char *bytes, std::size_t count) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t start = out.size();
    // Room for four characters per started group of three bytes, so 4 bytes take 8 characters. The
    // pointer is taken after the resize because resizing may move the string's storage.
    out.resize(start + (count + 2) / 3 * 4);
    char *at = out.data() + start;
    std::size_t i = 0;
    for (; i + 3 <= count; i += 3) {
        const std::uint32_t triple = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        *at++ = alphabet[triple >> 18];
        *at++ = alphabet[(triple >> 12) & 63];
        *at++ = alphabet[(triple >> 6) & 63];
        *at++ = alphabet[triple & 63];
    }
    // One or two bytes are left over. The missing ones count as zero bits, and "=" stands for the
    // digits they would have filled: the single byte 77 gives digits 19 and 16, hence "TQ==".
    if (i < count) {
        const std::uint32_t triple = (bytes[i] << 16) | (i + 1 < count ? bytes[i + 1] << 8 : 0);
        *at++ = alphabet[triple >> 18];
        *at++ = alphabet[(triple >> 12) & 63];
        *at++ = i + 1 < count ? alphabet[(triple >> 6) & 63] : '=';
        *at++ = '=';
    }
}

// Lines of base64 as wide as 76 columns less the indentation (tabs counted as eight, and at
// most eight of them), the closing tag at the element's own depth.
void append_data(std::string &out, std::string_view bytes, unsigned depth) {
    out += "<data>\n";
    const unsigned line_indent = depth > 8 ? 8 : depth;
    // Bytes per line, a multiple of three so that padding can appear on the last line alone. Depth
    // 0 gives 57 bytes (76 characters), depth 1 gives 51 (68 characters), and depth 8 or more
    // gives 9 (12 characters). Without the limit of 8 the unsigned subtraction would wrap round
    // from depth 10 on.
    const std::size_t per_line = (76 - line_indent * 8) / 4 * 3;
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    // With no bytes the loop does not run, and the opening and closing tags stand on lines of
    // their own with nothing between.
    for (std::size_t done = 0; done < bytes.size();) {
        const std::size_t count = std::min(per_line, bytes.size() - done);
        indent(out, line_indent);
        append_base64(out, p + done, count);
        out += '\n';
        done += count;
    }
    indent(out, depth);
    out += "</data>\n";
}

// Picks the spelling by the alternative the scalar holds: 1 is a number, 2 a bool, 3 a date, and
// the rest is text or data in bytes. The caller has already written the indentation and turned
// away scalars marked unencodable.
void append_scalar(std::string &out, const Scalar &scalar, unsigned depth) {
    switch (scalar.held.index()) {
    case 1: {
        const Number &n = std::get<Number>(scalar.held);
        if (n.is_float()) {
            append_real(out, n.get<double>());
        } else if (scalar.wide_unsigned) {
            // Formatted here because append_integer takes a signed number, which would show values
            // above 9223372036854775807 as negative. The largest has 20 digits and fits the
            // buffer.
            char buffer[24];
            const auto end =
                std::to_chars(buffer, buffer + sizeof buffer, n.get<std::uint64_t>()).ptr;
            append_element(out, "integer", std::string_view(buffer, end - buffer));
        } else {
            append_integer(out, n.get<std::int64_t>());
        }
        return;
    }
    case 2:
        out += std::get<bool>(scalar.held) ? "<true/>\n" : "<false/>\n";
        return;
    case 3: {
        // libplist keeps whole seconds and microseconds, and writes their sum cut toward zero.
        const DateParts parts = date_parts(std::get<Date>(scalar.held));
        // The cast drops the fraction toward zero, so for dates before 2001 the result is the
        // later second: a sum of -1.5 becomes -1, written as 2000-12-31T23:59:59Z.
        append_date(out, static_cast<std::int64_t>(parts.whole + parts.usec / 1000000));
        return;
    }
    default:
        if (scalar.is_text) {
            out += "<string>";
            append_escaped(out, scalar.bytes);
            out += "</string>\n";
        } else {
            append_data(out, scalar.bytes, depth);
        }
        return;
    }
}

} // namespace

// Expects out to end at the start of a line and leaves it so, since each element ends with a
// newline. The result is null on success; a reason found deep in the tree is handed up unchanged
// through the recursion, and writing stops there.
const char *Access::append_xml(const Value &shown_value, unsigned depth, std::string &out) {
    const Value &value = shown_value.shown();
    indent(out, depth);
    if (const auto *array = std::get_if<Array>(&value.v_)) {
        // An empty container is a single self-closing tag, which the reader below takes through
        // the empty flag of tag().
        if (array->items_.empty()) {
            out += "<array/>\n";
            return nullptr;
        }
        out += "<array>\n";
        for (const auto &element : array->items_)
            if (const char *why = append_xml(element.value, depth + 1, out))
                return why;
        indent(out, depth);
        out += "</array>\n";
        return nullptr;
    }
    if (const auto *dict = std::get_if<Dictionary>(&value.v_)) {
        if (dict->entries_.empty()) {
            out += "<dict/>\n";
            return nullptr;
        }
        out += "<dict>\n";
        for (const auto &entry : dict->entries_) {
            // The flag is kept with the entry, so keys need no scan here. It is tested before the
            // key is written, and the first bad entry ends the whole walk.
            if (entry.unencodable_key)
                return kUnencodableKey;
            indent(out, depth + 1);
            out += "<key>";
            append_escaped(out, entry.key);
            out += "</key>\n";
            if (const char *why = append_xml(entry.value, depth + 1, out))
                return why;
        }
        indent(out, depth);
        out += "</dict>\n";
        return nullptr;
    }
    const auto &scalar = std::get<Scalar>(value.v_);
    // One flag covers dates and text, so the kind decides which reason is given.
    if (scalar.unencodable)
        return value.kind() == Value::Kind::Date ? kUnencodableDate : kUnencodableText;
    append_scalar(out, scalar, depth);
    return nullptr;
}

const char *Access::write_xml(const Value &value, std::string &out) {
    // Replaces whatever out held before. The closing tag is added just when the whole walk
    // succeeded.
    out.assign(kProlog);
    if (const char *why = append_xml(value, 0, out))
        return why;
    out += kEpilog;
    return nullptr;
}

} // namespace qd::cf::detail

// ---------------------------------------------------------------------------------------
// Reading

namespace qd::cf::detail {

namespace {

// The inverse of civil_from_days, with the same March-based years. For 2001-01-01 the year becomes
// 2000, so era is 5 and day_of_year 306, and 730485 + 306 - 719468 = 11323. The month must be 1 to
// 12 and the day at least 1; date() checks both first.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned year_of_era = static_cast<unsigned>(year - era * 400);
    const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The digit's value, 0 to 63, or -1 for other characters. Spaces and "=" also give -1, so data()
// handles them before it asks.
int base64_digit(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// A reader of property lists in the form writers make them: one pass over the bytes, the
// values built as it goes. Whatever it is not sure of, it leaves to libplist (every answer
// "not sure" is false), so that it only ever agrees with libplist's reading.
class XmlReader {
public:
    // The reader points into bytes without copying them, so they must stay in place until
    // document() returns. It serves for one reading, as at_ is not set back.
    explicit XmlReader(std::string_view bytes)
        : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

    std::optional<Value> document() {
        if (take("<?xml") && !(attributes() && take("?>")))
            return std::nullopt;
        skip_misc();
        if (take("<!DOCTYPE")) {
            // Up to the '>' outside its quoted names; one with an internal subset is libplist's.
            char quote = 0;
            for (; at_ < end_ && (quote || *at_ != '>'); ++at_) {
                if (*at_ == '[' || *at_ == '<')
                    return std::nullopt;
                if (quote ? *at_ == quote : *at_ == '"' || *at_ == '\'')
                    quote = quote ? 0 : *at_;
            }
            if (!take(">"))
                return std::nullopt;
            skip_misc();
        }
        if (!take("<plist") || !attributes() || !take(">"))
            return std::nullopt;
        skip_misc();
        Value root;
        if (!value(root, 0))
            return std::nullopt;
        skip_misc();
        if (!end_tag("plist"))
            return std::nullopt;
        skip_misc();
        if (at_ != end_)
            return std::nullopt;
        return root;
    }

private:
    bool follows(std::string_view s) const {
        return static_cast<std::size_t>(end_ - at_) >= s.size() &&
               std::string_view(at_, s.size()) == s;
    }
    bool take(std::string_view s) {
        if (!follows(s))
            return false;
        at_ += s.size();
        return true;
    }
    const char *find(char c) const {
        return static_cast<const char *>(std::memchr(at_, c, end_ - at_));
    }
    bool skip_past(std::string_view s) {
        const std::string_view rest(at_, end_ - at_);
        const auto found = rest.find(s);
        if (found == std::string_view::npos)
            return false;
        at_ += found + s.size();
        return true;
    }
    // Spaces, comments and processing instructions (those with quotes in them are
    // libplist's, which reads the quotes).
    void skip_misc() {
        for (;;) {
            skip_spaces();
            const bool comment = follows("<!--");
            if (!comment && !follows("<?"))
                return;
            const char *start = at_;
            at_ += comment ? 4 : 2;
            if (!skip_past(comment ? "-->" : "?>") ||
                (!comment && std::string_view(start, at_ - start).find_first_of("\"'") !=
                                 std::string_view::npos)) {
                at_ = start;
                return;
            }
        }
    }
    void skip_spaces() {
        while (at_ < end_ && is_space(*at_))
            ++at_;
    }
    // "</name>", with spaces before the '>' as XML allows; nothing is taken when it does not
    // follow.
    bool end_tag(std::string_view name) {
        const char *start = at_;
        if (take("</") && take(name)) {
            skip_spaces();
            if (take(">"))
                return true;
        }
        at_ = start;
        return false;
    }

    // Attributes, each after a space: name="value" (or in single quotes), then any spaces.
    bool attributes() {
        for (;;) {
            const char *start = at_;
            while (at_ < end_ && is_space(*at_))
                ++at_;
            const char *name = at_;
            while (at_ < end_ && ((*at_ >= 'a' && *at_ <= 'z') || (*at_ >= 'A' && *at_ <= 'Z')))
                ++at_;
            // No further name: the spaces are already skipped, and the caller checks that the tag
            // really ends here.
            if (at_ == name)
                return true;
            if (name == start || !take("=") || at_ == end_ || (*at_ != '"' && *at_ != '\''))
                return false;
            const char quote = *at_++;
            // Stops at "<" and "&" as well as at the quote. A value holding either then fails the
            // take() below, so no entity needs resolving in attributes.
            while (at_ < end_ && *at_ != quote && *at_ != '<' && *at_ != '&')
                ++at_;
            if (!take(std::string_view(&quote, 1)))
                return false;
        }
    }

    // The tag name after '<', up to '>' or "/>"; empty sets whether it closed itself.
    bool tag(std::string_view &name, bool &empty) {
        if (!take("<"))
            return false;
        const char *start = at_;
        while (at_ < end_ && *at_ >= 'a' && *at_ <= 'z')
            ++at_;
        name = std::string_view(start, at_ - start);
        skip_spaces();
        if (take(">")) {
            empty = false;
            return true;
        }
        empty = true;
        return take("/>");
    }

    // Character data up to the closing tag, entities and CDATA sections resolved, and line
    // ends (CR LF, or a CR alone) made LF as XML reads them; a CR spelled &#13; stays.
    bool text(std::string_view name, std::string &out) {
        out.clear();
        for (;;) {
            const char *start = at_;
            while (at_ < end_ && *at_ != '<' && *at_ != '&' && *at_ != '\r')
                ++at_;
            out.append(start, at_ - start);
            if (at_ == end_)
                return false;
            if (*at_ == '\r') {
                line_end(out);
                continue;
            }
            if (*at_ == '&') {
                if (!entity(out))
                    return false;
                continue;
            }
            if (take("<![CDATA[")) {
                const char *cdata = at_;
                if (!skip_past("]]>"))
                    return false;
                append_with_line_ends(out, cdata, at_ - 3);
                continue;
            }
            if (take("<!--")) {
                if (!skip_past("-->"))
                    return false;
                continue;
            }
            return end_tag(name);
        }
    }

    // At a CR: one LF for it, and for the LF after it when one follows.
    void line_end(std::string &out) {
        out += '\n';
        ++at_;
        if (at_ < end_ && *at_ == '\n')
            ++at_;
    }
    static void append_with_line_ends(std::string &out, const char *from, const char *to) {
        for (;;) {
            const char *cr = static_cast<const char *>(std::memchr(from, '\r', to - from));
            if (!cr) {
                out.append(from, to - from);
                return;
            }
            out.append(from, cr - from);
            out += '\n';
            from = cr + 1 < to && cr[1] == '\n' ? cr + 2 : cr + 1;
        }
    }

    bool entity(std::string &out) {
        static constexpr std::pair<std::string_view, char> named[] = {
            {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}};
        for (const auto &[spelling, c] : named)
            if (take(spelling)) {
                out += c;
                return true;
            }
        if (!take("&#"))
            return false;
        const bool hex = take("x");
        std::uint32_t code = 0;
        int digits = 0;
        // Seven digits are enough for the largest code point (1114111) and keep code well inside
        // 32 bits even in hexadecimal. Leading zeros count toward the seven. As an example,
        // "&#x41;" gives 4 * 16 + 1 = 65, the letter A.
        for (; at_ < end_ && *at_ != ';'; ++at_, ++digits) {
            const char c = *at_;
            int d = c >= '0' && c <= '9' ? c - '0' : -1;
            if (hex && d < 0 && c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            if (hex && d < 0 && c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            if (d < 0 || digits >= 7)
                return false;
            code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
        }
        // Refuses "&#;", a missing semicolon, NUL, numbers beyond Unicode and the surrogates,
        // which have no UTF-8 form.
        if (digits == 0 || !take(";") || code == 0 || code > 0x10FFFF ||
            (code >= 0xD800 && code <= 0xDFFF))
            return false;
        append_utf8(out, code);
        return true;
    }

    // Plain text of the closing tag's element with nothing to resolve, without the spaces
    // around it.
    bool plain(std::string_view name, std::string_view &out) {
        const char *start = at_;
        const char *close = find('<');
        if (!close)
            return false;
        at_ = close;
        out = std::string_view(start, close - start);
        while (!out.empty() && is_space(out.front()))
            out.remove_prefix(1);
        while (!out.empty() && is_space(out.back()))
            out.remove_suffix(1);
        return out.find('&') == std::string_view::npos && end_tag(name);
    }

    bool integer(Value &out) {
        std::string_view digits;
        if (!plain("integer", digits))
            return false;
        const bool negative = !digits.empty() && digits[0] == '-';
        if (negative || (!digits.empty() && digits[0] == '+'))
            digits.remove_prefix(1);
        // Leading zeros (octal to libplist), other bases and an empty element are libplist's
        // to read.
        if (digits.empty() || digits.size() > 20 || (digits[0] == '0' && digits.size() > 1))
            return false;
        std::uint64_t magnitude = 0;
        const auto [end, error] =
            std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        if (error != std::errc() || end != digits.data() + digits.size())
            return false;
        constexpr std::uint64_t kSignedMax = std::numeric_limits<std::int64_t>::max();
        if (negative) {
            if (magnitude > kSignedMax + 1)
                return false;
            out = Access::file_integer(~magnitude + 1, false);
        } else {
            out = Access::file_integer(magnitude, magnitude > kSignedMax);
        }
        return true;
    }

    bool real(Value &out) {
        std::string_view text;
        if (!plain("real", text))
            return false;
        // [-+]digits[.[digits]] or [-+].digits, then [e[-+]digits]; or the names of
        // infinity and NaN. Other forms (hexadecimal, text after the number) are libplist's.
        const bool negative = !text.empty() && text[0] == '-';
        if (negative || (!text.empty() && text[0] == '+'))
            text.remove_prefix(1);
        if (const auto named = special_real(text)) {
            out = Value(negative ? -*named : *named);
            return true;
        }
        std::size_t i = 0;
        const auto digits = [&] {
            const std::size_t start = i;
            while (i < text.size() && text[i] >= '0' && text[i] <= '9')
                ++i;
            return i > start;
        };
        const bool whole = digits();
        if (i < text.size() && text[i] == '.') {
            ++i;
            if (!digits() && !whole)
                return false;
        } else if (!whole) {
            return false;
        }
        if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
            ++i;
            if (i < text.size() && (text[i] == '-' || text[i] == '+'))
                ++i;
            if (!digits())
                return false;
        }
        double d = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), d);
        if (i != text.size() || error != std::errc() || end != text.data() + text.size())
            return false;
        out = Value(negative ? -d : d);
        return true;
    }

    // Infinity or NaN by one of the names readers know, in any case.
    static std::optional<double> special_real(std::string_view text) {
        const auto is = [&](std::string_view name) {
            return text.size() == name.size() &&
                   std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) {
                       return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
                   });
        };
        if (is("inf") || is("infinity"))
            return std::numeric_limits<double>::infinity();
        if (is("nan"))
            return std::numeric_limits<double>::quiet_NaN();
        return std::nullopt;
    }

    bool date(Value &out) {
        std::string_view text;
        if (!plain("date", text) || text.size() != 20)
            return false;
        unsigned field[6];
        // A field starts at its offset and must be followed by its separator: the year fills 0 to
        // 3 with "-" at 4, and the seconds fill 17 and 18 with "Z" at 19. The size of 20 checked
        // above keeps these accesses in range.
        static constexpr int offsets[6] = {0, 5, 8, 11, 14, 17};
        static constexpr char separators[] = "--T::Z";
        for (int f = 0; f < 6; ++f) {
            const int width = f == 0 ? 4 : 2;
            unsigned v = 0;
            for (int k = 0; k < width; ++k) {
                const char c = text[offsets[f] + k];
                if (c < '0' || c > '9')
                    return false;
                v = v * 10 + static_cast<unsigned>(c - '0');
            }
            if (text[offsets[f] + width] != separators[f])
                return false;
            field[f] = v;
        }
        static constexpr unsigned month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        const unsigned year = field[0], month = field[1], day = field[2];
        const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
        // The month is tested before it serves as an index. The table allows 29 days in February,
        // so the leap test has the last word: 2000-02-29 passes and 1900-02-29 does not.
        if (year < 1000 || month < 1 || month > 12 || day < 1 || day > month_days[month - 1] ||
            (month == 2 && day == 29 && !leap) || field[3] > 23 || field[4] > 59 || field[5] > 59)
            return false;
        const std::int64_t unix_seconds =
            days_from_civil(year, month, day) * 86400 + field[3] * 3600 + field[4] * 60 + field[5];
        out = Access::file_date(static_cast<double>(unix_seconds - kUnixSecondsAt2001));
        return true;
    }

    bool data(Value &out) {
        const char *close = find('<');
        if (!close)
            return false;
        std::string bytes;
        bytes.reserve(static_cast<std::size_t>(close - at_) / 4 * 3);
        std::uint32_t group = 0;
        int in_group = 0, padding = 0;
        for (; at_ < close; ++at_) {
            const char c = *at_;
            if (is_space(c))
                continue;
            if (c == '=') {
                // Padding only closes the last group.
                if (in_group < 2 || ++padding + in_group > 4)
                    return false;
                continue;
            }
            const int d = base64_digit(c);
            if (d < 0 || padding > 0)
                return false;
            group = group << 6 | static_cast<std::uint32_t>(d);
            if (++in_group == 4) {
                bytes += static_cast<char>(group >> 16);
                bytes += static_cast<char>(group >> 8);
                bytes += static_cast<char>(group);
                group = 0;
                in_group = 0;
            }
        }
        if (padding > 0) {
            if (in_group + padding != 4)
                return false;
            group <<= 6 * padding;
            bytes += static_cast<char>(group >> 16);
            if (in_group == 3)
                bytes += static_cast<char>(group >> 8);
        } else if (in_group != 0) {
            return false;
        }
        if (!end_tag("data"))
            return false;
        out = Access::file_text(std::move(bytes), false);
        return true;
    }

    // A value inside `depth` containers. Files nesting deeper than the bound are left to the
    // check before libplist, which refuses them.
    bool value(Value &out, unsigned depth) {
        std::string_view name;
        bool empty = false;
        if (!tag(name, empty))
            return false;
        if ((name == "dict" || name == "array") && depth >= kMaxNesting)
            return false;
        if (name == "dict") {
            // The entries wait on the reader's stack until the dictionary is whole, so that
            // its storage is allocated once.
            const std::size_t base = values_.size(), key_base = keys_.size();
            while (!empty) {
                skip_misc();
                if (end_tag("dict"))
                    break;
                std::string_view key_tag;
                bool key_empty = false;
                std::string key;
                if (!tag(key_tag, key_empty) || key_tag != "key" || key_empty || !text("key", key))
                    return false;
                skip_misc();
                Value child;
                if (!value(child, depth + 1))
                    return false;
                keys_.push_back(std::move(key));
                values_.push_back(std::move(child));
            }
            Dictionary dict;
            Access::reserve(dict, values_.size() - base);
            for (std::size_t i = base; i < values_.size(); ++i)
                Access::append(dict, std::move(keys_[key_base + i - base]), std::move(values_[i]));
            keys_.resize(key_base);
            values_.resize(base);
            out = Value(std::move(dict));
            return true;
        }
        if (name == "array") {
            const std::size_t base = values_.size();
            while (!empty) {
                skip_misc();
                if (end_tag("array"))
                    break;
                Value child;
                if (!value(child, depth + 1))
                    return false;
                values_.push_back(std::move(child));
            }
            Array array;
            Access::reserve(array, values_.size() - base);
            for (std::size_t i = base; i < values_.size(); ++i)
                Access::append(array, std::move(values_[i]));
            values_.resize(base);
            out = Value(std::move(array));
            return true;
        }
        if (name == "true" || name == "false") {
            if (!empty && !end_tag(name))
                return false;
            out = Value(name == "true");
            return true;
        }
        if (empty) {
            if (name != "string" && name != "data")
                return false;
            out = Access::file_text(std::string(), name == "string");
            return true;
        }
        if (name == "string") {
            std::string bytes;
            if (!text("string", bytes))
                return false;
            out = Access::file_text(std::move(bytes), true);
            return true;
        }
        if (name == "integer")
            return integer(out);
        if (name == "real")
            return real(out);
        if (name == "date")
            return date(out);
        if (name == "data")
            return data(out);
        return false;
    }

    const char *at_;
    const char *end_;
    // The entries of the containers being read, innermost last (keys only for dictionaries).
    std::vector<std::string> keys_;
    std::vector<Value> values_;
};

} // namespace

std::optional<Value> read_xml(std::string_view bytes) {
    return XmlReader(bytes).document();
}

// Encodes a code point in one to four bytes: 0xE9 becomes C3 A9. It does no checking of its own;
// entity() has refused surrogates and numbers above 0x10FFFF before calling.
void append_utf8(std::string &out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 63));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 63));
        out += static_cast<char>(0x80 | (c & 63));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 63));
        out += static_cast<char>(0x80 | ((c >> 6) & 63));
        out += static_cast<char>(0x80 | (c & 63));
    }
}

} // namespace qd::cf::detail
