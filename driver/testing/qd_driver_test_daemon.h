// qd::driver::TestDriverDaemon: a real TavrenholmMouseDriver process on a private socket
// for one test. The constructor starts it and waits until it answers; while it lives,
// QD_DRIVER_SOCKET points at it, so code that connects the ordinary way finds it; the
// destructor stops it and puts QD_DRIVER_SOCKET back. Link qd_driver_testing.
#pragma once

#include "qd_driver_control.h"
#include "qd_driver_personalities.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace qd::driver {

class TestDriverDaemon {
public:
    // extra_args go to the daemon, e.g. {"--driver-version", "0x0200"}.
    explicit TestDriverDaemon(std::vector<std::string> extra_args = {});
    ~TestDriverDaemon();
    TestDriverDaemon(const TestDriverDaemon &) = delete;
    TestDriverDaemon &operator=(const TestDriverDaemon &) = delete;

    // False when the daemon could not be started; error() says why.
    bool running() const { return pid_ > 0; }
    const std::string &error() const { return error_; }
    const std::string &socket_path() const { return socket_path_; }
    pid_t pid() const { return pid_; }
    // The daemon's stand-in for logind's seat state folder; missing at start (no logind).
    const std::string &seats_path() const { return seats_path_; }

    // One control command in qddriverctl's words; returns its status, -1 when the daemon
    // speaks another transport version and so has no control channel for us. Words that
    // qddriverctl refuses as a usage error return kErrMalformed (the message in *output)
    // without reaching the daemon.
    int control(const std::vector<std::string> &args, std::string *output = nullptr);
    // Stops the daemon now (also done by the destructor); returns its exit status.
    int stop();
    // Stops it and starts a fresh one (no devices, no settings) on the same socket, as
    // `qddriverctl stop` and `start` would; false with error() set when it did not come up.
    bool restart();

private:
    bool launch();

    std::vector<std::string> args_;
    std::string dir_;
    std::string socket_path_;
    std::string seats_path_;
    std::string saved_socket_;
    bool had_socket_ = false;
    pid_t pid_ = -1;
    std::string error_;
    ControlClient control_;
};

// The daemon's wait loops, for tests that run against each: the io_uring where the kernel
// has one (poll where it does not), and poll.
enum class DaemonWait { ring, poll };
inline constexpr DaemonWait kDaemonWaitValues[] = {DaemonWait::ring, DaemonWait::poll};
std::vector<std::string> daemon_wait_args(DaemonWait wait);
// "Ring" or "Poll", for test names.
std::string daemon_wait_name(DaemonWait wait);

// The daemon executable of this build.
std::string test_driver_daemon_path();

// Installs the driver's plug-ins below the system root ($QD_ROOT) from their shipped
// templates, with one personality per device: USB devices in the first USB plug-in,
// Bluetooth devices in the Bluetooth plug-in (the others keep their template). A daemon
// started afterwards drives exactly these devices. False, with the reason, on failure.
bool install_test_plugins(const std::vector<HardwareIdentity> &devices,
                          std::string *error = nullptr);

} // namespace qd::driver
