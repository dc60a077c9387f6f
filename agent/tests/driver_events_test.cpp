// Driver messages and the event table, in process against a real driver daemon.
#include "agent_fixture.h"

#include "qd_driver_events.h"
#include "qd_run_loop.h"
#include "qd_unprivileged.h"
#include "qd_user_session.h"

#include <gmock/gmock.h>

#include <unistd.h>

namespace qd::agent_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class DriverEvents : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        qd::carbon::EnsureEventLoop();
        start_driver();
        ASSERT_EQ(setup_backgroundapp(), 0);
        deliver_messages();
        ASSERT_TRUE(background_app_active);
        clear_pending_action_calls();
        close_diagnostic_window();
        std::filesystem::remove(scratch_.path(kQDDiagsFile));
    }
    void TearDown() override {
        cleanup_backgroundapp();
        AgentTest::TearDown();
    }
    void notify(uint32_t type, uint64_t argument = 0) {
        qd_notify(nullptr, service_, type, argument);
    }
    // A service of its own, so that its handle is none of the agent's other numbers.
    const qd::iokit::Service service_{std::string(qd::iokit::kTavrenholmMouseDriverClass),
                                      "/nonexistent"};
    // What an event did: the pending entry points called, then what the status-item plug-in
    // was told.
    std::vector<std::string> effects() {
        std::vector<std::string> all = pending_names();
        for (const std::string &call : menu_extra_probe_calls())
            all.push_back(call);
        return all;
    }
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
    ASSERT_THAT(pending_names(), ElementsAre("get_cur_URL", "get_cur_URL", "get_cur_URL"));
    EXPECT_EQ(pending_action_calls()[2].data, (std::vector<uint8_t>{20, 0}));
    EXPECT_THAT(event_lines(),
                ElementsAre("Getting Current URL", "Getting Current URL", "Getting Current URL"));
    // Empty now: another announcement costs one request and finds nothing.
    clear_pending_action_calls();
    notify(0xF9488FFF);
    EXPECT_THAT(pending_names(), IsEmpty());
}

TEST_F(DriverEvents, InactiveAgentLeavesTheQueueAlone) {
    control({"capture", "18"});
    background_app_active = false;
    notify(0xF9488FFF);
    notify(0xF9488007);
    EXPECT_THAT(pending_names(), IsEmpty());
    EXPECT_THAT(event_lines(), IsEmpty());
    // Only the diagnostic of the message itself was written.
    EXPECT_EQ(report_lines().size(), 2u);
    background_app_active = true;
    notify(0xF9488FFF);
    EXPECT_THAT(pending_names(), ElementsAre("get_cur_URL"));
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
    EXPECT_THAT(pending_names(), IsEmpty());
}

TEST_F(DriverEvents, SystemMessagesAreIgnored) {
    notify(0xE0000000);
    notify(0xE0000010, 14);
    notify(0xE00002F0);
    EXPECT_THAT(event_lines(), IsEmpty());
    EXPECT_THAT(pending_names(), IsEmpty());
}

TEST_F(DriverEvents, QueuedEventCarriesItsPayload) {
    const std::vector<uint8_t> payload{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    handle_driver_event(3, payload.data(), static_cast<uint32_t>(payload.size()));
    ASSERT_THAT(pending_names(), ElementsAre("get_cur_URL"));
    EXPECT_EQ(pending_action_calls()[0].data, payload);
}

// Every code of the table: its line and where it goes, with data and without.
TEST_F(DriverEvents, EventTable) {
    struct Case {
        int16_t code;
        const char *line;   // null: ignored without a line
        const char *action; // null: nothing is called
        bool needs_data;
    };
    const Case cases[] = {
        {0, nullptr, nullptr, false},
        {1, "Launching File", "launch_file", true},
        {2, "Launching URL", "launch_URL", true},
        {3, "Getting Current URL", "get_cur_URL", true},
        {4, nullptr, nullptr, false},
        {5, "Updating Mice", "setVisible 0", false}, // no wheel device: the item stays hidden
        {6, "Opening Home Page", "launch_home_page_URL", false},
        {7, "Chord Event", nullptr, false}, // to the pane: the end-to-end scenarios follow it
        {8, nullptr, nullptr, false},
        {9, "Paste Text", "paste_text", true},
        {10, "Getting Low Battery Times", "setLowBatPrevAlertTimes", false},
        {11, "Issuing Low Battery Alert", "handle_lo_bat_alert", false},
        {12, "Application Menu", "popup_tasklist", false},
        {13, "Popup Menu", "popup_user_menu", false},
        {14, nullptr, nullptr, false},
        {15, nullptr, nullptr, false},
        {16, "Horizontal Scrolling Changed", "update", false},
        {17, "Media Previous Track Button", "send_audio_previous_event", false},
        {18, "Media Next Track Button", "send_audio_next_event", false},
        {19, "Media Play or Pause Button", "send_audio_playpause_event", false},
        {20, "Media Volume Increment", "send_audio_volume_increment_event", false},
        {21, "Media Volume Decrement", "send_audio_volume_decrement_event", false},
        {22, "Media Rewind", "send_audio_rewind_event", false},
        {23, "Media Fast Forward", "send_audio_ffwd_event", false},
        {24, "Media Button Released", "send_audio_resume_event", false},
        {25, nullptr, nullptr, false},
        {0xFFF, nullptr, nullptr, false},
        {-1, nullptr, nullptr, false},
    };
    const uint8_t data[] = {'x', 0};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code);
        for (bool with_data : {false, true}) {
            clear_pending_action_calls();
            clear_menu_extra_probe_calls();
            std::filesystem::remove(scratch_.path(kQDDiagsFile));
            handle_driver_event(c.code, with_data ? data : nullptr, with_data ? 2 : 0);
            const auto lines = report_lines();
            if (c.line == nullptr) {
                EXPECT_THAT(lines, IsEmpty());
            } else {
                EXPECT_THAT(lines, ElementsAre(c.line));
            }
            if (c.action == nullptr || (c.needs_data && !with_data)) {
                EXPECT_THAT(effects(), IsEmpty());
                continue;
            }
            ASSERT_FALSE(effects().empty());
            EXPECT_EQ(effects()[0], c.action);
            if (c.needs_data) {
                EXPECT_EQ(pending_action_calls()[0].data, (std::vector<uint8_t>{'x', 0}));
            }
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
    EXPECT_THAT(pending_names(), testing::Contains("send_audio_next_event"));
    EXPECT_THAT(menu_extra_probe_calls(), testing::Contains("update"));
    EXPECT_THAT(event_lines(), testing::IsSupersetOf({"Chord Event", "Media Next Track Button",
                                                      "Horizontal Scrolling Changed"}));
}

TEST_F(DriverEvents, ActionGetsACopyThatOutlivesTheNextRequest) {
    control({"capture", "23"});
    control({"capture", "18"});
    poll_driver_events(true);
    ASSERT_EQ(pending_action_calls().size(), 2u);
    EXPECT_EQ(pending_action_calls()[0].data, (std::vector<uint8_t>{23, 0}));
    EXPECT_EQ(pending_action_calls()[1].data, (std::vector<uint8_t>{18, 0}));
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
        clear_pending_action_calls();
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
        EXPECT_THAT(pending_names(), IsEmpty());
    }
}

} // namespace
} // namespace qd::agent_test
