// End-to-end scenarios: real processes of the staged tree. One driver daemon per test, and per
// login session a private bus, its qdsessiond, the agent and a stand-in of the pane, each run
// as the session's user (tests running as root can play several users).
#pragma once

#include "qd_preferences.h"
#include "qd_session_testing.h"

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace qd::e2e {

// A child process: arguments, a clean environment, optionally another user, a pipe on its
// standard input and output, standard error into a file. Destroying it ends it (SIGTERM,
// then SIGKILL after a grace period).
class Program {
public:
    Program() = default;
    ~Program();
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    // uid < 0: run as this process's user.
    bool start(const std::vector<std::string> &argv, const std::map<std::string, std::string> &env,
               int uid, const std::string &stderr_path);
    pid_t pid() const { return pid_; }
    bool running();
    bool write_line(const std::string &line);
    // One line of standard output without its newline; false after timeout or at the end.
    bool read_line(std::string &line, std::chrono::milliseconds timeout);
    // Reads lines until one starts with prefix; that line, or nothing after the timeout.
    bool read_until(const std::string &prefix, std::string *line,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Exit status after waiting, or -1 when still running after the wait.
    int wait(std::chrono::milliseconds timeout);
    // SIGTERM and wait; the exit status (or -1 when it had to be killed).
    int terminate(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    std::string err() const;

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    qd::session::testing::LineReader lines_;
    std::string stderr_path_;
    bool exited_ = false;
    int status_ = -1;
};

// Staged programs.
std::string agent_path();
std::string pane_standin_path();
std::string preferences_window_path(); // "System Preferences"
std::string staged_pane_bundle();      // "Quilldeck.prefPane"
std::string qdsessiond_path();
std::string qdsessionctl_path();
std::string qddriverctl_path();

// The preference file of a domain for the user whose home this is.
std::string preferences_file_of(const std::string &home, const qd::cf::PreferenceDomain &domain);
// The diagnostics settings that switch every category on and send the report to the file.
void enable_agent_diagnostics(const std::string &home, const std::string &report_name);

// One login session of one user below a scratch tree: its own bus, qdsessiond, and on demand
// the agent and a pane stand-in.
class UserSession {
public:
    struct Options {
        int uid = -1;        // the session's user; < 0: this process's
        int agent_uid = -2;  // the agent's user; -2: the session's
        std::string scratch; // folder for homes, buses, logs
        std::string root;    // QD_ROOT of every process
        std::string driver_socket;
        std::string name = "session";
        std::string display; // an X display for the GUI programs; empty: Qt's offscreen
    };
    explicit UserSession(Options options);
    ~UserSession();

    // The bus and qdsessiond; false with error() set on failure.
    bool start();
    const std::string &error() const { return error_; }

    bool start_agent();
    // The agent's exit status after asking it to quit (SIGTERM), -1 when it hung.
    int stop_agent();
    Program &agent() { return *agent_; }
    // The session's bus daemon: ending it ends the session for every process on it.
    Program &bus() { return *bus_; }

    // A pane stand-in with the given creator ("sprf" or "TQDT"); its answer to 'bdac'.
    bool start_pane(const std::string &signature = "sprf", int bdac_answer = 1,
                    int bdac_delay_ms = 0);
    void stop_pane() { pane_.reset(); }
    Program &pane() { return *pane_; }
    // The preferences window ("System Preferences") with the staged pane, on the session's
    // display; true once it answers a screenshot request (into `screenshot`), so the pane is
    // loaded and selected by then.
    bool start_preferences_window(const std::string &screenshot);
    Program &preferences_window() { return *window_; }

    // Sends a request through the pane and returns its reply line ("" on a time-out).
    std::string request(const std::string &command);

    // qdsessionctl on this session; its exit status.
    int sessionctl(const std::vector<std::string> &args, std::string *out = nullptr);
    // A program of the session as its user, with its environment: the exit status (-1 when it
    // could not start or did not end in time); its standard output into *out.
    int run(const std::vector<std::string> &argv, std::string *out = nullptr,
            std::chrono::milliseconds timeout = std::chrono::seconds(5));

    const std::string &home() const { return home_; }
    // The session bus, for a client of the test's own.
    const std::string &bus_address() const { return bus_address_; }
    std::string report_path() const;
    std::string report() const;
    // Waits until the agent's report has `times` lines ending with `tail`.
    bool wait_for_report(const std::string &tail, int times = 1,
                         std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;
    int count_report(const std::string &tail) const;
    // The user's preference file of the settings domain.
    std::string user_prefs_path() const;

private:
    std::map<std::string, std::string> env() const;
    int run_uid() const { return options_.uid; }
    int agent_uid() const { return options_.agent_uid == -2 ? options_.uid : options_.agent_uid; }

    Options options_;
    std::string home_, dir_, bus_address_, error_;
    std::unique_ptr<Program> bus_, sessiond_, agent_, pane_, window_;
};

} // namespace qd::e2e
