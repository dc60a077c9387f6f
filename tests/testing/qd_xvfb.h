// An X server of a test's own: Xvfb on a display number it picks itself (-displayfd), so that
// tests running in parallel never meet on one display. For tests of what needs X11 itself
// (Qt's xcb platform, the status item's tray, XTest, the clipboard).
#pragma once

#include <string>
#include <sys/types.h>

namespace qd::test {

class Xvfb {
public:
    // Starts the server and waits until it said which display it took.
    Xvfb();
    // Stops it (SIGTERM, then SIGKILL).
    ~Xvfb();
    Xvfb(const Xvfb &) = delete;
    Xvfb &operator=(const Xvfb &) = delete;

    bool running() const { return pid_ > 0; }
    // Why it is not running.
    const std::string &error() const { return error_; }
    // ":N", for DISPLAY.
    const std::string &display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
    std::string error_;
};

} // namespace qd::test
