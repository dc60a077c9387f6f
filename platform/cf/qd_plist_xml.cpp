// The XML writer: walks the handles once, checks what no file can hold on the way, and spells
// everything as libplist's own writer does (tabs, entities, number forms, base64 line widths),
// so that files come out byte for byte as they always have. Going through libplist's writer
// meant a second walk for the checks and one cache miss after another over its nodes.
#include "qd_plist_nodes.h"

#include <plist/plist.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>

namespace qd::cf::detail {

namespace {

constexpr std::string_view kProlog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                     "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                                     "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                                     "<plist version=\"1.0\">\n";
constexpr std::string_view kEpilog = "</plist>\n";

constexpr std::int64_t kUnixSecondsAt2001 = 978307200;

void indent(std::string &out, unsigned depth) {
    out.append(depth, '\t');
}

// Text with the three characters XML cannot hold as they are spelled as entities; nothing
// else is touched.
void append_escaped(std::string &out, std::string_view text) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char *entity = nullptr;
        switch (text[i]) {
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
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    append_element(out, "integer", std::string_view(buffer, end - buffer));
}

// 17 significant digits, as printf's %.17g gives them; zero, infinities and NaN by name.
void append_real(std::string &out, double value) {
    char buffer[40];
    std::string_view text;
    if (std::isnan(value))
        text = "nan";
    else if (std::isinf(value))
        text = value > 0 ? "+infinity" : "-infinity";
    else if (value == 0.0)
        text = "0.0";
    else {
        const auto end =
            std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 17)
                .ptr;
        text = std::string_view(buffer, end - buffer);
    }
    append_element(out, "real", text);
}

// The civil date of a day count from 1970-01-01 (proleptic Gregorian calendar).
void civil_from_days(std::int64_t days, std::int64_t &year, unsigned &month, unsigned &day) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned day_of_era = static_cast<unsigned>(days - era * 146097);
    const unsigned year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const unsigned shifted_month = (5 * day_of_year + 2) / 153;
    day = day_of_year - (153 * shifted_month + 2) / 5 + 1;
    month = shifted_month < 10 ? shifted_month + 3 : shifted_month - 9;
    year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2);
}

void append_digits(char *&at, unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    at += width;
}

// Whole seconds, as 2001-01-01T00:00:00Z. The seconds since 2001 fit 32 bits, so the year
// has four digits.
void append_date(std::string &out, std::int64_t seconds_since_2001) {
    const std::int64_t unix_seconds = seconds_since_2001 + kUnixSecondsAt2001;
    std::int64_t days = unix_seconds / 86400, second_of_day = unix_seconds % 86400;
    if (second_of_day < 0) {
        second_of_day += 86400;
        --days;
    }
    std::int64_t year = 0;
    unsigned month = 0, day = 0;
    civil_from_days(days, year, month, day);
    char buffer[20];
    char *at = buffer;
    append_digits(at, static_cast<unsigned>(year), 4);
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
    const std::size_t per_line = (76 - line_indent * 8) / 4 * 3;
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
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

struct MallocFree {
    void operator()(char *p) const { std::free(p); }
};

// libplist's own spelling of a scalar node, for the two it keeps more of than its getters
// give: integers above the signed range, and dates outside what 32-bit seconds can tell.
void append_as_libplist_writes(std::string &out, plist_t node) {
    char *xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(node, &xml, &length);
    std::unique_ptr<char, MallocFree> owned(xml);
    std::string_view text(xml ? xml : "", xml ? length : 0);
    if (text.size() < kProlog.size() + kEpilog.size())
        return;
    out += text.substr(kProlog.size(), text.size() - kProlog.size() - kEpilog.size());
}

void append_scalar_node(std::string &out, plist_t node, unsigned depth) {
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        std::uint8_t b = 0;
        plist_get_bool_val(node, &b);
        out += b ? "<true/>\n" : "<false/>\n";
        return;
    }
    case PLIST_UINT: {
        std::uint64_t u = 0;
        plist_get_uint_val(node, &u);
        // A negative integer and one above the signed range look alike through the getter.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            append_as_libplist_writes(out, node);
        else
            append_integer(out, static_cast<std::int64_t>(u));
        return;
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        append_real(out, d);
        return;
    }
    case PLIST_DATE: {
        // The getter's seconds are the stored time cut toward zero, as the writer cuts it;
        // a time past the 32-bit range comes back as the lowest value.
        std::int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        if (sec == std::numeric_limits<std::int32_t>::min())
            append_as_libplist_writes(out, node);
        else
            append_date(out, sec);
        return;
    }
    case PLIST_DATA: {
        std::uint64_t length = 0;
        const char *p = plist_get_data_ptr(node, &length);
        append_data(out, std::string_view(p ? p : "", p ? length : 0), depth);
        return;
    }
    case PLIST_STRING: {
        std::uint64_t length = 0;
        const char *p = plist_get_string_ptr(node, &length);
        out += "<string>";
        append_escaped(out, std::string_view(p ? p : "", p ? length : 0));
        out += "</string>\n";
        return;
    }
    default:
        // Handles never hold other kinds; their nodes are replaced when the handles are made.
        append_as_libplist_writes(out, node);
        return;
    }
}

} // namespace

const char *Access::append_xml(const Value &shown_value, unsigned depth, std::string &out) {
    const Value &value = shown_value.shown();
    indent(out, depth);
    if (const auto *array = std::get_if<Array>(&value.v_)) {
        array->materialize();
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
        dict->materialize();
        if (dict->entries_.empty()) {
            out += "<dict/>\n";
            return nullptr;
        }
        out += "<dict>\n";
        for (const auto &entry : dict->entries_) {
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
    if (scalar.unencodable)
        return value.kind() == Value::Kind::Date ? kUnencodableDate : kUnencodableText;
    if (!scalar.node.plist) {
        // An empty value that never needed a node: empty text.
        out += "<string></string>\n";
        return nullptr;
    }
    append_scalar_node(out, scalar.node.plist, depth);
    return nullptr;
}

const char *Access::write_xml(const Value &value, std::string &out) {
    out.assign(kProlog);
    if (const char *why = append_xml(value, 0, out))
        return why;
    out += kEpilog;
    return nullptr;
}

} // namespace qd::cf::detail
