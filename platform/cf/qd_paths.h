// Where the system's absolute paths live on this machine.
#pragma once

#include <string>
#include <string_view>

namespace qd::cf {

// The root directory below which "/Library/...", "/System/...", "/Users/Shared/..." and the
// other absolute paths of the system resolve: $QD_ROOT when set and not empty, else the
// installation's root.
std::string system_root();

// The installation's root: the tree the running program sits in (a folder above it that
// holds the driver's bundle), so that a tree installed anywhere finds itself; for a program
// outside any tree, the root the build was configured with.
std::string installation_root();

// Maps one of the system's absolute paths below system_root(). The path is normalised
// lexically first, so "." and ".." can never lead out of the root. A relative path is
// returned normalised but otherwise unchanged.
std::string system_path(std::string_view absolute_path);

// The current user's home folder: $HOME, else the password database's entry.
std::string home_directory();

} // namespace qd::cf
