// platform/ is what the programs are written against: nothing in it may include a header of
// a folder above it (the driver link, the simulated driver, the store, the programs), or the
// stand-ins could no longer be built and tested on their own. Test code in platform/ (its
// tests/ and testing/ folders) may use the project's test support, as it uses GoogleTest.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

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

TEST(PlatformLayering, NothingInPlatformIncludesAFolderAboveIt) {
    // Every header of the tree outside platform/, by file name, with where it is.
    std::map<std::string, std::set<std::string>> above;
    std::set<std::string> in_platform;
    for (const auto &entry : fs::recursive_directory_iterator(kSource)) {
        const fs::path relative = fs::relative(entry.path(), kSource);
        if (!entry.is_regular_file() || skipped(relative) || !is_source(entry.path()))
            continue;
        const std::string name = entry.path().filename().string();
        if (*relative.begin() == "platform")
            in_platform.insert(name);
        else
            above[name].insert(relative.string());
    }
    ASSERT_FALSE(in_platform.empty());

    const std::regex include(R"(^\s*#\s*include\s*"([^"]+)\")");
    // The build's own helpers (cmake/) are below everything.
    const std::regex cmake_above(R"(\$\{CMAKE_SOURCE_DIR\}/(?!platform/|cmake/)|\.\./\.\./)");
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
            std::smatch match;
            if (cmake) {
                EXPECT_FALSE(std::regex_search(line, cmake_above))
                    << where << " reaches above platform/: " << line;
                continue;
            }
            if (!std::regex_search(line, match, include))
                continue;
            const std::string header = fs::path(match[1].str()).filename().string();
            if (in_platform.count(header))
                continue;
            const auto found = above.find(header);
            if (test_code && found != above.end() &&
                found->second.begin()->starts_with("tests/testing/"))
                continue;
            EXPECT_TRUE(found == above.end()) << where << " includes " << match[1]
                                              << ", which lives in " << *found->second.begin();
        }
    }
    EXPECT_GT(files, 10);
}

} // namespace
