// The staged "Quilldeck Background" as a real process: a real driver daemon on a private
// socket, a real qdsessiond on a private session bus, events raised with qddriverctl.
#include "agent_fixture.h"

#include "qd_apple_events.h"
#include "qd_run_loop.h"
#include "qd_session.h"
#include "qd_session_testing.h"
#include "qd_test_log.h"
#include "qd_xvfb.h"

#include <gmock/gmock.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace qd::agent_test {
namespace {

using ::testing::Not;
using namespace std::chrono_literals;

std::string agent_path() {
    // The spaces in this path need no quoting, because ProgramRun hands it to execv as a single
    // argument and no shell takes it apart.
    return qd::test::stage_dir() +
           "/Library/PreferencePanes/Quilldeck.prefPane/Contents/Resources/Support/"
           "Quilldeck Background.app/Contents/MacOS/Quilldeck Background";
}

// One run of a program with its standard error in a file.
class ProgramRun {
public:
    // Returns as soon as the child is forked, so a constructed object does not mean the program
    // has started. A failure to start it shows up later, as the exit status that wait() returns.
    ProgramRun(const std::string &program, const std::vector<std::string> &args,
               const std::string &stderr_path)
        : stderr_path_(stderr_path) {
        pid_ = ::fork();
        if (pid_ == 0) {
            // The file is truncated, so a later run with the same path starts empty. If it can't
            // be opened, the child keeps the test's own standard error and still runs.
            int fd = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0)
                ::dup2(fd, 2);
            std::vector<char *> argv{const_cast<char *>(program.c_str())};
            for (const std::string &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            // execv needs the null terminator and returns only on failure. The child then leaves
            // with 127, and _exit keeps it from running the test process's exit handlers or
            // flushing its copied buffers.
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
    }
    // Kills a program that wait() has not yet seen end, so a failed assertion leaves no process
    // behind. The exited_ check matters because a reaped pid may be reused by an unrelated
    // process. The waitpid afterwards prevents a zombie.
    ~ProgramRun() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // The exit status, or -1 when it is still running after the wait.
    int wait(std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        // Polls without blocking, and asks about the child before looking at the clock, so even a
        // zero limit notices a program that has already ended. Once it has been reaped, further
        // calls skip the loop and return the stored status.
        while (!exited_) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                // A death by signal is reported as 128 plus the signal number, so SIGTERM (15)
                // gives 143 and can't be mistaken for a clean exit with 0.
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() > end)
                return -1;
            std::this_thread::sleep_for(10ms);
        }
        return status_;
    }
    std::string err() const { return qd::test::read_file(stderr_path_); }
    pid_t pid() const { return pid_; }

private:
    std::string stderr_path_;
    pid_t pid_ = -1;
    // Set once waitpid has reaped the child; from then on pid_ must not be waited for or
    // signalled.
    bool exited_ = false;
    int status_ = -1;
};

// The exit status a failure code leaves.
constexpr int exit_status(int32_t code) {
    // The system keeps only the low eight bits of an exit code: -10010 + 40 * 256 = 230, and
    // -10011 gives 229.
    return static_cast<uint8_t>(code);
}

// Runs the agent as a child process, so tests observe it only through its report, standard error,
// exit status and the driver's log. Call start_driver() before start_agent() unless the missing
// driver is the point of the test.
class AgentProcess : public AgentTest {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(qd::session::testing::use_private_session_bus());
        qd::carbon::EnsureEventLoop();
    }
    void SetUp() override {
        AgentTest::SetUp();
        // A login session has its runtime folder; Qt's GUI set-up in the agent looks for it.
        const std::string runtime = scratch_.dir() + "/run";
        ::mkdir(runtime.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        // Started before any agent, and new for each test, so console state and the front process
        // don't carry over.
        session_ = std::make_unique<qd::session::testing::SessionDaemon>();
        ASSERT_TRUE(session_->running());
    }
    void TearDown() override {
        // The agent goes first, while its session daemon and driver are still up; the base class
        // then stops the driver.
        agent_.reset();
        session_.reset();
        AgentTest::TearDown();
    }
    void start_agent() {
        agent_ = std::make_unique<ProgramRun>(agent_path(), std::vector<std::string>{},
                                              scratch_.dir() + "/agent.stderr");
    }
    // Waits until the report holds `line` (`times` times).
    bool wait_for_line(const std::string &line, int times = 1,
                       std::chrono::milliseconds limit = 10s) {
        // A leading '*' in `line` matches by suffix: "*:Quilldeck Background: Background App
        // Activating" accepts any text before the colon. Without it the whole line must be equal.
        // The file is recounted from the top on each pass, so `times` is the total in the report,
        // not the number of new lines.
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int n = 0;
            for (const std::string &l :
                 split_lines(qd::test::read_file(scratch_.path(kQDDiagsFile))))
                n += l == line || (line.front() == '*' && l.ends_with(line.substr(1)));
            if (n >= times)
                return true;
            // Checked after the read, so a limit of 0ms still means one look at the file. That
            // suits an agent that has already exited, whose report can't grow any more.
            if (std::chrono::steady_clock::now() >= end)
                return false;
            std::this_thread::sleep_for(20ms);
        }
    }
    int count(const std::string &line) { return count_lines(line); }
    void qddriverctl(std::vector<std::string> args) {
        // Puts the socket option ahead of the command, so {"chord"} runs as --socket <path> chord.
        // The driver must already be started, since its socket path is read here.
        args.insert(args.begin(), {"--socket", driver_->socket_path()});
        ProgramRun ctl(qd::test::stage_dir() + "/usr/local/bin/qddriverctl", args,
                       scratch_.dir() + "/ctl.stderr");
        ASSERT_EQ(ctl.wait(), 0) << ctl.err();
    }

    std::unique_ptr<qd::session::testing::SessionDaemon> session_;
    std::unique_ptr<ProgramRun> agent_;
};

