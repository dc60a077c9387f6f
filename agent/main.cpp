// Quilldeck Background: the per-user agent that carries out the driver's actions in the login
// session.
#include "qd_background_app.h"

#include "qd_bundle.h"
#include "qd_process_manager.h"
#include "qd_run_loop.h"

#include <QApplication>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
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
void register_with_session() {
    qd::carbon::ProcessRegistration me;
    me.name = "Quilldeck Background";
    me.signature = qd::carbon::four_cc("TQTX");
    me.background_only = true;
    if (auto bundle = qd::cf::Bundle::main())
        me.bundle_path = bundle->path();
    qd::carbon::RegisterCurrentProcess(me);
}

// The menus, alerts and the clipboard need a GUI application; without a display to show them
// on the agent still serves the driver, and those actions say so in the diagnostics.
bool have_display() {
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        if (const char *value = std::getenv(name); value != nullptr && *value != '\0')
            return true;
    return false;
}

} // namespace

int main(int argc, char **argv) {
    std::unique_ptr<QApplication> gui;
    if (have_display()) {
        gui = std::make_unique<QApplication>(argc, argv);
        // Alerts and dialogs come and go; the agent runs until it is told to quit.
        QApplication::setQuitOnLastWindowClosed(false);
    }
    qd::carbon::EnsureEventLoop();
    auto quit_signals = watch_quit_signals();
    register_with_session();
    return background_app_main();
}
