// The scenes of the agent's end-to-end scenarios: one driver daemon with the database's
// trackball attached, and login sessions on it on demand.
#pragma once

#include "e2e_session.h"

#include "qd_driver_api.h"
#include "qd_driver_test_daemon.h"
#include "qd_plist_file.h"
#include "qd_test_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qd::e2e {

namespace fs = std::filesystem;

// The agent's progress lines as they appear in its reports; active_session() waits for this one
// before it hands the session over.
constexpr const char *kActivating = ":Quilldeck Background: Background App Activating";
constexpr const char *kDeactivated =
    ":Quilldeck Background: User Session & Background App Dectivated";
constexpr const char *kWritingPrefs = ":Quilldeck Background:   (writing prefs)";

// The device the driver is given: the database's four-button trackball on USB.
constexpr uint32_t kVendor = 0x7A3D, kProduct = 0x0C41;
constexpr int64_t kUniqueId = 4201;
// Its fourth button's number in the driver.
constexpr int kB4Button = 3;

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

// Fixture for tests that look at the agent from outside. The queries below hold no state of their
// own: each runs a driver command afresh, so its answer is the driver's state at that call and two
// queries may straddle a change.
class AgentEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // Other users of a scenario reach into the scratch tree and the shared folder.
        for (const std::string &dir : {scratch_.dir(), scratch_.root()})
            ::chmod(dir.c_str(), 0755);
        const std::string shared = scratch_.path("/Users/Shared");
        fs::create_directories(shared);
        ::chmod(shared.c_str(), 01777);

        // The ASSERTs leave SetUp at the first failure, so control() is only reached with a
        // running daemon. The plug-in with the device's identity is installed before the daemon
        // starts.
        std::string error;
        ASSERT_TRUE(driver::install_test_plugins({{0, kVendor, kProduct, 0}}, &error)) << error;
        driver_ = std::make_unique<driver::TestDriverDaemon>();
        ASSERT_TRUE(driver_->running()) << driver_->error();
        // The same ids as kVendor and kProduct, spelled in hex; change them together.
        control({"attach", "--vendor", "7A3D", "--product", "0C41"});
    }
    // Clients go before the server: first this process's own connection, then the sessions, which
    // were given the daemon's socket, and the daemon last.
    void TearDown() override {
        DisconnectFromDriver();
        sessions_.clear();
        driver_.reset();
    }

    // The returned reference stays valid when further sessions are added, because the vector holds
    // pointers and only those move. A failed start is recorded as a test failure, yet the session
    // is still returned.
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
        // Written before the agent starts, so that the file is in place when it comes up.
        if (user_file)
            write_user_file(s, user_file);
        EXPECT_TRUE(s.start_pane());
        EXPECT_TRUE(s.start_agent());
        // Wait for both ends: the agent's own report and the pane's receipt. Returning after the
        // first alone would let a test act before the pane knows of the agent.
        EXPECT_TRUE(s.wait_for_report(kActivating)) << s.agent().err();
        EXPECT_TRUE(s.pane().read_until("received bact", nullptr));
        return s;
    }
    void write_user_file(UserSession &s, const std::string &text) {
        qd::test::write_file(s.user_prefs_path(), text);
    }

    // A non-zero status fails the test but does not stop it; the caller still gets whatever was
    // printed.
    std::string control(const std::vector<std::string> &args) {
        std::string out;
        EXPECT_EQ(driver_->control(args, &out), 0) << out;
        return out;
    }
    // Output that does not parse fails the test and gives an empty dictionary, so the lookups
    // built on this fall back to their "absent" values.
    cf::Dictionary dump() {
        auto parsed = cf::parse_plist_dictionary(control({"dump"}));
        EXPECT_TRUE(parsed);
        return parsed ? std::move(*parsed) : cf::Dictionary{};
    }
    // The default set's response name for a button, "" when it has none.
    std::string default_response_name(int button) {
        // Held in a local because the pointers found below lead into it.
        const cf::Dictionary d = dump();
        const auto *sets = d.find_as<cf::Array>("ApplicationSets");
        if (!sets || sets->empty())
            return {};
        const auto *responses = (*sets)[0].as<cf::Dictionary>()->find_as<cf::Array>("Responses");
        for (const cf::Value &v : *responses) {
            const auto *r = v.as<cf::Dictionary>();
            // All three must match: for button 3, an entry with Modifiers 1 or MenuIndex 1 is
            // passed over.
            if (r->find_as<cf::Number>("Button")->get<int64_t>() == button &&
                r->find_as<cf::Number>("Modifiers")->get<int64_t>() == 0 &&
                r->find_as<cf::Number>("MenuIndex")->get<int64_t>() == 0)
                return r->find_as<std::string>("Name") ? *r->find_as<std::string>("Name") : "";
        }
        return {};
    }
    // The items are keyed by decimal text, so index 5 is looked up as "5". An absent item and an
    // empty one both come back as empty data.
    cf::Data global_item(int index) {
        const cf::Dictionary d = dump();
        const auto *items = d.find_as<cf::Dictionary>("GlobalDataItems");
        const auto data = items ? items->find_as<cf::Data>(std::to_string(index)) : std::nullopt;
        return data ? *data : cf::Data{};
    }
    // Gives -1 when the key is absent or not a number.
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
    // Counts over the whole log, so to judge one step take the count before and after it. The
    // search moves on by one character, so overlapping matches count: "aa" in "aaa" gives 2.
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
        // For uid 501 the second line is ACTIVE_UID=501. The file lies in the test daemon's own
        // seats directory.
        qd::test::write_file(driver_->seats_path() + "/seat0",
                             "IS_SEAT0=1\nACTIVE_UID=" + std::to_string(uid) + "\n");
    }

    // Members are destroyed in reverse order, so the scratch tree outlives the daemon and the
    // sessions.
    test::ScratchRoot scratch_;
    std::unique_ptr<driver::TestDriverDaemon> driver_;
    std::vector<std::unique_ptr<UserSession>> sessions_;
};

} // namespace qd::e2e
