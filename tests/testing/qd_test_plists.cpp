#include "qd_test_plists.h"

namespace qd::test {

namespace {

void append_big_endian(std::string &out, std::uint64_t value, unsigned width) {
    for (unsigned i = width; i-- > 0;)
        out += static_cast<char>(value >> (8 * i));
}

} // namespace

std::string nested_xml(unsigned levels, bool dictionaries) {
    const std::string open = dictionaries ? "<dict><key>k</key>" : "<array>";
    const std::string close = dictionaries ? "</dict>" : "</array>";
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";
    out.reserve(out.size() + levels * (open.size() + close.size()) + 32);
    for (unsigned i = 0; i < levels; ++i)
        out += open;
    if (dictionaries)
        out += "<true/>"; // the innermost dictionary's value
    for (unsigned i = 0; i < levels; ++i)
        out += close;
    return out + "\n</plist>\n";
}

std::string binary_arrays(const std::vector<std::vector<std::uint32_t>> &arrays,
                          std::uint32_t top) {
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const auto &children : arrays) {
        offsets.push_back(out.size());
        if (children.size() < 15) {
            out += static_cast<char>(0xA0 | children.size());
        } else {
            out += static_cast<char>(0xAF);
            out += static_cast<char>(0x12); // a 4-byte count
            append_big_endian(out, children.size(), 4);
        }
        for (std::uint32_t child : children)
            append_big_endian(out, child, 4);
    }
    const std::uint64_t table = out.size();
    for (std::uint64_t offset : offsets)
        append_big_endian(out, offset, 4);
    out.append(6, '\0');
    out += static_cast<char>(4); // offset size
    out += static_cast<char>(4); // reference size
    append_big_endian(out, arrays.size(), 8);
    append_big_endian(out, top, 8);
    append_big_endian(out, table, 8);
    return out;
}

std::string nested_binary(unsigned levels) {
    std::vector<std::vector<std::uint32_t>> arrays(levels);
    for (unsigned i = 0; i + 1 < levels; ++i)
        arrays[i] = {i + 1};
    return binary_arrays(arrays);
}

} // namespace qd::test
