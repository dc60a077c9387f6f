// platform/ is what the programs are written against: nothing in it may include a header of
// a folder above it (the driver link, the simulated driver, the store, the programs), or the
// stand-ins could no longer be built and tested on their own. Test code in platform/ (its
// tests/ and testing/ folders) may use the project's test support, as it uses GoogleTest.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;

const fs::path kSource = QD_SOURCE_DIR;

bool is_source(const fs::path &path) {
    const std::string ext = path.extension().string();
    return ext == ".h" || ext == ".hpp" || ext == ".c" || ext == ".cpp";
}

bool skipped(const fs::path &relative) {
    const std::string first = relative.begin()->string();
    return first.starts_with("build") || first.starts_with(".");
}

// The file a line includes in quotes, or nothing. (No std::regex: GCC 12 cannot build its
// code under the sanitizers with warnings as errors.)
std::optional<std::string> quoted_include(std::string_view line) {
    auto skip_blanks = [&line] {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
            line.remove_prefix(1);
    };
    skip_blanks();
    if (!line.starts_with('#'))
        return std::nullopt;
    line.remove_prefix(1);
    skip_blanks();
    if (!line.starts_with("include"))
        return std::nullopt;
    line.remove_prefix(7);
    skip_blanks();
    if (!line.starts_with('"'))
        return std::nullopt;
    const std::size_t end = line.find('"', 1);
    if (end == std::string_view::npos || end == 1)
        return std::nullopt;
    return std::string(line.substr(1, end - 1));
}

// Whether a CMake line names a folder above platform/: a path from the top of the tree to
// anything but platform/ or the build's own helpers (cmake/), or one that climbs two folders.
bool reaches_above(std::string_view line) {
    if (line.find("../../") != std::string_view::npos)
        return true;
    constexpr std::string_view top = "${CMAKE_SOURCE_DIR}/";
    for (std::size_t at = line.find(top); at != std::string_view::npos;
         at = line.find(top, at + 1)) {
        const std::string_view rest = line.substr(at + top.size());
        if (!rest.starts_with("platform/") && !rest.starts_with("cmake/"))
            return true;
    }
    return false;
}

TEST(PlatformLayering, NothingInPlatformIncludesAFolderAboveIt) {
    // Every header of the tree outside platform/, by file name, with where it is.
    std::map<std::string, std::set<std::string>> above;
    std::set<std::string> in_platform;
    // Build folders hold whole systems (a chroot's dangling links): not entered at all.
    for (auto it = fs::recursive_directory_iterator(kSource);
         it != fs::recursive_directory_iterator(); ++it) {
        const fs::directory_entry &entry = *it;
        const fs::path relative = entry.path().lexically_relative(kSource);
        if (skipped(relative)) {
            it.disable_recursion_pending();
            continue;
        }
        if (!entry.is_regular_file() || !is_source(entry.path()))
            continue;
        const std::string name = entry.path().filename().string();
        if (*relative.begin() == "platform")
            in_platform.insert(name);
        else
            above[name].insert(relative.string());
    }
    ASSERT_FALSE(in_platform.empty());

    int files = 0;
    for (const auto &entry : fs::recursive_directory_iterator(kSource / "platform")) {
        if (!entry.is_regular_file())
            continue;
        const bool cmake = entry.path().filename() == "CMakeLists.txt";
        const std::string relative = fs::relative(entry.path(), kSource).string();
        const bool test_code = relative.find("/tests/") != std::string::npos ||
                               relative.find("/testing/") != std::string::npos;
        if (!cmake && !is_source(entry.path()))
            continue;
        ++files;
        std::ifstream in(entry.path());
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            const std::string where = relative + ":" + std::to_string(number);
            if (cmake) {
                EXPECT_FALSE(reaches_above(line)) << where << " reaches above platform/: " << line;
                continue;
            }
            const std::optional<std::string> included = quoted_include(line);
            if (!included)
                continue;
            const std::string header = fs::path(*included).filename().string();
            if (in_platform.count(header))
                continue;
            const auto found = above.find(header);
            if (test_code && found != above.end() &&
                found->second.begin()->starts_with("tests/testing/"))
                continue;
            EXPECT_TRUE(found == above.end()) << where << " includes " << *included
                                              << ", which lives in " << *found->second.begin();
        }
    }
    EXPECT_GT(files, 10);
}

} // namespace
