// The front process from the X11 active window: qdsessiond on a private Xvfb display, this
// test playing the window manager (it sets _NET_ACTIVE_WINDOW and takes the activation
// requests).
#include "qd_process_manager.h"
#include "qd_run_loop.h"
#include "qd_session.h"
#include "qd_session_testing.h"
#include "session_support.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <fstream>
#include <string>
#include <unistd.h>

namespace qd::session {
namespace {

using namespace qd::carbon;
using testing::ChildProcess;

// The kernel lets a spawning parent run on before the child's new command name is set, so
// the name a process shows right after posix_spawn can still be its parent's.
std::string command_name_of(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

class X11FrontTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testing::use_private_session_bus());
        std::string number;
        if (!xvfb_.start(
                {"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "320x240x24"}) ||
            !xvfb_.read_line(number, 10000))
            GTEST_SKIP() << "no Xvfb";
        const std::string name = ":" + number;
        ::setenv("DISPLAY", name.c_str(), 1);
        display_ = XOpenDisplay(name.c_str());
        ASSERT_NE(display_, nullptr);
        root_ = DefaultRootWindow(display_);
        // As the window manager we get the activation requests.
        XSelectInput(display_, root_, SubstructureRedirectMask);
        active_ = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
        EnsureEventLoop();
    }

    void TearDown() override {
        daemon_.reset();
        if (display_)
            XCloseDisplay(display_);
        ::unsetenv("DISPLAY");
    }

    Window window_of(pid_t pid) {
        const Window w = XCreateSimpleWindow(display_, root_, 0, 0, 10, 10, 0, 0, 0);
        const unsigned long value = static_cast<unsigned long>(pid);
        XChangeProperty(display_, w, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char *>(&value), 1);
        clients_.push_back(w);
        XChangeProperty(display_, root_, XInternAtom(display_, "_NET_CLIENT_LIST", False),
                        XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(clients_.data()),
                        int(clients_.size()));
        XSync(display_, False);
        return w;
    }

    void activate(Window w) {
        const unsigned long value = w;
        XChangeProperty(display_, root_, active_, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(&value), 1);
        XSync(display_, False);
    }

    // The daemon follows the active window by its events, so a change shows a moment later.
    static bool front_is(const ProcessSerialNumber &psn) {
        ProcessSerialNumber front;
        return GetFrontProcess(front) == noErr && front == psn;
    }

    // A process of no registration; started only once it shows its own command name.
    static void start_sleeper(ChildProcess &child) {
        ASSERT_TRUE(child.start({"sleep", "30"}));
        ASSERT_TRUE(test::wait_until([&] { return command_name_of(child.pid()) == "sleep"; }));
    }

    ChildProcess xvfb_;
    Display *display_ = nullptr;
    Window root_ = 0;
    Atom active_ = 0;
    std::vector<unsigned long> clients_;
    std::unique_ptr<testing::SessionDaemon> daemon_;
};

TEST_F(X11FrontTest, ActiveWindowDecidesTheFrontProcess) {
    daemon_ = std::make_unique<testing::SessionDaemon>();
    ASSERT_TRUE(daemon_->running());
    ASSERT_EQ(RegisterCurrentProcess({"Quilldeck", four_cc("TQDT"), kApplicationType, false, {}}),
              noErr);
    ProcessSerialNumber self;
    ASSERT_EQ(GetCurrentProcess(self), noErr);

    const Window mine = window_of(::getpid());
    activate(mine);
    EXPECT_TRUE(test::wait_until([&] { return front_is(self); }));

    // A window of a process that never registered.
    ChildProcess other;
    start_sleeper(other);
    activate(window_of(other.pid()));
    ProcessSerialNumber front;
    ProcessInfo info;
    ASSERT_TRUE(test::wait_until([&] {
        return GetFrontProcess(front) == noErr && GetProcessInformation(front, info) == noErr &&
               info.pid == other.pid();
    }));
    EXPECT_FALSE(info.registered);
    EXPECT_EQ(info.signature, kUnknownSignature);
    EXPECT_EQ(info.name, "sleep");
    ProcessSerialNumber again;
    ASSERT_EQ(GetFrontProcess(again), noErr);
    EXPECT_EQ(again, front); // the same process keeps its serial number

    // Bringing a process to the front asks the window manager to activate its window.
    ASSERT_EQ(SetFrontProcess(self), noErr);
    bool asked = false;
    ASSERT_TRUE(test::wait_until([&] {
        while (XPending(display_)) {
            XEvent event;
            XNextEvent(display_, &event);
            if (event.type == ClientMessage && event.xclient.message_type == active_ &&
                event.xclient.window == mine)
                asked = true;
        }
        return asked;
    }));

    // No active window: the daemon's own record.
    activate(None);
    EXPECT_TRUE(test::wait_until([&] { return front_is(self); }));
}

// The daemon is told of every change of the active window and announces it, so a client
// knows the front process without asking.
TEST_F(X11FrontTest, ActiveWindowChangesAreAnnounced) {
    daemon_ = std::make_unique<testing::SessionDaemon>();
    ASSERT_TRUE(daemon_->running());
    SessionWatcher watcher;
    ASSERT_TRUE(watcher.is_subscribed());
    ProcessSerialNumber announced;
    QObject::connect(&watcher, &SessionWatcher::frontProcessChanged,
                     [&announced](quint32 h, quint32 l) {
                         announced = {h, l};
                     });
    ASSERT_EQ(RegisterCurrentProcess({"Quilldeck", four_cc("TQDT"), kApplicationType, false, {}}),
              noErr);
    ProcessSerialNumber self;
    ASSERT_EQ(GetCurrentProcess(self), noErr);
    ASSERT_TRUE(test::wait_until([&] { return announced == self && front_is(self); }));

    ChildProcess other;
    start_sleeper(other);
    const Window theirs = window_of(other.pid());
    activate(theirs);
    ASSERT_TRUE(test::wait_until([&] { return announced != self; }));
    ProcessInfo first;
    ASSERT_EQ(GetProcessInformation(announced, first), noErr); // asked once, then kept
    {
        const test::FrozenProcess frozen(daemon_->pid());
        ProcessSerialNumber front;
        ASSERT_EQ(GetFrontProcess(front), noErr);
        EXPECT_EQ(front, announced);
        ProcessInfo info;
        ASSERT_EQ(GetProcessInformation(front, info), noErr);
        EXPECT_EQ(info.pid, other.pid());
        EXPECT_FALSE(info.registered);
    }

    // The active window goes while the window manager still names it: the daemon's record.
    XDestroyWindow(display_, theirs);
    XSync(display_, False);
    ASSERT_TRUE(test::wait_until([&] { return announced == self; }));
    EXPECT_TRUE(front_is(self));

    // A window that says whose it is only after it became active.
    const Window late = XCreateSimpleWindow(display_, root_, 0, 0, 10, 10, 0, 0, 0);
    activate(late);
    const unsigned long pid = static_cast<unsigned long>(other.pid());
    XChangeProperty(display_, late, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char *>(&pid), 1);
    XSync(display_, False);
    ASSERT_TRUE(test::wait_until([&] { return announced != self; }));
    ProcessInfo info;
    ASSERT_EQ(GetProcessInformation(announced, info), noErr);
    EXPECT_EQ(info.pid, other.pid());
}

} // namespace
} // namespace qd::session
