// Any bytes given to the property-list reader and the strings-table reader: no crash, no
// leak, whatever parses survives a binary round trip, its XML is what libplist's own writer
// makes of the same tree, what the one-pass XML and binary readers take they read as libplist
// does, and the strings table a bundle keeps for lookups reads as the parsed one. An input
// starting with 'N' or 'B' also stands for a file nesting containers up to some 28,000 deep
// (XML around the rest of the input, or a binary object table whose references the input
// picks): whatever of those reads nests no deeper than the readers' bound.
#include "qd_plist_file.h"
#include "qd_plist_nodes.h"
#include "qd_strings.h"
#include "qd_text.h"

#include <plist/plist.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

using namespace qd::cf;

namespace {

// Deep equality, except that libplist's binary dates may lose a microsecond.
bool same(const Value &a, const Value &b) {
    if (a.kind() != b.kind())
        return false;
    if (const auto *da = a.as<Date>())
        return std::fabs(da->seconds_since_2001 - b.as<Date>()->seconds_since_2001) <= 2e-6;
    if (const auto *aa = a.as<Array>()) {
        const auto &ab = *b.as<Array>();
        if (aa->size() != ab.size())
            return false;
        for (std::size_t i = 0; i < aa->size(); ++i)
            if (!same((*aa)[i], ab[i]))
                return false;
        return true;
    }
    if (const auto *dict = a.as<Dictionary>()) {
        const auto &other = *b.as<Dictionary>();
        if (dict->size() != other.size())
            return false;
        for (const auto &e : *dict) {
            const Value *v = other.find(e.key);
            if (!v || !same(e.value, *v))
                return false;
        }
        return true;
    }
    return a == b;
}

// libplist's XML for the tree in a binary file.
std::string libplist_xml_of(const std::string &binary) {
    plist_t node = nullptr;
    plist_from_memory(binary.data(), static_cast<std::uint32_t>(binary.size()), &node);
    char *xml = nullptr;
    std::uint32_t length = 0;
    if (node)
        plist_to_xml(node, &xml, &length);
    std::string out = xml ? std::string(xml, length) : std::string();
    std::free(xml);
    plist_free(node);
    return out;
}

// Our XML with each CR written raw, as libplist's writer leaves it (ours spells it &#13;, and
// the text "&#13;" itself comes out as "&amp;#13;").
std::string raw_cr(std::string xml) {
    for (std::size_t at = 0; (at = xml.find("&#13;", at)) != std::string::npos; ++at)
        xml.replace(at, 5, "\r");
    return xml;
}

// How deeply a value nests its containers, without recursion.
unsigned nesting(const Value &root) {
    unsigned deepest = 0;
    std::vector<std::pair<const Value *, unsigned>> stack{{&root, 0}};
    while (!stack.empty()) {
        const auto [value, depth] = stack.back();
        stack.pop_back();
        if (const auto *array = value->as<Array>()) {
            deepest = std::max(deepest, depth + 1);
            for (const Value &element : *array)
                stack.push_back({&element, depth + 1});
        } else if (const auto *dict = value->as<Dictionary>()) {
            deepest = std::max(deepest, depth + 1);
            for (const auto &entry : *dict)
                stack.push_back({&entry.value, depth + 1});
        }
    }
    return deepest;
}

void append_big_endian(std::string &out, std::uint64_t value, unsigned width) {
    for (unsigned i = width; i-- > 0;)
        out += static_cast<char>(value >> (8 * i));
}

// The nesting the input stands for: XML levels of arrays or dictionaries around the rest of the
// input ('N'), or a binary file of that many arrays, each holding the next and the objects the
// rest of the input names ('B'). Empty when the input stands for none.
std::string nested_input(const std::string &bytes) {
    if (bytes.size() < 3 || (bytes[0] != 'N' && bytes[0] != 'B'))
        return {};
    // A few levels, or a few around the readers' bound (where the edge lies), or as many as a
    // hostile writer puts in (each such input costs milliseconds).
    const unsigned high = static_cast<unsigned char>(bytes[1]);
    const unsigned low = static_cast<unsigned char>(bytes[2]);
    const unsigned levels = high >= 0xF0   ? 20000 + ((high & 0x0F) << 8 | low) * 2
                            : high >= 0xC0 ? detail::kMaxNesting - 8 + low % 16
                                           : 1 + low % 64;
    const std::string rest = bytes.substr(3);
    if (bytes[0] == 'N') {
        const bool dictionaries = levels % 2 == 1;
        const std::string open = dictionaries ? "<dict><key>k</key>" : "<array>";
        const std::string close = dictionaries ? "</dict>" : "</array>";
        std::string out = "<plist>";
        for (unsigned i = 0; i < levels; ++i)
            out += open;
        out += rest.empty() && dictionaries ? std::string("<true/>") : rest;
        for (unsigned i = 0; i < levels; ++i)
            out += close;
        return out + "</plist>";
    }
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (unsigned i = 0; i < levels; ++i) {
        offsets.push_back(out.size());
        const unsigned char extra = i < rest.size() ? static_cast<unsigned char>(rest[i]) : 0;
        const bool last = i + 1 == levels;
        const unsigned count = (last ? 0 : 1) + (extra >> 7);
        out += static_cast<char>(0xA0 | count);
        if (!last)
            append_big_endian(out, i + 1, 4);
        if (extra >> 7) // a reference back or forward: shared objects and loops
            append_big_endian(out, (extra & 0x7F) * levels / 128, 4);
    }
    const std::uint64_t table = out.size();
    for (std::uint64_t offset : offsets)
        append_big_endian(out, offset, 4);
    out.append(6, '\0');
    out += static_cast<char>(4);
    out += static_cast<char>(4);
    append_big_endian(out, levels, 8);
    append_big_endian(out, 0, 8);
    append_big_endian(out, table, 8);
    return out;
}

// Whatever parses survives a binary round trip and its XML is what libplist's writer makes
// (only with round_trip: the XML of a deeply nested file grows with the square of its depth,
// one tab per level on every line), and what the one-pass reader takes reads as libplist does.
void check_plist(const std::string &bytes, bool round_trip);
void check_strings_table(const std::string &bytes);

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    check_plist(bytes, true);
    check_strings_table(bytes);
    const std::string nested = nested_input(bytes);
    if (!nested.empty()) {
        if (auto value = parse_plist(nested); value && nesting(*value) > detail::kMaxNesting)
            std::abort();
        check_plist(nested, false);
    }
    return 0;
}

