// Running a program the way a user runs it from a shell: its arguments, its exit status and
// everything it wrote.
#pragma once

#include <string>
#include <vector>

namespace qd::test {

struct ProgramRun {
    int status = -1; // as a shell sees it: the exit status, or 128 + the signal
    std::string out, err;
};

// Runs program with args (argv[0] is the program's path), standard input empty, and waits
// for it; one that is still running after timeout_seconds is killed (status 128 + 9).
ProgramRun run_program(const std::string &program, const std::vector<std::string> &args,
                       int timeout_seconds = 30);

} // namespace qd::test
