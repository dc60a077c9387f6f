/*
 * Follows the window manager's active window over one X connection and maps it to a process ID.
 * active_pid() reads the current window and makes it the watched one; take_active_window_change()
 * then drains the event queue and says whether that answer may be out of date, so the two are
 * called in turn. activate() works the other way, from a process ID to a request to the window
 * manager. Window IDs can go stale between requests, so X errors are ignored and a failed property
 * read counts as an empty one.
 */
#include "session_x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <optional>
#include <vector>

namespace qd::session {

ActiveWindowSource::~ActiveWindowSource() = default;

namespace {

// Windows vanish between two requests; a BadWindow must not end the daemon.
int ignore_x_error(Display *, XErrorEvent *) {
    return 0;
}

class X11ActiveWindow : public ActiveWindowSource {
public:
    // Takes over the connection, which the destructor closes.
    explicit X11ActiveWindow(Display *display) : display_(display) {
        active_ = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
        pid_ = XInternAtom(display_, "_NET_WM_PID", False);
        clients_ = XInternAtom(display_, "_NET_CLIENT_LIST", False);
        // Told of every change of the active window instead of asking for it.
        XSelectInput(display_, DefaultRootWindow(display_), PropertyChangeMask);
        XFlush(display_);
    }
    ~X11ActiveWindow() override { XCloseDisplay(display_); }

    std::uint32_t active_pid() override {
        const auto windows = property(DefaultRootWindow(display_), active_, XA_WINDOW);
        const Window active = windows.empty() ? None : Window(windows[0]);
        // Called for None as well, so that the window watched before is let go when nothing is
        // active.
        watch(active);
        if (active == None)
            return 0;
        // Read after watching it, so that a PID set later is an event.
        const auto pids = property(active, pid_, XA_CARDINAL);
        return pids.empty() ? 0 : std::uint32_t(pids[0]);
    }

    bool activate(std::uint32_t pid) override {
        const Window root = DefaultRootWindow(display_);
        // The first window in the client list with a matching PID is taken; windows without a PID
        // are passed over.
        for (unsigned long window : property(root, clients_, XA_WINDOW)) {
            const auto pids = property(Window(window), pid_, XA_CARDINAL);
            if (pids.empty() || pids[0] != pid)
                continue;
            // Activation is a message to the root window, which the window manager receives
            // through the substructure masks. A true result means that the request was sent, not
            // that the window became active.
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = Window(window);
            event.xclient.message_type = active_;
            event.xclient.format = 32;
            event.xclient.data.l[0] = 1; // request from an application
            event.xclient.data.l[1] = CurrentTime;
            XSendEvent(display_, root, False, SubstructureRedirectMask | SubstructureNotifyMask,
                       &event);
            XFlush(display_);
            return true;
        }
        return false;
    }

    int event_fd() const override { return ConnectionNumber(display_); }

    bool take_active_window_change() override {
        bool changed = false;
        // Empties the whole queue even after a hit, so a burst of changes gives a single true.
        while (XPending(display_) > 0) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == PropertyNotify) {
                const XPropertyEvent &p = event.xproperty;
                if ((p.window == DefaultRootWindow(display_) && p.atom == active_) ||
                    (p.window == watched_ && p.atom == pid_))
                    changed = true;
            } else if (event.type == DestroyNotify && event.xdestroywindow.window == watched_) {
                // Forgetting the ID lets watch() select events again should a new window get the
                // same one; otherwise its early return would skip it.
                watched_ = None;
                changed = true;
            }
        }
        return changed;
    }

    // QueuedAlready looks only at the client's queue and does not read from the connection.
    bool events_queued() override { return XEventsQueued(display_, QueuedAlready) > 0; }

private:
    // Follows the PID and the life of the active window; the one watched before is let go.
    void watch(Window window) {
        if (window == watched_)
            return;
        // The old window may be gone by now; the resulting X error is ignored by the handler.
        if (watched_ != None)
            XSelectInput(display_, watched_, NoEventMask);
        if (window != None)
            XSelectInput(display_, window, PropertyChangeMask | StructureNotifyMask);
        watched_ = window;
    }

    // A 32-bit-format property as longs (Xlib's representation); empty when missing.
    std::vector<unsigned long> property(Window window, Atom name, Atom type) {
        Atom actual_type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char *data = nullptr;
        // The length counts 32-bit units, so at most 4096 values are read and a longer client list
        // is cut there.
        const int status = XGetWindowProperty(display_, window, name, 0, 4096, False, type,
                                              &actual_type, &format, &count, &after, &data);
        std::vector<unsigned long> values;
        if (status == Success && data && actual_type == type && format == 32) {
            // Xlib hands out format 32 data as an array of long even where long has 64 bits, so
            // the cast must not be to a 32-bit type.
            const auto *longs = reinterpret_cast<const unsigned long *>(data);
            values.assign(longs, longs + count);
        }
        // Xlib can return a buffer for an empty property too, so it is freed whether or not its
        // contents were used.
        if (data)
            XFree(data);
        return values;
    }

    Display *display_;
    Atom active_, pid_, clients_;
    // The window given to the last watch() call, or None once it was destroyed; events of other
    // windows are compared against it.
    Window watched_ = None;
};

} // namespace

std::unique_ptr<ActiveWindowSource> open_x11_active_window_source() {
    const char *name = std::getenv("DISPLAY");
    if (!name || !*name)
        return nullptr;
    Display *display = XOpenDisplay(name);
    if (!display)
        return nullptr;
    // The handler applies to the whole process, not to one display, and is in place before the
    // source makes its first request.
    XSetErrorHandler(ignore_x_error);
    return std::make_unique<X11ActiveWindow>(display);
}

} // namespace qd::session
