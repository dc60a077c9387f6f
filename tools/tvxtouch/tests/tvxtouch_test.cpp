// Runs the staged tvxtouch as a child process on files in a scratch folder and checks its
// exit status, its texts and the times it leaves behind.
#include "qd_test_env.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

// POSIX leaves the declaration of this variable to the program. run_command copies the child's
// environment from it.
extern char **environ;

namespace {

// Compared as a whole, tabs and blanks included, and expected on standard error right after the
// line that names the mistake.
const char kUsage[] =
    "Usage: tvxtouch [-r<file>] [-d<time delta>] file ...\n"
    "   Changes the access and modification date/time of the given files to\n"
    "   the current date/time.\n"
    "\t\t-r<relative file>   - If this flag is specified, then the target file(s) is\n"
    "\t\t\t\t\tgiven a date and time equal to the ones for the file\n"
    "\t\t\t\t\tspecified in this parameter.\n"
    "\t\t-d<delta>   - If this flag is specified, then the date/time to be set\n"
    "\t\t\t\t\tto the target file will be adjusted by <delta> seconds.  A\n"
    "\t\t\t\t\tnegative number is allowed\n"
    "\n"
    "\t\t-n  - Only change a file if the new modification date is newer than it's existing date\n"
    "\t\t-o  - Only change a file if the new modification date is older than it's existing date\n"
    "\t\t-v  - Verbose output\n"
    "   Example:\n"
    "\t\ttvxtouch -r/tmp/reference -d-120 -o /tmp/target\n"
    "\n"
    "\t\tGives /tmp/target a modification date/time two minutes before the one of\n"
    "\t\t/tmp/reference, but only if its current one is greater than that time.\n";

// The reference file's times; the children run with TZ=UTC.
constexpr time_t kRefAccess = 999999000;        // "Sun Sep  9 01:30:00 2001"
// 1000 seconds after the access time, so a mix-up of the two times cannot go unnoticed.
constexpr time_t kRefModification = 1000000000; // "Sun Sep  9 01:46:40 2001"
// The last three digits are not zero, so the cut to microseconds can be seen: 123456789 becomes
// 123456000.
constexpr long kRefAccessNsec = 123456789;
constexpr long kRefModificationNsec = 987654321;
// What targets start with, far from everything else.
constexpr time_t kOldAccess = 5;
// Differs from the access time for the same reason as with the reference file.
constexpr time_t kOldModification = 7;

// One file time, comparable and printable in test output.
struct stamp {
    time_t tv_sec;
    long tv_nsec;
    // Compares seconds and nanoseconds. The stream operator below lets a failed EXPECT_EQ print
    // both times in readable form.
    bool operator==(const stamp &) const = default;
    friend std::ostream &operator<<(std::ostream &out, const stamp &t) {
        return out << t.tv_sec << "." << t.tv_nsec;
    }
};

struct file_times {
    stamp access;
    stamp modification;
};

// The -1 remains when the child could not be started or did not exit by itself. A real exit status
// lies between 0 and 255.
struct tvx_run {
    int status = -1; // as a shell sees it
    std::string out, err;
};

// A final newline gives no extra element: "a" and "a\n" both become one line.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Line by line, so that a failure names the line that differs.
void expect_same_lines(const std::string &actual, const std::string &expected) {
    const std::vector<std::string> got = lines_of(actual), want = lines_of(expected);
    // Stops at the shorter text, so neither vector is read past its end; the sizes are compared
    // afterwards.
    for (size_t i = 0; i < std::min(got.size(), want.size()); ++i)
        EXPECT_EQ(got[i], want[i]) << "line " << i + 1;
    EXPECT_EQ(got.size(), want.size());
    // Still needed after the lines, because lines_of hides whether the last newline is there.
    EXPECT_EQ(actual, expected);
}

// asctime_r needs room for 26 characters: 24 of text, a newline and the terminating zero. The
// newline is left out of the result. A time whose year cannot be written gives "?".
std::string utc_text(time_t seconds) {
    char text[26];
    struct tm utc;
    if (!gmtime_r(&seconds, &utc) || !asctime_r(&utc, text))
        return "?";
    return std::string(text, 24);
}

// The program runs inside a work folder of its own. Its captured output lies one level higher,
// where it cannot get among the target files.
class TvxtouchTest : public ::testing::Test {
protected:
    void SetUp() override { std::filesystem::create_directories(work_); }

