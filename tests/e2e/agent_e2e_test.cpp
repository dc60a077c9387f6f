// The agent serving its user, end to end: the staged driver daemon with a device attached,
// per session a private bus with qdsessiond, the staged agent and a pane stand-in, all in a
// throwaway root. Settings are checked in the driver's own dump and the user's file.
#include "e2e_session.h"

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

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Not;

constexpr const char *kActivating = ":Quilldeck Background: Background App Activating";
constexpr const char *kDeactivated =
    ":Quilldeck Background: User Session & Background App Dectivated";
constexpr const char *kWritingPrefs = ":Quilldeck Background:   (writing prefs)";

// The device the driver is given: the database's four-button trackball on USB.
constexpr uint32_t kVendor = 0x7A3D, kProduct = 0x0C41;
constexpr int64_t kUniqueId = 4201;

// A user file: the factory settings but B4Button right-clicks and Mouse4 acceleration is 8.
constexpr const char *kUserFile = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>QDPrefData</key>
	<dict>
		<key>PrefVersion</key><string>3.1.0</string>
		<key>ApplicationSetData</key>
		<dict>
			<key>Default</key>
			<dict>
				<key>ButtonData</key>
				<dict>
					<key>B4Button</key>
					<dict>
						<key>No modifiers</key>
						<dict>
							<key>ButtonLabel</key><string>Right Click</string>
							<key>ResponseFlags</key><string>None</string>
							<key>Response</key>
							<dict><key>StandardResponse</key><string>RightClick</string></dict>
						</dict>
					</dict>
				</dict>
			</dict>
		</dict>
		<key>SystemWideData</key>
		<dict>
			<key>AccelerationData</key>
			<dict><key>Mouse4AccelLevel</key><integer>8</integer></dict>
		</dict>
	</dict>
</dict>
</plist>
)";

class AgentEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // Other users of a scenario reach into the scratch tree and the shared folder.
        for (const std::string &dir : {scratch_.dir(), scratch_.root()})
            ::chmod(dir.c_str(), 0755);
        const std::string shared = scratch_.path("/Users/Shared");
        fs::create_directories(shared);
        ::chmod(shared.c_str(), 01777);

        std::string error;
        ASSERT_TRUE(driver::install_test_plugins({{0, kVendor, kProduct, 0}}, &error)) << error;
        driver_ = std::make_unique<driver::TestDriverDaemon>();
        ASSERT_TRUE(driver_->running()) << driver_->error();
        control({"attach", "--vendor", "7A3D", "--product", "0C41"});
    }
    void TearDown() override {
        DisconnectFromDriver();
        sessions_.clear();
        driver_.reset();
    }

    UserSession &session(const std::string &name, int uid = -1, int agent_uid = -2) {
        UserSession::Options o;
        o.uid = uid;
        o.agent_uid = agent_uid;
        o.scratch = scratch_.dir();
        o.root = scratch_.root();
        o.driver_socket = driver_->socket_path();
        o.name = name;
        sessions_.push_back(std::make_unique<UserSession>(o));
        UserSession &s = *sessions_.back();
        EXPECT_TRUE(s.start()) << s.error();
        return s;
    }
    // A session on the console with a pane open and an active agent.
    UserSession &active_session(const char *user_file = nullptr) {
        UserSession &s = session("user");
        if (user_file)
            write_user_file(s, user_file);
        EXPECT_TRUE(s.start_pane());
        EXPECT_TRUE(s.start_agent());
        EXPECT_TRUE(s.wait_for_report(kActivating)) << s.agent().err();
        EXPECT_TRUE(s.pane().read_until("received bact", nullptr));
        return s;
    }
    void write_user_file(UserSession &s, const std::string &text) {
        qd::test::write_file(s.user_prefs_path(), text);
    }

    std::string control(const std::vector<std::string> &args) {
        std::string out;
        EXPECT_EQ(driver_->control(args, &out), 0) << out;
        return out;
    }
    cf::Dictionary dump() {
        auto parsed = cf::parse_plist_dictionary(control({"dump"}));
        EXPECT_TRUE(parsed);
        return parsed ? std::move(*parsed) : cf::Dictionary{};
    }
    // The default set's response name for a button, "" when it has none.
    std::string default_response_name(int button) {
        const cf::Dictionary d = dump();
        const auto *sets = d.find_as<cf::Array>("ApplicationSets");
        if (!sets || sets->empty())
            return {};
        const auto *responses = (*sets)[0].as<cf::Dictionary>()->find_as<cf::Array>("Responses");
        for (const cf::Value &v : *responses) {
            const auto *r = v.as<cf::Dictionary>();
            if (r->find_as<cf::Number>("Button")->get<int64_t>() == button &&
                r->find_as<cf::Number>("Modifiers")->get<int64_t>() == 0 &&
                r->find_as<cf::Number>("MenuIndex")->get<int64_t>() == 0)
                return r->find_as<std::string>("Name") ? *r->find_as<std::string>("Name") : "";
        }
        return {};
    }
    cf::Data global_item(int index) {
        const cf::Dictionary d = dump();
        const auto *items = d.find_as<cf::Dictionary>("GlobalDataItems");
        const auto data = items ? items->find_as<cf::Data>(std::to_string(index)) : std::nullopt;
        return data ? *data : cf::Data{};
    }
    int64_t dump_number(const char *key) {
        const cf::Dictionary d = dump();
        const auto *n = d.find_as<cf::Number>(key);
        return n ? n->get<int64_t>() : -1;
    }
    std::size_t descriptor_count() {
        const cf::Dictionary d = dump();
        const auto *a = d.find_as<cf::Array>("DeviceDescriptors");
        return a ? a->size() : 0;
    }
    int count_in_log(const std::string &text) {
        const std::string log = control({"log"});
        int n = 0;
        for (std::size_t pos = 0; (pos = log.find(text, pos)) != std::string::npos; ++pos)
            ++n;
        return n;
    }
    static bool running_as_root() { return ::geteuid() == 0; }
    // What logind records as seat0's active user, for the driver.
    void set_seat0_user(int uid) {
        qd::test::write_file(driver_->seats_path() + "/seat0",
                             "IS_SEAT0=1\nACTIVE_UID=" + std::to_string(uid) + "\n");
    }

    test::ScratchRoot scratch_;
    std::unique_ptr<driver::TestDriverDaemon> driver_;
    std::vector<std::unique_ptr<UserSession>> sessions_;
};

const cf::Data kFactoryAccel{5, 5, 5, 5, 5};
constexpr int kB4Button = 3;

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

    // The driver still names 502 (a stale claim, made here by root): B withdraws it, which
    // makes the driver ask again (15): A, on the console, announces again and is confirmed
    // again; B stays silent.
    ASSERT_TRUE(ConnectToDriver());
    test::LogWatch log([&] { return control({"log"}); });
    qd_active_user_record claim{502, QD_ACTIVE_USER_SET, 0};
    ASSERT_GT(QDAccessGlobalData(QD_GDATA_ACTIVE_USER, QD_DATA_WRITE, &claim, sizeof claim), 0);
    ASSERT_TRUE(b.wait_for_report("Clearing UID from 502"));
    ASSERT_TRUE(a.wait_for_report("UID Event with uid=502, action=15"));
    ASSERT_TRUE(a.wait_for_report("Setting UID to 501", 2));
    ASSERT_TRUE(a.wait_for_report(kActivating, 2));
    EXPECT_EQ(b.count_report("Setting UID to 502"), 0);
    EXPECT_EQ(b.count_report(kActivating), 0);
    // The stale claim, its withdrawal and A's confirmation, and nothing else in between.
    EXPECT_TRUE(log.gained({"active user 502", "active user 502 withdrawn", "active user 501"}));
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
    EXPECT_EQ(dump_number("ActiveUser"), -1);
    EXPECT_EQ(s.request("gbac"), "reply gbac err=0 value=0");
    EXPECT_EQ(s.count_report(kActivating), 0);
}

} // namespace
} // namespace qd::e2e
