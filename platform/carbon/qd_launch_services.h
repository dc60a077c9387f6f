// Launch Services: opening an item (an application, a document, a folder, a bundle such as a
// preference pane) as a double click in the Finder would. In a login session here the
// session's Finder (qdsessiond) does the opening: it is asked with 'aevt'/'odoc'.
#pragma once

#include "qd_carbon_types.h"

#include <string>

namespace qd::carbon {

// How long the Finder may take to answer, in ticks.
inline constexpr long kLSOpenTimeoutTicks = 5 * 60;

// Opens the item at an absolute POSIX path. noErr once the Finder took it; paramErr for a
// path that is not absolute, fnfErr when there is nothing the Finder can open there,
// procNotFound when the session has no Finder, else the Finder's or the send's error.
OSErr LSOpenItemAtPath(const std::string &posix_path);

} // namespace qd::carbon
