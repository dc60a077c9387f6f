/*
 * Runs an Xvfb child and swaps DISPLAY in this process's environment. The name is filled in only
 * after the server has reported its number, and a non-empty name is what tells stop() that there
 * is something to undo.
 */
#include "qd_xvfb.h"

#include <cstdlib>

namespace qd::session::testing {

bool XvfbDisplay::start(int width, int height, std::string *why) {
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // -displayfd: the server chooses a free number and writes it to our pipe when it is ready.
    if (!server_.start({"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", screen})) {
        if (why)
            *why = "Xvfb cannot be started";
        return false;
    }
    std::string number;
    if (!server_.read_line(number, 10000) || number.empty()) {
        // The name is still empty here, so stop() will do nothing and the child is left to the
        // destructor of server_.
        if (why)
            *why = "Xvfb did not report a display";
        return false;
    }
    name_ = ":" + number;
    if (const char *d = std::getenv("DISPLAY")) {
        had_display_ = true;
        saved_ = d;
    }
    ::setenv("DISPLAY", name_.c_str(), 1);
    return true;
}

XvfbDisplay::~XvfbDisplay() {
    stop();
}

void XvfbDisplay::stop() {
    if (name_.empty())
        return;
    server_.stop(2000);
    if (had_display_)
        ::setenv("DISPLAY", saved_.c_str(), 1);
    else
        ::unsetenv("DISPLAY");
    name_.clear();
}

} // namespace qd::session::testing
