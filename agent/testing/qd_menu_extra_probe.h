// A stand-in of the QDMenuExtra plug-in for the agent's tests: it records what the host calls
// and keeps the host's callback, so that a test can play the menu. Built as bundles below the
// build tree, one complete and one per missing entry point (see agent/CMakeLists.txt).
#pragma once

#include "qdmenuextra_api.h"

#include <string>
#include <vector>

namespace qd::agent_test {

// The host bundles holding the probe: "complete", or "no-<function>" without that function.
std::string menu_extra_probe_host(const std::string &variant = "complete");

// The complete probe's record, as "initializeBundle", "setVisible 1", "update", "cleanup";
// empty before the host loaded it.
std::vector<std::string> menu_extra_probe_calls();
void clear_menu_extra_probe_calls();
// The callback the host handed over (null before).
QDMenuExtraCallback menu_extra_probe_callback();

} // namespace qd::agent_test
