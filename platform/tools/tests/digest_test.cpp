// Digests in process, against the command-line tools on the same files.
#include "qd_digest.h"
#include "qd_test_env.h"
#include "qd_test_process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace {

std::string tool_digest(const char *tool, const std::string &path) {
    const auto run = qd::test::run_program(tool, {path});
    EXPECT_EQ(run.status, 0) << tool << ' ' << path << ": " << run.err;
    return run.out.substr(0, run.out.find(' '));
}

TEST(Digests, EqualWhatMd5sumAndSha256sumPrint) {
    const std::string dir = ::testing::TempDir() + "/digests";
    std::mt19937 random(7);
    std::string big(3 * 65536 + 17, '\0'); // across several read chunks
    for (char &c : big)
        c = static_cast<char>(random());
    const std::vector<std::pair<std::string, std::string>> files = {
        {"empty", ""},
        {"one byte", "x"},
        {"text with spaces.txt", "Quilldeck\n"},
        {"binary", std::string("\0\xff\x80\n\r\t", 6)},
        {"big", big},
    };
    for (const auto &[name, contents] : files) {
        const std::string path = dir + "/" + name;
        qd::test::write_file(path, contents);
        const auto digests = qd::tools::digest_file(path);
        ASSERT_TRUE(digests) << name;
        EXPECT_EQ(digests->md5, tool_digest("/usr/bin/md5sum", path)) << name;
        EXPECT_EQ(digests->sha256, tool_digest("/usr/bin/sha256sum", path)) << name;
        EXPECT_EQ(digests->size, contents.size()) << name;
        EXPECT_EQ(qd::tools::md5_file_hex(path), digests->md5) << name;
        EXPECT_EQ(qd::tools::sha256_file_hex(path), digests->sha256) << name;
        EXPECT_EQ(qd::tools::md5_hex(contents), digests->md5) << name;
        EXPECT_EQ(qd::tools::sha256_hex(contents), digests->sha256) << name;

        // One changed byte changes both.
        if (contents.empty())
            continue;
        std::string changed = contents;
        changed[changed.size() / 2] ^= 1;
        qd::test::write_file(path, changed);
        const auto after = qd::tools::digest_file(path);
        ASSERT_TRUE(after);
        EXPECT_NE(after->md5, digests->md5) << name;
        EXPECT_NE(after->sha256, digests->sha256) << name;
    }
}

TEST(Digests, NothingForWhatIsNoReadableFile) {
    const std::string dir = ::testing::TempDir() + "/digests-missing";
    std::filesystem::create_directories(dir);
    EXPECT_FALSE(qd::tools::md5_file_hex(dir + "/nothing"));
    EXPECT_FALSE(qd::tools::md5_file_hex(dir)); // a folder
    EXPECT_FALSE(qd::tools::digest_file(dir));
}

} // namespace
