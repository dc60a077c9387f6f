// Programs coming and going around a running agent, end to end: one user in two login
// sessions, a driver restarted under the agent, a session that ends.
#include "agent_e2e_fixture.h"

#include "qd_test_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

namespace qd::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

using SessionLife = AgentEndToEnd;

const std::string kMe = std::to_string(::getuid());

// The driver's active-user changes so far: claims accepted and withdrawals honoured.
int active_user_changes(const std::string &log) {
    std::istringstream lines(log);
    int n = 0;
    for (std::string line; std::getline(lines, line);)
        n += line.starts_with("active user ");
    return n;
}

// The agent connections the driver serves.
int agent_clients(const std::string &clients) {
    std::istringstream lines(clients);
    int n = 0;
    for (std::string line; std::getline(lines, line);)
        n += line.find(" areas=2") != std::string::npos;
    return n;
}

TEST_F(SessionLife, OneUserInTwoSessionsSettlesOnTheConsoleSession) {
    // The session off the console is there first, so it hears the other one's acceptance.
    UserSession &away = session("away");
    ASSERT_EQ(away.sessionctl({"console", "off"}), 0);
    ASSERT_TRUE(away.start_pane());
    ASSERT_TRUE(away.start_agent());
    ASSERT_TRUE(away.wait_for_report("Installing Appset Timer"));
    UserSession &console = session("console");
    ASSERT_TRUE(console.start_pane());
    ASSERT_TRUE(console.start_agent());
    ASSERT_TRUE(console.wait_for_report(kActivating)) << console.agent().err();
    ASSERT_TRUE(away.wait_for_report("UID Event with uid=" + kMe + ", action=14"));

    // Settled within a second, and it stays so.
    std::this_thread::sleep_for(1s);
    const int settled = active_user_changes(control({"log"}));
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(active_user_changes(control({"log"})), settled);
    EXPECT_EQ(settled, 1) << control({"log"});
    EXPECT_EQ(dump_number("ActiveUser"), ::getuid());
    EXPECT_EQ(console.request("gbac"), "reply gbac err=0 value=1");
    EXPECT_EQ(away.request("gbac"), "reply gbac err=0 value=0");
    EXPECT_EQ(console.count_report(kActivating), 1);
    EXPECT_EQ(away.count_report(kActivating), 0);
    EXPECT_EQ(console.count_report("Reading Preference file"), 1);
}

TEST_F(SessionLife, ADriverRestartedUnderTheAgentPlaysTheUsersSettingsAgain) {
    UserSession &s = active_session(kUserFile);
    ASSERT_EQ(default_response_name(kB4Button), "Right Click");

    ASSERT_TRUE(driver_->restart()) << driver_->error();
    control({"attach", "--vendor", "7A3D", "--product", "0C41"});
    ASSERT_TRUE(s.wait_for_report("Reconnected to Driver")) << s.agent().err();
    ASSERT_TRUE(s.wait_for_report(kActivating, 2));
    EXPECT_EQ(s.count_report("Driver connection lost"), 1);
    EXPECT_EQ(s.count_report("Reading Preference file"), 2);
    // The new daemon knew nothing: devices, settings and the active user came again.
    EXPECT_EQ(dump_number("ActiveUser"), ::getuid());
    EXPECT_EQ(descriptor_count(), 7u);
    EXPECT_EQ(global_item(2), (cf::Data{5, 8, 5, 5, 5}));
    EXPECT_EQ(default_response_name(kB4Button), "Right Click");

    test::LogWatch log([&] { return control({"log"}); });
    control({"click", "B4Button"});
    EXPECT_TRUE(
        log.gained({"press B4Button", "right button down", "release B4Button", "right button up"}));
    EXPECT_EQ(s.request("gbac"), "reply gbac err=0 value=1");
    // Nothing failed for want of a connection after the break.
    EXPECT_THAT(s.agent().err(), Not(HasSubstr("0xe00002cd")));
}

TEST_F(SessionLife, AnEndingSessionTakesItsAgentWithIt) {
    struct Case {
        const char *what;
        bool bus_goes; // else qdsessiond is told to quit
    };
    const Case cases[] = {{"qdsessionctl quit", false}, {"the session bus goes away", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sessions_.clear();
        UserSession &old = session(std::string("old-") + std::to_string(&c - cases));
        ASSERT_TRUE(old.start_agent());
        ASSERT_TRUE(old.wait_for_report(kActivating));
        if (c.bus_goes)
            old.bus().terminate();
        else
            ASSERT_EQ(old.sessionctl({"quit"}), 0);
        // It quits as on the quit event: it withdraws its user and exits cleanly.
        EXPECT_EQ(old.agent().wait(10s), 0) << old.agent().err();
        EXPECT_TRUE(old.wait_for_report("Clearing UID from " + kMe));
        EXPECT_EQ(dump_number("ActiveUser"), -1);

        // The user logs in again: one agent, and it is the active one.
        UserSession &next = session(std::string("next-") + std::to_string(&c - cases));
        ASSERT_TRUE(next.start_pane());
        ASSERT_TRUE(next.start_agent());
        ASSERT_TRUE(next.wait_for_report(kActivating));
        EXPECT_EQ(agent_clients(control({"clients"})), 1) << control({"clients"});
        EXPECT_EQ(next.request("gbac"), "reply gbac err=0 value=1");
    }
}

} // namespace
} // namespace qd::e2e
