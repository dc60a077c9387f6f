// Test support for programs that need a login session: a private session bus, a qdsessiond on
// it, and a peer process that registers and answers Apple Events. Also used by the benchmarks.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qd::session::testing {

// Lines from the read end of a pipe (a child's standard output), each with a time-out.
class LineReader {
public:
    explicit LineReader(int fd = -1) : fd_(fd) {}
    // The next line without its newline; false after timeout_ms, at the end, or with no pipe.
    bool read_line(std::string &line, int timeout_ms);

private:
    int fd_;
    std::string buffer_;
};

// A child process with pipes on its standard input and output. Destroying it closes its
// input, then ends it (SIGTERM, then SIGKILL after a grace period).
class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool start(const std::vector<std::string> &argv);
    pid_t pid() const { return pid_; }
    bool running();
    // One line of standard output without its newline; false after timeout_ms or at the end.
    bool read_line(std::string &line, int timeout_ms);
    // Closes its standard input, waits up to timeout_ms for it to end by itself; the exit
    // status, or -1 when it had to be killed.
    int stop(int timeout_ms = 2000);

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    LineReader lines_;
};

// Starts a dbus-daemon of this program's own and points DBUS_SESSION_BUS_ADDRESS at it, so
// that parallel test programs never share a bus. Call before anything touches the session
// bus; later calls do nothing. The daemon ends with the program. False when it cannot start.
bool use_private_session_bus();

// The staged qdsessiond and the test peer program.
std::string qdsessiond_path();
std::string ae_test_peer_path();
// A real X client with a focused text field (see x11_test_window.cpp).
std::string x11_test_window_path();

// A qdsessiond on the session bus, waited for until it owns its name.
class SessionDaemon {
public:
    explicit SessionDaemon(std::vector<std::string> args = {"--console=manual",
                                                            "--no-login-items"});
    ~SessionDaemon();
    bool running() const { return running_; }
    pid_t pid() const { return child_.pid(); }
    // Asks it to quit and waits; the exit status.
    int stop();

private:
    ChildProcess child_;
    bool running_ = false;
};

// A peer that registers with qdsessiond (name, creator, background-only) and answers:
//   'qdtx'/'gbac'  '----' 'shor' = the --answer value (default 1)
//   'qdtx'/'need'  needs 'data' 'shor'; answers '----' 'shor' = twice the value
//   'qdtx'/'slow'  sleeps 'data' 'long' milliseconds, then answers '----' 'shor' 1
//   'qdtx'/'echo'  answers with the event's parameters
//   'qdtx'/'frnt'  brings itself to the front
//   'aevt'/'quit'  quits
//   with --page TITLE URL, the browser events of start_browser()
// and any D-Bus call to kEchoPath with an empty reply (a reference for benchmarks).
// It ends as well when its standard input closes.
class PeerProcess {
public:
    bool start(const std::string &name, const std::string &signature, bool background_only = false,
               int answer = 1, const std::string &program = ae_test_peer_path());
    // A peer that answers as a browser showing one page (title and URL) does: the property
    // queries 'core'/'getd' and the browser suite 'WWW!' 'LSTW' (window 7) and 'WNFO'.
    bool start_browser(const std::string &name, const std::string &signature,
                       const std::string &title, const std::string &url);
    // Its serial number, as the peer learnt it from its registration.
    unsigned psn_high() const { return high_; }
    unsigned psn_low() const { return low_; }
    pid_t pid() const { return child_.pid(); }
    int stop(int timeout_ms = 2000) { return child_.stop(timeout_ms); }

private:
    bool start_with(const std::vector<std::string> &args);
    ChildProcess child_;
    unsigned high_ = 0, low_ = 0;
};

inline constexpr char kEchoPath[] = "/com/tavrenholm/QDTestEcho";

// The peer's main: arguments --name NAME --signature SIG [--background] [--answer N].
int run_ae_test_peer(int argc, char **argv);

} // namespace qd::session::testing
