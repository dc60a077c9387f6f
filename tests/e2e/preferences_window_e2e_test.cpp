// The preferences window ending every way a window ends, with the agent running beside it: the
// user's edits reach the user's file each time.
#include "agent_e2e_fixture.h"

#include "qd_driver_api.h"
#include "qd_plist_file.h"
#include "qd_xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <thread>
#include <vector>

namespace qd::e2e {
namespace {

using namespace std::chrono_literals;

// Asks the top-level window of that process to close, as a window manager's close button does
// (WM_DELETE_WINDOW). False when the process shows no such window.
bool close_window_of(const std::string &display_name, pid_t pid) {
    Display *display = XOpenDisplay(display_name.c_str());
    if (display == nullptr)
        return false;
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom deleteWindow = XInternAtom(display, "WM_DELETE_WINDOW", False);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    bool sent = false;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned i = 0; i < count && !sent; ++i) {
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(display, children[i], &attributes) ||
                attributes.map_state != IsViewable)
                continue;
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char *value = nullptr;
            if (XGetWindowProperty(display, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type,
                                   &format, &items, &after, &value) == Success &&
                value != nullptr && items == 1 &&
                *reinterpret_cast<unsigned long *>(value) == static_cast<unsigned long>(pid)) {
                XEvent event{};
                event.xclient.type = ClientMessage;
                event.xclient.window = children[i];
                event.xclient.message_type = protocols;
                event.xclient.format = 32;
                event.xclient.data.l[0] = static_cast<long>(deleteWindow);
                event.xclient.data.l[1] = CurrentTime;
                sent = XSendEvent(display, children[i], False, NoEventMask, &event) != 0;
            }
            if (value != nullptr)
                XFree(value);
        }
        if (children != nullptr)
            XFree(children);
    }
    XSync(display, False);
    XCloseDisplay(display);
    return sent;
}

class PreferencesWindowEnds : public AgentEndToEnd {
public:
    const std::string &display() const { return xvfb_.display(); }

protected:
    // A session with its agent active and the preferences window on an X server of its own.
    UserSession &session_with_window(const std::string &name) {
        UserSession::Options o;
        o.scratch = scratch_.dir();
        o.root = scratch_.root();
        o.driver_socket = driver_->socket_path();
        o.name = name;
        o.display = xvfb_.display();
        sessions_.push_back(std::make_unique<UserSession>(o));
        UserSession &s = *sessions_.back();
        EXPECT_TRUE(s.start()) << s.error();
        EXPECT_TRUE(s.start_agent());
        EXPECT_TRUE(s.wait_for_report(kActivating)) << s.agent().err();
        EXPECT_TRUE(s.start_preferences_window(shot(name + "-open")))
            << qd::test::read_file(scratch_.dir() + "/" + name + "/prefhost.stderr");
        return s;
    }
    static std::string shot(const std::string &state) {
        return qd::test::screenshot_path("PreferencesWindowEnds", state);
    }
    qd::test::Xvfb xvfb_;
};

// What the pane's edits left in the driver: B4Button, a double click in the factory settings,
// does what the right button does; the Orbit 4's class (the four-button trackball) is at
// level 8.
void edit_as_the_pane_does() {
    ASSERT_TRUE(ConnectToDriver());
    const int16_t size = GetActionListSize(0, QD_BUTTON_RIGHT);
    ASSERT_GT(size, 0);
    std::vector<act_item> list(static_cast<std::size_t>(size));
    ASSERT_GT(GetActionList(0, QD_BUTTON_RIGHT, list.data()), 0);
    ASSERT_GT(SetActionList(0, kB4Button, list.data()), 0);
    action_list_info name{};
    ASSERT_NE(GetActionName(0, QD_BUTTON_RIGHT, 0, &name), 0);
    ASSERT_NE(SetActionName(0, kB4Button, 0, &name), 0);
    std::uint8_t levels[5] = {};
    ASSERT_GT(QDAccessGlobalData(2, QD_DATA_READ, levels, sizeof levels), 0);
    levels[2] = 8;
    ASSERT_GT(QDAccessGlobalData(2, QD_DATA_WRITE, levels, sizeof levels), 0);
    DisconnectFromDriver();
}

void expect_the_edits_saved(const UserSession &s) {
    const auto file = cf::read_plist_dictionary(s.user_prefs_path());
    ASSERT_TRUE(file) << "no preference file at " << s.user_prefs_path();
    const auto *data = file->find_as<cf::Dictionary>("QDPrefData");
    ASSERT_NE(data, nullptr);
    const auto *system = data->find_as<cf::Dictionary>("SystemWideData");
    const auto *levels = system ? system->find_as<cf::Dictionary>("AccelerationData") : nullptr;
    const auto *level = levels ? levels->find_as<cf::Number>("Tball4AccelLevel") : nullptr;
    ASSERT_NE(level, nullptr) << qd::test::read_file(s.user_prefs_path());
    EXPECT_EQ(level->get<int64_t>(), 8);
    const auto *sets = data->find_as<cf::Dictionary>("ApplicationSetData");
    const auto *set = sets ? sets->find_as<cf::Dictionary>("Default") : nullptr;
    const auto *buttons = set ? set->find_as<cf::Dictionary>("ButtonData") : nullptr;
    const auto *b4 = buttons ? buttons->find_as<cf::Dictionary>("B4Button") : nullptr;
    const auto *plain = b4 ? b4->find_as<cf::Dictionary>("No modifiers") : nullptr;
    ASSERT_NE(plain, nullptr) << qd::test::read_file(s.user_prefs_path());
    const auto label = plain->find_as<std::string>("ButtonLabel");
    ASSERT_TRUE(label);
    EXPECT_EQ(*label, "Right Click");
}

struct Ending {
    const char *name;
    std::function<void(PreferencesWindowEnds &, UserSession &)> end;
};

TEST_F(PreferencesWindowEnds, EveryEndingSavesThePanesEdits) {
    ASSERT_TRUE(xvfb_.running()) << xvfb_.error();
    const Ending endings[] = {
        {"sigterm", [](PreferencesWindowEnds &,
                       UserSession &s) { ::kill(s.preferences_window().pid(), SIGTERM); }},
        {"sigint", [](PreferencesWindowEnds &,
                      UserSession &s) { ::kill(s.preferences_window().pid(), SIGINT); }},
        {"window-closed",
         [](PreferencesWindowEnds &t, UserSession &s) {
             EXPECT_TRUE(close_window_of(t.display(), s.preferences_window().pid()));
         }},
        // A logout: the session asks every process to quit, the applications first.
        {"session-ends",
         [](PreferencesWindowEnds &, UserSession &s) { EXPECT_EQ(s.sessionctl({"quit"}), 0); }},
    };
    for (const Ending &ending : endings) {
        SCOPED_TRACE(ending.name);
        UserSession &s = session_with_window(ending.name);
        ASSERT_FALSE(fs::exists(s.user_prefs_path()));
        edit_as_the_pane_does();
        ending.end(*this, s);
        EXPECT_EQ(s.preferences_window().wait(15s), 0) << s.preferences_window().err();
        expect_the_edits_saved(s);
        sessions_.clear(); // the next session's agent loads the factory settings again
    }
}

} // namespace
} // namespace qd::e2e
