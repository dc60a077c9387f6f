#include "qd_preferences.h"

#include "qd_plist_file.h"
#include "qd_test_env.h"
#include "qd_unprivileged.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace qd::cf;
namespace fs = std::filesystem;

namespace {

// The four domains name the same application and differ just in user and host, so a value that
// shows up in the wrong one points to a mix-up of those two settings.
const PreferenceDomain kUser{"com.example.app", PreferenceUser::current, PreferenceHost::any};
const PreferenceDomain kUserHost{"com.example.app", PreferenceUser::current,
                                 PreferenceHost::current};
const PreferenceDomain kAnyUser{"com.example.app", PreferenceUser::any, PreferenceHost::any};
const PreferenceDomain kAnyUserHost{"com.example.app", PreferenceUser::any,
                                    PreferenceHost::current};

class Preferences : public ::testing::Test {
protected:
    // The cache belongs to the process and would carry values, pending ones included, from one
    // test into the next. It is cleared again in TearDown, while the scratch folders still exist,
    // since the fixture's members are destroyed after that.
    void SetUp() override { reset_preferences_cache(); }
    void TearDown() override { reset_preferences_cache(); }
    qd::test::ScratchRoot scratch;
};

std::optional<int> number_pref(const char *key, const PreferenceDomain &d) {
    // An absent key and a value that isn't a number both give nullopt, so a comparison with an int
    // simply fails and no null pointer is dereferenced.
    auto v = copy_preference(key, d);
    if (!v || !v->as<Number>())
        return std::nullopt;
    return v->as<Number>()->get<int>();
}

// Runs body in a child process with a fresh preferences cache; the child's exit status is
// the number of failed checks.
template <class F> int in_child(F body) {
    const pid_t pid = fork();
    if (pid == 0) {
        // fork copies the parent's memory, so without the reset the child would start with the
        // parent's cached and pending values and prove nothing about the file.
        reset_preferences_cache();
        // _exit skips destructors and exit handlers; a normal exit could flush the parent's
        // buffered output a second time.
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // 100 stands for a child that did not exit by itself, for example one ended by a signal. It
    // lies above the small counts of failed checks.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

} // namespace

TEST_F(Preferences, DomainsLiveInTheirFiles) {
    const std::string host = preferences_host_id();
    ASSERT_FALSE(host.empty());
    // Two independent choices make the path: the user picks the home or the root folder, and the
    // current host adds the ByHost folder and the host id before ".plist".
    EXPECT_EQ(preferences_file_path(kUser),
              scratch.home() + "/Library/Preferences/com.example.app.plist");
    EXPECT_EQ(preferences_file_path(kUserHost),
              scratch.home() + "/Library/Preferences/ByHost/com.example.app." + host + ".plist");
    EXPECT_EQ(preferences_file_path(kAnyUser),
              scratch.root() + "/Library/Preferences/com.example.app.plist");
    EXPECT_EQ(preferences_file_path(kAnyUserHost),
              scratch.root() + "/Library/Preferences/ByHost/com.example.app." + host + ".plist");
    // A slash in the application name could lead out of the preferences folder, so such a domain
    // has an empty path and can't be synchronised.
    EXPECT_EQ(preferences_file_path({"../evil", PreferenceUser::current, PreferenceHost::any}), "");
    EXPECT_FALSE(
        synchronize_preferences({"a/b", PreferenceUser::current, PreferenceHost::any}).ok());
}

TEST_F(Preferences, SetIsPendingUntilSynchronised) {
    set_preference("Level", Value(3), kUser);
    EXPECT_EQ(number_pref("Level", kUser), 3) << "visible to this process at once";
    EXPECT_FALSE(fs::exists(preferences_file_path(kUser)));
    ASSERT_TRUE(synchronize_preferences(kUser).ok());

    auto file = read_plist_dictionary(preferences_file_path(kUser));
    ASSERT_TRUE(file.ok());
    // Compares the whole dictionary, so a stray extra key in the file would fail too.
    EXPECT_TRUE(*file == Dictionary({{"Level", 3}}));
    struct stat st {};
    ASSERT_EQ(::stat(preferences_file_path(kUser).c_str(), &st), 0);
    // 0077 covers the group and other bits; all six must be clear.
    EXPECT_EQ(st.st_mode & 0077, 0u) << "a user's preferences are private";

    // A removal is pending like a set: this process stops seeing the key at once, but the file
    // loses it at the next synchronisation. The file itself remains, holding an empty dictionary.
    remove_preference("Level", kUser);
    EXPECT_FALSE(copy_preference("Level", kUser));
    ASSERT_TRUE(synchronize_preferences(kUser).ok());
    EXPECT_TRUE(read_plist_dictionary(preferences_file_path(kUser))->empty());
}

TEST_F(Preferences, DomainsAreSeparate) {
    set_preference("K", Value("user"), kUser);
    set_preference("K", Value("user-host"), kUserHost);
    set_preference("K", Value("any"), kAnyUser);
    for (const auto &d : {kUser, kUserHost, kAnyUser})
        ASSERT_TRUE(synchronize_preferences(d).ok());
    // Without this the reads below could be answered from memory and would not show that each
    // value reached its own file.
    reset_preferences_cache();
    EXPECT_EQ(*copy_preference("K", kUserHost)->as<std::string>(), "user-host");
    EXPECT_EQ(*copy_preference("K", kAnyUser)->as<std::string>(), "any");
    EXPECT_FALSE(copy_preference("K", kAnyUserHost));
    // The application lookup searches several domains. "K" is set in three of them, and the one
    // for this user on this host wins.
    EXPECT_EQ(*copy_app_preference("K", "com.example.app")->as<std::string>(), "user-host");
    set_preference("Only", Value(1), kAnyUserHost);
    // "Only" exists just in the any-user, current-host domain and is still pending, so the lookup
    // must get that far and also see unsaved values.
    EXPECT_EQ(copy_app_preference("Only", "com.example.app")->as<Number>()->get<int>(), 1);
    // Listing one domain's keys does not merge in others: "Only" must not appear here.
    EXPECT_EQ(copy_preference_keys(kUser), std::vector<std::string>{"K"});
}

TEST_F(Preferences, TwoProcessesSeeEachOthersChanges) {
    // The pipes carry one byte as a turn signal. The order is parent saves 1, child adds its key,
    // parent saves 10, child checks; without the signals the results would depend on scheduling.
    int to_child[2], to_parent[2];
    ASSERT_EQ(pipe(to_child), 0);
    ASSERT_EQ(pipe(to_parent), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        reset_preferences_cache();
        char c;
        int failures = 0;
        // Step 1: read what the parent wrote, add our own key.
        if (read(to_child[0], &c, 1) != 1)
            _exit(50);
        // Failures are counted and become the exit status. The codes from 50 up mark a broken pipe
        // exchange, which the count of at most six can't be taken for.
        failures += synchronize_preferences(kUser).ok() ? 0 : 1;
        failures += number_pref("FromParent", kUser) == 1 ? 0 : 1;
        set_preference("FromChild", Value(2), kUser);
        failures += synchronize_preferences(kUser).ok() ? 0 : 1;
        if (write(to_parent[1], "x", 1) != 1)
            _exit(51);
        // Step 2: the parent changed its key again.
        if (read(to_child[0], &c, 1) != 1)
            _exit(52);
        // The child has FromParent cached as 1 from step 1, so synchronising must refresh keys it
        // already knows as well as write its own.
        failures += synchronize_preferences(kUser).ok() ? 0 : 1;
        failures += number_pref("FromParent", kUser) == 10 ? 0 : 1;
        failures += number_pref("FromChild", kUser) == 2 ? 0 : 1;
        _exit(failures);
    }
    set_preference("FromParent", Value(1), kUser);
    ASSERT_TRUE(synchronize_preferences(kUser).ok());
    ASSERT_EQ(write(to_child[1], "x", 1), 1);
    char c;
    ASSERT_EQ(read(to_parent[0], &c, 1), 1);
    // The child's key is already in the file here, since its byte was sent after its save, yet the
    // parent's cached view stays as it was.
    EXPECT_FALSE(copy_preference("FromChild", kUser)) << "not before synchronising";
    set_preference("FromParent", Value(10), kUser);
    // The file holds FromParent 1 and FromChild 2 while 10 is pending here. The merge must keep
    // the child's 2 and replace the 1.
    ASSERT_TRUE(synchronize_preferences(kUser).ok());
    EXPECT_EQ(number_pref("FromChild", kUser), 2);
    EXPECT_EQ(number_pref("FromParent", kUser), 10) << "our pending change wins over the file";
    ASSERT_EQ(write(to_child[1], "x", 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]})
        close(fd);
}

TEST_F(Preferences, ConcurrentWritersLoseNothing) {
    // Four writers with 25 keys each, all named differently (w0k0 to w3k24), so the file must end
    // with 100 keys.
    constexpr int kWriters = 4, kKeys = 25;
    std::vector<pid_t> pids;
    for (int w = 0; w < kWriters; ++w) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            reset_preferences_cache();
            int failures = 0;
            for (int k = 0; k < kKeys; ++k) {
                set_preference("w" + std::to_string(w) + "k" + std::to_string(k), Value(k), kUser);
                // Saving after each key gives 100 overlapping rounds of reading, merging and
                // writing. If two writers could read the same old file, the later one would wipe
                // out the other's key.
                failures += synchronize_preferences(kUser).ok() ? 0 : 1;
            }
            _exit(failures);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The parent has written nothing itself; this brings in what the children left in the file.
    ASSERT_TRUE(synchronize_preferences(kUser).ok());
    EXPECT_EQ(copy_preference_keys(kUser).size(), std::size_t{kWriters * kKeys});
}

TEST_F(Preferences, AnyUserDomainWithoutPermissionFails) {
    // Readable by everybody, writable by its owner only, as the machine-wide folder is.
    for (const std::string &d : {scratch.dir(), scratch.root(), scratch.root() + "/Library",
                                 scratch.root() + "/Library/Preferences"})
        ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
    set_preference("Shared", Value(1), kAnyUser);
    ASSERT_TRUE(synchronize_preferences(kAnyUser).ok());

    const std::string folder = scratch.root() + "/Library/Preferences";
    // Runs in a child because giving up root can't be undone in the process that does it.
    const int failures = in_child([&] {
        // As root, become nobody; anybody else loses write access to the file.
        if (geteuid() == 0) {
            // The group has to change first: after setuid the process no longer has the right to
            // call setgid.
            if (setgid(65534) != 0 || setuid(65534) != 0)
                return 90;
        } else if (::chmod(preferences_file_path(kAnyUser).c_str(), 0444) != 0 ||
                   ::chmod(folder.c_str(), 0555) != 0) {
            // 90 and 91 mean the setup failed; the checks below add up to four at most.
            return 91;
        }
        int failed = 0;
        failed += number_pref("Shared", kAnyUser) == 1 ? 0 : 1; // reading is allowed
        set_preference("Shared", Value(2), kAnyUser);
        auto r = synchronize_preferences(kAnyUser);
        failed += r.ok() ? 1 : 0;
        // Asks for this particular error, so that a save failing for some other reason does not
        // pass.
        failed += !r.ok() && r.error().code == ErrorCode::access_denied ? 0 : 1;
        failed += number_pref("Shared", kAnyUser) == 2 ? 0 : 1; // still pending here
        return failed;
    });
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(failures, 0);
    reset_preferences_cache();
    // The 2 lived in the child's cache and ended with it, so a fresh read in the parent must still
    // find the 1 saved earlier.
    EXPECT_EQ(number_pref("Shared", kAnyUser), 1) << "the file was not changed";
}

TEST_F(Preferences, ABrokenFileReadsAsEmptyAndIsReplacedByTheNextWrite) {
    // The XML stops in the middle of a key, so it can't be parsed.
    qd::test::write_file(preferences_file_path(kUser), "<plist><dict><key>");
    EXPECT_FALSE(copy_preference("X", kUser));
    ASSERT_TRUE(synchronize_preferences(kUser).ok());
    EXPECT_EQ(qd::test::read_file(preferences_file_path(kUser)), "<plist><dict><key>")
        << "nothing pending, nothing written";
    // With something pending the file is written anew, and the result holds just X, with nothing
    // left of the broken text.
    set_preference("X", Value(true), kUser);
    ASSERT_TRUE(synchronize_preferences(kUser).ok());
    EXPECT_TRUE(*read_plist_dictionary(preferences_file_path(kUser)) == Dictionary({{"X", true}}));
}

// ----- Who can hold up a save ----------------------------------------------------------------

namespace {

// Holds an exclusive flock on path in a child of the given user until told to let go (by
// closing *release) or for at most seconds; returns the child once it holds the lock, or -1.
pid_t hold_flock(const std::string &path, uid_t uid, int seconds, int *release) {
    // held brings the child's answer up to the parent. go never carries data: closing its write
    // end is the signal to let go.
    int held[2], go[2];
    if (::pipe(held) != 0 || ::pipe(go) != 0)
        return -1;
    // The child closes its own copy of go's write end first. As long as that copy was open, the
    // parent's close would not end the pipe and the child would wait out the full time.
    pid_t child = qd::test::start_as_user(uid, [&] {
        ::close(go[1]);
        // flock works on a descriptor opened just for reading, so being able to read a path is
        // enough to lock it.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        bool locked = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
        (void)!::write(held[1], locked ? "y" : "n", 1);
        // poll returns when the pipe hangs up or after the given seconds, whichever comes first.
        // The child then exits, which closes fd and drops the lock.
        pollfd wait{go[0], POLLIN, 0};
        ::poll(&wait, 1, seconds * 1000);
        return locked ? 0 : 1;
    });
    ::close(go[0]);
    ::close(held[1]);
    char answer = 0;
    // The read blocks until the child has tried to lock, so the caller never starts before the
    // lock is held. If the child dies unanswered, the read finds the end of the pipe, as the
    // parent's write end is already closed.
    bool locked = ::read(held[0], &answer, 1) == 1 && answer == 'y';
    ::close(held[0]);
    *release = go[1];
    return locked ? child : -1;
}

double seconds_to_save(const PreferenceDomain &domain, bool *saved) {
    // Makes sure there is something to write before the clock starts, since a save with nothing
    // pending leaves the file alone.
    set_preference("Saved", Value(true), domain);
    auto start = std::chrono::steady_clock::now();
    *saved = synchronize_preferences(domain).ok();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

// Any user who could read the preferences folder could lock it, and every save of its
// owner (root's EnrollLoginItem too) waited as long as that user liked.
TEST_F(Preferences, AnotherUserCannotHoldUpASave) {
    QD_SKIP_WITHOUT_OTHER_USERS();
    const std::string folder = scratch.home() + "/Library/Preferences";
    // The other user must be able to open the folder; otherwise hold_flock gives -1 and the test
    // ends before the save is timed.
    qd::test::open_path_to_others(folder);
    int release = -1;
    pid_t other = hold_flock(folder, qd::test::kUnprivilegedUid, 5, &release);
    ASSERT_GT(other, 0) << "the other user could not even lock the folder";
    bool saved = false;
    // The folder's lock is held for up to 5 seconds, so a save that waited for it would go well
    // past the limit of 1.
    EXPECT_LT(seconds_to_save(kUser, &saved), 1.0);
    EXPECT_TRUE(saved);
    // Nor can it take the lock the writers share.
    const std::string lock = folder + "/.QDPreferences.lock";
    struct stat st {};
    ASSERT_EQ(::stat(lock.c_str(), &st), 0);
    // Mode 0600 and the writer as owner keep other ordinary users from opening the file, and
    // without a descriptor they can't lock it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    ::close(release);
    qd::test::wait_for_user(other);
    // The child gives 1 when the open is refused, so here a result other than 0 is the wanted one.
    EXPECT_NE(qd::test::run_as_user(qd::test::kUnprivilegedUid,
                                    [&] { return ::open(lock.c_str(), O_RDONLY) < 0 ? 1 : 0; }),
              0);
}

// A process of the writer's own that never lets go of the lock costs a save a few seconds,
// and the save says it wrote nothing.
TEST_F(Preferences, ASaveNeverWaitsForEver) {
    // This save has to come first: it creates the lock file, which hold_flock opens without
    // creating it.
    set_preference("First", Value(true), kUser);
    ASSERT_TRUE(synchronize_preferences(kUser).ok());
    const std::string lock = scratch.home() + "/Library/Preferences/.QDPreferences.lock";
    int release = -1;
    // The holder keeps the lock for up to 30 seconds, longer than the 10 allowed below, so a save
    // that merely outlasted the holder would fail the test.
    pid_t holder = hold_flock(lock, ::geteuid(), 30, &release);
    ASSERT_GT(holder, 0);
    bool saved = true;
    double waited = seconds_to_save(kUser, &saved);
    ::close(release);
    qd::test::wait_for_user(holder);
    EXPECT_FALSE(saved);
    // The lower bound shows that the save did wait for the lock for a while; the upper one shows
    // that it gave up by itself.
    EXPECT_GT(waited, 1.0);
    EXPECT_LT(waited, 10.0);
    EXPECT_FALSE(read_plist_dictionary(preferences_file_path(kUser))->find("Saved"));
    // The holder has been released and waited for by now, so the lock is free again.
    EXPECT_TRUE(synchronize_preferences(kUser).ok()) << "the next save goes through";
}

// Temporary files of saves killed midway are cleared away by the next save into the folder:
// ours only, and only those whose writer is gone.
TEST_F(Preferences, StaleTemporaryFilesGoAtTheNextSave) {
    const std::string folder = scratch.home() + "/Library/Preferences";
    // A child that has exited and been waited for leaves a process id with no process behind it.
    // Before the wait it would be a zombie, whose id still exists.
    pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    // This one sleeps until it is killed below, so its id belongs to a running process during the
    // save.
    pid_t alive = ::fork();
    if (alive == 0) {
        ::pause();
        ::_exit(0);
    }
    auto name = [&](pid_t pid, const char *end) {
        // Builds the name of a temporary file with its writer's process id inside: for process
        // 1234 and "3" it is ".com.example.app.plist.tmp1234.3".
        return folder + "/.com.example.app.plist.tmp" + std::to_string(pid) + "." + end;
    };
    const std::string stale = name(gone, "3"), busy = name(alive, "4");
    // foreign has a matching name and a dead writer, so the owner is what must protect it.
    // lookalike also contains the dead id, but lacks the leading dot and ends differently.
    const std::string foreign = name(gone, "5"),
                      lookalike = folder + "/notes.tmp" + std::to_string(gone) + ".txt~";
    for (const std::string &f : {stale, busy, foreign, lookalike})
        qd::test::write_file(f, "half");
    const bool other_users = qd::test::unprivileged_skip_reason().empty();
    if (other_users) {
        // Without the means to act as another user, foreign keeps our ownership. It is then just a
        // second stale file and is cleared as well.
        ASSERT_EQ(::chown(foreign.c_str(), qd::test::kUnprivilegedUid, 0), 0);
    }

    set_preference("Saved", Value(true), kUser);
    ASSERT_TRUE(synchronize_preferences(kUser).ok());
    ::kill(alive, SIGKILL);
    ::waitpid(alive, nullptr, 0);
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(busy)) << "its writer may still finish";
    EXPECT_TRUE(fs::exists(lookalike)) << "not a name of ours";
    if (other_users) {
        EXPECT_TRUE(fs::exists(foreign)) << "another user's";
    }
    std::vector<std::string> left;
    for (const auto &entry : fs::directory_iterator(folder))
        left.push_back(entry.path().filename().string());
    // Left are busy, lookalike, the saved preferences and the lock file, which makes four, and
    // foreign as the fifth if it was given to the other user.
    EXPECT_EQ(left.size(), other_users ? 5u : 4u) << ::testing::PrintToString(left);
}

// Root saving into a user's folder (EnrollLoginItem with privileges) leaves the lock to that
// user, whose own saves must still take it.
TEST_F(Preferences, RootLeavesTheLockToTheFoldersOwner) {
    QD_SKIP_WITHOUT_OTHER_USERS();
    const std::string folder = scratch.home() + "/Library/Preferences";
    qd::test::open_path_to_others(folder);
    const uid_t user = qd::test::kUnprivilegedUid;
    // From here the folder belongs to the other user while the test itself still runs as root.
    ASSERT_EQ(::chown(folder.c_str(), user, user), 0);
    set_preference("ByRoot", Value(true), kUser);
    ASSERT_TRUE(synchronize_preferences(kUser).ok());
    struct stat st {};
    ASSERT_EQ(::stat((folder + "/.QDPreferences.lock").c_str(), &st), 0);
    // Had root kept the lock file, its mode of 0600 would shut the folder's owner out of it and
    // block that user's own saves.
    EXPECT_EQ(st.st_uid, user);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // (Another domain of the folder: the file root made is root's.)
    const PreferenceDomain own{"com.example.own", PreferenceUser::current, PreferenceHost::any};
    // Saves as the folder's owner, which requires opening the lock file root created. The cache is
    // reset first so that nothing cached by root plays a part.
    EXPECT_EQ(qd::test::run_as_user(user,
                                    [&] {
                                        reset_preferences_cache();
                                        set_preference("ByUser", Value(true), own);
                                        return synchronize_preferences(own).ok() ? 0 : 1;
                                    }),
              0);
    // The value was written by another process, so the parent has to read it from the file.
    reset_preferences_cache();
    EXPECT_TRUE(copy_preference("ByUser", own));
}

// The folder's owner put a hard link to a file of root's where the lock goes: a root writer
// with that home (EnrollLoginItem) made the file the user's and its mode 0600. Only a lock
// the save made itself gets an owner and mode; one that was there is used as it is, unless
// it has another name too or belongs to someone else, and then nothing is written.
TEST_F(Preferences, RootNeverHandsOverAFileAtTheLock) {
    QD_SKIP_WITHOUT_OTHER_USERS();
    const std::string folder = scratch.home() + "/Library/Preferences";
    const std::string lock = folder + "/.QDPreferences.lock";
    const uid_t user = qd::test::kUnprivilegedUid, third = user - 1;
    qd::test::open_path_to_others(folder);
    ASSERT_EQ(::chown(folder.c_str(), user, user), 0);
    // Root's file, which the user may link to: the kernel lets a user link a file it may
    // read and write.
    const std::string victim = scratch.root() + "/etc-file";
    qd::test::write_file(victim, "root's");
    ASSERT_EQ(::chmod(victim.c_str(), 0666), 0);
    qd::test::open_path_to_others(scratch.root());

    struct Case {
        const char *what;
        std::function<void()> plant;
        bool saved;
        uid_t owner;
        mode_t mode;
    };
    const Case cases[] = {
        {"a hard link to root's file, made by the user",
         [&] {
             ASSERT_EQ(qd::test::run_as_user(
                           user, [&] { return ::link(victim.c_str(), lock.c_str()) == 0 ? 0 : 1; }),
                       0);
         },
         false, 0, 0666},
        {"a file of a third user's",
         [&] {
             qd::test::write_file(lock, "");
             ASSERT_EQ(::chown(lock.c_str(), third, third), 0);
             ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
         },
         false, third, 0644},
        {"the user's own lock, of a mode it chose",
         [&] {
             qd::test::write_file(lock, "");
             ASSERT_EQ(::chown(lock.c_str(), user, user), 0);
             ASSERT_EQ(::chmod(lock.c_str(), 0640), 0);
         },
         true, user, 0640},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(lock);
        c.plant();
        reset_preferences_cache();
        set_preference("ByRoot", Value(true), kUser);
        Result<void> saved = synchronize_preferences(kUser);
        EXPECT_EQ(saved.ok(), c.saved) << (saved.ok() ? "" : saved.error().message);
        struct stat st {};
        ASSERT_EQ(::stat(lock.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.owner);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
    }
    struct stat st {};
    ASSERT_EQ(::stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(qd::test::read_file(victim), "root's");
}
