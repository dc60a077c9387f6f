// The X11 active window (EWMH) as the source of the front process.
#pragma once

#include <cstdint>
#include <memory>

namespace qd::session {

class ActiveWindowSource {
public:
    virtual ~ActiveWindowSource();
    // The process that owns the active window (_NET_ACTIVE_WINDOW → _NET_WM_PID); 0 when there
    // is no active window or it does not say.
    virtual std::uint32_t active_pid() = 0;
    // Asks the window manager to activate a window of that process; false when it has none.
    virtual bool activate(std::uint32_t pid) = 0;
};

// Null when there is no DISPLAY or it cannot be opened.
std::unique_ptr<ActiveWindowSource> open_x11_active_window_source();

} // namespace qd::session