TEST_F(AgentProcess, NoDriverRunning) {
    // The agent inherits the environment when it is forked, so this has to be set before
    // start_agent().
    setenv("QD_DRIVER_SOCKET", scratch_.path("/var/run/none.socket").c_str(), 1);
    start_agent();
    EXPECT_EQ(agent_->wait(), exit_status(-10010));
    unsetenv("QD_DRIVER_SOCKET");
    EXPECT_THAT(agent_->err(),
                testing::EndsWith("Quilldeck Background: could not connect to driver\n"));
    EXPECT_TRUE(wait_for_line("End of Quilldeck Background.app Diagnostic Report", 1, 0ms));
}

TEST_F(AgentProcess, DriverOfAnotherRevision) {
    // The version equals the agent's own 0x300 and only the revision differs, which shows that a
    // differing revision alone is refused.
    start_driver({"--driver-version", "0x0300", "--driver-revision", "2"});
    start_agent();
    EXPECT_EQ(agent_->wait(), exit_status(-10011));
    EXPECT_EQ(agent_->err(), "Quilldeck Background: Driver version mismatch.\n"
                             "\t\t\tDriver Version: 0x300(0x2)\n"
                             "    App Version: 0x300(0x1)\n");
}

// The autostart entry and the session's login items may both start an agent at login: the
// later one leaves the session to the first.
TEST_F(AgentProcess, OneAgentPerSession) {
    start_driver();
    start_agent();
    ASSERT_TRUE(wait_for_line("*:Quilldeck Background: Background App Activating"))
        << agent_->err();
    ProgramRun second(agent_path(), {}, scratch_.dir() + "/second.stderr");
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(second.err(), "Quilldeck Background: another Quilldeck Background runs in this "
                            "session\n");
    EXPECT_EQ(agent_->wait(200ms), -1) << "the first agent keeps running";
    EXPECT_FALSE(wait_for_line("*:Quilldeck Background: Background App Activating", 2, 0ms));
}

