// EnrollLoginItem and UnenrollLoginItem as real programs on a throwaway root, run as a plain
// user, as a raised process (effective root, real user) and as root.
#include "qd_plist_file.h"
#include "qd_preferences.h"
#include "qd_test_env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using qd::cf::Array;
using qd::cf::Dictionary;

constexpr uid_t kUser = 65534; // nobody: a user without any privilege
// The tools as the plain user reaches them (the checkout may be closed to that user), and
// the agent's path they register: the one beside them.
std::string enroll_path() {
    return qd::test::reachable_by_everyone(QD_ENROLL_PATH);
}
std::string unenroll_path() {
    return qd::test::reachable_by_everyone(QD_UNENROLL_PATH);
}
std::string agent_path() {
    const std::string support = qd::test::reachable_by_everyone(QD_SUPPORT_DIR);
    return support + "/Quilldeck Background.app";
}

// Who the child is when the tool starts: plain_user has all three user IDs unprivileged, raised
// has the real ID unprivileged but the effective and saved IDs root, and root keeps the IDs of the
// test process.
enum class As { plain_user, raised, root };

struct ProgramRun {
    int status = -1;
    std::string err;
};

// Runs one tool to its end and returns its exit status and standard error. The output goes to a
// temporary file that is unlinked at once, so nothing is left behind. Parent and child share the
// file offset, which is why the parent seeks back to the start before reading.
ProgramRun run(const std::string &program, As as) {
    char err_name[] = "/tmp/loginitems-err.XXXXXX";
    int err = ::mkstemp(err_name);
    ::unlink(err_name);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(err, 2);
        bool ok = true;
        // The group is changed before the user, because a process that has given up root may no
        // longer change its group. A failed switch exits with 120 and a failed exec with 127, so
        // neither passes for the 0 the tests expect.
        if (as == As::plain_user)
            ok = ::setresgid(kUser, kUser, kUser) == 0 && ::setresuid(kUser, kUser, kUser) == 0;
        else if (as == As::raised) // what a set-user-ID or authorised launch gives
            ok = ::setresgid(kUser, 0, 0) == 0 && ::setresuid(kUser, 0, 0) == 0;
        if (!ok)
            ::_exit(120);
        ::execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ProgramRun r;
    // A tool killed by a signal has no exit status and is reported as -1.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ::lseek(err, 0, SEEK_SET);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(err, buffer, sizeof buffer)) > 0)
        r.err.append(buffer, n);
    ::close(err);
    return r;
}

// One login item in the form the tests both seed and expect: "Hide" is false and "Path" names the
// application.
Dictionary entry(const std::string &path) {
    return Dictionary{{"Hide", false}, {"Path", path}};
}

class LoginTools : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the bodies can rely on being
        // root.
        if (::geteuid() != 0)
            GTEST_SKIP() << "switching users needs root";
        // The user's home is the user's; the system root stays root's.
        fs::permissions(root_.dir(), fs::perms(0755));
        // The iterator yields what is inside the home folder but not the folder itself, hence the
        // separate chown after the loop.
        for (const auto &e : fs::recursive_directory_iterator(root_.home()))
            ASSERT_EQ(::chown(e.path().c_str(), kUser, kUser), 0);
        ASSERT_EQ(::chown(root_.home().c_str(), kUser, kUser), 0);
    }

    // The two scopes are two files of the same "loginwindow" domain: any user on the current host
    // for all users, the current user on any host for one user.
    static std::string scope_file(bool all_users) {
        return qd::cf::preferences_file_path(
            all_users ? qd::cf::PreferenceDomain{"loginwindow", qd::cf::PreferenceUser::any,
                                                 qd::cf::PreferenceHost::current}
                      : qd::cf::PreferenceDomain{"loginwindow", qd::cf::PreferenceUser::current,
                                                 qd::cf::PreferenceHost::any});
    }
    // Replaces the scope's whole list, so a test can seed it again on each pass of a loop. The
    // file is written as root and handed to its owner afterwards; the owner's number serves as the
    // group too.
    static void set_items(bool all_users, Array items, uid_t owner) {
        const std::string file = scope_file(all_users);
        fs::create_directories(fs::path(file).parent_path());
        Dictionary domain{{"AutoLaunchedApplicationDictionary", std::move(items)}};
        ASSERT_TRUE(qd::cf::write_plist(file, domain).ok());
        ASSERT_EQ(::chown(file.c_str(), owner, owner), 0);
    }
    // The paths of the scope's login items, in order.
    static std::vector<std::string> items(bool all_users) {
        // A missing file and an empty list both give an empty result, so a test that cares about
        // the difference must check for the file itself. An item without a path shows up as "?"
        // instead of being dropped, which makes the comparison fail visibly.
        std::vector<std::string> paths;
        auto domain = qd::cf::read_plist_dictionary(scope_file(all_users));
        const Array *list =
            domain ? domain->find_as<Array>("AutoLaunchedApplicationDictionary") : nullptr;
        for (const auto &item : list ? *list : Array{}) {
            const Dictionary *d = item.as<Dictionary>();
            const auto path = d ? d->find_as<std::string>("Path") : std::nullopt;
            paths.push_back(path ? *path : "?");
            EXPECT_TRUE(d && d->find_as<bool>("Hide") && !*d->find_as<bool>("Hide"));
        }
        return paths;
    }
    static uid_t owner(const std::string &file) {
        struct stat st {};
        // A file that cannot be examined gives uid_t(-1), which matches none of the owners the
        // tests expect.
        return ::stat(file.c_str(), &st) == 0 ? st.st_uid : uid_t(-1);
    }

    qd::test::ScratchRoot root_;
    const std::string agent_ = agent_path();
};

