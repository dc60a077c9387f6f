// Helpers shared by the session tests.
#pragma once

#include <QCoreApplication>

#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "qd_test_env.h"

namespace qd::session::test {

// Serves the event loop until `done` holds or `timeout_ms` passed.
inline bool wait_until(const std::function<bool()> &done, int timeout_ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// An executable shell script that appends one line to `marker` each time it runs.
inline void write_marker_script(const std::string &path, const std::string &marker) {
    qd::test::write_file(path, "#!/bin/sh\necho ran >> '" + marker + "'\n");
    ::chmod(path.c_str(), 0755);
}

// Stops a process (SIGSTOP) for the lifetime of the object: a question to a stopped qdsessiond
// cannot be answered, so whatever a client still answers comes from what it kept.
class FrozenProcess {
public:
    explicit FrozenProcess(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
    ~FrozenProcess() { ::kill(pid_, SIGCONT); }
    FrozenProcess(const FrozenProcess &) = delete;
    FrozenProcess &operator=(const FrozenProcess &) = delete;

private:
    pid_t pid_;
};

} // namespace qd::session::test
