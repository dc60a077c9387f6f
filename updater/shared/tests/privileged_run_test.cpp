// Privileged and unprivileged runs of real scripts. The privileged ones go through pkexec and
// polkit on a private system bus, in a private mount namespace (polkit_bench.sh), with rules
// that allow one test user and refuse every other; the helper they reach checks the script
// against the signed update information itself.
#include "qd_plist_file.h"
#include "qd_test_env.h"
#include "qd_test_process.h"
#include "qd_tfl_cmd_line.h"
#include "qd_updater_testing.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr char kAllowRules[] = R"(polkit.addRule(function(action, subject) {
    if (action.id == "com.tavrenholm.quilldeck.update-helper" && subject.user == "nobody")
        return polkit.Result.YES;
});
)";
// One user may only after authenticating as an administrator, which needs an agent to ask.
constexpr char kAskRules[] = R"(polkit.addRule(function(action, subject) {
    if (action.id == "com.tavrenholm.quilldeck.update-helper" && subject.user == "bin")
        return polkit.Result.AUTH_ADMIN;
});
)";
constexpr char kRefuseRules[] = R"(polkit.addRule(function(action, subject) {
    if (action.id == "com.tavrenholm.quilldeck.update-helper")
        return polkit.Result.NO;
});
)";
constexpr char kScript[] = "echo \"uid=$(id -u) args=$*\"\necho \"zero=$0\"\nexit 3\n";

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return lines;
}

std::string why_no_bench() {
    if (::geteuid() != 0)
        return "the polkit bench needs root (to mount a private /run and run as other users)";
    for (const char *tool : {"/usr/bin/pkexec", "/usr/lib/polkit-1/polkitd", "/usr/bin/dbus-daemon",
                             "/usr/bin/unshare", "/usr/bin/setpriv", "/usr/bin/dbus-send"})
        if (::access(tool, X_OK) != 0)
            return std::string("the polkit bench needs ") + tool +
                   " (Debian packages pkexec, polkitd, dbus, util-linux)";
    const auto probe =
        qd::test::run_program("/usr/bin/unshare", {"-m", "--propagation", "private", "/bin/true"});
    if (probe.status != 0)
        return "no private mount namespace here (unshare -m: " + probe.err + ")";
    return {};
}

