// qd::driver::ServerThread: the daemon's own server on a thread of the calling process, on a
// private socket that QD_DRIVER_SOCKET points at while it lives. For the tests and
// benchmarks that look at both ends of a request from one process, such as what each
// thread allocates; everything else runs the daemon as a process (TestDriverDaemon).
#pragma once

#include "qd_driver_server.h"
#include "qd_driver_test_daemon.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace qd::driver {

class ServerThread {
public:
    // on_thread runs on the server's thread before it serves.
    explicit ServerThread(DaemonWait wait, std::function<void()> on_thread = {});
    ~ServerThread();
    ServerThread(const ServerThread &) = delete;
    ServerThread &operator=(const ServerThread &) = delete;

    // False when the server could not be started; error() says why.
    bool running() const { return thread_.joinable(); }
    const std::string &error() const { return error_; }

private:
    std::string dir_;
    std::string saved_socket_;
    bool had_socket_ = false;
    std::unique_ptr<DriverServer> server_;
    std::thread thread_;
    std::string error_;
};

} // namespace qd::driver
