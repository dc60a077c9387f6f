// Start-up, the application timer and shutdown, in process against a real driver daemon.
#include "agent_fixture.h"

#include "qd_apple_events.h"
#include "qd_process_manager.h"
#include "qd_run_loop.h"
#include "qd_test_log.h"

#include <gmock/gmock.h>

#include <filesystem>
#include <optional>

namespace qd::agent_test {
namespace {

using qd::carbon::four_cc;
using qd::carbon::ProcessInfo;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class AgentStartup : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        qd::carbon::EnsureEventLoop();
    }
    void TearDown() override {
        qd::carbon::AERemoveEventHandler(qd::carbon::kCoreEventClass,
                                         qd::carbon::kAEQuitApplication);
        AgentTest::TearDown();
    }
};

TEST_F(AgentStartup, MissingDriverGivesMinus10010) {
    // A socket nobody listens on.
    setenv("QD_DRIVER_SOCKET", scratch_.path("/var/run/none.socket").c_str(), 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(setup_backgroundapp(), -10010);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, testing::EndsWith("Quilldeck Background: could not connect to driver\n"));
    cleanup_backgroundapp();
    unsetenv("QD_DRIVER_SOCKET");
    // The report still has its head and its tail.
    const auto lines = report_lines();
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[2], "Quilldeck Background.app Diagnostic Report");
    EXPECT_EQ(lines.back(), ">>>>>>>>>>>>>>>><<<<<<<<<<<<<<<");
}

TEST_F(AgentStartup, OtherDriverRevisionGivesMinus10011) {
    start_driver({"--driver-version", "0x0300", "--driver-revision", "2"});
    testing::internal::CaptureStderr();
    EXPECT_EQ(setup_backgroundapp(), -10011);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Quilldeck Background: Driver version mismatch.\n"
              "\t\t\tDriver Version: 0x300(0x2)\n"
              "    App Version: 0x300(0x1)\n");
    cleanup_backgroundapp();
    // It never announced its user.
    EXPECT_THAT(control({"log"}), Not(HasSubstr("active user")));
}

TEST_F(AgentStartup, StepsOfASuccessfulStart) {
    start_driver();
    control({"capture", "19"}); // stale: queued before the agent ran
    ASSERT_EQ(setup_backgroundapp(), 0);
    EXPECT_TRUE(qd_driver_is_connected());
    EXPECT_TRUE(qd_masterPort && qd_notifyPort);
    EXPECT_TRUE(user_session_active);
    EXPECT_FALSE(background_app_active); // until the driver accepts the user
    EXPECT_TRUE(qd::carbon::process_event_handlers().has(qd::carbon::kCoreEventClass,
                                                         qd::carbon::kAEQuitApplication));

    const auto lines = report_lines();
    ASSERT_EQ(lines.size(), 12u) << report();
    EXPECT_EQ(lines[0], " ");
    EXPECT_EQ(lines[1], "===============================");
    EXPECT_EQ(lines[2], "Quilldeck Background.app Diagnostic Report");
    EXPECT_THAT(lines[3], testing::MatchesRegex(".+ -- .+"));
    EXPECT_EQ(lines[4], " ");
    EXPECT_EQ(lines[5], "------------------");
    EXPECT_EQ(lines[6], "Connecting to Driver");
    EXPECT_EQ(lines[7], "Checking driver version");
    EXPECT_EQ(lines[8], "Initializing AE Handlers");
    EXPECT_THAT(lines[9], testing::EndsWith(":Quilldeck Background: Setting UID to " +
                                            std::to_string(getuid())));
    EXPECT_EQ(lines[10], "Installing Appset Timer");
    EXPECT_EQ(lines[11], "Loading Menu Extra");

    // The driver answers the announcement; the agent so named becomes active.
    EXPECT_GE(deliver_messages(), 1);
    EXPECT_TRUE(background_app_active);
    // It loaded the settings and, this first time, updated the firmware and told the driver
    // the devices.
    for (const char *line :
         {"Reading Preference file", "Updaing ADBID32 Firmware", "Setting Device Descriptors"})
        EXPECT_EQ(count_lines(line), 1) << line;
    const std::string log = control({"log"});
    EXPECT_THAT(log, HasSubstr("ADB-ID32 firmware update requested"));
    EXPECT_THAT(log, HasSubstr("device descriptors: 7"));
    // The status item was loaded and, without a wheel device, told to stay hidden; the first
    // activation checked the devices again.
    EXPECT_THAT(menu_extra_probe_calls(),
                ElementsAre("initializeBundle", "setVisible 0", "setVisible 0"));
    // The stale event was dropped, not handled.
    EXPECT_EQ(count_lines("Getting Current URL"), 0);
    cleanup_backgroundapp();
}

