// The icon of a process of the session, for menus: the icon its desktop entry names (the
// entry whose Exec program or StartupWMClass is the process's command), else the icon of one
// of its X11 windows (_NET_WM_ICON), else none (a null icon).
#pragma once

#include "qd_process_manager.h"

#include <QIcon>

namespace qd::carbon {

QIcon GetProcessIcon(const ProcessInfo &process);

} // namespace qd::carbon
