// From loading the pane bundle's library to the pane's first painted frame, against a bare Qt
// window with the same widgets built in code. Each pane iteration loads a fresh copy of the
// library (a library loads only once per path), makes the pane, loads its nibs and waits for
// the main view's first paint. No driver and no session: the pane shows its no-driver warning,
// as quickly as it can find out. The pane's sheets load after its first frame, so neither side
// makes them here.
#include "qd_pane_host.h"
#include "qd_preference_pane.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QStyleFactory>
#include <QTabWidget>
#include <QVBoxLayout>

#include <chrono>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <memory>

namespace {

namespace fs = std::filesystem;

std::string pane_bundle() {
    return std::string(QD_STAGE) + "/Library/PreferencePanes/Quilldeck.prefPane";
}

using Clock = std::chrono::steady_clock;

// Notes when one widget is first painted (what the event loop does after that, such as the
// pane loading its sheets, is not part of the first frame).
class PaintWatcher : public QObject {
public:
    bool painted = false;
    Clock::time_point at;
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Paint && !painted) {
            painted = true;
            at = Clock::now();
        }
        return false;
    }
};

// Shows the view's window and returns the moment of its first paint.
Clock::time_point wait_for_first_paint(QWidget *view) {
    PaintWatcher watcher;
    view->installEventFilter(&watcher);
    view->window()->show();
    while (!watcher.painted)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    view->removeEventFilter(&watcher);
    return watcher.at;
}

double seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

void BM_PaneFromDlopenToFirstFrame(benchmark::State &state) {
    const std::string bundle = pane_bundle();
    const std::string library = bundle + "/Contents/MacOS/Quilldeck";
    const fs::path scratch =
        fs::temp_directory_path() / ("qd-pane-bench-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    int copy = 0;
    for (auto _ : state) {
        const fs::path fresh = scratch / ("Quilldeck-" + std::to_string(copy++) + ".so");
        fs::copy_file(library, fresh, fs::copy_options::overwrite_existing);
        QWidget window;
        window.resize(668, 470);

        const Clock::time_point start = Clock::now();
        void *handle = ::dlopen(fresh.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (handle == nullptr) {
            state.SkipWithError(::dlerror());
            break;
        }
        auto create = reinterpret_cast<qd::prefhost::PaneEntryPoint>(
            ::dlsym(handle, qd::prefhost::kPaneEntryPoint));
        char error[512] = {};
        std::unique_ptr<qd::prefhost::PreferencePane> pane(
            create(bundle.c_str(), error, sizeof error));
        if (!pane) {
            state.SkipWithError(error);
            break;
        }
        QWidget *view = pane->loadMainView(&window);
        if (view == nullptr) {
            state.SkipWithError(pane->error().c_str());
            break;
        }
        pane->didSelect();
        state.SetIterationTime(seconds(start, wait_for_first_paint(view)));

        delete view;
        pane.reset();
        fs::remove(fresh);
    }
    fs::remove_all(scratch);
}
BENCHMARK(BM_PaneFromDlopenToFirstFrame)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20);

// The same widgets, built in code: the main view with its tab view, warning view and buttons.
void BM_BareQtWindowToFirstFrame(benchmark::State &state) {
    const std::string resources = pane_bundle() + "/Contents/Resources/";
    const QString warning = QString::fromStdString(resources + "WarningIcon.tiff");
    for (auto _ : state) {
        QWidget window;
        window.resize(668, 470);
        const Clock::time_point start = Clock::now();
        auto *view = new QWidget(&window);
        view->resize(668, 470);
        auto *settings = new QWidget(view);
        settings->setGeometry(12, 12, 644, 406);
        auto *tabs = new QTabWidget(settings);
        tabs->addTab(new QWidget, "Buttons");
        tabs->addTab(new QWidget, "Direct Launch");
        new QPushButton("Restore Defaults", tabs->widget(0));
        settings->hide();
        auto *warnings = new QWidget(view);
        warnings->setGeometry(12, 12, 644, 406);
        auto *row = new QHBoxLayout(warnings);
        auto *picture = new QLabel(warnings);
        picture->setPixmap(QPixmap::fromImage(QImage(warning)));
        row->addWidget(picture);
        auto *texts = new QVBoxLayout;
        texts->addWidget(new QLabel("The Quilldeck driver is not running.", warnings));
        auto *info = new QLabel(
            "Quilldeck cannot change your mouse or trackball without its driver.", warnings);
        info->setWordWrap(true);
        texts->addWidget(info);
        row->addLayout(texts);
        (new QPushButton("?", view))->setGeometry(12, 428, 30, 30);
        (new QPushButton("About Quilldeck…", view))->setGeometry(486, 428, 170, 30);
        state.SetIterationTime(seconds(start, wait_for_first_paint(view)));
    }
}
BENCHMARK(BM_BareQtWindowToFirstFrame)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20);

} // namespace

int main(int argc, char **argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr)
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Neither a driver nor a session: the pane finds both missing at once.
    ::setenv("QD_DRIVER_SOCKET", "/nonexistent/qd-bench.socket", 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
