// The preferences host with the staged pane bundle loaded through dlopen, and with broken
// bundles: each failure is named with its file and the host stays up.
#include "qd_appkit_testing.h"
#include "qd_application.h"
#include "qd_pane_host.h"
#include "qd_process_manager.h"
#include "qd_session_testing.h"
#include "qd_test_env.h"

#include <gmock/gmock.h>

#include <QLabel>
#include <QToolButton>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <time.h>

namespace qd::prefhost {
namespace {

namespace fs = std::filesystem;
using qd::appkit::testing::wait_until;
using ::testing::HasSubstr;
using ::testing::Not;

// Tests share one private bus and one GUI application, while each test has its own scratch
// directory for the bundles it damages and the files it writes.
class PaneHostTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The private bus comes first, so that the application made next cannot connect to the
        // user's real session. If it fails, the assertion returns before the application is made.
        ASSERT_TRUE(qd::session::testing::use_private_session_bus());
        qd::appkit::testing::ensure_gui_application();
    }
    void SetUp() override {
        ::setenv("QD_DRIVER_SOCKET", (scratch_.dir() + "/no-driver.socket").c_str(), 1);
    }
    // A copy of the staged bundle whose strings and nibs the test may break.
    std::string broken_bundle(const std::string &name) {
        const std::string dir = scratch_.dir() + "/" + name;
        const std::string bundle = qd::appkit::testing::make_pane_bundle_with_devices(dir, {});
        const fs::path lproj = fs::path(bundle) / "Contents/Resources/English.lproj";
        // The link must be resolved while it still exists. A real copy then takes its place, so
        // that damaging a file in it leaves the staged bundle alone.
        const fs::path staged = fs::canonical(lproj);
        fs::remove(lproj);
        fs::copy(staged, lproj, fs::copy_options::recursive);
        return bundle;
    }
    std::string shot(QWidget *w, const std::string &state) {
        return qd::appkit::testing::save_screenshot(w, "PaneHost", state);
    }
    qd::test::ScratchRoot scratch_;
};

TEST_F(PaneHostTest, BrokenBundlesAreNamedAndTheHostStaysUp) {
    struct Case {
        const char *what;
        std::function<void(const fs::path &bundle)> breakIt;
        const char *message;
    };
    // The bundle's library swapped for another one.
    const auto library_replaced_by = [](std::string library) {
        return [library](const fs::path &b) {
            fs::remove(b / "Contents/MacOS");
            fs::create_directories(b / "Contents/MacOS");
            fs::copy_file(library, b / "Contents/MacOS/Quilldeck");
        };
    };
    const Case cases[] = {
        {"no library", [](const fs::path &b) { fs::remove(b / "Contents/MacOS"); },
         "Contents/MacOS/Quilldeck: the pane's library is missing"},
        {"a library without the entry point", library_replaced_by(QD_NOT_A_PANE_LIBRARY),
         "not a preference pane (no entry point QDPreferencePaneCreate)"},
        {"a library needing a function the host does not have",
         library_replaced_by(QD_PANE_NEEDING_MORE_LIBRARY), "undefined symbol: qd_host_lacks_this"},
        {"a nib that does not parse",
         [](const fs::path &b) {
             std::ofstream(b / "Contents/Resources/English.lproj/Quilldeck.ui")
                 << "<ui version=\"4.0\"><widget";
         },
         "English.lproj/Quilldeck.ui: not a valid interface file"},
        {"no strings table",
         [](const fs::path &b) {
             fs::remove(b / "Contents/Resources/English.lproj/Quilldeck.strings");
         },
         "English.lproj/Quilldeck.strings: the pane's strings table is missing"},
        {"a strings table that does not parse",
         [](const fs::path &b) {
             std::ofstream(b / "Contents/Resources/English.lproj/Quilldeck.strings")
                 << "\"keyA\" = ";
         },
         "English.lproj/Quilldeck.strings:"},
    };
    PaneHost host;
    qd::appkit::Application::shared().setMainWindow(&host);
    host.show();
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bundle = broken_bundle("broken" + std::to_string(n++));
        c.breakIt(bundle);
        std::string error;
        EXPECT_FALSE(host.showPane(bundle, &error));
        EXPECT_THAT(error, HasSubstr(c.message));
        EXPECT_THAT(host.errorText().toStdString(), HasSubstr(c.message));
        EXPECT_EQ(host.selectedPane(), nullptr);
        // The user reads a sentence; the file and what is wrong with it wait behind Details.
        auto *sentence = host.findChild<QLabel *>("paneError");
        auto *details = host.findChild<QLabel *>("paneErrorDetails");
        auto *disclosure = host.findChild<QToolButton *>("paneErrorDetailsButton");
        ASSERT_TRUE(sentence && details && disclosure);
        EXPECT_THAT(sentence->text().toStdString(), Not(HasSubstr(c.message)));
        EXPECT_FALSE(sentence->text().contains('/')) << "no paths in the sentence";
        EXPECT_TRUE(disclosure->isVisible());
        EXPECT_FALSE(details->isVisible());
    }
    shot(&host, "broken-nib");
    host.findChild<QToolButton *>("paneErrorDetailsButton")->click();
    EXPECT_TRUE(host.findChild<QLabel *>("paneErrorDetails")->isVisible());
    shot(&host, "broken-nib-details");
    // Still up: the real pane opens next.
    std::string error;
    ASSERT_TRUE(host.showPane(qd::appkit::testing::staged_pane_path(), &error)) << error;
    ASSERT_NE(host.selectedPane(), nullptr);
    EXPECT_EQ(host.windowTitle(), "Quilldeck");
    EXPECT_NE(host.selectedPane()->mainView(), nullptr);
    EXPECT_TRUE(host.selectedPane()->mainView()->isVisible());
    // The window has the pane's one size: it cannot be resized or maximised.
    const QSize paneSize = host.selectedPane()->mainView()->minimumSize();
    EXPECT_EQ(host.minimumSize(), paneSize);
    EXPECT_EQ(host.maximumSize(), paneSize);
    EXPECT_FALSE(host.windowFlags() & Qt::WindowMaximizeButtonHint);
    shot(&host, "pane");
    // Unselecting and selecting again keeps the same pane object.
    PreferencePane *pane = host.selectedPane();
    host.unselectPane();
    EXPECT_EQ(host.selectedPane(), nullptr);
    ASSERT_TRUE(host.showPane(qd::appkit::testing::staged_pane_path()));
    EXPECT_EQ(host.selectedPane(), pane);
    host.terminate();
}

