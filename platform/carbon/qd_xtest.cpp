#include "qd_xtest.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace qd::carbon {

std::unique_ptr<XTestPoster> XTestPoster::open() {
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return nullptr;
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
        XCloseDisplay(display);
        return nullptr;
    }
    return std::unique_ptr<XTestPoster>(new XTestPoster(display));
}

XTestPoster::~XTestPoster() {
    XCloseDisplay(display_);
}

void XTestPoster::button(unsigned x_button, bool down) {
    XTestFakeButtonEvent(display_, x_button, down ? True : False, CurrentTime);
}

void XTestPoster::key(unsigned x_key_code, bool down) {
    XTestFakeKeyEvent(display_, x_key_code, down ? True : False, CurrentTime);
}

void XTestPoster::motion(int dx, int dy) {
    XTestFakeRelativeMotionEvent(display_, dx, dy, CurrentTime);
}

void XTestPoster::flush() {
    XFlush(display_);
}

} // namespace qd::carbon
