// "System Preferences": the preferences window of the session. One per session: a second
// launch hands its pane to the running one ('aevt'/'odoc' with the pane bundle as an alias)
// and exits, and `--screenshot FILE` asks the running one to save a picture of its window.
#include "qd_apple_events.h"
#include "qd_application.h"
#include "qd_bundle.h"
#include "qd_first_paint.h"
#include "qd_pane_host.h"
#include "qd_process_manager.h"

#include <QApplication>
#include <QIcon>
#include <QSocketNotifier>
#include <QStyleFactory>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>

namespace qd::prefhost {

namespace {

using namespace qd::carbon;

// A launch registers under this code and looks for the running host by it, so both uses must keep
// the same value.
constexpr OSType kHostSignature = four_cc("sprf");
constexpr AEEventClass kHostClass = four_cc("sprf");
constexpr AEEventID kSnapshotEvent = four_cc("snap");

// Task bars and Alt-Tab group the window by its class, which the menu entry names
// (StartupWMClass), and show the icon the bundle carries; the theme's when it has none.
// X11's instance name comes from RESOURCE_NAME when the first window is made (a user's own
// setting wins); the programs the host starts must not inherit it, see shown_as_quilldeck.
bool show_as_quilldeck() {
    const bool name_instance = qEnvironmentVariableIsEmpty("RESOURCE_NAME");
    if (name_instance)
        qputenv("RESOURCE_NAME", "quilldeck");
    QGuiApplication::setApplicationName(QStringLiteral("quilldeck"));
    QGuiApplication::setDesktopFileName(QStringLiteral("quilldeck"));
    QIcon icon = QIcon::fromTheme(QStringLiteral("quilldeck"));
    if (auto bundle = qd::cf::Bundle::main())
        if (auto path = bundle->resource_path("quilldeck", "svg"))
            icon = QIcon(QString::fromStdString(*path));
    QApplication::setWindowIcon(icon);
    return name_instance;
}

void shown_as_quilldeck(bool named_instance) {
    if (named_instance)
        qunsetenv("RESOURCE_NAME");
}

constexpr const char *kUsage = "usage: System Preferences [--pane PATH] [--screenshot FILE.png]\n";

void print_help() {
    std::printf("%s"
                "\n"
                "The preferences window of the session, showing the Quilldeck pane. One runs\n"
                "per session: a second start shows its pane in the running window and exits.\n"
                "\n"
                "  --pane PATH             the pane bundle to show (the installed Quilldeck pane\n"
                "                          when omitted)\n"
                "  --screenshot FILE.png   ask the running window to save a picture of itself\n"
                "  --help, -h              this text\n"
                "  --version               the version\n",
                kUsage);
}

int usage_error(const std::string &message) {
    std::fprintf(stderr, "System Preferences: %s\n%sRun 'System Preferences --help' for more.\n",
                 message.c_str(), kUsage);
    return 2;
}

// The running host has its own working directory, so a relative path is resolved here before it is
// sent: "a.png" started in /tmp becomes "/tmp/a.png". Empty and absolute paths come back
// unchanged, and so does a relative one when getcwd() fails.
std::string absolute(const std::string &path) {
    if (path.empty() || path.front() == '/')
        return path;
    char cwd[4096];
    return ::getcwd(cwd, sizeof cwd) != nullptr ? std::string(cwd) + "/" + path : path;
}

// Sends to the running host; its result (procNotFound when there is none).
OSErr send_to_running_host(AppleEvent event) {
    AppleEvent reply;
    return AESend(event, &reply, kAEWaitReply, kAENormalPriority, 30 * 60);
}

OSErr ask_running_host_to_open(const std::string &pane) {
    ProcessSerialNumber psn;
    // The lookup's error is returned as it is, so that the caller can tell a missing host from one
    // that refused the pane.
    if (const OSErr err = FindProcessBySignature(kHostSignature, 0, psn))
        return err;
    AppleEvent event(kCoreEventClass, kAEOpenDocuments, AEDesc::from_psn(psn));
    AEDesc list = AEDesc::list();
    // Index 0 appends to the list; the handler that reads it counts from 1.
    list.put_item(0, AEDesc::from_alias_path(pane));
    event.put_param(keyDirectObject, list);
    return send_to_running_host(event);
}

OSErr ask_running_host_for_screenshot(const std::string &file) {
    ProcessSerialNumber psn;
    if (const OSErr err = FindProcessBySignature(kHostSignature, 0, psn))
        return err;
    AppleEvent event(kHostClass, kSnapshotEvent, AEDesc::from_psn(psn));
    event.put_param(keyDirectObject, AEDesc::from_utf8(file));
    return send_to_running_host(event);
}

void install_handlers(PaneHost &window) {
    AEInstallEventHandler(
        kCoreEventClass, kAEOpenDocuments,
        [&window](const AppleEvent &event, AppleEvent *, std::intptr_t) -> OSErr {
            AEDesc list;
            if (const OSErr err = event.get_param(keyDirectObject, typeAEList, list))
                return err;
            OSErr result = noErr;
            for (long i = 1; i <= list.count(); ++i) {
                AEDesc item;
                std::string path;
                if (list.get_item(i, typeAlias, item) != noErr ||
                    item.get_alias_path(path) != noErr)
                    return errAECoercionFail;
                if (!window.showPane(path))
                    result = fnfErr;
            }
            window.show();
            window.raise();
            window.activateWindow();
            return result;
        },
        0);
    AEInstallEventHandler(
        kHostClass, kSnapshotEvent,
        [&window](const AppleEvent &event, AppleEvent *, std::intptr_t) -> OSErr {
            AEDesc desc;
            std::string file;
            if (event.get_param(keyDirectObject, typeUnicodeText, desc) != noErr ||
                desc.get_utf8(file) != noErr || file.empty())
                return paramErr;
            return window.grab().save(QString::fromStdString(file), "PNG") ? noErr : ioErr;
        },
        0);
    AEInstallEventHandler(
        kCoreEventClass, kAEQuitApplication,
        [&window](const AppleEvent &, AppleEvent *, std::intptr_t) -> OSErr {
            // Before answering: a logout waits for the answer and then ends the agent, which
            // must still be there to save what the pane holds.
            window.unselectPane();
            QApplication::quit();
            return noErr;
        },
        0);
}

int quit_pipe[2] = {-1, -1};

void on_quit_signal(int) {
    const char byte = 'q';
    [[maybe_unused]] ssize_t n = ::write(quit_pipe[1], &byte, 1);
}

// SIGTERM, SIGINT and SIGHUP end the program as quitting does, so that the pane is unselected
// (and its settings saved) however the session or the user ends it.
std::unique_ptr<QSocketNotifier> watch_quit_signals() {
    if (::pipe2(quit_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("System Preferences: no quit signals");
        return nullptr;
    }
    auto notifier = std::make_unique<QSocketNotifier>(quit_pipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [] {
        char buf[16];
        while (::read(quit_pipe[0], buf, sizeof buf) > 0) {
        }
        QApplication::quit();
    });
    struct sigaction sa {};
    sa.sa_handler = on_quit_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(signal, &sa, nullptr);
    return notifier;
}

} // namespace

int run_preferences_host(int argc, char **argv) {
    std::string pane, screenshot;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            print_help();
            return 0;
        }
        if (arg == "--version") {
            std::printf("System Preferences %s\n", QD_VERSION);
            return 0;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--pane" || arg == "--screenshot") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0')
                return usage_error(arg + " needs a file");
            (arg == "--pane" ? pane : screenshot) = argv[++i];
        } else {
            return usage_error("unknown argument '" + arg + "'");
        }
    }
    pane = pane.empty() ? default_pane_path() : absolute(pane);

