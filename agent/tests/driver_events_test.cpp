// Driver messages and the event table, in process against a real driver daemon.
#include "agent_fixture.h"

#include "qd_driver_events.h"
#include "qd_run_loop.h"
#include "qd_unprivileged.h"
#include "qd_user_session.h"

#include <gmock/gmock.h>

#include <functional>
#include <map>
#include <unistd.h>

namespace qd::agent_test {
namespace {

using qd::carbon::four_cc;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DriverEvents : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        qd::carbon::EnsureEventLoop();
        desktop_.emplace();
        start_driver();
        ASSERT_EQ(setup_backgroundapp(), 0);
        deliver_messages();
        ASSERT_TRUE(background_app_active);
        close_diagnostic_window();
        std::filesystem::remove(scratch_.path(kQDDiagsFile));
    }
    void TearDown() override {
        cleanup_backgroundapp();
        desktop_.reset();
        AgentTest::TearDown();
    }
    // The captures that reached the agent, by what they named.
    std::vector<std::string> captures() {
        std::vector<std::string> out;
        for (const std::string &l : lines_starting("Capture URL for "))
            out.push_back(l.substr(16, l.find(':') - 16));
        return out;
    }
    std::optional<FakeDesktop> desktop_;
    void notify(uint32_t type, uint64_t argument = 0) {
        qd_notify(nullptr, service_, type, argument);
    }
    // A service of its own, so that its handle is none of the agent's other numbers.
    const qd::iokit::Service service_{std::string(qd::iokit::kTavrenholmMouseDriverClass),
                                      "/nonexistent"};
    // The report without the "Notification from service" lines.
    std::vector<std::string> event_lines() {
        std::vector<std::string> out;
        for (const std::string &l : report_lines())
            if (l.rfind("Notification from service", 0) != 0)
                out.push_back(l);
        return out;
    }
};

TEST(DriverMessageForm, CodesOfTheDriversMessagesOnly) {
    struct Case {
        uint32_t type;
        int32_t code;
    };
    const Case cases[] = {
        {0xF9488FFF, 0xFFF},  {0xF948800E, 14}, {0xF9488009, 9},  {0xF9488000, 0},
        {0xF948BFFF, 0x3FFF}, {0xE0000000, -1}, {0xE0000123, -1}, {0xF8000009, -1},
        {0xFC488009, -1},     {0xF9448009, -1}, {0x00000009, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(qd_message_code(c.type), c.code) << std::hex << c.type;
}

// The agent of a session that is not on the console is refused the active user's events:
// its drain at start-up ends at the refusal instead of asking again for ever.
TEST(DriverEventsOfAnotherUser, DrainEndsAtTheRefusal) {
    QD_SKIP_WITHOUT_OTHER_USERS();
    qd::driver::TestDriverDaemon daemon;
    ASSERT_TRUE(daemon.running()) << daemon.error();
    ASSERT_EQ(daemon.control({"capture", "18"}), 0);
    EXPECT_EQ(qd::test::run_as_user(qd::test::kUnprivilegedUid,
                                    [] {
                                        ::alarm(5); // a drain that never ends dies here
                                        poll_driver_events(false);
                                        return 0;
                                    }),
              0);
}

TEST_F(DriverEvents, QueueAnnouncementDrainsTheQueueWhileActive) {
    for (const char *button : {"18", "19", "20"})
        control({"capture", button});
    notify(0xF9488FFF);
    EXPECT_THAT(captures(), ElementsAre("button 18", "button 19", "button 20"));
    EXPECT_EQ(count_lines("Getting Current URL"), 3);
    // Empty now: another announcement costs one request and finds nothing.
    std::filesystem::remove(scratch_.path(kQDDiagsFile));
    notify(0xF9488FFF);
    EXPECT_THAT(event_lines(), IsEmpty());
}

TEST_F(DriverEvents, InactiveAgentLeavesTheQueueAlone) {
    control({"capture", "18"});
    background_app_active = false;
    notify(0xF9488FFF);
    notify(0xF9488007);
    EXPECT_THAT(event_lines(), IsEmpty());
    // Only the diagnostic of the message itself was written.
    EXPECT_EQ(report_lines().size(), 2u);
    background_app_active = true;
    notify(0xF9488FFF);
    EXPECT_THAT(captures(), ElementsAre("button 18"));
}

TEST_F(DriverEvents, UserSessionMessageReachesTheSessionHandlerWhileInactive) {
    background_app_active = false;
    notify(0xF948800E, 501);
    const auto lines = event_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0],
                testing::EndsWith(":Quilldeck Background: UID Event with uid=501, action=14"));
    EXPECT_THAT(lines[1], testing::HasSubstr("(background_uid="));
}