    static std::string program() { return qd::test::stage_dir() + "/usr/local/bin/tvxtouch"; }

    // Creates a file in the working folder with the given times; returns its name.
    std::string make_file(const std::string &name, time_t access, time_t modification,
                          long access_nsec = 0, long modification_nsec = 0) {
        // The contents come first, since writing sets the modification time to now and would undo
        // the times given below.
        qd::test::write_file(work_ + "/" + name, "x");
        const timespec times[2] = {{access, access_nsec}, {modification, modification_nsec}};
        EXPECT_EQ(utimensat(AT_FDCWD, (work_ + "/" + name).c_str(), times, 0), 0) << name;
        return name;
    }

    std::string make_reference() {
        return make_file("ref", kRefAccess, kRefModification, kRefAccessNsec, kRefModificationNsec);
    }
    std::string make_target(const std::string &name = "target") {
        return make_file(name, kOldAccess, kOldModification);
    }

    // If stat fails the check is reported and the zeroed structure gives times of 0, which match
    // neither the old nor the reference times.
    file_times times_of(const std::string &name) {
        struct stat info {};
        EXPECT_EQ(stat((work_ + "/" + name).c_str(), &info), 0) << name;
        return {{info.st_atim.tv_sec, info.st_atim.tv_nsec},
                {info.st_mtim.tv_sec, info.st_mtim.tv_nsec}};
    }

    // The old times were set with zero nanoseconds, so even a change within the same second is
    // found.
    void expect_untouched(const std::string &name) {
        const file_times t = times_of(name);
        EXPECT_EQ(t.access, (stamp{kOldAccess, 0})) << name;
        EXPECT_EQ(t.modification, (stamp{kOldModification, 0})) << name;
    }

    // The reference's times moved by delta seconds, nanoseconds cut to microseconds.
    void expect_reference_times(const std::string &name, long delta = 0) {
        // The integer division drops the last three digits: 987654321 / 1000 * 1000 is 987654000.
        // The delta moves whole seconds only.
        const file_times t = times_of(name);
        EXPECT_EQ(t.access, (stamp{kRefAccess + delta, kRefAccessNsec / 1000 * 1000})) << name;
        EXPECT_EQ(t.modification,
                  (stamp{kRefModification + delta, kRefModificationNsec / 1000 * 1000}))
            << name;
    }

