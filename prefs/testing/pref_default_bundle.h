// For programs that load the store outside the staged tree (fuzz targets, benchmarks): a
// stand-in for the agent's bundle with the factory settings file beside it, as the store
// looks for it.
#pragma once

#include <string>

namespace qd::prefs_test {

// Creates "<folder>/Quilldeck Background.app" and copies this source tree's default file to
// "<folder>/Quilldeck_Default.plist". Returns the bundle path for set_pref_bundle_path, or ""
// (with the reason in *error) on failure.
std::string install_default_prefs_bundle(const std::string &folder, std::string *error = nullptr);

} // namespace qd::prefs_test
