// The preferences window as a user opens it: the driver running with an Orbit 4 attached and
// the agent running in a session of its own (private bus, qdsessiond). Two rows:
//
// - BM_FirstPaneInFreshProcess: in a process started for each iteration, as the host does
//   it (its window up first), from loading the pane bundle to the first paint of the Buttons
//   tab's device picture. pane_first_frame_bench has the same without a driver, after a
//   first pane.
// - BM_PreferencesWindowAgainstReference: the whole program. "System Preferences" with the
//   pane, from just before it is started until it first paints the device picture, against a
//   bare Qt program of ours that shows the same window built in code (bench/reference),
//   started the same way in the same iterations. Both report the paint through
//   QD_REPORT_FIRST_PAINT on the same display (offscreen unless QT_QPA_PLATFORM says
//   otherwise). "ratio" is the host's time over the reference's (the goal is at most 1.25).
#include "bench_side_by_side.h"
#include "qd_apple_events.h"
#include "qd_application.h"
#include "qd_driver_test_daemon.h"
#include "qd_pane_host.h"
#include "qd_process_manager.h"
#include "qd_run_loop.h"
#include "qd_session_testing.h"
#include "qd_test_env.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEvent>
#include <QStyleFactory>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace {

using namespace qd::carbon;

// The object whose first paint is the frame a user waits for: the device's picture.
constexpr char kPicture[] = "buttonsImage";
constexpr char kFreshPaneMode[] = "--fresh-pane";

std::string pane_bundle() {
    return qd::test::stage_dir() + "/Library/PreferencePanes/Quilldeck.prefPane";
}
std::string device_picture() {
    return pane_bundle() + "/Contents/Resources/Support/QDDevices.qddev/Contents/Resources/"
                           "DeviceOrbit4.tiff";
}
std::string agent_path() {
    return pane_bundle() +
           "/Contents/Resources/Support/Quilldeck Background.app/Contents/MacOS/Quilldeck "
           "Background";
}
std::string host_path() {
    return qd::test::stage_dir() +
           "/Applications/System Preferences.app/Contents/MacOS/System Preferences";
}

long long monotonic_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

bool agent_is_active() {
    AppleEvent event(four_cc("qdtx"), four_cc("gbac"), AEDesc::from_signature(four_cc("TQTX")));
    AppleEvent reply;
    std::int16_t active = 0;
    return AESend(event, &reply, kAEWaitReply, kAENormalPriority, 120) == noErr &&
           reply.get_param_short(keyDirectObject, active) == noErr && active != 0;
}

// Installs the driver's plug-ins for the one device before the driver starts.
bool install_orbit4() {
    return qd::driver::install_test_plugins({{0, 0x7A3D, 0x0C41, 0}});
}

// One session for the whole run: the device attached, the agent active.
struct Session {
    qd::test::ScratchRoot root;
    bool bus = qd::session::testing::use_private_session_bus();
    bool loop = (EnsureEventLoop(), true);
    qd::session::testing::SessionDaemon session;
    bool plugins = install_orbit4();
    qd::driver::TestDriverDaemon driver;
    qd::session::testing::ChildProcess agent;
    std::string error;

