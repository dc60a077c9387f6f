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
    explicit X11ActiveWindow(Display *display) : display_(display) {
        active_ = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
        pid_ = XInternAtom(display_, "_NET_WM_PID", False);
        clients_ = XInternAtom(display_, "_NET_CLIENT_LIST", False);
    }
    ~X11ActiveWindow() override { XCloseDisplay(display_); }

    std::uint32_t active_pid() override {
        const auto windows = property(DefaultRootWindow(display_), active_, XA_WINDOW);
        if (windows.empty() || windows[0] == 0)
            return 0;
        const auto pids = property(Window(windows[0]), pid_, XA_CARDINAL);
        return pids.empty() ? 0 : std::uint32_t(pids[0]);
    }

    bool activate(std::uint32_t pid) override {
        const Window root = DefaultRootWindow(display_);
        for (unsigned long window : property(root, clients_, XA_WINDOW)) {
            const auto pids = property(Window(window), pid_, XA_CARDINAL);
            if (pids.empty() || pids[0] != pid)
                continue;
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

private:
    // A 32-bit-format property as longs (Xlib's representation); empty when missing.
    std::vector<unsigned long> property(Window window, Atom name, Atom type) {
        Atom actual_type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char *data = nullptr;
        const int status = XGetWindowProperty(display_, window, name, 0, 4096, False, type,
                                              &actual_type, &format, &count, &after, &data);
        std::vector<unsigned long> values;
        if (status == Success && data && actual_type == type && format == 32) {
            const auto *longs = reinterpret_cast<const unsigned long *>(data);
            values.assign(longs, longs + count);
        }
        if (data)
            XFree(data);
        return values;
    }

    Display *display_;
    Atom active_, pid_, clients_;
};

} // namespace

std::unique_ptr<ActiveWindowSource> open_x11_active_window_source() {
    const char *name = std::getenv("DISPLAY");
    if (!name || !*name)
        return nullptr;
    Display *display = XOpenDisplay(name);
    if (!display)
        return nullptr;
    XSetErrorHandler(ignore_x_error);
    return std::make_unique<X11ActiveWindow>(display);
}

} // namespace qd::session
