// Client side of the daemon's control channel, used by qddriverctl and the tests.
#pragma once

#include "qd_driver_commands.h"

#include <functional>
#include <string>
#include <vector>

namespace qd::driver {

class ControlClient {
public:
    ControlClient() = default;
    ~ControlClient();
    ControlClient(ControlClient &&other) noexcept;
    ControlClient &operator=(ControlClient &&other) noexcept;
    ControlClient(const ControlClient &) = delete;
    ControlClient &operator=(const ControlClient &) = delete;

    // Connects and greets the daemon at socket_path. On failure returns false and leaves a
    // readable reason in *why.
    bool connect(const std::string &socket_path, std::string *why = nullptr);
    bool connected() const { return fd_ >= 0; }
    // The handshake's status of the last connect (0 when it succeeded).
    int last_status() const { return last_status_; }

    // Runs one command; returns its status (0 or a negative driver code; -1 when the
    // daemon could not be reached) and its text in *output.
    int command(const control::Request &request, std::string *output = nullptr);

    // After a "follow" command: hands every streamed log chunk to sink until the daemon
    // goes away or sink returns false.
    void follow(const std::function<bool(const std::string &)> &sink);

private:
    int fd_ = -1;
    int last_status_ = 0;
};

} // namespace qd::driver
