// A PulseAudio server of the test's own with one null sink ("qdtest", stereo unless told
// otherwise), reached through PULSE_SERVER while the object lives.
#pragma once

#include "qd_session_testing.h"

#include <string>

namespace qd::session::testing {

class PulseServer {
public:
    PulseServer() = default;
    ~PulseServer();
    PulseServer(const PulseServer &) = delete;
    PulseServer &operator=(const PulseServer &) = delete;

    // Starts it with its socket in `dir`; false with the reason when it cannot run here.
    bool start(const std::string &dir, std::string *why, int channels = 2);

private:
    ChildProcess server_;
    bool started_ = false;
};

} // namespace qd::session::testing