    Session() {
        if (!bus || !session.running())
            error = "no private session bus or qdsessiond";
        else if (!plugins)
            error = "the driver's plug-ins could not be installed";
        else if (!driver.running())
            error = driver.error();
        else if (driver.control(
                     {"attach", "--vendor", "7A3D", "--product", "0C41", "--interface", "0"}) != 0)
            error = "the driver did not take the Orbit 4";
        else if (!agent.start({agent_path()}))
            error = "the agent did not start";
        for (int i = 0; error.empty() && !agent_is_active(); ++i) {
            if (i == 300)
                error = "the agent did not become active";
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
};

Session &session() {
    static Session instance;
    return instance;
}

// The offscreen display warns on every fixed-size window it shows; the measured programs'
// warnings would bury the results.
class QuietQt {
public:
    QuietQt() { ::setenv("QT_LOGGING_RULES", "default.warning=false", 1); }
    ~QuietQt() { ::unsetenv("QT_LOGGING_RULES"); }
};

// Reads the child's lines until one starts with prefix; the rest of that line, or empty.
std::string line_after(qd::session::testing::ChildProcess &child, const std::string &prefix) {
    std::string line;
    while (child.read_line(line, 30000))
        if (line.rfind(prefix, 0) == 0)
            return line.substr(prefix.size());
    return {};
}

// Starts argv, which reports its first paint of the picture, and returns the seconds from just
// before the start to that paint; negative when it did not report one. The program runs on.
double start_to_first_paint(qd::session::testing::ChildProcess &child,
                            const std::vector<std::string> &argv) {
    const long long start = monotonic_ns();
    if (!child.start(argv))
        return -1;
    const std::string stamp = line_after(child, std::string("first-paint ") + kPicture + " ");
    return stamp.empty() ? -1 : static_cast<double>(std::atoll(stamp.c_str()) - start) / 1e9;
}

// Asks the host to quit as a user would, so that it leaves the session cleanly before the
// next one starts.
void quit_host(qd::session::testing::ChildProcess &host) {
    AppleEvent event(kCoreEventClass, kAEQuitApplication, AEDesc::from_signature(four_cc("sprf")));
    AppleEvent reply;
    AESend(event, &reply, kAEWaitReply, kAENormalPriority, 600);
    host.stop(5000);
}

void end_reference(qd::session::testing::ChildProcess &reference) {
    ::kill(reference.pid(), SIGTERM);
    reference.stop(5000);
}

void BM_FirstPaneInFreshProcess(benchmark::State &state) {
    if (!session().error.empty()) {
        state.SkipWithError(session().error.c_str());
        return;
    }
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        state.SkipWithError("cannot find this program");
        return;
    }
    const QuietQt quiet;
    // Where the time goes: showing the pane (loading its library and nibs, reading the
    // driver's settings), and from there to the paint.
    double loading = 0, painting = 0;
    for (auto _ : state) {
        qd::session::testing::ChildProcess child;
        if (!child.start({self, kFreshPaneMode, pane_bundle()})) {
            state.SkipWithError("the pane process did not start");
            return;
        }
        const std::string figures = line_after(child, "pane-first-frame ");
        child.stop(5000);
        double total = 0, shown = 0;
        if (std::sscanf(figures.c_str(), "%lf %lf", &total, &shown) != 2) {
            state.SkipWithError("the pane process did not paint the device");
            return;
        }
        state.SetIterationTime(total);
        loading += shown;
        painting += total - shown;
    }
    const double n =
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["show_pane_ms"] = loading / n * 1000;
    state.counters["to_paint_ms"] = painting / n * 1000;
}
BENCHMARK(BM_FirstPaneInFreshProcess)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);

void BM_PreferencesWindowAgainstReference(benchmark::State &state) {
    if (!session().error.empty()) {
        state.SkipWithError(session().error.c_str());
        return;
    }
    double host_total = 0, reference_total = 0;
    const QuietQt quiet;
    ::setenv("QD_REPORT_FIRST_PAINT", kPicture, 1);
    for (auto _ : state) {
        qd::session::testing::ChildProcess host, reference;
        const double host_took = start_to_first_paint(host, {host_path(), "--pane", pane_bundle()});
        quit_host(host);
        const double reference_took =
            start_to_first_paint(reference, {QD_BUTTONS_WINDOW_REFERENCE, device_picture()});
        end_reference(reference);
        if (host_took < 0 || reference_took < 0) {
            state.SkipWithError(host_took < 0 ? "the host did not paint the device"
                                              : "the reference did not paint");
            break;
        }
        state.SetIterationTime(host_took);
        host_total += host_took;
        reference_total += reference_took;
    }
    ::unsetenv("QD_REPORT_FIRST_PAINT");
    const double n =
        static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["host_ms"] = host_total / n * 1000;
    state.counters["reference_ms"] = reference_total / n * 1000;
    state.counters["ratio"] = reference_total > 0 ? host_total / reference_total : 0;
}
BENCHMARK(BM_PreferencesWindowAgainstReference)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(10);

// ---------------------------------------------------------------------------------------
// The pane process of BM_FirstPaneInFreshProcess

// Notes the first paint of the picture, wherever it is.
class PictureWatcher : public QObject {
public:
    long long painted_ns = 0;
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (painted_ns == 0 && event->type() == QEvent::Paint && watched->objectName() == kPicture)
            painted_ns = monotonic_ns();
        return false;
    }
};

// As the host starts: registered with the session, its window shown and painted; then the
// pane, timed from loading it to the first paint of the device's picture.
int fresh_pane(int argc, char **argv, const std::string &pane) {
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    ProcessRegistration me;
    me.name = "System Preferences";
    me.signature = four_cc("sprf");
    if (RegisterCurrentProcess(me) != noErr)
        std::fprintf(stderr, "preferences_window_bench: not registered with the session\n");
    auto &application = qd::appkit::Application::shared();
    application.followQtApplicationState();
    qd::prefhost::PaneHost window;
    application.setMainWindow(&window);
    window.show();
    PictureWatcher watcher;
    app.installEventFilter(&watcher);
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    const long long start = monotonic_ns();
    if (!window.showPane(pane))
        return 1;
    const long long shown = monotonic_ns();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (watcher.painted_ns == 0 && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    if (watcher.painted_ns == 0)
        return 1;
    std::printf("pane-first-frame %.9f %.9f\n",
                static_cast<double>(watcher.painted_ns - start) / 1e9,
                static_cast<double>(shown - start) / 1e9);
    std::fflush(stdout);
    window.terminate();
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr)
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (argc == 3 && std::strcmp(argv[1], kFreshPaneMode) == 0)
        return fresh_pane(argc, argv, argv[2]);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