class PrivilegedRun : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string why = why_no_bench(); !why.empty())
            GTEST_SKIP() << why;
        char dir[] = "/tmp/qd-privileged-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        ::chmod(dir_.c_str(), 0755); // the test users read the catalogue and the scripts
        // The test users run the client and pkexec runs the helper from where they can reach
        // them: a build below a private folder (a home of 0700) is copied out first.
        helper_ =
            qd::test::reachable_by_everyone(QD_STAGE "/usr/local/libexec/quilldeck-update-helper");
        client_ = qd::test::reachable_by_everyone(QD_PRIVILEGED_CLIENT);
        ASSERT_FALSE(helper_.empty() || client_.empty());
        std::string policy =
            qd::test::read_file(QD_SOURCE_DIR "/updater/shared/"
                                              "com.tavrenholm.quilldeck.update-helper.policy.in");
        policy.replace(policy.find("@QD_HELPER_PATH@"), 16, helper_);
        qd::test::write_file(dir_ + "/bench/actions/update-helper.policy", policy);
        qd::test::write_file(dir_ + "/bench/rules/10-allow-test-user.rules", kAllowRules);
        qd::test::write_file(dir_ + "/bench/rules/15-ask-for-bin.rules", kAskRules);
        qd::test::write_file(dir_ + "/bench/rules/20-refuse-others.rules", kRefuseRules);
        // The machine-wide test key, in a root-owned settings file as the helper wants it.
        qd::test::write_file(
            dir_ + "/bench/prefs/com.tavrenholm.freshline.plist",
            *qd::cf::serialize_plist(qd::cf::Value(qd::cf::Dictionary{
                {"TFLCataloguePublicKey", qd::updater::public_key_hex(signer_.public_key())}})));
        write_catalogue({{"scripts/install.sh", kScript}, {"payload.txt", "new contents\n"}});
        qd::test::write_file(script(), kScript);
        qd::test::write_file(dir_ + "/payload.txt", "new contents\n");
        fs::permissions(dir_, fs::perms::all & ~fs::perms::group_write & ~fs::perms::others_write);
        for (const auto &e : fs::recursive_directory_iterator(dir_))
            fs::permissions(e.path(),
                            fs::perms::others_read | fs::perms::group_read |
                                (e.is_directory() ? fs::perms::others_exec | fs::perms::group_exec
                                                  : fs::perms::none),
                            fs::perm_options::add);
    }
    void TearDown() override {
        if (!dir_.empty())
            fs::remove_all(dir_);
    }

    void write_catalogue(const std::vector<std::pair<std::string, std::string>> &files) {
        const std::string bytes = qd::updater::testing::catalogue_bytes(
            qd::updater::testing::signed_catalogue_root(qd::cf::Array{}, 1, files));
        qd::test::write_file(catalogue(), bytes);
        qd::test::write_file(catalogue() + ".sig", signer_.signature_file(bytes));
    }
    std::string catalogue() const { return dir_ + "/Updates.plist"; }
    std::string script() const { return dir_ + "/scripts/install.sh"; }

    // Runs a command inside the bench; as_uid < 0: as root.
    qd::test::ProgramRun bench(int as_uid, std::vector<std::string> command) {
        std::vector<std::string> args{"-m",
                                      "--propagation",
                                      "private",
                                      "/usr/bin/env",
                                      "PREFS_FOLDER=" QD_STAGE "/Library/Preferences",
                                      "/bin/sh",
                                      QD_SOURCE_DIR "/updater/shared/testing/polkit_bench.sh",
                                      dir_ + "/bench",
                                      "/usr/bin/env",
                                      "QD_PRIVILEGED_HELPER=" + helper_,
                                      "HOME=" + dir_};
        if (as_uid >= 0) {
            const std::string id = std::to_string(as_uid);
            args.insert(args.end(),
                        {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
        }
        args.insert(args.end(), command.begin(), command.end());
        return qd::test::run_program("/usr/bin/unshare", args, 60);
    }
    qd::test::ProgramRun client(int as_uid, const std::vector<std::string> &extra = {}) {
        std::vector<std::string> command{client_, catalogue(), catalogue() + ".sig", script()};
        command.insert(command.end(), extra.begin(), extra.end());
        return bench(as_uid, command);
    }

    qd::updater::testing::TestSigner signer_;
    std::string dir_, helper_, client_;
};

TEST_F(PrivilegedRun, AnAllowedUserRunsAListedScriptAsRoot) {
    const auto run = client(65534, {"one", "two words"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(lines_of(run.out),
                ElementsAre("authenticate YES", "status 3", "output uid=0 args=one two words",
                            "output zero=" + script(), "second while running -1000",
                            "after deAuthenticate -1002"))
        << run.err;
}

TEST_F(PrivilegedRun, ARefusedUserGetsTheRunnersError) {
    const auto run = client(1);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_of(run.out);
    ASSERT_GE(lines.size(), 6u) << run.out;
    EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 5),
                ElementsAre("authenticate NO", "status -1002", "second while running -1002",
                            "after deAuthenticate -1002",
                            "log Failed AuthorizationCopyRights.  Error=-60005"));
    // Then what pkexec said, for the log.
    EXPECT_THAT(lines[5], StartsWith("log ")) << run.out;
    EXPECT_THAT(run.out, HasSubstr("Not authorized"));
}

TEST_F(PrivilegedRun, WithoutAnAgentToAskTheRightIsNotObtained) {
    const auto run = client(2); // "bin": polkit wants an administrator's password
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_of(run.out);
    ASSERT_GE(lines.size(), 5u) << run.out;
    EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 5),
                ElementsAre("authenticate NO", "status -1002", "second while running -1002",
                            "after deAuthenticate -1002",
                            "log Failed AuthorizationCopyRights.  Error=-60007"));
}

TEST_F(PrivilegedRun, TheHelperRunsNoScriptTheCatalogueDoesNotList) {
    qd::test::write_file(script(), std::string(kScript) + "rm -rf /\n");
    fs::permissions(script(), fs::perms::others_read, fs::perm_options::add);
    const auto run = client(65534);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = lines_of(run.out);
    ASSERT_GE(lines.size(), 3u) << run.out;
    EXPECT_EQ(lines[0], "authenticate YES");
    EXPECT_EQ(lines[1], "status 65");
    EXPECT_EQ(lines[2], "output quilldeck-update-helper: refused: " + script() +
                            " is not a file of the signed update information");
}

