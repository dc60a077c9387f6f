// The menu-bar extra's host, in process against a real driver daemon: loading the plug-in (a
// probe that records what it is told), the user's setting, the wheel devices, the callback's
// commands, and plug-ins that must be refused.
#include "agent_fixture.h"

#include "qd_gestalt.h"
#include "qd_menu_extra.h"
#include "qd_menu_extra_probe.h"
#include "qd_paths.h"
#include "qd_run_loop.h"
#include "qd_session_testing.h"

#include <gmock/gmock.h>

#include <chrono>
#include <sys/stat.h>
#include <thread>

namespace qd::agent_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Two devices of the database: a wheel mouse and a trackball without a wheel.
constexpr uint32_t kVendor = 0x7A3D;
constexpr uint32_t kWheelMouse = 0x0B41, kWheelMouseId = 4101; // Lark 4
constexpr uint32_t kTrackball = 0x0C41;                        // Orbit 4

const qd::cf::PreferenceDomain kPaneDomain{"com.tavrenholm.quilldeck.prefpane",
                                           qd::cf::PreferenceUser::current,
                                           qd::cf::PreferenceHost::any};

class MenuExtraHost : public AgentTest {
protected:
    // The Finder of the pane test runs on a bus of this program's own.
    static void SetUpTestSuite() { ASSERT_TRUE(qd::session::testing::use_private_session_bus()); }
    void SetUp() override {
        AgentTest::SetUp();
        qd::carbon::EnsureEventLoop();
        std::string error;
        ASSERT_TRUE(driver::install_test_plugins(
            {{0, kVendor, kWheelMouse, 0}, {0, kVendor, kTrackball, 0}}, &error))
            << error;
        start_driver();
    }
    void TearDown() override {
        cleanup_backgroundapp();
        AgentTest::TearDown();
    }
    // The agent up and active: the devices are known to the driver from then on.
    void start_agent() {
        ASSERT_EQ(setup_backgroundapp(), 0);
        deliver_messages();
        ASSERT_TRUE(background_app_active);
    }
    void attach(uint32_t product) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%04X", product);
        control({"attach", "--vendor", "7A3D", "--product", hex});
        deliver_messages(500);
    }
    void detach(uint32_t unique_id) {
        control({"detach", std::to_string(unique_id)});
        deliver_messages(500);
    }
    static uint16_t scroll_flags() {
        uint16_t flags = 0;
        QDAccessGlobalData(QD_GDATA_SCROLL_FLAGS, QD_DATA_READ, &flags, sizeof flags);
        return flags;
    }
};

TEST_F(MenuExtraHost, TheUsersSettingDecidesTheWish) {
    struct Case {
        const char *name;
        std::optional<qd::cf::Value> hide;
        bool visible;
    };
    const Case cases[] = {
        {"missing", std::nullopt, true},
        {"hidden", qd::cf::Value(true), false},
        {"shown", qd::cf::Value(false), true},
        {"not a boolean", qd::cf::Value(std::string("YES")), true},
        {"a number", qd::cf::Value(qd::cf::Number(int64_t{1})), true},
    };
    ASSERT_TRUE(ConnectToDriver());
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        reset_menu_extra_state();
        clear_menu_extra_probe_calls();
        if (c.hide)
            qd::cf::set_preference("keyHideMenuExtra", *c.hide, kPaneDomain);
        else
            qd::cf::remove_preference("keyHideMenuExtra", kPaneDomain);
        ASSERT_TRUE(qd::cf::synchronize_preferences(kPaneDomain));
        setupMenuExtraBundle();
        EXPECT_TRUE(menuExtraLoaded());
        EXPECT_EQ(menuExtraVisible, c.visible);
        // No device with a wheel is connected: hidden either way.
        EXPECT_THAT(menu_extra_probe_calls(), ElementsAre("initializeBundle", "setVisible 0"));
    }
}

