// Any bytes given to the property-list reader and the strings-table reader: no crash, no
// leak, whatever parses survives a binary round trip, its XML is what libplist's own writer
// makes of the same tree, what the one-pass XML reader takes it reads as libplist does, and the
// strings table a bundle keeps for lookups reads as the parsed one.
#include "qd_plist_file.h"
#include "qd_plist_nodes.h"
#include "qd_strings.h"
#include "qd_text.h"

#include <plist/plist.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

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

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string bytes(reinterpret_cast<const char *>(data), size);

    if (auto value = parse_plist(bytes)) {
        auto xml = serialize_plist(*value, PlistFormat::Xml);
        if (auto binary = serialize_plist(*value, PlistFormat::Binary)) {
            auto again = parse_plist(*binary);
            if (!again || !same(*again, *value))
                std::abort();
            if (!xml || raw_cr(*xml) != libplist_xml_of(*binary))
                std::abort();
        }
    }
    if (bytes.find('\0') == std::string::npos && is_valid_utf8(bytes)) {
        if (auto fast = detail::read_xml(bytes)) {
            auto slow = detail::read_with_libplist(bytes);
            if (!slow || !(*slow == *fast))
                std::abort();
            auto fast_xml = serialize_plist(*fast), slow_xml = serialize_plist(*slow);
            if (fast_xml.ok() != slow_xml.ok() || (fast_xml.ok() && *fast_xml != *slow_xml))
                std::abort();
        }
    }
    // The form a bundle keeps for lookups refuses the same tables and finds the same values.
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
    return 0;
}
