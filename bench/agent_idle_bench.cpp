// The idle agent: with the driver quiet, its 0.2-second timer should be its only periodic
// wake-up (at most 5.5 a second) and it should use under 0.1 % of one core. Measured from
// /proc over a window (QD_IDLE_SECONDS, 3 s by default so that the suite's short run stays
// short; `make bench` runs the full 60 s), against a registered session process that has no
// timer of its own, on the same private bus, qdsessiond and driver daemon. CPU time comes
// from the scheduler's nanosecond count of every thread, as clock ticks are too coarse for a
// process that should run a few milliseconds a minute. A process that died during the window
// fails the benchmark instead of reading as idle.
#include "qd_driver_test_daemon.h"
#include "qd_run_loop.h"
#include "qd_session.h"
#include "qd_session_testing.h"
#include "qd_test_env.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

struct proc_sample {
    long long main_switches = 0; // context switches of the main thread: each wake-up is one
    long long all_switches = 0;  // the same over all threads (the D-Bus thread as well)
    long long cpu_ns = 0;        // time on a CPU, all threads
};

// The first field of a task's schedstat: nanoseconds it spent running.
long long cpu_ns_of(const std::string &schedstat_path) {
    std::ifstream schedstat(schedstat_path);
    long long ns = 0;
    schedstat >> ns;
    return ns;
}

long long switches_of(const std::string &status_path) {
    std::ifstream status(status_path);
    std::string line;
    long long n = 0;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
            line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            n += std::atoll(line.substr(line.find(':') + 1).c_str());
    return n;
}

proc_sample sample(pid_t pid) {
    proc_sample s;
    const std::string task = "/proc/" + std::to_string(pid) + "/task";
    if (DIR *dir = ::opendir(task.c_str())) {
        while (dirent *e = ::readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            const std::string thread = task + "/" + e->d_name;
            const long long n = switches_of(thread + "/status");
            s.cpu_ns += cpu_ns_of(thread + "/schedstat");
            s.all_switches += n;
            if (std::atoi(e->d_name) == pid)
                s.main_switches = n;
        }
        ::closedir(dir);
    }
    return s;
}

double window_seconds() {
    const char *env = std::getenv("QD_IDLE_SECONDS");
    const double s = env ? std::atof(env) : 0;
    return s > 0 ? s : 3.0;
}

std::string agent_path() {
    return qd::test::stage_dir() +
           "/Library/PreferencePanes/Quilldeck.prefPane/Contents/Resources/Support/"
           "Quilldeck Background.app/Contents/MacOS/Quilldeck Background";
}

// The test environment every measured process shares.
struct session_setup {
    qd::test::ScratchRoot root;
    bool bus = qd::session::testing::use_private_session_bus();
    bool loop = (qd::carbon::EnsureEventLoop(), true); // the session client needs Qt
    qd::session::testing::SessionDaemon session;
    qd::driver::TestDriverDaemon driver;
};

void measure(benchmark::State &state, pid_t pid) {
    // Past start-up and the first second's tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const double seconds = window_seconds();
    for (auto _ : state) {
        const proc_sample before = sample(pid);
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        const proc_sample after = sample(pid);
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        state.SetIterationTime(elapsed);
        state.counters["main_wakeups_per_s"] =
            (after.main_switches - before.main_switches) / elapsed;
        state.counters["all_switches_per_s"] = (after.all_switches - before.all_switches) / elapsed;
        state.counters["cpu_percent"] = 100.0 * (after.cpu_ns - before.cpu_ns) / 1e9 / elapsed;
    }
}

// Whether pid is still running: there, and not a zombie waiting to be reaped.
bool still_alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The state follows the command name, which may hold spaces and parentheses.
    const auto end_of_name = text.rfind(')');
    if (end_of_name == std::string::npos || end_of_name + 2 >= text.size())
        return false;
    const char state = text[end_of_name + 2];
    return state != 'Z' && state != 'X';
}

// The agent with the driver quiet; on the console (active: every tick asks qdsessiond for the
// front process) or off it (inactive: the ticks only count).
void idle_agent(benchmark::State &state, bool on_console) {
    session_setup env;
    if (!env.bus || !env.session.running() || !env.driver.running()) {
        state.SkipWithError("no session bus, qdsessiond or driver");
        return;
    }
    qd::session::SessionClient session;
    if (!on_console && session.set_console(false) != 0) {
        state.SkipWithError("cannot take the session off the console");
        return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string path = agent_path();
        ::execl(path.c_str(), path.c_str(), nullptr);
        ::_exit(127);
    }
    measure(state, pid);
    const bool alive = still_alive(pid);
    if (!alive)
        state.SkipWithError("the agent was not running at the end of the window");
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

void BM_IdleAgentActive(benchmark::State &state) {
    idle_agent(state, true);
}
void BM_IdleAgentInactive(benchmark::State &state) {
    idle_agent(state, false);
}

// Reference: a session process on the same stack with no timer.
void BM_IdleSessionPeer(benchmark::State &state) {
    session_setup env;
    if (!env.bus || !env.session.running()) {
        state.SkipWithError("no session bus or qdsessiond");
        return;
    }
    qd::session::testing::PeerProcess peer;
    if (!peer.start("Idle Peer", "IDLE", true)) {
        const std::string why = "the reference peer " + qd::session::testing::ae_test_peer_path() +
                                " did not start and register";
        state.SkipWithError(why.c_str());
        return;
    }
    measure(state, peer.pid());
    if (!still_alive(peer.pid()))
        state.SkipWithError("the session peer was not running at the end of the window");
}

} // namespace

BENCHMARK(BM_IdleSessionPeer)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleAgentInactive)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleAgentActive)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
