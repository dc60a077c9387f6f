// Aliases: a record that finds a file, folder or application again. The record holds the
// item's absolute POSIX path as UTF-8 (as the 'alis' descriptors do); when the item existed as
// the record was made, a NUL and the item's identity on its volume follow, so that the record
// still finds the item after it was moved or renamed within that volume. Records of the path
// alone (made before identities were kept) stay valid.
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

// The record of an absolute path; paramErr for a relative or empty path. An item that is not
// there gets a record of its path alone.
OSErr NewAliasFromPath(std::string_view posix_path, AliasRecord &alias);
// The path of the item the record names: the recorded path while something is there, else
// wherever the item went on its volume. nsvErr for a record that is no alias (empty, relative,
// or a damaged identity), fnfErr when the item is gone.
OSErr ResolveAlias(std::span<const std::uint8_t> alias, std::string &posix_path);
// The path the record was made for, whether or not anything is there now; empty for a record
// that is no alias.
std::string AliasRecordedPath(std::span<const std::uint8_t> alias);

} // namespace qd::carbon