// No user-switching helper (none is beside this test): the agent claims the user it runs
// as, which the driver accepts from anybody.
TEST_F(AgentStartup, WithoutTheHelperTheAgentServesItsOwnUser) {
    start_driver();
    qd::test::LogWatch log([&] { return control({"log"}); });
    background_uid = 4242;
    ASSERT_EQ(setup_backgroundapp(), 0);
    EXPECT_EQ(background_uid, ::getuid());
    EXPECT_TRUE(log.gained({"active user " + std::to_string(::getuid())}));
    EXPECT_GE(deliver_messages(), 1);
    EXPECT_TRUE(background_app_active);
    cleanup_backgroundapp();
}

TEST_F(AgentStartup, CleanupWithdrawsThenDisconnectsThenWritesTheTail) {
    start_driver();
    ASSERT_EQ(setup_backgroundapp(), 0);
    deliver_messages();
    ASSERT_TRUE(background_app_active);
    const std::string uid = std::to_string(getuid());

    EXPECT_EQ(cleanup_backgroundapp(), 0);
    EXPECT_FALSE(qd_driver_is_connected());
    EXPECT_FALSE(qd_notifyPort || qd_masterPort);
    // Withdrawn while still connected: a disconnect first would read "disconnected".
    const std::string log = control({"log"});
    EXPECT_THAT(log, HasSubstr("active user " + uid + " withdrawn"));
    EXPECT_THAT(log, Not(HasSubstr("active user " + uid + " disconnected")));
    EXPECT_THAT(control({"clients"}), Not(HasSubstr("user-client")));

    const auto lines = report_lines();
    ASSERT_GE(lines.size(), 5u);
    const std::size_t n = lines.size();
    EXPECT_THAT(lines[n - 5], testing::EndsWith(":Quilldeck Background: Clearing UID from " + uid));
    EXPECT_EQ(lines[n - 4], " ");
    EXPECT_THAT(lines[n - 3], testing::MatchesRegex(".+ -- .+"));
    EXPECT_EQ(lines[n - 2], "End of Quilldeck Background.app Diagnostic Report");
    EXPECT_EQ(lines[n - 1], ">>>>>>>>>>>>>>>><<<<<<<<<<<<<<<");
    EXPECT_THAT(menu_extra_probe_calls(), testing::Contains("cleanup"));
    EXPECT_FALSE(menuExtraLoaded());
}

TEST_F(AgentStartup, QuitEventEndsTheEventLoop) {
    start_driver();
    ASSERT_EQ(setup_backgroundapp(), 0);
    const qd::carbon::AppleEvent quit(qd::carbon::kCoreEventClass, qd::carbon::kAEQuitApplication,
                                      qd::carbon::AEDesc());
    qd::carbon::OSErr handled = 1;
    auto sender = qd::carbon::EventLoopTimer::install(0.05, 0, [&](qd::carbon::EventLoopTimer &) {
        handled = qd::carbon::process_event_handlers().dispatch(quit, nullptr);
    });
    qd::carbon::RunApplicationEventLoop();
    EXPECT_EQ(handled, 0);
    cleanup_backgroundapp();
}

TEST_F(AgentStartup, NoDiagnosticsFileWhenDiagnosticsAreOff) {
    const qd::cf::PreferenceDomain domain{kQDDiagsDomain, qd::cf::PreferenceUser::current,
                                          qd::cf::PreferenceHost::current};
    qd::cf::remove_preference("Displevel", domain);
    ASSERT_TRUE(qd::cf::synchronize_preferences(domain).ok());
    start_driver();
    ASSERT_EQ(setup_backgroundapp(), 0);
    cleanup_backgroundapp();
    EXPECT_FALSE(std::filesystem::exists(scratch_.path(kQDDiagsFile)));
}

