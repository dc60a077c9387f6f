// From loading the pane bundle's library to the pane's first painted frame, against a bare Qt
// window with the same widgets built in code. Each pane iteration loads a fresh copy of the
// library (a library loads only once per path), makes the pane, loads its nibs and waits for
// the main view's first paint. No driver and no session: the pane shows its no-driver warning,
// as quickly as it can find out. The pane's sheets and its tabs' pages load after its first
// frame, so neither side makes them here. The reference's first frame must match the pane's pixel
// for pixel, or the program fails.
#include "qd_bundle.h"
#include "qd_pane_host.h"
#include "qd_popup_button.h"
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

#include <algorithm>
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

// Whether a benchmark could not run (or its reference did not match): the program then fails.
bool gFailed = false;

void fail(benchmark::State &state, const char *why) {
    state.SkipWithError(why);
    gFailed = true;
}

// The pane's first frame, kept to check that the reference shows the same.
QImage gPaneFrame;

double seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// Copies of the library made in this process. A path is loaded once per process (and kept,
// as the host keeps its panes' libraries), so every iteration of every repetition takes a
// path of its own: a reused one would hand back the library already loaded.
int gLibraryCopies = 0;

void BM_PaneFromDlopenToFirstFrame(benchmark::State &state) {
    const std::string bundle = pane_bundle();
    const std::string library = bundle + "/Contents/MacOS/Quilldeck";
    const fs::path scratch =
        fs::temp_directory_path() / ("qd-pane-bench-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    int copy = 0;
    // The pane library is new in each iteration; the libraries it links (Qt, the nib loader)
    // are loaded by the first pane of the process only, which first_ms shows apart.
    state.SetLabel(gLibraryCopies == 0 ? "first repetition of the process"
                                       : "a later repetition: linked libraries already loaded");
    // Where the time goes, in ms per pane: loading the library, making the pane, its main nib,
    // and from there to the first paint.
    double loaded = 0, made = 0, nib = 0, painted = 0;
    for (auto _ : state) {
        ++copy;
        const fs::path fresh = scratch / ("Quilldeck-" + std::to_string(gLibraryCopies++) + ".so");
        fs::copy_file(library, fresh, fs::copy_options::overwrite_existing);
        QWidget window;
        window.resize(668, 470);

        const Clock::time_point start = Clock::now();
        void *handle = ::dlopen(fresh.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (handle == nullptr) {
            fail(state, ::dlerror());
            break;
        }
        auto create = reinterpret_cast<qd::prefhost::PaneEntryPoint>(
            ::dlsym(handle, qd::prefhost::kPaneEntryPoint));
        const Clock::time_point after_load = Clock::now();
        char error[512] = {};
        std::unique_ptr<qd::prefhost::PreferencePane> pane(
            create(bundle.c_str(), error, sizeof error));
        if (!pane) {
            fail(state, error);
            break;
        }
        const Clock::time_point after_make = Clock::now();
        QWidget *view = pane->loadMainView(&window);
        if (view == nullptr) {
            fail(state, pane->error().c_str());
            break;
        }
        pane->didSelect();
        const Clock::time_point after_nib = Clock::now();
        const Clock::time_point end = wait_for_first_paint(view);
        const double took = seconds(start, end);
        state.SetIterationTime(took);
        loaded += seconds(start, after_load);
        made += seconds(after_load, after_make);
        nib += seconds(after_make, after_nib);
        painted += seconds(after_nib, end);
        if (gLibraryCopies == 1) { // the first pane of the process also makes the nib loader
            state.counters["first_ms"] = took * 1000;
            gPaneFrame = window.grab().toImage();
        }

        delete view;
        pane.reset();
        fs::remove(fresh);
    }
    fs::remove_all(scratch);
    const double per_pane_ms = 1000.0 / std::max(copy, 1);
    state.counters["dlopen_ms"] = loaded * per_pane_ms;
    state.counters["make_ms"] = made * per_pane_ms;
    state.counters["nib_ms"] = nib * per_pane_ms;
    state.counters["paint_ms"] = painted * per_pane_ms;
}
BENCHMARK(BM_PaneFromDlopenToFirstFrame)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20);

// The same widgets, built in code, with the properties, texts and picture of the pane's main
// nib in its no-driver state: the main view, its hidden settings view with the tab view and its
// tabs, the warning view with its title and explanation, the application-set controls, and the
// help and About buttons.
void BM_BareQtWindowToFirstFrame(benchmark::State &state) {
    auto bundle = qd::cf::Bundle::open(pane_bundle());
    if (!bundle) {
        fail(state, bundle.error().message.c_str());
        return;
    }
    const auto text = [&](const char *key) {
        return QString::fromStdString(bundle->localized_string(key, "Quilldeck"));
    };
    const QString title = text("keyWarningNoDriver"), explanation = text("keyWarningNoDriverInfo");
    const QString defaultSetName = text("keyDefaultSetName");
    QFont helpFont;
    helpFont.setPointSize(text("keyHelpButtonFontSize").toInt());
    helpFont.setBold(true);
    const QString warning = QString::fromStdString(bundle->resources_path() + "/WarningIcon.tiff");
    for (auto _ : state) {
        QWidget window;
        window.resize(668, 470);
        const Clock::time_point start = Clock::now();
        auto *view = new QWidget(&window);
        view->setGeometry(0, 0, 668, 470);
        view->setMinimumSize(668, 470);

        auto *settings = new QWidget(view);
        settings->setGeometry(12, 12, 644, 406);
        auto *settingsLayout = new QVBoxLayout(settings);
        settingsLayout->setContentsMargins(0, 0, 0, 0);
        auto *tabs = new QTabWidget(settings);
        tabs->setAccessibleName("Settings");
        settingsLayout->addWidget(tabs);
        // Hidden behind the warning, the bar holds the nib's tabs, their pages not made.
        for (const char *title :
             {"Buttons", "Direct Launch", "Scrolling", "Acceleration", "Click Speed"})
            tabs->addTab(new QWidget, title);
        settings->hide();

        auto *warnings = new QWidget(view);
        warnings->setGeometry(12, 12, 644, 406);
        auto *column = new QVBoxLayout(warnings);
        const QMargins margins = column->contentsMargins();
        column->setContentsMargins(56, margins.top(), 56, margins.bottom());
        column->addStretch();
        auto *row = new QHBoxLayout;
        row->setSpacing(20);
        auto *picture = new QLabel(warnings);
        picture->setPixmap(QPixmap(warning));
        picture->setAlignment(Qt::AlignTop | Qt::AlignHCenter);
        picture->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
        picture->setMinimumSize(64, 64);
        row->addWidget(picture);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(10);
        auto *message = new QLabel(title, warnings);
        message->setWordWrap(true);
        QFont titleFont = message->font();
        titleFont.setPointSize(13);
        titleFont.setBold(true);
        message->setFont(titleFont);
        texts->addWidget(message);
        auto *info = new QLabel(explanation, warnings);
        info->setWordWrap(true);
        info->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        texts->addWidget(info);
        row->addLayout(texts);
        column->addLayout(row);
        column->addStretch();

        auto *help = new QPushButton("?", view);
        help->setGeometry(12, 428, 30, 30);
        help->setToolTip("Quilldeck Help");
        help->setAccessibleName("Help");
        help->setFont(helpFont);
        auto *appsets = new QWidget(view);
        appsets->setGeometry(52, 428, 424, 30);
        auto *appsetsList = new qd::appkit::PopUpButton(appsets);
        auto *appsetsLabel = new QLabel("Settings for:", appsets);
        appsetsLabel->setGeometry(0, 0, 80, 30);
        appsetsLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        appsetsLabel->setBuddy(appsetsList);
        appsetsList->setGeometry(86, 0, 184, 30);
        appsetsList->setAccessibleName("Application set");
        appsetsList->setToolTip("The application whose settings you are changing");
        QAction *defaultSet = appsetsList->addItem(defaultSetName);
        appsetsList->addSeparator();
        appsetsList->selectItem(defaultSet);
        auto *add = new qd::appkit::PopUpButton(appsets);
        add->setGeometry(276, 0, 68, 30);
        add->setAccessibleName("Add an application set");
        add->setPullsDown(true);
        add->addItem("Add");
        auto *remove = new QPushButton("Remove", appsets);
        remove->setGeometry(350, 0, 74, 30);
        remove->setAccessibleName("Remove this application set");
        remove->setEnabled(false);
        auto *about = new QPushButton("About Quilldeck…", view);
        about->setGeometry(486, 428, 170, 30);
        about->setAccessibleName("About Quilldeck");
        state.SetIterationTime(seconds(start, wait_for_first_paint(view)));
        if (!gPaneFrame.isNull() && window.grab().toImage() != gPaneFrame) {
            fail(state, "the reference does not look like the pane's first frame");
            break;
        }
        gPaneFrame = QImage(); // checked once
    }
}
BENCHMARK(BM_BareQtWindowToFirstFrame)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(20);

// The host has shown its own window before it loads a pane: Qt's fonts, style and picture
// plug-in are ready before either side starts its clock.
void warm_up_qt() {
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *label = new QLabel("Warm-up", &window);
    label->setWordWrap(true);
    layout->addWidget(label);
    auto *picture = new QLabel(&window);
    picture->setPixmap(
        QPixmap(QString::fromStdString(pane_bundle() + "/Contents/Resources/WarningIcon.tiff")));
    layout->addWidget(picture);
    auto *tabs = new QTabWidget(&window);
    tabs->addTab(new QPushButton("Warm-up"), "Warm-up");
    layout->addWidget(tabs);
    wait_for_first_paint(&window);
}

} // namespace

int main(int argc, char **argv) {
    if (std::getenv("QT_QPA_PLATFORM") == nullptr)
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Neither a driver nor a session: the pane finds both missing at once.
    ::setenv("QD_DRIVER_SOCKET", "/nonexistent/qd-bench.socket", 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create("Fusion"));
    warm_up_qt();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return gFailed ? 1 : 0;
}