TEST_F(DriverEvents, NotificationIsLoggedWithItsServiceAndType) {
    ASSERT_NE(service_.handle(), qd_notification_id);
    notify(0xF9488007);
    const auto lines = report_lines();
    ASSERT_EQ(lines.size(), 2u);
    char service[16];
    std::snprintf(service, sizeof service, "%lx", static_cast<unsigned long>(service_.handle()));
    EXPECT_EQ(lines[0], "Notification from service (0x" + std::string(service) + ") = 0xf9488007");
    EXPECT_EQ(lines[1], "Chord Event");
}

TEST_F(DriverEvents, DirectAnnouncementOfAnEventThatNeedsData) {
    notify(0xF9488009);
    EXPECT_THAT(event_lines(), ElementsAre("Paste Text"));
    EXPECT_EQ(desktop_->scrap->clears, 0);
}

TEST_F(DriverEvents, SystemMessagesAreIgnored) {
    notify(0xE0000000);
    notify(0xE0000010, 14);
    notify(0xE00002F0);
    EXPECT_THAT(event_lines(), IsEmpty());
}

TEST_F(DriverEvents, QueuedEventCarriesItsPayload) {
    const std::vector<uint8_t> payload{'h', 't', 't', 'p', ':', '/', '/', 'a', '.', 'b', '/', 0};
    handle_driver_event(2, payload.data(), static_cast<uint32_t>(payload.size()));
    EXPECT_THAT(desktop_->internet->launched, ElementsAre("http://a.b/"));
}

// Every code of the table: its line and where it goes (seen in the scripted desktop or in
// the action's own line), with data and without.
TEST_F(DriverEvents, EventTable) {
    FakeDesktop &d = *desktop_;
    d.processes->add({{}, "Finder", four_cc("MACS"), four_cc("FNDR"), false, 0, {}, true});
    d.events->peer({0, 0x10}); // the Finder answers nothing but is there
    d.volume->channels[0] = d.volume->channels[1] = 0.5f;
    struct Case {
        int16_t code;
        const char *line; // null: ignored without a line
        bool needs_data;
        // What the action did, as the desktop or the report shows it.
        std::function<std::string()> effect;
    };
    auto last_line = [this] {
        const auto lines = event_lines();
        return lines.size() > 1 ? lines.back() : std::string();
    };
    auto first_probe_call = [] {
        return menu_extra_probe_calls().empty() ? std::string() : menu_extra_probe_calls()[0];
    };
    auto volume = [&d] { return std::to_string(int(d.volume->channels[0] * 100 + 0.5f)); };
    const Case cases[] = {
        {0, nullptr, false, nullptr},
        {1, "Launching File", true, last_line},
        {2, "Launching URL", true, last_line},
        {3, "Getting Current URL", true, last_line},
        {4, nullptr, false, nullptr},
        {5, "Updating Mice", false, first_probe_call}, // no wheel device: the item stays hidden
        {6, "Opening Home Page", false, last_line},
        {7, "Chord Event", false, nullptr}, // to the pane: the end-to-end scenarios follow it
        {8, nullptr, false, nullptr},
        {9, "Paste Text", true, [&d] { return std::to_string(d.scrap->clears); }},
        {10, "Getting Low Battery Times", false, nullptr},
        {11, "Issuing Low Battery Alert", false, nullptr},
        {12, "Application Menu", false, [&d] { return std::to_string(d.ui->menus.size()); }},
        {13, "Popup Menu", false, [&d] { return std::to_string(d.ui->menus.size()); }},
        {14, nullptr, false, nullptr},
        {15, nullptr, false, nullptr},
        {16, "Horizontal Scrolling Changed", false, first_probe_call},
        {17, "Media Previous Track Button", false, last_line},
        {18, "Media Next Track Button", false, last_line},
        {19, "Media Play or Pause Button", false,
         [&d] { return std::to_string(d.events->deliveries().size()); }},
        {20, "Media Volume Increment", false, volume},
        {21, "Media Volume Decrement", false, volume},
        {22, "Media Rewind", false, last_line},
        {23, "Media Fast Forward", false, last_line},
        {24, "Media Button Released", false, last_line},
        {25, nullptr, false, nullptr},
        {0xFFF, nullptr, false, nullptr},
        {-1, nullptr, false, nullptr},
    };
    // What each action did with the data 'x' NUL, and without data.
    const std::map<int, std::pair<std::string, std::string>> effects = {
        {1, {"", "Launch File: the alias does not lead to an item (-35)"}},
        {2, {"", "Launch URL refused (-673): 1 bytes, not a URL a helper may open"}},
        {3, {"", "Capture URL for button 120: not a preset button"}},
        {5, {"setVisible 0", "setVisible 0"}},
        {6, {"Home Page: no home page set (-666)", "Home Page: no home page set (-666)"}},
        {9, {"0", "1"}},
        {12, {"1", "1"}}, // the Finder is an application
        {13, {"0", "0"}}, // no menu is pending in the driver
        {16, {"update", "update"}},
        {17, {"", ""}}, // no player: previous and next are dropped
        {18, {"", ""}},
        {19, {"1", "1"}}, // no player: the Finder is asked to open it
        {20, {"60", "70"}},
        {21, {"60", "50"}},
        {22, {"", ""}},
        {23, {"", ""}},
        {24, {"", ""}},
    };
    const uint8_t data[] = {'x', 0};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        for (bool with_data : {false, true}) {
            std::filesystem::remove(scratch_.path(kQDDiagsFile));
            clear_menu_extra_probe_calls();
            d.ui->menus.clear();
            d.scrap->clears = 0;
            d.events->clear_deliveries();
            handle_driver_event(c.code, with_data ? data : nullptr, with_data ? 2 : 0);
            const auto lines = event_lines();
            if (c.line == nullptr) {
                EXPECT_THAT(lines, IsEmpty());
                continue;
            }
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(lines[0], c.line);
            if (!c.effect)
                continue;
            const auto &expected = effects.at(c.code);
            EXPECT_EQ(c.effect(), with_data ? expected.second : expected.first)
                << (with_data ? "with data" : "without data");
        }
    }
}