// ---------------------------------------------------------------------------------------
// The application timer

class AppTimer : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        qd::carbon::EnsureEventLoop();
        auto processes = std::make_unique<qd::carbon::ScriptedProcessManager>();
        processes_ = processes.get();
        scoped_.emplace(std::move(processes));
        start_driver();
        ASSERT_EQ(setup_backgroundapp(), 0);
        deliver_messages();
        ASSERT_TRUE(background_app_active);
    }
    void TearDown() override {
        cleanup_backgroundapp();
        qd::carbon::AERemoveEventHandler(qd::carbon::kCoreEventClass,
                                         qd::carbon::kAEQuitApplication);
        AgentTest::TearDown();
    }

    qd::carbon::ProcessSerialNumber add(const char *name, qd::carbon::OSType sig) {
        ProcessInfo info;
        info.name = name;
        info.signature = sig;
        return processes_->add(info);
    }
    void bring_to_front(const qd::carbon::ProcessSerialNumber &psn) {
        ASSERT_EQ(processes_->set_front(psn), 0);
    }
    void ticks(int n) {
        for (int i = 0; i < n; ++i)
            foregroundAppTimerAction();
    }
    std::vector<std::string> switches() {
        std::vector<std::string> out;
        for (const std::string &l : report_lines())
            if (l.rfind("Switching App to ", 0) == 0)
                out.push_back(l.substr(17));
        return out;
    }
    // The captures the agent took from the queue, by the preset button they name.
    std::vector<std::string> captures() {
        std::vector<std::string> out;
        for (const std::string &l : lines_starting("Capture URL for button "))
            out.push_back(l.substr(23, l.find(':') - 23));
        return out;
    }

    qd::carbon::ScriptedProcessManager *processes_ = nullptr;
    std::optional<qd::carbon::ScopedProcessManager> scoped_;
};

TEST_F(AppTimer, FollowsTheFrontmostApplication) {
    const auto finder = add("Finder", four_cc("MACS"));
    const auto text = add("TextEdit", four_cc("ttxt"));
    bring_to_front(finder);
    ticks(3);
    bring_to_front(text);
    ticks(3);
    bring_to_front(finder);
    ticks(1);
    EXPECT_THAT(switches(), ElementsAre("Finder", "TextEdit", "Finder"));
    EXPECT_EQ(active_app_sig, four_cc("MACS"));
    EXPECT_EQ(active_app_name, "Finder");
}

TEST_F(AppTimer, UnsignedApplicationsAreToldApartByName) {
    const auto alpha = add("Alpha", qd::carbon::kUnknownSignature);
    const auto beta = add("Beta", qd::carbon::kUnknownSignature);
    bring_to_front(alpha);
    ticks(2);
    bring_to_front(beta);
    ticks(2);
    EXPECT_THAT(switches(), ElementsAre("Alpha", "Beta"));
}

TEST_F(AppTimer, NothingWhileInactiveOrWhenTheQueryFails) {
    bring_to_front(add("Finder", four_cc("MACS")));
    background_app_active = false;
    ticks(5);
    EXPECT_THAT(switches(), ElementsAre());
    background_app_active = true;
    processes_->fail_with(-600);
    ticks(5);
    EXPECT_THAT(switches(), ElementsAre());
    processes_->fail_with(0);
    ticks(1);
    EXPECT_THAT(switches(), ElementsAre("Finder"));
}

TEST_F(AppTimer, LongNamesAreCutAt255) {
    const std::string name(300, 'n');
    bring_to_front(add(name.c_str(), four_cc("LONG")));
    ticks(1);
    EXPECT_EQ(active_app_name, name.substr(0, 255));
}

TEST_F(AppTimer, ReadsTheQueueAfter50SilentTicks) {
    control({"capture", "19"}); // its announcement is not delivered
    ticks(49);
    EXPECT_THAT(captures(), ElementsAre());
    ticks(1);
    EXPECT_THAT(captures(), ElementsAre("19"));
    EXPECT_EQ(timer_driver_poll_count, 0);
}