// The host program: a second launch hands its pane to the running one, and a screenshot can
// be asked for.
TEST_F(PaneHostTest, ASecondLaunchAsksTheRunningHostToShowThePane) {
    // Declared before the child process, so that the daemon is destroyed after it and serves it to
    // the end.
    qd::session::testing::SessionDaemon session;
    ASSERT_TRUE(session.running());
    const std::string program =
        std::string(QD_STAGE) +
        "/Applications/System Preferences.app/Contents/MacOS/System Preferences";
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    qd::session::testing::ChildProcess first;
    ASSERT_TRUE(first.start({program}));
    qd::carbon::ProcessSerialNumber psn;
    // Without this wait the next launch could find no host, become one itself and keep
    // std::system() from returning.
    ASSERT_TRUE(wait_until([&] {
        return qd::carbon::FindProcessBySignature(qd::carbon::four_cc("sprf"), 0, psn) ==
               qd::carbon::noErr;
    }));
    // The quotes are needed because the program's path contains spaces. std::system() gives back a
    // wait status, not the bare exit code.
    const auto run = [&](const std::string &args) {
        return std::system(("'" + program + "' " + args + " >/dev/null 2>&1").c_str());
    };
    EXPECT_EQ(run("--pane '" + qd::appkit::testing::staged_pane_path() + "'"), 0);
    // The running host refuses the missing bundle and the launch passes that on as a failure,
    // while the host itself must survive.
    EXPECT_NE(run("--pane '" + scratch_.dir() + "/nothing.prefPane'"), 0);
    EXPECT_TRUE(first.running());
    const std::string png = scratch_.dir() + "/window.png";
    EXPECT_EQ(run("--screenshot '" + png + "'"), 0);
    // file_size() throws for a missing file, which also fails the test.
    EXPECT_TRUE(fs::file_size(png) > 1000);
    // Still one host in the session.
    int hosts = 0;
    // A zero serial number asks for the first process, and each call moves it to the next until
    // the registry has no more.
    qd::carbon::ProcessSerialNumber it{};
    qd::carbon::ProcessInfo info;
    while (qd::carbon::GetNextProcess(it) == qd::carbon::noErr)
        hosts += qd::carbon::GetProcessInformation(it, info) == qd::carbon::noErr &&
                 info.signature == qd::carbon::four_cc("sprf");
    EXPECT_EQ(hosts, 1);
    // An exit code sits in the second byte of the wait status, so usage()'s 2 arrives as 512.
    EXPECT_EQ(run("--bogus"), 2 << 8);
}

// The benchmarks' hook: asked through the environment, the host tells once when it first
// painted the widget of that name, on the clock a parent reads before it starts the host;
// not asked, it says nothing.
TEST_F(PaneHostTest, ReportsItsFirstPaintOfANamedWidgetOnlyWhenAsked) {
    qd::session::testing::SessionDaemon session;
    ASSERT_TRUE(session.running());
    const std::string program =
        std::string(QD_STAGE) +
        "/Applications/System Preferences.app/Contents/MacOS/System Preferences";
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const auto monotonic_ns = [] {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    };
    const auto end = [](qd::session::testing::ChildProcess &host) {
        ::kill(host.pid(), SIGTERM);
        host.stop(5000);
    };
    std::string line;
    {
        ::setenv("QD_REPORT_FIRST_PAINT", "preferencesWindow", 1);
        qd::session::testing::ChildProcess host;
        const long long before = monotonic_ns();
        ASSERT_TRUE(host.start({program}));
        ::unsetenv("QD_REPORT_FIRST_PAINT");
        ASSERT_TRUE(host.read_line(line, 20000));
        const long long after = monotonic_ns();
        const std::string prefix = "first-paint preferencesWindow ";
        ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
        const long long stamp = std::atoll(line.c_str() + prefix.size());
        EXPECT_GT(stamp, before);
        EXPECT_LT(stamp, after);
        EXPECT_FALSE(host.read_line(line, 500)) << "a second report: " << line;
        end(host);
    }
    qd::session::testing::ChildProcess quiet;
    ASSERT_TRUE(quiet.start({program}));
    qd::carbon::ProcessSerialNumber psn;
    ASSERT_TRUE(wait_until([&] {
        return qd::carbon::FindProcessBySignature(qd::carbon::four_cc("sprf"), 0, psn) ==
               qd::carbon::noErr;
    }));
    EXPECT_FALSE(quiet.read_line(line, 500)) << line;
    end(quiet);
}

} // namespace
} // namespace qd::prefhost