TEST_F(MenuExtraHost, ShownWhileAWheelDeviceIsConnected) {
    start_agent();
    clear_menu_extra_probe_calls();
    attach(kTrackball); // no wheel
    EXPECT_FALSE(menuExtraHasWheel);
    attach(kWheelMouse);
    EXPECT_TRUE(menuExtraHasWheel);
    detach(kWheelMouseId);
    EXPECT_FALSE(menuExtraHasWheel);
    attach(kWheelMouse);
    EXPECT_THAT(menu_extra_probe_calls(),
                ElementsAre("setVisible 0", "setVisible 1", "setVisible 0", "setVisible 1"));

    // The pane's 'mnex' hides and shows it; the wheel stays known.
    clear_menu_extra_probe_calls();
    setVisibleMenuExtraBundle(false);
    setVisibleMenuExtraBundle(true);
    EXPECT_THAT(menu_extra_probe_calls(), ElementsAre("setVisible 0", "setVisible 1"));

    // Hidden by the user, a wheel device coming keeps it hidden.
    setVisibleMenuExtraBundle(false);
    detach(kWheelMouseId);
    attach(kWheelMouse);
    clear_menu_extra_probe_calls();
    updateMenuExtraHasWheel();
    EXPECT_THAT(menu_extra_probe_calls(), ElementsAre("setVisible 0"));
}

// The tool tip names a connected device the driver's battery record holds a warning for; the
// plug-in hears of it when it changes only.
TEST_F(MenuExtraHost, TheStatusNoteNamesAConnectedDeviceWithALowBattery) {
    start_agent();
    attach(kWheelMouse);
    clear_menu_extra_probe_calls();
    control({"lowbat", std::to_string(kWheelMouseId), "alert"});
    deliver_messages(500);
    EXPECT_THAT(menu_extra_probe_calls(),
                ElementsAre("setStatusNote The battery of your Tavrenholm Lark 4 Mouse is low"));
    clear_menu_extra_probe_calls();
    updateMenuExtraStatusNote();
    EXPECT_THAT(menu_extra_probe_calls(), IsEmpty());
    // Gone, it is no longer named.
    detach(kWheelMouseId);
    EXPECT_THAT(menu_extra_probe_calls(), ElementsAre("setVisible 0", "setStatusNote "));
}

TEST_F(MenuExtraHost, TheCallbacksCommands) {
    start_agent();
    QDMenuExtraCallback callback = menu_extra_probe_callback();
    ASSERT_NE(callback, nullptr);
    const uint16_t before = scroll_flags();
    EXPECT_EQ(callback(-1), (before & QD_SCROLL_FLAG_HORIZONTAL) ? 1 : 0);

    clear_menu_extra_probe_calls();
    EXPECT_EQ(callback(1), 0);
    EXPECT_EQ(scroll_flags(), before ^ QD_SCROLL_FLAG_HORIZONTAL);
    EXPECT_EQ(callback(-1), (before & QD_SCROLL_FLAG_HORIZONTAL) ? 0 : 1);
    EXPECT_EQ(callback(1), 0);
    EXPECT_EQ(scroll_flags(), before); // twice: as it was
    EXPECT_THAT(menu_extra_probe_calls(), ElementsAre("update", "update"));

    // The driver's own toggle (the wheel button's response) is seen as well.
    control({"hscroll"});
    deliver_messages(500);
    EXPECT_EQ(callback(-1), (before & QD_SCROLL_FLAG_HORIZONTAL) ? 0 : 1);

    clear_menu_extra_probe_calls();
    const uint16_t now = scroll_flags();
    for (int other : {0, 3, -2, 1000})
        EXPECT_EQ(callback(other), 0) << other;
    EXPECT_EQ(scroll_flags(), now);
    EXPECT_THAT(menu_extra_probe_calls(), IsEmpty());

    // Without the driver nothing is toggled blind, nor reported on.
    driver_->stop();
    EXPECT_EQ(callback(1), 0);
    EXPECT_EQ(callback(-1), 0);
}

