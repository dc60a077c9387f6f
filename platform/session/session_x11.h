// The X11 active window (EWMH) as the source of the front process.
#pragma once

#include <cstdint>
#include <memory>

namespace qd::session {

class ActiveWindowSource {
public:
    virtual ~ActiveWindowSource();
    // The process that owns the active window (_NET_ACTIVE_WINDOW → _NET_WM_PID); 0 when there
    // is no active window or it does not say. From then on the source watches that window too.
    virtual std::uint32_t active_pid() = 0;
    // Asks the window manager to activate a window of that process; false when it has none.
    virtual bool activate(std::uint32_t pid) = 0;

    // The display connection, to watch for readability.
    virtual int event_fd() const = 0;
    // Reads every event that arrived; true when the active window changed, or the PID or the
    // life of the window last seen active. The daemon asks active_pid() again then.
    virtual bool take_active_window_change() = 0;
    // Events already read along with replies wait in the client's queue, where a readability
    // watch does not see them.
    virtual bool events_queued() = 0;
};

// Null when there is no DISPLAY or it cannot be opened.
std::unique_ptr<ActiveWindowSource> open_x11_active_window_source();

} // namespace qd::session
