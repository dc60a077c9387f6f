// One GetActionListSize round trip through a real daemon, next to a bare Unix-socket
// ping-pong of the same frame sizes between two processes. The goal is at most 1.5 times
// the bare round trip.
#include "../driver/tests/driver_client.h"
#include "qd_driver_test_daemon.h"

#include <benchmark/benchmark.h>

#include <csignal>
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

void BM_BareSocketPingPong(benchmark::State &state) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        uint8_t in[kCallBytes], out[kReplyBytes] = {};
        while (full_io(fds[1], in, sizeof in, false) && full_io(fds[1], out, sizeof out, true)) {
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    uint8_t call[kCallBytes] = {}, reply[kReplyBytes];
    for (auto _ : state) {
        full_io(fds[0], call, sizeof call, true);
        full_io(fds[0], reply, sizeof reply, false);
    }
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
}
BENCHMARK(BM_BareSocketPingPong);

void BM_DriverGetActionListSize(benchmark::State &state) {
    TestDriverDaemon daemon;
    if (!daemon.running()) {
        state.SkipWithError(daemon.error().c_str());
        return;
    }
    test::DriverClient client;
    if (client.open() != qd::iokit::kr_success) {
        state.SkipWithError("cannot open the driver");
        return;
    }
    test::Bytes key{0, 0, 0, 0};
    for (auto _ : state) {
        test::Reply reply = client.request(QD_REQ_GET_ACTION_LIST_SIZE, key);
        benchmark::DoNotOptimize(reply.result);
    }
}
BENCHMARK(BM_DriverGetActionListSize);

} // namespace

BENCHMARK_MAIN();
