// One GetActionListSize request through the driver link's own client calls to a real daemon,
// each reply checked, next to a bare Unix-socket ping-pong of the same frame sizes between two
// processes. "ratio" is the request's time over the ping-pong's, both measured in the same
// iterations (the goal is at most 1.15 with either of the daemon's waits). A request
// allocates nothing on either side once warm: "client_allocs" counts the link's allocations
// per request against the daemon process, and the last row counts both sides with the
// daemon's server on a thread of this process.
#include "bench_side_by_side.h"
#include "qd_alloc_count.h"
#include "qd_driver_api.h"
#include "qd_driver_connection.h"
#include "qd_driver_server_thread.h"
#include "qd_driver_test_daemon.h"
#include "qd_response_blocks.h"

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace qd::driver;

// What the transfer call moves over the socket: the call and its reply frames.
constexpr size_t kCallBytes = 8 + 16 + 2 * 8;
constexpr size_t kReplyBytes = 8 + 8 + 8;

bool full_io(int fd, void *buf, size_t n, bool write_side) {
    auto *p = static_cast<uint8_t *>(buf);
    while (n > 0) {
        ssize_t k = write_side ? ::write(fd, p, n) : ::read(fd, p, n);
        if (k <= 0)
            return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

// A child process answering every call frame with a reply frame.
class PingPongPeer {
public:
    PingPongPeer() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return;
        child_ = ::fork();
        if (child_ == 0) {
            ::close(fds[0]);
            uint8_t in[kCallBytes], out[kReplyBytes] = {};
            while (full_io(fds[1], in, sizeof in, false) &&
                   full_io(fds[1], out, sizeof out, true)) {
            }
            ::_exit(0);
        }
        ::close(fds[1]);
        fd_ = child_ > 0 ? fds[0] : (::close(fds[0]), -1);
    }
    ~PingPongPeer() {
        if (fd_ >= 0)
            ::close(fd_);
        if (child_ > 0)
            ::waitpid(child_, nullptr, 0);
    }
    bool ready() const { return fd_ >= 0; }
    bool round_trip() {
        uint8_t call[kCallBytes] = {}, reply[kReplyBytes];
        return full_io(fd_, call, sizeof call, true) && full_io(fd_, reply, sizeof reply, false);
    }

private:
    int fd_ = -1;
    pid_t child_ = -1;
};

// The daemon with one known response: button 0 without modifiers has a double click's
// four items, so every size request has one right answer. The daemon waits for requests
// with its io_uring (where there is one) or with poll.
struct DriverSetup {
    TestDriverDaemon daemon;
    std::string error;
    static constexpr int16_t kItems = 4;

    explicit DriverSetup(DaemonWait wait) : daemon(daemon_wait_args(wait)) {
        if (!daemon.running())
            error = daemon.error();
        else if (!ConnectToDriver())
            error = "cannot connect to the simulated driver";
        else if (SetActionList(0, 0, dclick_actlist) < 0 || GetActionListSize(0, 0) != kItems)
            error = "the driver did not keep the action list";
    }
    ~DriverSetup() { DisconnectFromDriver(); }
};

DaemonWait wait_of(const benchmark::State &state) {
    return state.range(0) ? DaemonWait::poll : DaemonWait::ring;
}

void BM_BareSocketPingPong(benchmark::State &state) {
    PingPongPeer peer;
    if (!peer.ready()) {
        state.SkipWithError("cannot start the ping-pong peer");
        return;
    }
    for (auto _ : state)
        if (!peer.round_trip()) {
            state.SkipWithError("the ping-pong peer went away");
            return;
        }
}
BENCHMARK(BM_BareSocketPingPong);

void BM_DriverGetActionListSize(benchmark::State &state) {
    DriverSetup driver(wait_of(state));
    if (!driver.error.empty()) {
        state.SkipWithError(driver.error.c_str());
        return;
    }
    for (auto _ : state)
        if (GetActionListSize(0, 0) != DriverSetup::kItems) {
            state.SkipWithError("a reply gave another size");
            return;
        }
}
BENCHMARK(BM_DriverGetActionListSize)->ArgName("poll")->Arg(0)->Arg(1);

// Both in each iteration, so that a machine busy with other work slows both alike: a run of
// requests, then a run of ping-pongs. One at a time each would be charged for the other's
// peer: on one core the peer that has just answered still finishes its turn (back to its
// wait) while the next exchange is timed, and the daemon and the echoing child take
// different times for that.
constexpr int kRun = 32;

void BM_DriverRequestAgainstPingPong(benchmark::State &state) {
    PingPongPeer peer;
    DriverSetup driver(wait_of(state));
    if (!driver.error.empty() || !peer.ready()) {
        state.SkipWithError(peer.ready() ? driver.error.c_str() : "no ping-pong peer");
        return;
    }
    qd::bench::Stopwatch request, ping_pong;
    std::atomic<uint64_t> client_allocations{0};
    const auto counted_request = [&] {
        qd::test::count_thread_allocations(&client_allocations);
        const int16_t size = GetActionListSize(0, 0);
        qd::test::count_thread_allocations(nullptr);
        return size;
    };
    for (auto _ : state) {
        const bool right = request.time([&] {
            for (int i = 0; i < kRun; ++i)
                if (counted_request() != DriverSetup::kItems)
                    return false;
            return true;
        });
        const bool echoed = ping_pong.time([&] {
            for (int i = 0; i < kRun; ++i)
                if (!peer.round_trip())
                    return false;
            return true;
        });
        if (!right || !echoed) {
            state.SkipWithError(right ? "the ping-pong peer went away"
                                      : "a reply gave another size");
            return;
        }
    }
    qd::bench::report_ratio(state, "request", request, "ping_pong", ping_pong, "us", kRun);
    state.counters["client_allocs"] = benchmark::Counter(
        static_cast<double>(client_allocations.load()) / kRun, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DriverRequestAgainstPingPong)->ArgName("poll")->Arg(0)->Arg(1);

// The daemon's server on a thread of this process, so that its allocations can be counted
// too; the first request, which sizes the buffers, is made before the count starts.
void BM_RequestAllocationsBothSides(benchmark::State &state) {
    std::atomic<uint64_t> daemon_allocations{0};
    ServerThread server(wait_of(state),
                        [&] { qd::test::count_thread_allocations(&daemon_allocations); });
    if (!server.running() || !ConnectToDriver() || SetActionList(0, 0, dclick_actlist) < 0 ||
        GetActionListSize(0, 0) != DriverSetup::kItems) {
        state.SkipWithError(server.running() ? "the server thread did not answer"
                                             : server.error().c_str());
        DisconnectFromDriver();
        return;
    }
    const uint64_t daemon_before = daemon_allocations.load();
    qd::test::ThreadAllocations client;
    for (auto _ : state)
        if (GetActionListSize(0, 0) != DriverSetup::kItems) {
            state.SkipWithError("a reply gave another size");
            break;
        }
    // Each reply has been read: the server is done with every request it counted.
    const auto per_request = [&](uint64_t count) {
        return benchmark::Counter(static_cast<double>(count), benchmark::Counter::kAvgIterations);
    };
    state.counters["client_allocs"] = per_request(client.count());
    state.counters["daemon_allocs"] = per_request(daemon_allocations.load() - daemon_before);
    DisconnectFromDriver();
}
BENCHMARK(BM_RequestAllocationsBothSides)->ArgName("poll")->Arg(0)->Arg(1);

} // namespace

BENCHMARK_MAIN();
