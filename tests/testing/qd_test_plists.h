// Property-list files as a hostile writer makes them, for the tests of every reader: containers
// nested far deeper than any real file, in XML and in the binary format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qd::test {

// An XML property list of `levels` arrays one inside the other (with dictionaries: each level a
// dictionary holding the next under a key).
std::string nested_xml(unsigned levels, bool dictionaries = false);

// A binary property list whose objects are all arrays: object i holds the objects
// arrays[i] names (none: an empty array); the top object is `top`.
std::string binary_arrays(const std::vector<std::vector<std::uint32_t>> &arrays,
                          std::uint32_t top = 0);
// A binary property list of `levels` arrays one inside the other.
std::string nested_binary(unsigned levels);

} // namespace qd::test
