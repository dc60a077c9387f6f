// The agent serving its user, end to end: the staged driver daemon with a device attached,
// per session a private bus with qdsessiond, the staged agent and a pane stand-in, all in a
// throwaway root. Settings are checked in the driver's own dump and the user's file.
#include "agent_e2e_fixture.h"

#include "qd_driver_api.h"
#include "qd_driver_test_daemon.h"
#include "qd_plist_file.h"
#include "qd_test_env.h"
#include "qd_test_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qd::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::Not;

const cf::Data kFactoryAccel{5, 5, 5, 5, 5};

TEST_F(AgentEndToEnd, FactorySettingsReachTheDriverAtActivation) {
    UserSession &s = active_session();
    EXPECT_EQ(default_response_name(kB4Button), "Double Click");
    EXPECT_EQ(default_response_name(0), "Click");
    EXPECT_EQ(global_item(2), kFactoryAccel);
    // The descriptors and the firmware call came with this first activation.
    EXPECT_EQ(descriptor_count(), 7u);
    EXPECT_EQ(dump_number("ADBID32FirmwareCalls"), 1);
    EXPECT_EQ(count_in_log("ADB-ID32 firmware update requested"), 1);
    for (const char *line : {"Cleaning up driver button settings", "Reading Preference file",
                             "Updaing ADBID32 Firmware", "Setting Device Descriptors"})
        EXPECT_EQ(s.count_report(line), 1) << line;

    // The button plays what the factory settings give it: a double click, and nothing else.
    test::LogWatch log([&] { return control({"log"}); });
    control({"click", "B4Button"});
    EXPECT_TRUE(log.gained({"press B4Button", "left button down", "left button up",
                            "left button down", "release B4Button", "left button up"}));
    // Loading wrote nothing for the user.
    EXPECT_FALSE(fs::exists(s.user_prefs_path()));
}

TEST_F(AgentEndToEnd, UsersFileIsLoadedOverTheFactorySettings) {
    active_session(kUserFile);
    EXPECT_EQ(default_response_name(kB4Button), "Right Click");
    EXPECT_EQ(default_response_name(0), "Click"); // not in the user's file: the default
    EXPECT_EQ(global_item(2), (cf::Data{5, 8, 5, 5, 5}));
}

TEST_F(AgentEndToEnd, WritePrefsStoresOnlyWhatDiffers) {
    UserSession &s = active_session();
    // The pane changed two settings in the driver.
    ASSERT_TRUE(ConnectToDriver());
    uint8_t accel[5] = {5, 7, 5, 5, 5};
    ASSERT_GT(QDAccessGlobalData(2, QD_DATA_WRITE, accel, sizeof accel), 0);
    int16_t chord[2] = {200, 0};
    ASSERT_GT(QDAccessGlobalData(9, QD_DATA_WRITE, chord, sizeof chord), 0);

    EXPECT_EQ(s.request("wprf"), "reply wprf err=0 value=1");
    auto file = cf::read_plist_dictionary(s.user_prefs_path());
    ASSERT_TRUE(file) << s.agent().err();
    const auto *data = file->find_as<cf::Dictionary>("QDPrefData");
    ASSERT_NE(data, nullptr);
    EXPECT_THAT(data->keys(), ::testing::UnorderedElementsAre("PrefVersion", "SystemWideData"));
    EXPECT_EQ(*data->find_as<std::string>("PrefVersion"), "3.1.0");
    const auto *system = data->find_as<cf::Dictionary>("SystemWideData");
    EXPECT_THAT(system->keys(),
                ::testing::UnorderedElementsAre("AccelerationData", "ChordingSpeedData"));
    EXPECT_EQ(system->find_as<cf::Number>("ChordingSpeedData")->get<int64_t>(), 200);
    const auto *levels = system->find_as<cf::Dictionary>("AccelerationData");
    EXPECT_THAT(levels->keys(), ::testing::ElementsAre("Mouse4AccelLevel"));
    EXPECT_EQ(levels->find_as<cf::Number>("Mouse4AccelLevel")->get<int64_t>(), 7);

    // Writing again keeps the file as it was and backs it up first.
    const std::string first = test::read_file(s.user_prefs_path());
    EXPECT_EQ(s.request("wprf"), "reply wprf err=0 value=1");
    EXPECT_EQ(test::read_file(s.user_prefs_path()), first);
    EXPECT_EQ(test::read_file(fs::path(s.user_prefs_path()).parent_path() /
                              "~com.Tavrenholm.Quilldeck.plist"),
              first);
}