TEST_F(PrivilegedRun, TheHelperTakesOnlyItsVerbsAndVerifiedFiles) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    const std::string sig = catalogue() + ".sig";
    const std::vector<Case> cases = {
        {{"sh", "-c", "echo hi"}, 64, "quilldeck-update-helper: unknown verb sh"},
        {{"run-script", catalogue(), sig},
         64,
         "quilldeck-update-helper: run-script needs a catalogue, its signature and a script"},
        {{"run-script", catalogue(), catalogue(), script()},
         65,
         "quilldeck-update-helper: refused: The signature of the update information is damaged"},
        {{"run-script", catalogue(), sig, "/etc/passwd"},
         65,
         "quilldeck-update-helper: refused: /etc/passwd is not a file of the signed update "
         "information"},
        {{"install", catalogue(), sig, dir_ + "/payload.txt", "/../../etc/evil"},
         65,
         "quilldeck-update-helper: refused: /../../etc/evil is not an absolute path inside the "
         "installation"},
        {{"install", catalogue(), sig, script(), "/Library/Preferences/payload.txt"}, 0, ""},
        {{"install", catalogue(), sig, dir_ + "/payload.txt", "/Library/Preferences/payload.txt"},
         0,
         ""},
    };
    for (const Case &c : cases) {
        std::vector<std::string> command{helper_};
        command.insert(command.end(), c.args.begin(), c.args.end());
        // Installing, then showing what was installed, in the same namespace.
        if (c.status == 0)
            command = {"/bin/sh", "-c",
                       "\"$0\" \"$@\" && cat " QD_STAGE "/Library/Preferences/payload.txt",
                       helper_};
        if (c.status == 0)
            command.insert(command.end(), c.args.begin(), c.args.end());
        const auto run = bench(-1, command);
        EXPECT_EQ(run.status, c.status) << ::testing::PrintToString(c.args) << run.err;
        if (c.status != 0) {
            EXPECT_THAT(run.err, StartsWith(c.err)) << ::testing::PrintToString(c.args);
        }
    }
    // The same payload through the whole chain ended up in the installation, byte for byte.
    const auto shown =
        bench(-1, {"/bin/sh", "-c",
                   "\"$0\" install \"$1\" \"$2\" \"$3\" /Library/Preferences/p && "
                   "cat " QD_STAGE "/Library/Preferences/p",
                   helper_, catalogue(), catalogue() + ".sig", dir_ + "/payload.txt"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_EQ(shown.out, "new contents\n");
}

TEST(PolkitAction, IsValidAndNamesTheStagedHelper) {
    const std::string policy =
        QD_STAGE "/usr/share/polkit-1/actions/com.tavrenholm.quilldeck.update-helper.policy";
    if (::access("/usr/bin/xmllint", X_OK) != 0)
        GTEST_SKIP() << "validating the polkit action needs /usr/bin/xmllint (libxml2-utils)";
    const auto run = qd::test::run_program(
        "/usr/bin/xmllint",
        {"--noout", "--dtdvalid", "/usr/share/polkit-1/policyconfig-1.dtd", policy});
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string text = qd::test::read_file(policy);
    EXPECT_THAT(text, HasSubstr("<allow_active>auth_admin_keep</allow_active>"));
    EXPECT_THAT(text, HasSubstr("\"org.freedesktop.policykit.exec.path\">" QD_INSTALL_ROOT
                                "/usr/local/libexec/quilldeck-update-helper<"));
}

// ---------------------------------------------------------------------------------------
// Runs as the user

class Completion : public QObject {
    Q_OBJECT
public:
    std::vector<std::pair<int, QString>> ends;
public slots:
    void toolDidEnd(int status, QObject *runner) {
        ends.emplace_back(status, qobject_cast<TFLCmdLine *>(runner)->outputString());
    }
};

bool wait_for(const std::function<bool()> &done) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done())
            loop.quit();
    });
    poll.start(5);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

class UserRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "updater_privileged_run_test";
        static char *argv[] = {name, nullptr};
        if (QCoreApplication::instance() == nullptr)
            new QCoreApplication(argc, argv); // lives for the test program
    }
};

