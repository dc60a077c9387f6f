#include "qd_driver_server_thread.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace qd::driver {

ServerThread::ServerThread(DaemonWait wait, std::function<void()> on_thread) {
    // Under /tmp: a Unix socket path must stay short.
    char pattern[] = "/tmp/qd-driver-thread-XXXXXX";
    if (!::mkdtemp(pattern)) {
        error_ = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    dir_ = pattern;
    ServerOptions options;
    options.socket_path = dir_ + "/driver.socket";
    options.seats_path = dir_ + "/seats";
    options.driver_bundle_path = dir_ + "/no-plugins";
    options.poll_only = wait == DaemonWait::poll;
    server_ = std::make_unique<DriverServer>(std::move(options));
    if (!server_->start()) {
        error_ = "the server did not start at " + dir_;
        server_.reset();
        return;
    }
    const char *saved = std::getenv("QD_DRIVER_SOCKET");
    had_socket_ = saved != nullptr;
    if (saved)
        saved_socket_ = saved;
    ::setenv("QD_DRIVER_SOCKET", (dir_ + "/driver.socket").c_str(), 1);
    // The socket listens already: clients may connect before the thread serves.
    thread_ = std::thread([this, on_thread = std::move(on_thread)] {
        if (on_thread)
            on_thread();
        server_->run();
    });
}

ServerThread::~ServerThread() {
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
        if (had_socket_)
            ::setenv("QD_DRIVER_SOCKET", saved_socket_.c_str(), 1);
        else
            ::unsetenv("QD_DRIVER_SOCKET");
    }
    server_.reset();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

} // namespace qd::driver