TEST_F(AgentEndToEnd, RestoreDefaultsPerSection) {
    UserSession &s = active_session(kUserFile);
    ASSERT_EQ(default_response_name(kB4Button), "Right Click");
    ASSERT_EQ(global_item(2), (cf::Data{5, 8, 5, 5, 5}));

    // Acceleration only: the buttons keep the user's settings.
    EXPECT_EQ(s.request("rdpf 2"), "reply rdpf err=0 value=1");
    EXPECT_EQ(global_item(2), kFactoryAccel);
    EXPECT_EQ(default_response_name(kB4Button), "Right Click");
    // Buttons.
    EXPECT_EQ(s.request("rdpf 1"), "reply rdpf err=0 value=1");
    EXPECT_EQ(default_response_name(kB4Button), "Double Click");
    // Unknown or missing sections change nothing.
    EXPECT_EQ(s.request("rdpf 3"), "reply rdpf err=0 value=0");
    EXPECT_EQ(s.request("rdpf"), "reply rdpf err=0 value=0");
    // The user's file is left alone; the next save drops what now equals the defaults.
    EXPECT_EQ(test::read_file(s.user_prefs_path()), kUserFile);
    EXPECT_EQ(s.request("wprf"), "reply wprf err=0 value=1");
    auto file = cf::read_plist_dictionary(s.user_prefs_path());
    ASSERT_TRUE(file);
    EXPECT_THAT(file->find_as<cf::Dictionary>("QDPrefData")->keys(),
                ::testing::ElementsAre("PrefVersion"));
}

TEST_F(AgentEndToEnd, ActiveStateAndMouseInformation) {
    UserSession &s = session("user");
    ASSERT_EQ(s.sessionctl({"console", "off"}), 0);
    ASSERT_TRUE(s.start_pane());
    ASSERT_TRUE(s.start_agent());
    ASSERT_TRUE(s.wait_for_report("Installing Appset Timer"));
    // Not announced, so not confirmed: inactive, and nothing to write or restore yet.
    EXPECT_EQ(s.request("gbac"), "reply gbac err=0 value=0");
    EXPECT_EQ(s.request("wprf"), "reply wprf err=0 value=0");
    EXPECT_EQ(s.request("rdpf 1"), "reply rdpf err=0 value=0");
    EXPECT_FALSE(fs::exists(s.user_prefs_path()));

    ASSERT_EQ(s.sessionctl({"console", "on"}), 0);
    ASSERT_TRUE(s.wait_for_report(kActivating));
    EXPECT_EQ(s.request("gbac"), "reply gbac err=0 value=1");

    // The driver's record as the agent reads it: version 3.0, the trackball now known.
    EXPECT_EQ(s.request("minf"), "reply minf err=0 size=180 version=0x300 mice=1");
    // Without a reply descriptor the handler refuses (the sender of a no-reply event hears
    // nothing back); the agent carries on.
    EXPECT_EQ(s.request("minf noreply"), "reply minf err=0 size=0 version=0x0 mice=0");
    EXPECT_EQ(s.request("gbac"), "reply gbac err=0 value=1");
    // 'mnex' needs no answer and is taken whether or not a parameter comes with it.
    EXPECT_EQ(s.request("mnex 1 noreply"), "reply mnex err=0 value=-1");
    EXPECT_EQ(s.request("mnex noreply"), "reply mnex err=0 value=-1");
    EXPECT_TRUE(s.agent().running());
}