TEST_F(UserRun, EndsOnceWithTheExitStatusAndTheOutput) {
    TFLCmdLine runner;
    Completion completion;
    runner.launchCommandLineTool("/bin/sh", {"-c", "echo out; echo err >&2; exit 7"}, true, false,
                                 &completion, "toolDidEnd");
    // A second start while the first runs is turned away at once; the first goes on.
    runner.launchCommandLineTool("/bin/sh", {"-c", "exit 0"}, true, false, &completion,
                                 "toolDidEnd");
    ASSERT_EQ(completion.ends.size(), 1u);
    EXPECT_EQ(completion.ends[0].first, kTFLCmdLineBusy);
    ASSERT_TRUE(wait_for([&] { return completion.ends.size() == 2; }));
    EXPECT_EQ(completion.ends[1], std::make_pair(7, QString("out\n")));
    // Not collecting: no output kept.
    runner.launchCommandLineTool("/bin/sh", {"-c", "echo quiet >/dev/null; exit 0"}, false, false,
                                 &completion, "toolDidEnd");
    ASSERT_TRUE(wait_for([&] { return completion.ends.size() == 3; }));
    EXPECT_EQ(completion.ends[2], std::make_pair(0, QString()));
    // A tool that does not exist.
    runner.launchCommandLineTool("/nonexistent/tool", {}, true, false, &completion, "toolDidEnd");
    ASSERT_TRUE(wait_for([&] { return completion.ends.size() == 4; }));
    EXPECT_EQ(completion.ends[3].first, kTFLCmdLineNoTask);
}

TEST_F(UserRun, APrivilegedRunWithoutAuthorizationFailsWithoutAsking) {
    TFLCmdLine::deAuthenticate();
    TFLCmdLine runner;
    Completion completion;
    runner.launchCommandLineTool("/bin/sh", {"script.sh"}, true, true, &completion, "toolDidEnd");
    ASSERT_EQ(completion.ends.size(), 1u);
    EXPECT_EQ(completion.ends[0].first, kTFLCmdLineNotAuthorized);
    EXPECT_FALSE(TFLCmdLine::launchCommandLineToolAsyncWithPrivileges("/bin/sh", {"script.sh"}));
}

TEST_F(UserRun, OutputOfASynchronousRunIsReadWhileItRuns) {
    // More than a pipe holds: the tool would block if nothing read it meanwhile.
    int status = -99;
    const QString out = TFLCmdLine::outputFromCommandLineTool(
        "/bin/sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' x; exit 4"}, "/", &status);
    EXPECT_EQ(status, 4);
    EXPECT_EQ(out.size(), 300000);
    EXPECT_EQ(TFLCmdLine::outputFromCommandLineTool("/bin/pwd", {}, "/usr", nullptr), "/usr\n");
    TFLCmdLine::outputFromCommandLineTool("/nonexistent", {}, {}, &status);
    EXPECT_EQ(status, -1);
}

TEST_F(UserRun, CheckMD5WantsTheExactLowerCaseDigest) {
    const std::string file = ::testing::TempDir() + "/md5-check.txt";
    qd::test::write_file(file, "diagnostics\n");
    const QString path = QString::fromStdString(file);
    EXPECT_TRUE(TFLCmdLine::checkMD5("1b872398bd90a703d0d2f889f2f40453", path));
    EXPECT_FALSE(TFLCmdLine::checkMD5("1B872398BD90A703D0D2F889F2F40453", path));
    EXPECT_FALSE(TFLCmdLine::checkMD5(" 1b872398bd90a703d0d2f889f2f40453", path));
    EXPECT_FALSE(TFLCmdLine::checkMD5("", path));
    EXPECT_FALSE(TFLCmdLine::checkMD5("1b872398bd90a703d0d2f889f2f40453", ""));
    EXPECT_FALSE(TFLCmdLine::checkMD5("d41d8cd98f00b204e9800998ecf8427e", path + ".missing"));
    qd::test::write_file(file, "diagnostics!");
    EXPECT_FALSE(TFLCmdLine::checkMD5("1b872398bd90a703d0d2f889f2f40453", path));
}

} // namespace

#include "privileged_run_test.moc"