    // Runs `command` (argv, program first) in the working folder with TZ=UTC and `extra_env`.
    tvx_run run_command(const std::vector<std::string> &command,
                        const std::vector<std::string> &extra_env = {}) {
        // The child's variables replace inherited ones of the same name (the first of two
        // entries is the one a program sees).
        std::vector<std::string> overrides = extra_env;
        // Put after extra_env, so a TZ given by the caller would come first and win.
        overrides.push_back("TZ=UTC");
        auto overridden = [&overrides](const char *entry) {
            for (const std::string &o : overrides) {
                // The length includes the equals sign, so "TZ=" does not match an entry such as
                // "TZDIR=...". Every override must contain one: without it, find gives npos, the
                // length wraps to 0 and all inherited entries count as overridden.
                const size_t name_length = o.find('=') + 1;
                if (std::strncmp(entry, o.c_str(), name_length) == 0)
                    return true;
            }
            return false;
        };
        std::vector<std::string> env_strings;
        for (char **e = environ; *e; ++e)
            if (!overridden(*e))
                env_strings.push_back(*e);
        env_strings.insert(env_strings.end(), overrides.begin(), overrides.end());

        // The pointers lead into command and env_strings, so neither may change from here on. The
        // lists are built before the fork, which leaves only system calls for the child.
        std::vector<char *> argv, envp;
        for (const std::string &a : command)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        for (const std::string &e : env_strings)
            envp.push_back(const_cast<char *>(e.c_str()));
        envp.push_back(nullptr);

        const std::string out_path = scratch_.dir() + "/stdout";
        const std::string err_path = scratch_.dir() + "/stderr";
        // O_CLOEXEC closes this descriptor at exec. The copies dup2 makes do not inherit the flag,
        // so the program keeps 1 and 2 and nothing else from here.
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        tvx_run result;
        if (out < 0 || err < 0) {
            ADD_FAILURE() << "cannot create the output files";
            return result;
        }
        const pid_t pid = fork();
        if (pid == 0) {
            // The change of folder lets the tests pass bare file names, which also appear bare in
            // the messages. The output files are already open, so it does not affect them.
            if (chdir(work_.c_str()) != 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
                _exit(127);
            execve(argv[0], argv.data(), envp.data());
            // Reached only when execve failed; _exit leaves without running the test program's own
            // exit handlers in the child.
            _exit(127);
        }
        close(out);
        close(err);
        int wstatus = 0;
        // The order matters: after a failed fork pid is -1, and waitpid would take that as any
        // child. A child ended by a signal counts as a failure too.
        if (pid < 0 || waitpid(pid, &wstatus, 0) != pid || !WIFEXITED(wstatus)) {
            ADD_FAILURE() << "the program did not run to its end";
            return result;
        }
        result.status = WEXITSTATUS(wstatus);
        result.out = qd::test::read_file(out_path);
        result.err = qd::test::read_file(err_path);
        return result;
    }

    tvx_run run(const std::vector<std::string> &args,
                const std::vector<std::string> &extra_env = {}) {
        std::vector<std::string> command{program()};
        command.insert(command.end(), args.begin(), args.end());
        return run_command(command, extra_env);
    }

    // Makes `call` fail with `error` in the child.
    static std::vector<std::string> failing(const std::string &call, int error) {
        // The preloaded library reads the two variables inside the child. The test's own calls of
        // utimensat and gettimeofday keep working, as only the child gets this environment.
        return {"LD_PRELOAD=" TVX_FAULT_LIBRARY, "TVXTOUCH_FAIL=" + call,
                "TVXTOUCH_FAIL_ERRNO=" + std::to_string(error),
                // A sanitizer build wants its runtime first; the preloaded library comes first.
                "ASAN_OPTIONS=verify_asan_link_order=0"};
    }

    // Has to stay before work_, whose initial value uses it: members are initialised in the order
    // of their declaration.
    qd::test::ScratchRoot scratch_;
    const std::string work_ = scratch_.dir() + "/work";
};

// The program's -1 is seen as 255.
TEST_F(TvxtouchTest, NoArgumentsPrintsTheUsage) {
    const tvx_run r = run({});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    expect_same_lines(r.err, std::string("No filename specified\n") + kUsage);
}

TEST_F(TvxtouchTest, BadCommandLinesChangeNothing) {
    struct bad_case {
        std::vector<std::string> args;
        const char *message;
    };
    const bad_case cases[] = {
        {{"-v"}, "No filename specified\n"},
        {{"-n", "-o", "-rref", "-d5"}, "No filename specified\n"},
        {{"-x", "target"}, "Invalid parameter: -x\n"},
        {{"-x"}, "Invalid parameter: -x\n"},
        {{"-v", "-q", "target"}, "Invalid parameter: -q\n"},
        {{"-V", "target"}, "Invalid parameter: -V\n"},
        {{"-", "target"}, "Invalid parameter: -\n"},
        {{"--", "target"}, "Invalid parameter: --\n"},
        {{"-nv", "target"}, "Invalid parameter: -nv\n"},
        {{"-rref", "-ox", "target"}, "Invalid parameter: -ox\n"},
        // A delta that is not a number would move nothing, or something else than asked.
        {{"-rref", "-dabc", "target"}, "Invalid parameter: -dabc\n"},
        {{"-rref", "-d12abc", "target"}, "Invalid parameter: -d12abc\n"},
        {{"-rref", "-d", "target"}, "Invalid parameter: -d\n"},
        {{"-rref", "-d+", "target"}, "Invalid parameter: -d+\n"},
    };
    make_reference();
    for (const bad_case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        make_target();
        const tvx_run r = run(c.args);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string(c.message) + kUsage);
        expect_untouched("target");
    }
}

TEST_F(TvxtouchTest, HelpAndVersionAnswerAndTouchNothing) {
    struct query_case {
        std::vector<std::string> args;
        std::string out;
    };
    const query_case cases[] = {
        {{"--help"}, kUsage},
        {{"-h", "target"}, kUsage},
        {{"-v", "--help", "target"}, kUsage},
        {{"--version", "target"}, std::string("tvxtouch ") + QD_VERSION + "\n"},
    };
    for (const query_case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        make_target();
        const tvx_run r = run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        expect_untouched("target");
    }
}

// The precise clock the tool reads; time() follows the coarse one, which can still name the
// second before.
time_t precise_now() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

TEST_F(TvxtouchTest, CurrentTimeGoesToBothTimes) {
    make_target("a");
    make_target("b");
    // The two readings enclose the run, so the time set must lie between them, whatever the clock
    // says.
    const time_t before = precise_now();
    const tvx_run r = run({"a", "b"});
    const time_t after = precise_now();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const file_times a = times_of("a");
    EXPECT_GE(a.modification.tv_sec, before);
    EXPECT_LE(a.modification.tv_sec, after);
    EXPECT_EQ(a.modification.tv_nsec % 1000, 0) << "microsecond precision";
    // One reading of the clock serves both times, and the checks below show that it serves every
    // target as well.
    EXPECT_EQ(a.access, a.modification);
    const file_times b = times_of("b");
    EXPECT_EQ(b.access, a.access);
    EXPECT_EQ(b.modification, a.modification);
}

TEST_F(TvxtouchTest, ReferenceFileGivesItsTimesToEveryTarget) {
    make_reference();
    make_target("a");
    make_target("b");
    const tvx_run r = run({"-rref", "a", "b"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    expect_reference_times("a");
    expect_reference_times("b");
}

TEST_F(TvxtouchTest, DeltaMovesBothTimes) {
    struct delta_case {
        std::vector<std::string> args;
        long delta;
    };
    const delta_case cases[] = {
        {{"-d-120"}, -120}, {{"-d3600"}, 3600},      {{"-d+7"}, 7},
        {{"-d0"}, 0},       {{"-d100", "-d-5"}, -5}, // the later one counts
    };
    make_reference();
    for (const delta_case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        make_target();
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "-rref");
        args.push_back("target");
        const tvx_run r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        expect_reference_times("target", c.delta);
    }
}

TEST_F(TvxtouchTest, LaterReferenceFileOverridesTheEarlierOne) {
    make_reference();
    // Its times differ from the reference's, so the result shows which of the two files was used.
    make_file("other", 100, 200);
    make_target();
    // The first one is never examined.
    const tvx_run r = run({"-rmissing", "-rother", "-rref", "target"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    expect_reference_times("target");
}

TEST_F(TvxtouchTest, OnlyIfNewerOrOlder) {
    struct condition_case {
        std::vector<std::string> flags;
        time_t target_modification;
        long target_nsec;
        bool changed;
    };
    const time_t m = kRefModification;
    // The new time is the reference's m plus the delta, and it is compared with the target's. With
    // -d-120 it is m - 120: older than a target at m, so -o changes the file and -n does not. Both
    // flags together ask for newer and older at once, which no time satisfies.
    const condition_case cases[] = {
        {{"-n"}, m - 10, 0, true},
        {{"-n"}, m + 10, 0, false},
        {{"-n"}, m, kRefModificationNsec, false}, // equal times
        {{"-n"}, m, 0, false},                    // only whole seconds count
        {{"-o"}, m + 10, 0, true},
        {{"-o"}, m - 10, 0, false},
        {{"-o"}, m, kRefModificationNsec, false},
        {{"-n", "-o"}, m - 10, 0, false},
        {{"-n", "-o"}, m + 10, 0, false},
        {{"-n", "-n"}, m - 10, 0, true},
        {{"-o", "-d-120"}, m, kRefModificationNsec, true}, // the usage text's example
        {{"-n", "-d-120"}, m, kRefModificationNsec, false},
        {{"-n", "-d120"}, m, kRefModificationNsec, true},
    };
    make_reference();
    for (const condition_case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.flags) + " target at " +
                     std::to_string(c.target_modification));
        make_file("target", kOldAccess, c.target_modification, 0, c.target_nsec);
        std::vector<std::string> args{"-rref"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        args.push_back("target");
        const tvx_run r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        const file_times t = times_of("target");
        if (c.changed) {
            // The shift is taken from the modification time, and the check that follows demands
            // the same shift for the access time. The last check allows only the deltas used in
            // the table.
            const long delta = t.modification.tv_sec - kRefModification;
            expect_reference_times("target", delta);
            EXPECT_TRUE(delta == 0 || delta == -120 || delta == 120);
        } else {
            // A skipped file keeps both times down to the nanosecond, so it was not rewritten with
            // its own, shortened values.
            EXPECT_EQ(t.access, (stamp{kOldAccess, 0}));
            EXPECT_EQ(t.modification, (stamp{c.target_modification, c.target_nsec}));
        }
    }
}

TEST_F(TvxtouchTest, ArgumentsAfterTheFirstFileAreFiles) {
    make_reference();
    make_target("a");
    make_target("-v");
    // The name "-v" is an option only before the first file. As a file it gets the reference's
    // times, and the empty output shows that it did not turn on the verbose mode.
    const tvx_run r = run({"-rref", "a", "-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "") << "-v after a file is no option";
    EXPECT_EQ(r.err, "");
    expect_reference_times("a");
    expect_reference_times("-v");
}

TEST_F(TvxtouchTest, MissingTargetStopsTheRunAfterTheFilesBefore) {
    make_reference();
    make_target("a");
    make_target("c");
    const tvx_run r = run({"-rref", "a", "missing", "c"});
    EXPECT_EQ(r.status, 254);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "tvxtouch: Unable to get times from target file: missing, with return=-1, "
                     "errno=2 (No such file or directory)\n");
    expect_reference_times("a");
    expect_untouched("c");
}

TEST_F(TvxtouchTest, MissingReferenceChangesNothing) {
    struct reference_case {
        const char *option;
        const char *message;
    };
    const reference_case cases[] = {
        {"-rmissing", "tvxtouch: Unable to get times from relative file: missing, with "
                      "return=-1, errno=2 (No such file or directory)\n"},
        {"-r", "tvxtouch: Unable to get times from relative file: , with return=-1, errno=2 (No "
               "such file or directory)\n"},
    };
    for (const reference_case &c : cases) {
        SCOPED_TRACE(c.option);
        make_target();
        const tvx_run r = run({"-v", c.option, "target"});
        EXPECT_EQ(r.status, 254);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.message);
        expect_untouched("target");
    }
}

TEST_F(TvxtouchTest, VerboseOutput) {
    struct verbose_case {
        std::vector<std::string> args;
        const char *out;
    };
    const verbose_case cases[] = {
        {{"-v", "-rref", "-d-120", "-n", "old", "new"},
         "Relative File: ref\n"
         "Access Time: Sun Sep  9 01:30:00 2001\n"
         "Modification Time: Sun Sep  9 01:46:40 2001\n"
         "Delta: -120\n"
         "Access Time with Delta: Sun Sep  9 01:28:00 2001\n"
         "Modification Time with Delta: Sun Sep  9 01:44:40 2001\n"
         "Checking target file old:\n"
         "   Access Time: Sun Sep  9 01:28:00 2001\n"
         "   Modification Time: Sun Sep  9 01:44:40 2001\n"
         "Modifying target file: old\n"
         "Checking target file new:\n"
         "   Access Time: Sun Sep  9 01:28:00 2001\n"
         "   Modification Time: Sun Sep  9 01:44:40 2001\n"
         "   New time is not newer than existing time, skipping target file\n"},
        {{"-o", "-rref", "-v", "old"},
         "Relative File: ref\n"
         "Access Time: Sun Sep  9 01:30:00 2001\n"
         "Modification Time: Sun Sep  9 01:46:40 2001\n"
         "Checking target file old:\n"
         "   Access Time: Sun Sep  9 01:30:00 2001\n"
         "   Modification Time: Sun Sep  9 01:46:40 2001\n"
         "   New time is not older than existing time, skipping target file\n"},
        {{"-v", "-rref", "-d0", "-o", "new"},
         "Relative File: ref\n"
         "Access Time: Sun Sep  9 01:30:00 2001\n"
         "Modification Time: Sun Sep  9 01:46:40 2001\n"
         "Delta: 0\n"
         "Access Time with Delta: Sun Sep  9 01:30:00 2001\n"
         "Modification Time with Delta: Sun Sep  9 01:46:40 2001\n"
         "Checking target file new:\n"
         "   Access Time: Sun Sep  9 01:30:00 2001\n"
         "   Modification Time: Sun Sep  9 01:46:40 2001\n"
         "Modifying target file: new\n"},
        // 10^17 seconds is past any year the calendar conversion can write.
        {{"-v", "-repoch", "-d100000000000000000", "-o", "old"},
         "Relative File: epoch\n"
         "Access Time: Thu Jan  1 00:00:00 1970\n"
         "Modification Time: Thu Jan  1 00:00:00 1970\n"
         "Delta: 100000000000000000\n"
         "Access Time with Delta:  <unknown date> 09:46:40\n"
         "Modification Time with Delta:  <unknown date> 09:46:40\n"
         "Checking target file old:\n"
         "   Access Time:  <unknown date> 09:46:40\n"
         "   Modification Time:  <unknown date> 09:46:40\n"
         "   New time is not older than existing time, skipping target file\n"},
    };
    make_reference();
    make_file("epoch", 0, 0);
    for (const verbose_case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        make_file("old", kOldAccess, kRefModification - 1000);
        make_file("new", kOldAccess, kRefModification + 1000);
        const tvx_run r = run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        expect_same_lines(r.out, c.out);
    }
}

TEST_F(TvxtouchTest, VerboseWithTimeOfDay) {
    make_target();
    const tvx_run r = run({"-v", "target"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The clock's value cannot be known beforehand, so the expected text is made from the time the
    // target received. All four printed times must agree with it.
    const std::string now = utc_text(times_of("target").modification.tv_sec);
    expect_same_lines(r.out, "Using time of day\n"
                             "Access Time: " +
                                 now +
                                 "\n"
                                 "Modification Time: " +
                                 now +
                                 "\n"
                                 "Checking target file target:\n"
                                 "   Access Time: " +
                                 now +
                                 "\n"
                                 "   Modification Time: " +
                                 now +
                                 "\n"
                                 "Modifying target file: target\n");
}

TEST_F(TvxtouchTest, DeltaPastTheEndOfTimeSaturates) {
    make_reference();
    make_target();
    // The number has more digits than the 19 a signed 64-bit value can hold. A sum that wrapped
    // around would give a time in the past.
    const tvx_run r = run({"-rref", "-d99999999999999999999999", "target"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The kernel clamps to what the file system stores; the time only has to be far ahead.
    EXPECT_GT(times_of("target").modification.tv_sec, kRefModification);
}

TEST_F(TvxtouchTest, TimeOfDayFailure) {
    make_target();
    const tvx_run r = run({"-v", "target"}, failing("gettimeofday", EPERM));
    EXPECT_EQ(r.status, 253);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(
        r.err,
        "tvxtouch: gettimeofday() failed with return=-1, errno=1 (Operation not permitted)\n");
    expect_untouched("target");

    // A reference file needs no clock.
    make_reference();
    const tvx_run with_reference = run({"-rref", "target"}, failing("gettimeofday", EPERM));
    EXPECT_EQ(with_reference.status, 0);
    expect_reference_times("target");
}

TEST_F(TvxtouchTest, SetTimesFailureStopsTheRun) {
    make_reference();
    make_target("a");
    make_target("b");
    const tvx_run r = run({"-v", "-rref", "a", "b"}, failing("utimensat", EACCES));
    EXPECT_EQ(r.status, 252);
    EXPECT_EQ(r.err, "tvxtouch: Unable to set times for target file: a, with return=-1, "
                     "errno=13 (Permission denied)\n");
    EXPECT_NE(r.out.find("Modifying target file: a\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Checking target file b"), std::string::npos) << r.out;
    expect_untouched("a");
    expect_untouched("b");
}

TEST_F(TvxtouchTest, ShellSeesTheStatuses) {
    struct shell_case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        const char *seen;
    };
    make_target();
    // One row for each way the program ends, from success to the four failures, this time read
    // from a real shell's $? and not from waitpid.
    const shell_case cases[] = {
        {{"target"}, {}, "0"},
        {{"-x", "target"}, {}, "255"},
        {{"missing"}, {}, "254"},
        {{"target"}, failing("gettimeofday", EIO), "253"},
        {{"target"}, failing("utimensat", EPERM), "252"},
    };
    for (const shell_case &c : cases) {
        SCOPED_TRACE(c.seen);
        // With -c, the "sh" after the script becomes $0, and the program and its arguments become
        // "$@", so each stays one word without further quoting. The messages are thrown away,
        // which leaves the number alone on standard output.
        std::vector<std::string> command{"/bin/sh", "-c", "\"$@\" 2>/dev/null; echo $?", "sh",
                                         program()};
        command.insert(command.end(), c.args.begin(), c.args.end());
        // The environment goes to the shell first, which hands it on, so a preloaded fault library
        // is loaded into both processes.
        const tvx_run r = run_command(command, c.env);
        // The shell's own status is that of the echo; the program's is in the printed text.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, std::string(c.seen) + "\n");
    }
}

} // namespace