namespace {

void check_plist(const std::string &bytes, bool round_trip) {
    if (auto value = parse_plist(bytes); value && round_trip) {
        auto xml = serialize_plist(*value, PlistFormat::Xml);
        if (auto binary = serialize_plist(*value, PlistFormat::Binary)) {
            auto again = parse_plist(*binary);
            if (!again || !same(*again, *value))
                std::abort();
            if (!xml || raw_cr(*xml) != libplist_xml_of(*binary))
                std::abort();
        }
    }
    // The reader of binary files of our own reads what it takes as libplist does.
    if (bytes.starts_with("bplist00") && detail::check_binary(bytes) == detail::BinaryCheck::ok)
        if (auto fast = detail::read_binary(bytes)) {
            auto slow = detail::read_with_libplist(bytes);
            if (!slow || !(*slow == *fast))
                std::abort();
        }
    if (bytes.find('\0') == std::string::npos && is_valid_utf8(bytes)) {
        if (auto fast = detail::read_xml(bytes)) {
            auto slow = detail::read_with_libplist(bytes);
            if (!slow || !(*slow == *fast))
                std::abort();
            if (!round_trip)
                return;
            auto fast_xml = serialize_plist(*fast), slow_xml = serialize_plist(*slow);
            if (fast_xml.ok() != slow_xml.ok() || (fast_xml.ok() && *fast_xml != *slow_xml))
                std::abort();
        }
    }
}

// The form a bundle keeps for lookups refuses the same tables and finds the same values.
void check_strings_table(const std::string &bytes) {
    auto table = parse_strings_table(bytes);
    auto kept = StringsTable::read(std::string(bytes));
    if (table.ok() != kept.ok())
        std::abort();
    if (table) {
        if (kept->size() != table->size())
            std::abort();
        for (const auto &entry : *table)
            if (!entry.value.is<std::string>() ||
                kept->find(entry.key) != entry.value.as<std::string>())
                std::abort();
    } else if (table.error().message != kept.error().message) {
        std::abort();
    }
}

} // namespace