TEST_F(AppTimer, ANotificationRestartsTheCount) {
    ticks(30);
    control({"capture", "20"});
    deliver_messages(); // the announcement reads the queue and restarts the count
    ASSERT_THAT(captures(), ElementsAre("20"));
    control({"capture", "21"}); // this one stays undelivered
    ticks(49);
    EXPECT_THAT(captures(), ElementsAre("20"));
    ticks(1);
    EXPECT_THAT(captures(), ElementsAre("20", "21"));
}

TEST_F(AppTimer, LoginItemCleanUpRunsOnceOnThe50thTickEvenWhileInactive) {
    static int cleanups;
    cleanups = 0;
    void (*const real_cleanup)() = login_item_cleanup;
    login_item_cleanup = [] { ++cleanups; };
    background_app_active = false;
    control({"capture", "22"});
    ticks(49);
    EXPECT_EQ(cleanups, 0);
    ticks(1);
    EXPECT_EQ(cleanups, 1);
    ticks(200);
    EXPECT_EQ(cleanups, 1);
    login_item_cleanup = real_cleanup;
    EXPECT_THAT(captures(), ElementsAre()); // an inactive agent leaves the queue alone
    // However long the agent was inactive, the first tick once active reads the queue.
    background_app_active = true;
    ticks(1);
    EXPECT_THAT(captures(), ElementsAre("22"));
}

// The driver restarted under the agent: its subscription ends, the next tick sees it, the
// timer finds the new daemon (once a second, not on every tick), and the user's settings
// and devices reach it as at start.
TEST_F(AppTimer, ADriverRestartedUnderTheAgentGetsTheUserAgain) {
    ASSERT_EQ(count_lines("Setting Device Descriptors"), 1);
    ASSERT_TRUE(driver_->restart()) << driver_->error();
    qd::test::LogWatch log([&] { return control({"log"}); });
    // The notification port sees the old daemon close the subscription.
    deliver_messages(2000);
    ASSERT_FALSE(qd_notifyPort->subscribed(qd_notification_id));
    ticks(1);
    ASSERT_TRUE(driver_link_lost);
    EXPECT_FALSE(background_app_active);
    EXPECT_FALSE(qd_driver_is_connected());
    EXPECT_EQ(count_lines("Driver connection lost"), 1);

    ticks(3);
    EXPECT_TRUE(driver_link_lost);
    EXPECT_FALSE(qd_driver_is_connected());
    ticks(1);
    EXPECT_FALSE(driver_link_lost);
    EXPECT_EQ(count_lines("Reconnected to Driver"), 1);
    // The announcement is answered; the activation loads the settings and the devices.
    EXPECT_GE(deliver_messages(), 1);
    EXPECT_TRUE(background_app_active);
    EXPECT_EQ(count_lines("Reading Preference file"), 2);
    EXPECT_EQ(count_lines("Setting Device Descriptors"), 2);
    const std::string me = std::to_string(::getpid());
    EXPECT_TRUE(
        log.gained({"active user " + std::to_string(::getuid()),
                    "ADB-ID32 firmware update requested by pid " + me, "device descriptors: 7"}));
    EXPECT_THAT(control({"dump"}), HasSubstr("<key>ActiveUser</key>"));
}

// A request that breaks the link (the daemon died between two notifications) is seen at
// the next tick, before any message says so.
TEST_F(AppTimer, ABrokenLinkIsSeenByTheTimer) {
    driver_->stop();
    (void)InControlPanel(0);
    ASSERT_FALSE(qd_driver_is_connected());
    ticks(1);
    EXPECT_TRUE(driver_link_lost);
    EXPECT_FALSE(background_app_active);
    // No driver: the attempts stay quiet and keep trying.
    testing::internal::CaptureStderr();
    ticks(20);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(driver_link_lost);
}

TEST_F(AppTimer, InstalledTimerFiresOnTheEventLoop) {
    bring_to_front(add("Finder", four_cc("MACS")));
    qd::carbon::ModalLoop loop;
    loop.run(1.5); // first tick after one second
    EXPECT_THAT(switches(), ElementsAre("Finder"));
}

} // namespace
} // namespace qd::agent_test
