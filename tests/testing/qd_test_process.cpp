/*
 * Runs one program to its end and collects its exit status and both output streams. run_program
 * gives the child two unlinked temporary files to write to, polls until it ends or the deadline
 * passes, and then reads them back. Files need no reader while the child runs, so large output
 * can't block it as a full pipe would.
 */
#include "qd_test_process.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace qd::test {

namespace {

// A file for one output stream, already unlinked; -1 when none can be made.
int scratch_file() {
    char name[] = "/tmp/qd-program-output.XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd >= 0)
        ::unlink(name);
    return fd;
}

// Consumes the descriptor: it is closed after reading. The rewind is needed because the child
// wrote through a duplicate that shares this file offset.
std::string contents(int fd) {
    std::string text;
    if (fd < 0)
        return text;
    ::lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return text;
}

} // namespace

ProgramRun run_program(const std::string &program, const std::vector<std::string> &args,
                       int timeout_seconds) {
    ProgramRun run;
    const int out = scratch_file(), err = scratch_file();
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // These pointers lead into the strings of words, which must stay unchanged until the spawn.
    for (std::string &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    if (err >= 0)
        posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    pid_t pid = -1;
    // No PATH search takes place, and the child gets the current environment, including what a
    // test has set there.
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        run.err = "cannot run " + program;
        // Called only to close the files; status stays -1.
        contents(out);
        contents(err);
        return run;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = contents(out);
    run.err = contents(err);
    return run;
}

} // namespace qd::test