TEST_F(MenuExtraHost, BrokenPlugInsAreRefusedAndTheAgentRunsOn) {
    struct Case {
        const char *variant;
        const char *message;
    };
    const Case cases[] = {
        {"missing", "Quilldeck Background - Unable to create QDMenuExtra bundle with URL:\n"},
        {"not-loadable", "Quilldeck Background - Unable to load QDMenuExtra executable\n"},
        {"no-initializeBundle", "Quilldeck Background - Unable to find QDMenuExtra functions\n"},
        {"no-update", "Quilldeck Background - Unable to find QDMenuExtra functions\n"},
        {"no-setVisible", "Quilldeck Background - Unable to find QDMenuExtra functions\n"},
        {"no-cleanup", "Quilldeck Background - Unable to find QDMenuExtra functions\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.variant);
        cleanup_backgroundapp();
        reset_state();
        set_menu_extra_host_bundle(menu_extra_probe_host(c.variant));
        testing::internal::CaptureStderr();
        ASSERT_EQ(setup_backgroundapp(), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_THAT(err, testing::StartsWith(c.message));
        if (std::string(c.variant) == "missing") {
            EXPECT_THAT(err, testing::HasSubstr("file://" + menu_extra_probe_host("missing") +
                                                "/QDMenuExtra.bundle/"));
        }
        EXPECT_FALSE(menuExtraLoaded());

        // The agent carries on: it becomes active and follows the devices; the wish is kept
        // for nothing to show it.
        deliver_messages();
        EXPECT_TRUE(background_app_active);
        attach(kWheelMouse);
        EXPECT_TRUE(menuExtraHasWheel);
        setVisibleMenuExtraBundle(false);
        EXPECT_FALSE(menuExtraVisible);
        updateMenuExtraBundle();
        EXPECT_EQ(menuExtraCallback(-1), 0);
        detach(kWheelMouseId);
    }
}

TEST_F(MenuExtraHost, OlderSystemsLoadNothing) {
    for (std::optional<int32_t> version :
         {std::optional<int32_t>(0x101F), std::optional<int32_t>()}) {
        reset_menu_extra_state();
        qd::carbon::ScopedGestaltAnswer old(qd::carbon::gestaltSystemVersion, version);
        EXPECT_TRUE(loadMenuExtraBundle());
        EXPECT_FALSE(menuExtraLoaded());
        EXPECT_THAT(menu_extra_probe_calls(), IsEmpty());
    }
}

// "Open the preferences" goes through Launch Services to the session's Finder, which starts
// the preferences host with the pane.
TEST_F(MenuExtraHost, OpensThePaneInThePreferencesHost) {
    const std::string host =
        scratch_.path("/Applications/System Preferences.app/Contents/MacOS/System Preferences");
    const std::string marker = scratch_.dir() + "/host-arguments";
    qd::test::write_file(host, "#!/bin/sh\necho \"$@\" >> '" + marker + "'\n");
    ::chmod(host.c_str(), 0755);
    const std::string pane = scratch_.path("/Library/PreferencePanes/Quilldeck.prefPane");
    qd::test::write_file(pane + "/Contents/Info.plist", "<plist version=\"1.0\"><dict/></plist>\n");

    start_agent();
    QDMenuExtraCallback callback = menu_extra_probe_callback();
    ASSERT_NE(callback, nullptr);
    {
        qd::session::testing::SessionDaemon session; // the Finder
        ASSERT_TRUE(session.running());
        EXPECT_EQ(callback(2), 0);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (qd::test::read_file(marker).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(qd::test::read_file(marker), "--pane " + pane + "\n");
    }
    // Without a Finder nothing opens; the report says so.
    EXPECT_EQ(callback(2), 0);
    EXPECT_THAT(report(), testing::HasSubstr("Quilldeck Background - Unable to open " + pane +
                                             " (error -600)"));
}

} // namespace
} // namespace qd::agent_test