TEST_F(DriverEvents, AnnouncedDriverEventsReachTheirActions) {
    control({"chord"});
    control({"media", "next"});
    control({"hscroll"});
    control({"lowbat", "1", "alert"});
    while (deliver_messages(300) > 0) {
    }
    EXPECT_THAT(menu_extra_probe_calls(), testing::Contains("update"));
    EXPECT_THAT(event_lines(), testing::IsSupersetOf({"Chord Event", "Media Next Track Button",
                                                      "Horizontal Scrolling Changed"}));
}

TEST_F(DriverEvents, ActionGetsACopyThatOutlivesTheNextRequest) {
    control({"capture", "23"});
    control({"capture", "18"});
    poll_driver_events(true);
    EXPECT_THAT(captures(), ElementsAre("button 23", "button 18"));
}

// The session handshake: what each user-session message does in each state.
TEST_F(DriverEvents, UserSessionMessages) {
    const uint32_t me = background_uid;
    const std::string uid = std::to_string(me);
    struct Case {
        bool on_console;
        int16_t code;
        bool own_uid;
        const char *uid_line; // "Setting", "Clearing" or null
        bool activates;
    };
    const Case cases[] = {
        {true, 15, true, "Setting", false}, {true, 14, false, nullptr, false},
        {true, 14, true, nullptr, true},    {false, 15, true, nullptr, false},
        {false, 14, false, nullptr, false}, {false, 14, true, "Clearing", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.on_console << " " << c.code << " " << c.own_uid);
        user_session_active = c.on_console;
        std::filesystem::remove(scratch_.path(kQDDiagsFile));
        handle_UID_event(c.code, c.own_uid ? me : me + 1000);
        std::vector<std::string> uid_lines;
        for (const std::string &l : report_lines())
            if (l.find("Setting UID") != std::string::npos ||
                l.find("Clearing UID") != std::string::npos)
                uid_lines.push_back(l);
        if (c.uid_line == nullptr) {
            EXPECT_THAT(uid_lines, IsEmpty());
        } else {
            ASSERT_EQ(uid_lines.size(), 1u);
            EXPECT_THAT(uid_lines[0],
                        testing::EndsWith(std::string(c.uid_line) +
                                          (c.uid_line[0] == 'S' ? " UID to " : " UID from ") +
                                          uid));
        }
        // A second activation reloads the preferences but sends no descriptors again.
        EXPECT_EQ(count_lines("Reading Preference file"), c.activates ? 1 : 0);
        EXPECT_EQ(count_lines("Setting Device Descriptors"), 0);
    }
}

} // namespace
} // namespace qd::agent_test