using Paths = std::vector<std::string>;

// The attempt on the all-users scope fails quietly here: the tool prints nothing for it and goes
// on to the user's own scope. The all-users file must not even have been created.
TEST_F(LoginTools, WithoutPrivilegesEnrollRegistersTheCurrentUser) {
    ProgramRun r = run(enroll_path(), As::plain_user);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(items(true), Paths{});
    EXPECT_FALSE(fs::exists(scope_file(true)));
    EXPECT_EQ(items(false), Paths{agent_});
    EXPECT_EQ(owner(scope_file(false)), kUser);
}

// Both passes have an effective root and differ only in the real user, which is the one the tool
// switches to for the user's scope.
TEST_F(LoginTools, WithPrivilegesEnrollRegistersAllUsersAndDropsTheUsersDuplicate) {
    for (As as : {As::raised, As::root}) {
        SCOPED_TRACE(as == As::raised ? "raised" : "root");
        // A user file someone else owns, in a folder anyone may write: written as the real
        // user it becomes the user's, written as root it would keep its owner.
        constexpr uid_t kOther = 65533;
        // The user's list holds one foreign item, one agent entry at an old path and the current
        // agent path. Only the foreign item may remain, since the all-users entry already starts
        // the agent.
        set_items(false,
                  Array{entry("/Applications/Other.app"),
                        entry("/Library/Old Place/QDBackground.app"), entry(agent_)},
                  kOther);
        fs::permissions(scope_file(false), fs::perms(0666));
        fs::permissions(fs::path(scope_file(false)).parent_path(), fs::perms(0777));
        set_items(true, Array{entry("/Applications/Shared.app"), entry("/x/QDBackground.app")}, 0);
        ProgramRun r = run(enroll_path(), as);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // The stale entry under "/x" is gone and the current path stands after the foreign item,
        // whose place is unchanged.
        EXPECT_EQ(items(true), (Paths{"/Applications/Shared.app", agent_}));
        EXPECT_EQ(items(false), Paths{"/Applications/Other.app"});
        // In the raised pass the rewrite is done as kUser, so the file becomes that user's. In the
        // root pass the real user is root too, and the file keeps kOther.
        EXPECT_EQ(owner(scope_file(false)), as == As::raised ? kUser : kOther);
        EXPECT_EQ(owner(scope_file(true)), 0u);
    }
}

// Each scope mixes agent entries with a foreign one, in different orders. The all-users list also
// has an agent entry under another name and folder, which must go as well.
TEST_F(LoginTools, UnenrollRemovesBothScopesAndLeavesForeignItems) {
    set_items(false, Array{entry(agent_), entry("/Applications/Other.app")}, kUser);
    set_items(true,
              Array{entry("/a/Tavrenholm Background.app"), entry("/Applications/Shared.app"),
                    entry(agent_)},
              0);
    ProgramRun r = run(unenroll_path(), As::raised);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(items(true), Paths{"/Applications/Shared.app"});
    EXPECT_EQ(items(false), Paths{"/Applications/Other.app"});
    EXPECT_EQ(owner(scope_file(false)), kUser);
}

// The tool still exits with 0 when it may not change the all-users scope; only the lists show what
// was removed.
TEST_F(LoginTools, UnenrollWithoutPrivilegesLeavesTheAllUsersScope) {
    set_items(false, Array{entry(agent_)}, kUser);
    set_items(true, Array{entry(agent_)}, 0);
    ProgramRun r = run(unenroll_path(), As::plain_user);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(items(true), Paths{agent_});
    EXPECT_EQ(items(false), Paths{});
}

// A copy away from its bundle has no names to work with and says it added nothing.
TEST_F(LoginTools, EnrollWithoutItsStringsReportsTheFailure) {
    const std::string copy = root_.dir() + "/Lost.app/Contents/MacOS/EnrollLoginItem";
    fs::create_directories(fs::path(copy).parent_path());
    fs::copy_file(QD_ENROLL_PATH, copy);
    fs::permissions(root_.dir() + "/Lost.app", fs::perms(0755));
    // Both enroll attempts fail in this run, but the tool reports only the one for the current
    // user, so the message is expected exactly once.
    ProgramRun r = run(copy, As::plain_user);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Quilldeck EnrollLoginItem - Unable to add login item\n");
    EXPECT_EQ(items(false), Paths{});
}

} // namespace
