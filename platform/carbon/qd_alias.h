// Aliases: a record that finds a file, folder or application again. Here the record holds the
// item's absolute POSIX path as UTF-8 (as the 'alis' descriptors do), so resolving it is
// checking that the item is still there.
#pragma once

#include "qd_carbon_types.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qd::carbon {

inline constexpr OSErr nsvErr = -35; // the record names no item

using AliasRecord = std::vector<std::uint8_t>;

// The record of an absolute path; paramErr for a relative or empty path.
OSErr NewAliasFromPath(std::string_view posix_path, AliasRecord &alias);
// The path the record names. nsvErr for a record that is no absolute path (empty, with a NUL
// inside, relative), fnfErr when the item is gone.
OSErr ResolveAlias(std::span<const std::uint8_t> alias, std::string &posix_path);

} // namespace qd::carbon
