// Checking what a log gained: exactly the expected lines, in order, and nothing else. A
// substring search lets an extra, a missing-but-repeated or a reordered line through.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qd::test {

// The lines of a text, without their newlines (a last line without one counts too).
std::vector<std::string> split_lines(const std::string &text);

// Follows a log that is read whole each time (a daemon's ring buffer, a report file): the
// mark is where the last check ended.
class LogWatch {
public:
    explicit LogWatch(std::function<std::string()> read);

    // Passes when the lines written since the mark are exactly `expected`; the mark moves to
    // the end either way, so that each check covers one step of a test.
    ::testing::AssertionResult gained(const std::vector<std::string> &expected);
    // Moves the mark to the end without checking (lines of no interest to the test).
    void skip();

private:
    std::function<std::string()> read_;
    size_t mark_ = 0;
};

} // namespace qd::test
