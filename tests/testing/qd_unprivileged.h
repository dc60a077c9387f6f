// Test support: another user of the machine, for tests of what one user may do to another.
// The tests run as root (as CI does) and run the other user's side in a child process that
// has dropped to that user for good; without root they skip, saying why.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>

namespace qd::test {

// The user an attacker runs as: "nobody", which owns nothing of ours.
inline constexpr uid_t kUnprivilegedUid = 65534;

// Why no process of another user can be made here; empty when it can.
std::string unprivileged_skip_reason();

// Starts body in a child running as uid (its own group, no supplementary groups; as we are
// when that is uid) and returns the child's pid; the child exits with body's result. -1 when
// fork fails.
pid_t start_as_user(uid_t uid, const std::function<int()> &body);
// Waits for a child of start_as_user: its exit code, or kChildFailed when it could not drop
// to the user or did not exit normally.
inline constexpr int kChildFailed = 250;
int wait_for_user(pid_t child);
// start_as_user and wait_for_user in one.
int run_as_user(uid_t uid, const std::function<int()> &body);

// Lets uid reach path: adds search permission for others to path and each folder above it
// (test folders are made 0700).
void open_path_to_others(const std::string &path);

} // namespace qd::test

// Skips the running test when no other user's process can be made.
#define QD_SKIP_WITHOUT_OTHER_USERS()                                                              \
    do {                                                                                           \
        if (std::string why = ::qd::test::unprivileged_skip_reason(); !why.empty())                \
            GTEST_SKIP() << why;                                                                   \
    } while (0)
