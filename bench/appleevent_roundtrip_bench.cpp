// One Apple Event round trip between two processes of a session — 'gbac' with one 'shor'
// answer, as the pane asks the agent — next to a bare D-Bus ping between the same two
// processes (org.freedesktop.DBus.Peer.Ping, answered by Qt's bus thread) and an empty call
// answered by the peer's main thread. All are one call and one reply through the bus daemon.
// Runs on a private bus with its own qdsessiond; the peer is this program started again with
// peer arguments.
#include "qd_apple_events.h"
#include "qd_run_loop.h"
#include "qd_session.h"
#include "qd_session_testing.h"

#include <benchmark/benchmark.h>

#include <QDBusConnection>
#include <QDBusMessage>

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

using namespace qd::carbon;
using qd::session::testing::PeerProcess;
using qd::session::testing::SessionDaemon;

ProcessSerialNumber g_peer{};
QString g_peer_bus_name;

// Blocking calls of one message, as AESend makes them.
void time_calls(benchmark::State &state, const QDBusMessage &call) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    for (auto _ : state) {
        const QDBusMessage reply = bus.call(call, QDBus::Block, 5000);
        if (reply.type() != QDBusMessage::ReplyMessage) {
            state.SkipWithError("call failed");
            break;
        }
    }
}

void BM_DBusPeerPing(benchmark::State &state) {
    time_calls(state, QDBusMessage::createMethodCall(g_peer_bus_name, QStringLiteral("/"),
                                                     QStringLiteral("org.freedesktop.DBus.Peer"),
                                                     QStringLiteral("Ping")));
}
BENCHMARK(BM_DBusPeerPing);

// A call that reaches the peer's main thread and comes back empty: what any handler costs
// before it does anything.
void BM_DBusMainThreadCall(benchmark::State &state) {
    time_calls(state, QDBusMessage::createMethodCall(
                          g_peer_bus_name, QString::fromLatin1(qd::session::testing::kEchoPath),
                          QStringLiteral("com.tavrenholm.QDTestEcho"), QStringLiteral("Echo")));
}
BENCHMARK(BM_DBusMainThreadCall);

void BM_AppleEventGbacRoundTrip(benchmark::State &state) {
    for (auto _ : state) {
        AppleEvent event(four_cc("qdtx"), four_cc("gbac"), AEDesc::from_psn(g_peer));
        AppleEvent reply;
        std::int16_t active = 0;
        if (AESend(event, &reply, kAEWaitReply, kAENormalPriority, kAEDefaultTimeout) != noErr ||
            reply.get_param_short(keyDirectObject, active) != noErr || active != 1) {
            state.SkipWithError("gbac failed");
            break;
        }
        benchmark::DoNotOptimize(active);
    }
}
BENCHMARK(BM_AppleEventGbacRoundTrip);

// The share of the round trip that is ours: building, flattening and reading an event.
void BM_AppleEventWireForm(benchmark::State &state) {
    for (auto _ : state) {
        AppleEvent event(four_cc("qdtx"), four_cc("gbac"), AEDesc::from_psn(g_peer));
        event.put_param(keyDirectObject, AEDesc::from_short(1));
        const auto bytes = event.flatten();
        AppleEvent back;
        benchmark::DoNotOptimize(AppleEvent::unflatten(bytes, back));
    }
}
BENCHMARK(BM_AppleEventWireForm);

} // namespace

int main(int argc, char **argv) {
    // Started again as the peer.
    if (argc > 1 && std::strcmp(argv[1], "--name") == 0)
        return qd::session::testing::run_ae_test_peer(argc, argv);

    if (!qd::session::testing::use_private_session_bus()) {
        std::fprintf(stderr, "appleevent_roundtrip_bench: no private session bus\n");
        return 1;
    }
    EnsureEventLoop();
    SessionDaemon daemon;
    if (!daemon.running()) {
        std::fprintf(stderr, "appleevent_roundtrip_bench: qdsessiond did not start\n");
        return 1;
    }
    if (RegisterCurrentProcess(
            {"System Preferences", four_cc("sprf"), kApplicationType, true, {}})) {
        std::fprintf(stderr, "appleevent_roundtrip_bench: could not register\n");
        return 1;
    }
    PeerProcess peer;
    if (!peer.start("Quilldeck Background", "TQTX", true, 1, "/proc/self/exe")) {
        std::fprintf(stderr, "appleevent_roundtrip_bench: the peer did not start\n");
        return 1;
    }
    g_peer = {peer.psn_high(), peer.psn_low()};
    qd::session::ProcessEntry entry;
    if (qd::session::SessionClient().process_info(g_peer.highLongOfPSN, g_peer.lowLongOfPSN,
                                                  entry) != qd::session::kOK) {
        std::fprintf(stderr, "appleevent_roundtrip_bench: the peer is not registered\n");
        return 1;
    }
    g_peer_bus_name = entry.bus_name;

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
