// Where the driver has no /dev/uinput, the active user's agent plays what it plays through
// XTest: an emulated mouse (umockdev) read by the staged driver, the staged agent on an X
// server of the test's own, and the test as an X client reading the raw events the server
// then delivers.
#include "driver_client.h"
#include "e2e_session.h"
#include "qd_driver_api.h"
#include "qd_driver_test_daemon.h"
#include "qd_mock_input.h"
#include "qd_test_env.h"
#include "qd_xvfb.h"

// GoogleTest before Xlib, whose macros (None, Bool) would break it.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <chrono>
#include <functional>
#include <linux/input.h>
#include <sys/select.h>
#include <thread>

namespace qd::e2e {
namespace {

using namespace std::chrono_literals;
using driver::Ev;
using driver::kSyn;

// Before main: the emulated mouse needs the wrapper's preloaded library here and in the
// driver (the session's programs get a clean environment without it).
const bool kUnderWrapper = driver::run_under_umockdev();

constexpr const char *kActivating = ":Quilldeck Background: Background App Activating";

// A client of the display that reads the raw events of every master device.
class RawEventReader {
public:
    explicit RawEventReader(const std::string &display) : display_(XOpenDisplay(display.c_str())) {
        int event, error, major = 2, minor = 0;
        if (!display_ || !XQueryExtension(display_, "XInputExtension", &opcode_, &event, &error) ||
            XIQueryVersion(display_, &major, &minor) != Success)
            return;
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        for (int type : {XI_RawKeyPress, XI_RawKeyRelease, XI_RawButtonPress, XI_RawButtonRelease,
                         XI_RawMotion})
            XISetMask(bits, type);
        XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
        XISelectEvents(display_, DefaultRootWindow(display_), &mask, 1);
        XSync(display_, False);
        ready_ = true;
    }
    ~RawEventReader() {
        if (display_)
            XCloseDisplay(display_);
    }
    bool ready() const { return ready_; }

    // "key-press 54", "button-release 1", "motion": what came within the time, until count.
    std::vector<std::string> read(size_t count, std::chrono::milliseconds limit = 5s) {
        std::vector<std::string> events;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (events.size() < count && std::chrono::steady_clock::now() < end) {
            if (!XPending(display_)) {
                fd_set fds;
                FD_ZERO(&fds);
                FD_SET(ConnectionNumber(display_), &fds);
                timeval wait{0, 50000};
                select(ConnectionNumber(display_) + 1, &fds, nullptr, nullptr, &wait);
                continue;
            }
            XEvent event;
            XNextEvent(display_, &event);
            XGenericEventCookie &cookie = event.xcookie;
            if (cookie.type != GenericEvent || cookie.extension != opcode_ ||
                !XGetEventData(display_, &cookie))
                continue;
            const auto *raw = static_cast<const XIRawEvent *>(cookie.data);
            const char *kind = raw->evtype == XI_RawKeyPress        ? "key-press"
                               : raw->evtype == XI_RawKeyRelease    ? "key-release"
                               : raw->evtype == XI_RawButtonPress   ? "button-press"
                               : raw->evtype == XI_RawButtonRelease ? "button-release"
                                                                    : "motion";
            events.push_back(raw->evtype == XI_RawMotion
                                 ? std::string(kind)
                                 : std::string(kind) + " " + std::to_string(raw->detail));
            XFreeEventData(display_, &cookie);
        }
        return events;
    }

private:
    Display *display_;
    int opcode_ = 0;
    bool ready_ = false;
};

TEST(AgentXTestEndToEnd, WithoutUinputTheAgentPlaysTheDriversEventsOnItsDisplay) {
    if (!kUnderWrapper)
        GTEST_SKIP() << "umockdev-wrapper is not installed";
    test::Xvfb xvfb;
    ASSERT_TRUE(xvfb.running()) << xvfb.error();
    test::ScratchRoot scratch;
    driver::MockMachine machine; // a mouse, and no /dev/uinput
    driver::MockDevice &mouse = machine.add_device();
    std::string error;
    ASSERT_TRUE(driver::install_test_plugins({{0, driver::kMockVendor, 0x5678, 0}}, &error))
        << error;
    driver::TestDriverDaemon daemon({"--backend", "evdev"});
    ASSERT_TRUE(daemon.running()) << daemon.error();

    UserSession::Options o;
    o.scratch = scratch.dir();
    o.root = scratch.root();
    o.driver_socket = daemon.socket_path();
    o.name = "user";
    o.display = xvfb.display();
    UserSession session(o);
    ASSERT_TRUE(session.start()) << session.error();
    ASSERT_TRUE(session.start_agent());
    ASSERT_TRUE(session.wait_for_report(kActivating)) << session.agent().err();
    // The agent is the active user's: the driver takes the mouse.
    const auto grabbed = [&] {
        std::lock_guard guard(mouse.lock);
        return mouse.grabs - mouse.ungrabs == 1;
    };
    for (int i = 0; i < 500 && !grabbed(); ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(grabbed());

    // Two responses of the test's own over the agent's settings.
    driver::test::DriverClient client;
    ASSERT_EQ(client.open(), iokit::kr_success);
    ASSERT_EQ(client
                  .request(QD_REQ_SET_RESPONSE_DATA,
                           driver::test::response_block(
                               QD_BUTTON_B4, 0, 0, "copy", 0,
                               {act_item_make(QD_ACT_KEYSTROKE, QD_SEQ_RELEASE, 8, QD_MOD_CMD)}))
                  .result,
              1);
    ASSERT_EQ(
        client
            .request(QD_REQ_SET_RESPONSE_DATA,
                     driver::test::response_block(6, 0, 0, "right", 0,
                                                  {act_item_make(QD_ACT_RIGHT_DOWN, QD_SEQ_PRESS),
                                                   act_item_make(QD_ACT_RIGHT_UP, QD_SEQ_RELEASE)}))
            .result,
        1);

    RawEventReader reader(xvfb.display());
    ASSERT_TRUE(reader.ready());
    ASSERT_TRUE(machine.send(mouse, {{EV_KEY, BTN_SIDE, 1}, kSyn, {EV_KEY, BTN_SIDE, 0}, kSyn}));
    // Super_L is 133 (KEY_LEFTMETA + 8), c is 54 (KEY_C + 8).
    EXPECT_EQ(reader.read(4), (std::vector<std::string>{"key-press 133", "key-press 54",
                                                        "key-release 54", "key-release 133"}))
        << session.agent().err();
    ASSERT_TRUE(machine.send(mouse, {{EV_KEY, BTN_EXTRA, 1}, kSyn, {EV_KEY, BTN_EXTRA, 0}, kSyn}));
    EXPECT_EQ(reader.read(2), (std::vector<std::string>{"button-press 3", "button-release 3"}));
    ASSERT_TRUE(machine.send(mouse, {{EV_REL, REL_X, 7}, kSyn}));
    EXPECT_EQ(reader.read(1), (std::vector<std::string>{"motion"}));
    // The mouse's own wheel: a step of the default set's speed, X's button 4.
    ASSERT_TRUE(machine.send(mouse, {{EV_REL, REL_WHEEL, 1}, kSyn}));
    const std::vector<std::string> wheel = reader.read(2);
    ASSERT_FALSE(wheel.empty());
    EXPECT_EQ(wheel.front(), "button-press 4");

    DisconnectFromDriver();
}

} // namespace
} // namespace qd::e2e
