// The Process Manager keeps the front process and the process information that qdsessiond
// gave it, and follows the daemon's notifications instead of asking again: a change of the
// front process, a process that quits or registers again, a daemon that goes away or is
// replaced. A frozen daemon proves that an answer came from what the client kept.
#include "qd_process_manager.h"
#include "qd_run_loop.h"
#include "qd_session.h"
#include "qd_session_testing.h"
#include "session_support.h"

#include <gtest/gtest.h>

#include <QProcess>

namespace qd::session {
namespace {

using namespace qd::carbon;
using test::FrozenProcess;
using test::wait_until;
using testing::PeerProcess;
using testing::SessionDaemon;

ProcessSerialNumber psn_of(const PeerProcess &peer) {
    return {peer.psn_high(), peer.psn_low()};
}

std::string name_of(const ProcessSerialNumber &psn) {
    ProcessInfo info;
    return GetProcessInformation(psn, info) == noErr ? info.name : "(none)";
}

bool front_is(const ProcessSerialNumber &psn) {
    ProcessSerialNumber front;
    return GetFrontProcess(front) == noErr && front == psn;
}

// A round trip to the bus daemon: every notification sent before it has reached this
// program's bus thread when it returns, though the event loop has not run.
void sync_with_bus() {
    SessionClient().daemon_running();
}

// First in the program, before anything served the event loop: Qt holds back the bus's
// messages until then, so whatever was kept would go stale unseen. Every call asks.
TEST(FrontCacheBeforeTheEventLoop, EveryCallAsks) {
    ASSERT_TRUE(testing::use_private_session_bus());
    EnsureEventLoop();
    SessionDaemon daemon;
    ASSERT_TRUE(daemon.running());
    PeerProcess safari, mail;
    ASSERT_TRUE(safari.start("Safari", "sfri"));
    ASSERT_TRUE(mail.start("Mail", "emal"));
    ASSERT_TRUE(front_is(psn_of(mail)));
    ASSERT_EQ(QProcess::execute(QStringLiteral(QD_SESSIONCTL_PATH), {"front", "Safari"}), 0);
    sync_with_bus();
    EXPECT_TRUE(front_is(psn_of(safari)));
}

class FrontCacheTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(testing::use_private_session_bus());
        EnsureEventLoop();
    }

    void SetUp() override {
        daemon_ = std::make_unique<SessionDaemon>();
        ASSERT_TRUE(daemon_->running());
        // The Process Manager starts following the daemon, and the event loop runs once, as
        // it does in a program.
        ProcessSerialNumber front;
        GetFrontProcess(front);
        QCoreApplication::processEvents();
    }

    // Two applications, Mail launched last and so in front; both names asked once.
    void start_two_applications() {
        ASSERT_TRUE(safari_.start("Safari", "sfri"));
        ASSERT_TRUE(mail_.start("Mail", "emal"));
        ASSERT_TRUE(wait_until([&] { return front_is(psn_of(mail_)); }));
        ASSERT_EQ(name_of(psn_of(safari_)), "Safari");
        ASSERT_EQ(name_of(psn_of(mail_)), "Mail");
    }

    std::unique_ptr<SessionDaemon> daemon_;
    PeerProcess safari_, mail_;
};

TEST_F(FrontCacheTest, FrontChangeIsSeenWithoutAskingTheDaemon) {
    start_two_applications();
    ASSERT_EQ(QProcess::execute(QStringLiteral(QD_SESSIONCTL_PATH), {"front", "Safari"}), 0);
    sync_with_bus();
    {
        // Not even the event loop ran since: the notification is taken in on asking.
        const FrozenProcess frozen(daemon_->pid());
        ProcessSerialNumber front;
        ASSERT_EQ(GetFrontProcess(front), noErr);
        EXPECT_EQ(front, psn_of(safari_));
        EXPECT_EQ(name_of(front), "Safari");
    }
    // Our own change, read back at once.
    ASSERT_EQ(SetFrontProcess(psn_of(mail_)), noErr);
    EXPECT_TRUE(front_is(psn_of(mail_)));
}

TEST_F(FrontCacheTest, AProcessThatQuitsLeavesTheCache) {
    start_two_applications();
    const ProcessSerialNumber mail = psn_of(mail_);
    ASSERT_EQ(mail_.stop(), 0);
    ASSERT_TRUE(wait_until([&] { return front_is(psn_of(safari_)); }));
    ProcessInfo info;
    EXPECT_EQ(GetProcessInformation(mail, info), procNotFound);
    const FrozenProcess frozen(daemon_->pid());
    EXPECT_TRUE(front_is(psn_of(safari_)));
}

TEST_F(FrontCacheTest, RegisteringAgainReplacesTheKeptInformation) {
    ASSERT_EQ(RegisterCurrentProcess({"Cache Test", four_cc("QDTS"), kApplicationType, true, {}}),
              noErr);
    ProcessSerialNumber self;
    ASSERT_EQ(GetCurrentProcess(self), noErr);
    ASSERT_EQ(name_of(self), "Cache Test");
    {
        const FrozenProcess frozen(daemon_->pid());
        ASSERT_EQ(name_of(self), "Cache Test");
    }
    ASSERT_EQ(RegisterCurrentProcess({"Renamed", four_cc("QDTS"), kApplicationType, true, {}}),
              noErr);
    EXPECT_EQ(name_of(self), "Renamed");
}

TEST_F(FrontCacheTest, AnotherDaemonStartsAfresh) {
    PeerProcess alpha;
    ASSERT_TRUE(alpha.start("Alpha", "ALFA"));
    const ProcessSerialNumber before = psn_of(alpha);
    ASSERT_TRUE(wait_until([&] { return front_is(before); }));
    ASSERT_EQ(name_of(before), "Alpha");
    {
        const FrozenProcess frozen(daemon_->pid());
        ASSERT_EQ(name_of(before), "Alpha");
    }

    // Without a daemon there is no front process, as there never was.
    ASSERT_EQ(daemon_->stop(), 0);
    ProcessSerialNumber front;
    ASSERT_TRUE(wait_until([&] { return GetFrontProcess(front) == procNotFound; }));
    EXPECT_EQ(name_of(before), "(none)");

    // The next daemon hands out the same serial numbers to other processes.
    daemon_ = std::make_unique<SessionDaemon>();
    ASSERT_TRUE(daemon_->running());
    PeerProcess beta;
    ASSERT_TRUE(beta.start("Beta", "BETA"));
    ASSERT_EQ(psn_of(beta), before);
    ASSERT_TRUE(wait_until([&] { return front_is(before); }));
    EXPECT_EQ(name_of(before), "Beta");
}

} // namespace
} // namespace qd::session