TEST_F(AgentEndToEnd, EventsToThePaneGoToItsHostOrNowhere) {
    UserSession &s = session("user");
    ASSERT_TRUE(s.start_agent());
    ASSERT_TRUE(s.wait_for_report(kActivating));
    // No System Preferences and no pane process: a chord sends nothing and breaks nothing.
    control({"chord"});
    ASSERT_TRUE(s.wait_for_report("Chord Event"));
    EXPECT_TRUE(s.agent().running());

    // A pane running on its own ('TQDT') hears of chords and of devices coming and going.
    ASSERT_TRUE(s.start_pane("TQDT"));
    control({"chord"});
    EXPECT_TRUE(s.pane().read_until("received cord", nullptr));
    control({"detach", std::to_string(kUniqueId)});
    EXPECT_TRUE(s.pane().read_until("received UPDt", nullptr));
}

TEST_F(AgentEndToEnd, LeavingTheConsoleSavesOnlyWhenThePaneAsks) {
    struct Case {
        const char *what;
        bool pane;
        int answer;
        int delay_ms;
        bool writes;
    };
    const Case cases[] = {
        {"pane closed", false, 0, 0, false},
        {"pane open but not connected", true, 0, 0, false},
        {"pane open and connected", true, 1, 0, true},
        {"pane answers after the time-out", true, 1, 7000, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sessions_.clear();
        UserSession &s = session(std::string("user-") + std::to_string(&c - cases));
        if (c.pane) {
            ASSERT_TRUE(s.start_pane("sprf", c.answer, c.delay_ms));
        }
        ASSERT_TRUE(s.start_agent());
        ASSERT_TRUE(s.wait_for_report(kActivating));
        ASSERT_EQ(s.sessionctl({"console", "off"}), 0);
        ASSERT_TRUE(s.wait_for_report("Clearing UID from " + std::to_string(::getuid()), 1, 20s));
        EXPECT_EQ(s.count_report(kDeactivated), 1);
        EXPECT_EQ(s.count_report(kWritingPrefs), c.writes ? 1 : 0);
        EXPECT_EQ(fs::exists(s.user_prefs_path()), c.writes);
    }
}

TEST_F(AgentEndToEnd, EveryActivationReloadsButDevicesAreSentOnce) {
    UserSession &s = active_session();
    ASSERT_EQ(global_item(2), kFactoryAccel);
    ASSERT_EQ(s.sessionctl({"console", "off"}), 0);
    // The open pane asked for a save; it is done once the agent withdrew.
    ASSERT_TRUE(s.wait_for_report("Clearing UID from " + std::to_string(::getuid())));
    EXPECT_EQ(s.count_report(kWritingPrefs), 1);

    // Meanwhile the user's settings changed (another session of theirs saved them).
    write_user_file(s, kUserFile);
    ASSERT_EQ(s.sessionctl({"console", "on"}), 0);
    ASSERT_TRUE(s.wait_for_report(kActivating, 2));
    EXPECT_EQ(global_item(2), (cf::Data{5, 8, 5, 5, 5}));
    EXPECT_EQ(s.count_report("Reading Preference file"), 2);
    EXPECT_EQ(s.count_report("Setting Device Descriptors"), 1);
    EXPECT_EQ(count_in_log("device descriptors:"), 1);
    EXPECT_EQ(dump_number("ADBID32FirmwareCalls"), 1);
}

// Fast user switching: two users' sessions, one driver.
TEST_F(AgentEndToEnd, TwoUsersShareTheDriverThroughTheHandshake) {
    if (!running_as_root()) {
        GTEST_SKIP() << "playing users 501 and 502 needs root";
    }
    // logind has 501 on the console; 502's session is in the background.
    set_seat0_user(501);
    UserSession &a = session("a", 501);
    UserSession &b = session("b", 502);
    ASSERT_EQ(b.sessionctl({"console", "off"}), 0);
    ASSERT_TRUE(b.start_agent());
    ASSERT_TRUE(b.wait_for_report("Installing Appset Timer"));
    ASSERT_TRUE(b.start_pane());

    // 14 for 501: A activates, B (in the background) stays as it is.
    ASSERT_TRUE(a.start_agent());
    ASSERT_TRUE(a.wait_for_report(kActivating)) << a.agent().err();
    ASSERT_TRUE(b.wait_for_report("UID Event with uid=501, action=14"));
    EXPECT_EQ(b.count_report("Setting UID to 502"), 0);
    EXPECT_EQ(b.count_report("Clearing UID from 502"), 0);
    EXPECT_EQ(b.request("gbac"), "reply gbac err=0 value=0");
    EXPECT_EQ(dump_number("ActiveUser"), 501);
    // B's drain at start-up took none of the console user's events.
    EXPECT_EQ(count_in_log("refused request 28 from uid 502"), 1);

    // The driver names 502 (a claim made here by root): B, off the console, withdraws it,
    // but only the claiming connection may; once that one closes, the driver asks again
    // (15): A, on the console, announces again and is confirmed again; B stays silent.
    ASSERT_TRUE(ConnectToDriver());
    test::LogWatch log([&] { return control({"log"}); });
    qd_active_user_record claim{502, QD_ACTIVE_USER_SET, 0};
    ASSERT_GT(QDAccessGlobalData(QD_GDATA_ACTIVE_USER, QD_DATA_WRITE, &claim, sizeof claim), 0);
    ASSERT_TRUE(b.wait_for_report("Clearing UID from 502"));
    // B writes its line before its request reaches the driver.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (count_in_log("kept active user 502") == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(log.gained({"active user 502",
                            "kept active user 502: withdrawn by a connection that did not "
                            "claim it"}));
    EXPECT_EQ(dump_number("ActiveUser"), 502);
    DisconnectFromDriver();
    ASSERT_TRUE(a.wait_for_report("UID Event with uid=502, action=15"));
    ASSERT_TRUE(a.wait_for_report("Setting UID to 501", 2));
    ASSERT_TRUE(a.wait_for_report(kActivating, 2));
    EXPECT_EQ(b.count_report("Setting UID to 502"), 0);
    EXPECT_EQ(b.count_report(kActivating), 0);
    // The claim's end with its connection and A's confirmation, and nothing else in between.
    EXPECT_TRUE(log.gained({"active user 502 disconnected", "active user 501"}));
    EXPECT_EQ(dump_number("ActiveUser"), 501);
    // A's second activation reloaded its settings without sending the devices again.
    EXPECT_EQ(a.count_report("Reading Preference file"), 2);
    EXPECT_EQ(a.count_report("Setting Device Descriptors"), 1);

    // A switch of users: A leaves the console, B comes to it.
    set_seat0_user(502);
    ASSERT_EQ(a.sessionctl({"console", "off"}), 0);
    ASSERT_TRUE(a.wait_for_report("Clearing UID from 501"));
    ASSERT_EQ(b.sessionctl({"console", "on"}), 0);
    ASSERT_TRUE(b.wait_for_report(kActivating));
    EXPECT_EQ(dump_number("ActiveUser"), 502);
    EXPECT_EQ(b.request("gbac"), "reply gbac err=0 value=1");
}

TEST_F(AgentEndToEnd, ClaimingAnotherUsersIdIsRefused) {
    if (!running_as_root()) {
        GTEST_SKIP() << "playing users 501 and 502 needs root";
    }
    // The session belongs to 502, but its agent runs as 501.
    UserSession &s = session("mixed", 502, 501);
    ASSERT_TRUE(s.start_pane());
    ASSERT_TRUE(s.start_agent());
    ASSERT_TRUE(s.wait_for_report("Setting UID to 502"));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (count_in_log("refused active-user claim for uid 502 from uid 501") == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(count_in_log("refused active-user claim for uid 502 from uid 501"), 1);
    EXPECT_TRUE(s.wait_for_report(":Quilldeck Background: Driver refused UID 502 (error -26)"));
    EXPECT_EQ(dump_number("ActiveUser"), -1);
    EXPECT_EQ(s.request("gbac"), "reply gbac err=0 value=0");
    EXPECT_EQ(s.count_report(kActivating), 0);
}

} // namespace
} // namespace qd::e2e
