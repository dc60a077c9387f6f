/*
 * Checks what a log gained by remembering a line count, not a copy of the text. Each check reads
 * the whole log again, splits it and compares the lines past the mark.
 */
#include "qd_test_log.h"

#include <algorithm>
#include <utility>

namespace qd::test {

std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    // For "a\nb\n" start goes 0, 2, 4 and stops, so the final newline adds no empty line.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

LogWatch::LogWatch(std::function<std::string()> read) : read_(std::move(read)) {
    skip();
}

void LogWatch::skip() {
    mark_ = split_lines(read_()).size();
}

::testing::AssertionResult LogWatch::gained(const std::vector<std::string> &expected) {
    const std::vector<std::string> lines = split_lines(read_());
    // A log now shorter than the mark would put the start past the end; clamped, it counts as no
    // gain.
    const size_t from = std::min(mark_, lines.size());
    const std::vector<std::string> gained(lines.begin() + static_cast<std::ptrdiff_t>(from),
                                          lines.end());
    mark_ = lines.size();
    if (gained == expected)
        return ::testing::AssertionSuccess();
    auto show = [](const std::vector<std::string> &list) {
        std::string text;
        for (const std::string &line : list)
            text += "\n    " + line;
        return list.empty() ? std::string("\n    (nothing)") : text;
    };
    return ::testing::AssertionFailure()
           << "the log gained:" << show(gained) << "\n  expected exactly:" << show(expected);
}

} // namespace qd::test