    if (!screenshot.empty()) {
        // Only a request to the running host: no window, so no display needed.
        QCoreApplication app(argc, argv);
        const OSErr err = ask_running_host_for_screenshot(absolute(screenshot));
        if (err != noErr)
            std::fprintf(stderr, "System Preferences: no screenshot saved (%d)%s\n", err,
                         err == procNotFound ? ": System Preferences is not running" : "");
        return err == noErr ? 0 : 1;
    }

    QApplication app(argc, argv);
    qd::appkit::report_first_paint_from_environment();
    const bool named_instance = show_as_quilldeck();
    if (QGuiApplication::platformName() == "offscreen" &&
        qEnvironmentVariableIsEmpty("QT_STYLE_OVERRIDE"))
        QApplication::setStyle(QStyleFactory::create("Fusion"));
    // One host per session: the running one shows the pane.
    switch (const OSErr err = ask_running_host_to_open(pane)) {
    case noErr:
        return 0;
    case procNotFound:
    case connectionInvalid:
        break; // none running (or it just went): this one is the host
    default:
        std::fprintf(stderr,
                     "System Preferences: the running System Preferences could not open %s (%d)\n",
                     pane.c_str(), err);
        return 1;
    }

    ProcessRegistration me;
    me.name = "System Preferences";
    me.signature = kHostSignature;
    if (auto bundle = qd::cf::Bundle::main())
        me.bundle_path = bundle->path();
    if (const OSErr err = RegisterCurrentProcess(me))
        std::fprintf(stderr,
                     "System Preferences: not registered with the session (%d); panes cannot "
                     "reach the session's programs\n",
                     err);

    const auto quit_signals = watch_quit_signals();
    auto &application = qd::appkit::Application::shared();
    application.followQtApplicationState();
    PaneHost window;
    application.setMainWindow(&window);
    install_handlers(window);
    window.show();
    shown_as_quilldeck(named_instance);
    window.showPane(pane);

    QObject::connect(&app, &QCoreApplication::aboutToQuit, &window,
                     [&window] { window.terminate(); });
    return app.exec();
}

} // namespace qd::prefhost
