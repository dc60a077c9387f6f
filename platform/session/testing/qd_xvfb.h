// An X server of the test's own: Xvfb on the first free display number (it picks the number
// itself, so test programs running in parallel never meet), exported as DISPLAY while the
// object lives.
#pragma once

#include "qd_session_testing.h"

#include <string>

namespace qd::session::testing {

class XvfbDisplay {
public:
    XvfbDisplay() = default;
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay &) = delete;
    XvfbDisplay &operator=(const XvfbDisplay &) = delete;

    // Starts the server with one screen of this size and sets DISPLAY. False (and `why`) when
    // there is no Xvfb or it did not come up.
    bool start(int width = 1024, int height = 768, std::string *why = nullptr);
    const std::string &name() const { return name_; }
    // Ends the server and puts DISPLAY back.
    void stop();

private:
    ChildProcess server_;
    std::string name_;
    std::string saved_;
    bool had_display_ = false;
};

} // namespace qd::session::testing
