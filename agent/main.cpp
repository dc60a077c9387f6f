// Quilldeck Background: the per-user agent that carries out the driver's actions in the login
// session.
#include "qd_background_app.h"

#include "qd_bundle.h"
#include "qd_process_manager.h"
#include "qd_run_loop.h"

#include <QApplication>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

int quit_pipe[2] = {-1, -1};

void on_quit_signal(int) {
    const char byte = 'q';
    [[maybe_unused]] ssize_t n = ::write(quit_pipe[1], &byte, 1);
}

// SIGTERM and SIGINT end the event loop like the quit event, so that a logout or a kill
// still withdraws the user and disconnects cleanly.
std::unique_ptr<qd::carbon::FileDescriptorSource> watch_quit_signals() {
    if (::pipe2(quit_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return nullptr;
    struct sigaction sa {};
    sa.sa_handler = on_quit_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGINT, &sa, nullptr);
    return qd::carbon::FileDescriptorSource::add(quit_pipe[0], [](int fd) {
        char buf[16];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
        qd::carbon::QuitApplicationEventLoop();
    });
}

// Joins the login session's process list, which is also how the pane's Apple Events reach
// this process. Without a session the agent still serves the driver.
// False when an agent registered before this one runs in the session: the autostart entry
// and the session's login items may both start one at login, and one serves the session.
bool register_with_session() {
    qd::carbon::ProcessRegistration me;
    me.name = "Quilldeck Background";
    me.signature = qd::carbon::four_cc("TQTX");
    me.background_only = true;
    if (auto bundle = qd::cf::Bundle::main())
        me.bundle_path = bundle->path();
    if (qd::carbon::RegisterCurrentProcess(me) != qd::carbon::noErr)
        return true;
    // The registry answers in the order processes registered: the first agent is found.
    qd::carbon::ProcessSerialNumber self{}, first{};
    bool same = true;
    if (qd::carbon::GetCurrentProcess(self) == qd::carbon::noErr &&
        qd::carbon::FindProcessBySignature(me.signature, qd::carbon::kApplicationType, first) ==
            qd::carbon::noErr &&
        qd::carbon::SameProcess(self, first, same) == qd::carbon::noErr && !same)
        return false;
    return true;
}

// The menu-bar extra's widgets need the application object of a GUI program. Without a
// display (none named, or one that cannot be reached) the agent still serves the driver: Qt
// falls back to drawing nowhere (its offscreen platform). A platform the user chose stays.
void choose_gui_platform() {
    const auto set = [](const char *name) {
        const char *value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    if (set("QT_QPA_PLATFORM"))
        return;
    std::string platforms;
    if (set("WAYLAND_DISPLAY"))
        platforms += "wayland;";
    if (set("DISPLAY"))
        platforms += "xcb;";
    platforms += "offscreen";
    ::setenv("QT_QPA_PLATFORM", platforms.c_str(), 1);
}

constexpr const char *kName = "Quilldeck Background";

// --help and --version answer without starting anything; a second agent must never start
// by accident. Nothing when the agent is to run, else the exit status.
std::optional<int> answer_options(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::printf(
                "usage: %s [--help] [--version]\n"
                "\n"
                "The per-user agent of Quilldeck: loads the user's settings into the driver\n"
                "when the login session becomes active, follows the frontmost application\n"
                "and carries out the actions that need the session. It is started at login;\n"
                "one runs per login session.\n"
                "\n"
                "  --help     this text\n"
                "  --version  the agent's version\n",
                kName);
            return 0;
        }
        if (arg == "--version") {
            std::printf("%s %s\n", kName, QD_VERSION);
            return 0;
        }
        // The process serial number a graphical launch adds.
        if (arg.starts_with("-psn"))
            continue;
        std::fprintf(stderr, "%s: unknown option '%s'\nRun '%s --help' for the options.\n", kName,
                     arg.c_str(), kName);
        return 2;
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char **argv) {
    if (std::optional<int> status = answer_options(argc, argv))
        return *status;
    choose_gui_platform();
    QApplication app(argc, argv);
    QApplication::setApplicationName(QString::fromLatin1(kName));
    QApplication::setQuitOnLastWindowClosed(false);
    auto quit_signals = watch_quit_signals();
    if (!register_with_session()) {
        std::fprintf(stderr, "%s: another %s runs in this session\n", kName, kName);
        return 0;
    }
    return background_app_main();
}
