// One motion report of an emulated mouse through the daemon's evdev backend to its virtual
// device (read, matched, accelerated with a flat table, written), next to a bare relay that
// reads the same kind of report from a second emulated mouse and writes it to its own
// virtual device, in the same iterations. "ratio" is the daemon's time over the relay's (the
// goal is at most 1.5). Both run below umockdev-wrapper, as the evdev tests do.
#include "bench_side_by_side.h"
#include "qd_driver_test_daemon.h"
#include "qd_mock_input.h"
#include "qd_test_env.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace qd::driver;
using namespace std::chrono_literals;

const bool kUnderWrapper = run_under_umockdev();

// Waits until the virtual devices got a report of this relative axis after `from`; returns
// where to look next time, or 0 when none came within a second.
size_t wait_for_report(MockUinput &uinput, uint16_t axis, size_t from) {
    std::unique_lock guard(uinput.lock);
    size_t found = 0;
    uinput.wrote.wait_for(guard, 1s, [&] {
        for (size_t i = from; i + 1 < uinput.written.size(); ++i)
            if (uinput.written[i].type == EV_REL && uinput.written[i].code == axis &&
                uinput.written[i + 1].type == EV_SYN) {
                found = i + 2;
                return true;
            }
        return false;
    });
    return found;
}

void BM_MotionReportThroughTheDriver(benchmark::State &state) {
    if (!kUnderWrapper) {
        state.SkipWithError("umockdev-wrapper is not installed");
        return;
    }
    qd::test::ScratchRoot scratch;
    std::string why;
    if (!install_test_plugins({{0, kMockVendor, 0x5678, 0}}, &why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    MockMachine machine;
    machine.add_uinput();
    MockDevice &driven = machine.add_device();
    MockDevice &relayed = machine.add_device([](MockDevice &d) { d.product = 0x9999; });
    TestDriverDaemon daemon({"--backend", "evdev"});
    const pid_t relay = ::fork();
    if (relay == 0) {
        const std::string node = relayed.node();
        ::execl(QD_RELAY_PATH, QD_RELAY_PATH, node.c_str(), nullptr);
        ::_exit(127);
    }
    for (int i = 0; i < 300; ++i) {
        {
            std::lock_guard guard(machine.uinput().lock);
            if (machine.uinput().created == 2)
                break;
        }
        std::this_thread::sleep_for(10ms);
    }
    size_t next = 0;
    qd::bench::Stopwatch driver, bare;
    bool lost = false;
    for (auto _ : state) {
        driver.time([&] {
            machine.send(driven, {{EV_REL, REL_X, 1}, kSyn});
            next = wait_for_report(machine.uinput(), REL_X, next);
        });
        lost = lost || next == 0;
        bare.time([&] {
            machine.send(relayed, {{EV_REL, REL_Y, 1}, kSyn});
            next = wait_for_report(machine.uinput(), REL_Y, next);
        });
        lost = lost || next == 0;
        if (lost)
            break;
    }
    ::kill(relay, SIGTERM);
    ::waitpid(relay, nullptr, 0);
    if (lost) {
        state.SkipWithError("a report did not come through");
        return;
    }
    qd::bench::report_ratio(state, "driver", driver, "bare", bare, "us");
}
BENCHMARK(BM_MotionReportThroughTheDriver)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