TEST_F(AgentProcess, RunsTheSessionFromStartToQuit) {
    start_driver();
    start_agent();
    const std::string uid = std::to_string(getuid());
    ASSERT_TRUE(wait_for_line("*:Quilldeck Background: Background App Activating"))
        << agent_->err();
    // Read once without waiting, so the UID line has to be in the report by the time the
    // activation line is.
    const auto lines = report_lines();
    EXPECT_THAT(lines, testing::Contains(testing::EndsWith(":Quilldeck Background - UID = " + uid +
                                                           ", user session is active, "
                                                           "getuid() is " +
                                                           uid)));

    // Events raised at the driver reach the table.
    qddriverctl({"chord"});
    qddriverctl({"media", "playpause"});
    qddriverctl({"capture", "19"});
    qddriverctl({"hscroll"});
    // The report accumulates, so all the events can be raised first and looked for afterwards;
    // their order is not checked.
    for (const char *line : {"Chord Event", "Media Play or Pause Button", "Getting Current URL",
                             "Horizontal Scrolling Changed"})
        EXPECT_TRUE(wait_for_line(line)) << line;

    // Two applications without a creator, told apart by name; each reported once.
    qd::session::testing::PeerProcess alpha, beta;
    ASSERT_TRUE(alpha.start("Alpha Peer", "????"));
    ASSERT_TRUE(beta.start("Beta Peer", "????"));
    qd::session::SessionClient client;
    ASSERT_EQ(client.set_front_process(alpha.psn_high(), alpha.psn_low()), 0);
    EXPECT_TRUE(wait_for_line("Switching App to Alpha Peer"));
    ASSERT_EQ(client.set_front_process(beta.psn_high(), beta.psn_low()), 0);
    EXPECT_TRUE(wait_for_line("Switching App to Beta Peer"));
    std::this_thread::sleep_for(600ms); // three more ticks with Beta in front
    // An agent that reported the front process on each tick would push these counts above one.
    EXPECT_EQ(count("Switching App to Alpha Peer"), 1);
    EXPECT_EQ(count("Switching App to Beta Peer"), 1);

    // The quit event: withdraw, disconnect, report tail, exit 0.
    qd::test::LogWatch log([&] { return control({"log"}); });
    qd::carbon::AppleEvent quit(qd::carbon::kCoreEventClass, qd::carbon::kAEQuitApplication,
                                qd::carbon::AEDesc::from_signature(qd::carbon::four_cc("TQTX")));
    ASSERT_EQ(qd::carbon::AESend(quit, nullptr, qd::carbon::kAENoReply,
                                 qd::carbon::kAENormalPriority, qd::carbon::kAEDefaultTimeout),
              0);
    EXPECT_EQ(agent_->wait(), 0) << agent_->err();
    // Withdrawn by the agent itself, not noticed by the driver when the connection closed.
    EXPECT_TRUE(log.gained({"active user " + uid + " withdrawn"}));
    const auto tail = report_lines();
    // Must stop the test on failure: with fewer than five lines the unsigned index below would
    // wrap around.
    ASSERT_GE(tail.size(), 5u);
    EXPECT_THAT(tail[tail.size() - 5],
                testing::EndsWith(":Quilldeck Background: Clearing UID from " + uid));
    EXPECT_EQ(tail.back(), ">>>>>>>>>>>>>>>><<<<<<<<<<<<<<<");
}

TEST_F(AgentProcess, TerminationSignalShutsDownCleanly) {
    start_driver();
    start_agent();
    ASSERT_TRUE(wait_for_line("*:Quilldeck Background: Background App Activating"));
    qd::test::LogWatch log([&] { return control({"log"}); });
    ::kill(agent_->pid(), SIGTERM);
    // Zero shows that the agent handled the signal and left by itself; being killed by it would
    // give 143.
    EXPECT_EQ(agent_->wait(), 0);
    EXPECT_TRUE(log.gained({"active user " + std::to_string(::getuid()) + " withdrawn"}));
    EXPECT_TRUE(wait_for_line("End of Quilldeck Background.app Diagnostic Report", 1, 0ms));
}

TEST_F(AgentProcess, LeavingTheConsoleWithdrawsTheUser) {
    start_driver();
    start_agent();
    ASSERT_TRUE(wait_for_line("*:Quilldeck Background: Background App Activating"));
    qd::session::SessionClient client;
    ASSERT_EQ(client.set_console(false), 0);
    EXPECT_TRUE(wait_for_line("*:Quilldeck Background: User Session & Background App Dectivated"));
    EXPECT_TRUE(
        wait_for_line("*:Quilldeck Background: Clearing UID from " + std::to_string(getuid())));
    ASSERT_EQ(client.set_console(true), 0);
    // Two are needed because the line from the first activation is still in the report and would
    // satisfy a count of one at once.
    EXPECT_TRUE(wait_for_line("*:Quilldeck Background: Background App Activating", 2));
}

// A display that went away (a stale DISPLAY) leaves the agent without its status item, not
// without its work.
TEST_F(AgentProcess, AnUnreachableDisplayStillServesTheDriver) {
    // The X server lives only inside the block below, so afterwards this names a display that did
    // exist but no longer answers.
    std::string gone;
    {
        qd::test::Xvfb xvfb;
        ASSERT_TRUE(xvfb.running()) << xvfb.error();
        gone = xvfb.display();
    }
    // Copied into a string because the pointer from getenv may not survive the unsetenv. The
    // variable is removed because Qt would otherwise take the platform it names instead of trying
    // DISPLAY.
    const std::string platform =
        std::getenv("QT_QPA_PLATFORM") ? std::getenv("QT_QPA_PLATFORM") : "";
    ::unsetenv("QT_QPA_PLATFORM");
    ::setenv("DISPLAY", gone.c_str(), 1);
    start_driver();
    start_agent();
    ::unsetenv("DISPLAY");
    // The running agent has its own copy of the environment, so restoring the test's variables
    // here doesn't affect it.
    if (!platform.empty())
        ::setenv("QT_QPA_PLATFORM", platform.c_str(), 1);
    EXPECT_TRUE(wait_for_line("*:Quilldeck Background: Background App Activating"))
        << agent_->err();
    ::kill(agent_->pid(), SIGTERM);
    EXPECT_EQ(agent_->wait(), 0) << agent_->err();
}

} // namespace
} // namespace qd::agent_test
