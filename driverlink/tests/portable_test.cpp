/*
 * Pins down the behaviour of the portable string, memory and file helpers, above all where they
 * differ from the C library functions they resemble. The string and memory tests work on local
 * buffers, often prefilled with a marker to expose a stray write. The file tests run in a scratch
 * directory tree of their own, where a folder record obtained from get_prefs_filepath is passed
 * with a bare file name to the other calls.
 */
#include "qd_portable.h"

#include "qd_test_env.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

TEST(PortableStrings, StrncpyStopsAtTheLimitOrAfterTheNul) {
    char d[8];
    std::memset(d, 'x', sizeof d);
    far_strncpy(d, "abc", 2);
    EXPECT_EQ(std::string(d, 3), "abx"); // no NUL added
    std::memset(d, 'x', sizeof d);
    far_strncpy(d, "abc", 5);
    EXPECT_STREQ(d, "abc");
    // The standard strncpy would pad with NULs up to the limit and clear this byte.
    EXPECT_EQ(d[4], 'x'); // stops right after the NUL
}

// The order follows signed bytes: 0x80 is -128 and sorts before "a", which is 97, whereas the
// standard strncmp compares unsigned bytes and puts it after. The limit of 10 on two equal short
// strings requires the comparison to end at the NUL.
TEST(PortableStrings, StrncmpComparesSignedBytes) {
    struct Case {
        const char *a, *b;
        int n;
        int sign;
    } cases[] = {
        {"abc", "abd", 3, -1}, {"abc", "abd", 2, 0}, {"abc", "abc", 10, 0},
        {"ab", "abc", 3, -1},  {"\x80", "a", 1, -1}, // 0x80 is negative as a signed byte
    };
    for (const auto &c : cases) {
        int r = far_strncmp(c.a, c.b, c.n);
        // Reduces the result to -1, 0 or 1, since only its sign is specified here.
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
}

TEST(PortableStrings, Itoa) {
    struct Case {
        int32_t value;
        const char *text;
    } cases[] = {
        {0, "0"}, {7, "7"}, {-42, "-42"}, {INT32_MAX, "2147483647"}, {INT32_MIN, "-2147483648"}};
    // INT32_MIN has no positive counterpart in 32 bits, so a conversion that first negates the
    // value would fail on it. Its text takes 12 bytes with the NUL.
    for (const auto &c : cases) {
        char d[16];
        EXPECT_STREQ(far_itoa(c.value, d), c.text);
    }
}

TEST(PortableStrings, PascalConversions) {
    unsigned char p[256];
    char c[256];
    cstr_to_pstr(p, "hello");
    // The first byte is the length and the characters follow without needing a NUL.
    EXPECT_EQ(p[0], 5);
    EXPECT_EQ(pstr_to_cstr(c, p), 5);
    EXPECT_STREQ(c, "hello");

    // A string longer than a Pascal string can hold is cut, never written past 256 bytes.
    std::string longer(300, 'q');
    // A Pascal string takes at most 1 + 255 = 256 bytes, so index 256 is the first byte that must
    // keep its marker. Of the 300 characters, 45 are dropped.
    unsigned char guarded[260];
    std::memset(guarded, 0xAB, sizeof guarded);
    c_string_to_pascal_string(guarded, longer.c_str());
    EXPECT_EQ(guarded[0], 255);
    EXPECT_EQ(guarded[256], 0xAB);
    pascal_string_to_c_string(c, guarded);
    EXPECT_EQ(std::string(c), std::string(255, 'q'));

    EXPECT_EQ(far_strlen("four"), 4);
}

TEST(PortableMemory, LockCountingKeepsTheBlockLockedUntilBalanced) {
    qd_global *h = get_global(32, QD_BUFFER_CLEAR);
    ASSERT_NE(h, nullptr);
    EXPECT_FALSE(global_is_locked(h));
    auto *data = static_cast<unsigned char *>(lock_global(h));
    ASSERT_NE(data, nullptr);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(data[i], 0);
    // A second lock gives the same address and raises the count, so data stays usable until two
    // unlocks have balanced the two locks.
    EXPECT_EQ(lock_global(h), data);
    unlock_global(h);
    EXPECT_TRUE(global_is_locked(h));
    EXPECT_EQ(global_lock_count(h), 1);
    unlock_global(h);
    EXPECT_FALSE(global_is_locked(h));
    free_global(h);
    free_global(nullptr);
    free_buffer(nullptr);
}

TEST(PortableMemory, CopyBufferHandlesOverlap) {
    char s[] = "abcdef";
    // Source and destination share three bytes. A plain forward copy would read bytes it had just
    // overwritten and give "aaaaaf".
    far_copy_buffer(s + 1, s, 4);
    EXPECT_STREQ(s, "aabcdf");
    far_copy_buffer(s, s + 2, 0); // nothing for n <= 0
    EXPECT_STREQ(s, "aabcdf");
}

class PortableFiles : public ::testing::Test {
protected:
    // Created anew for each test, so files and removed folders do not carry over from one to the
    // next.
    qd::test::ScratchRoot scratch;
    std::string prefs() const { return scratch.home() + "/Library/Preferences"; }
};

TEST_F(PortableFiles, PreferencesFolderIsTheUsersAndFallsBackToTheSystemFolder) {
    sfilepath p{};
    ASSERT_TRUE(get_prefs_filepath(&p));
    EXPECT_EQ(p.dirid, qd_folder_type("pref"));
    EXPECT_NE(p.explicit_flag, 0u);
    char folder[1024];
    ASSERT_TRUE(filepath_folder(&p, folder, sizeof folder));
    EXPECT_EQ(std::string(folder), prefs());

    // With the user's folder gone the system folder takes its place; once that is removed too, the
    // call has nothing left to offer and returns false.
    std::filesystem::remove_all(prefs());
    std::filesystem::create_directories(scratch.path("/System/Library"));
    ASSERT_TRUE(get_prefs_filepath(&p));
    EXPECT_EQ(p.dirid, qd_folder_type("macs"));

    std::filesystem::remove_all(scratch.path("/System"));
    EXPECT_FALSE(get_prefs_filepath(&p));
}

TEST_F(PortableFiles, SearchPrefersTheGivenFolderThenTheSystemFoldersInOrder) {
    qd::test::write_file(scratch.path("/System/Library/Extensions/Legacy"), "ext");
    qd::test::write_file(prefs() + "/Legacy", "pref");
    sfilepath prefs_path{};
    ASSERT_TRUE(get_prefs_filepath(&prefs_path));

    // The explicit flag set by get_prefs_filepath makes the given folder win over Extensions,
    // which also holds the file. The result is then the caller's own record and must not be
    // released.
    EXPECT_EQ(search_file_in_system_folder("Legacy", &prefs_path), &prefs_path);

    // Without the explicit flag the system folders are searched: Extensions comes first.
    sfilepath plain{};
    sfilepath *found = search_file_in_system_folder("Legacy", &plain);
    ASSERT_NE(found, nullptr);
    ASSERT_NE(found, &plain);
    EXPECT_EQ(found->dirid, qd_folder_type("extn"));
    // This record was produced by the search and is not the one passed in, so the caller has to
    // release it.
    release_filepath(found);

    EXPECT_EQ(search_file_in_system_folder("Missing", &prefs_path), nullptr);
}

TEST_F(PortableFiles, OpenReadCloseAndEndOfFile) {
    qd::test::write_file(prefs() + "/Quilldeck Preferences", "0123456789");
    sfilepath p{};
    ASSERT_TRUE(get_prefs_filepath(&p));
    int ref = open_file("Quilldeck Preferences", &p, QD_PERM_READ);
    ASSERT_GE(ref, 0);
    char buf[32];
    EXPECT_EQ(read_file(ref, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "0123");
    // Six of the ten bytes are left after the first read. A short count marks the end of the file,
    // and a further read gives 0.
    EXPECT_EQ(read_file(ref, buf, 32), 6); // end of file is not an error
    EXPECT_EQ(read_file(ref, buf, 32), 0);
    EXPECT_TRUE(close_file(ref));

    EXPECT_EQ(open_file("Missing", &p, QD_PERM_READ), -1);
    // A name is a name in the folder, never a way out of it.
    EXPECT_EQ(open_file("../Preferences/Quilldeck Preferences", &p, QD_PERM_READ), -1);
    // Parent references are refused as names: the folder above does exist, yet the answer is
    // false.
    EXPECT_FALSE(file_exists("..", &p));
}

TEST_F(PortableFiles, LockingAndDeleting) {
    qd::test::write_file(prefs() + "/a", "x");
    sfilepath p{};
    ASSERT_TRUE(get_prefs_filepath(&p));
    EXPECT_TRUE(file_exists("a", &p));
    EXPECT_FALSE(is_readonly("a", &p));
    // The return value tells the earlier state, not success: false means the file was unlocked
    // until now. A caller can use it to decide whether to unlock the file again.
    EXPECT_FALSE(make_file_readonly("a", &p)); // was not locked before
    EXPECT_TRUE(is_readonly("a", &p));
    EXPECT_TRUE(make_file_readonly("a", &p)); // already locked
    EXPECT_TRUE(delete_file("a", &p));
    EXPECT_FALSE(file_exists("a", &p));
    EXPECT_FALSE(delete_file("a", &p));
}

TEST_F(PortableFiles, CopyCarriesForksAndFinderInformationAndReplacesTheDestination) {
    // More than one 30,000-byte buffer of data.
    std::string data(70001, '\0');
    // 70001 bytes take two full buffers and a third of 10001. The pattern repeats every 256 bytes,
    // which does not divide 30,000, so a repeated or swapped buffer changes the contents.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    qd::test::write_file(prefs() + "/src", data);
    qd::test::write_file(prefs() + "/dst", "old backup");
    sfilepath p{};
    ASSERT_TRUE(get_prefs_filepath(&p));

    qd_finder_info info{};
    info.file_type = 0x70726566; // 'pref'
    info.creator = 0x54515458;   // 'TQTX'
    info.finder_flags = QD_FINDER_FLAG_INITED | 0x0400;
    // Where the attributes cannot be stored, the checks that depend on them are skipped and the
    // data copy is still tested.
    bool xattrs = set_finder_attributes("src", &p, &info);
    const std::string src_path = prefs() + "/src";
    if (xattrs) {
        ASSERT_EQ(::setxattr(src_path.c_str(), "user.qd.ResourceFork", "RSRC", 4, 0), 0);
    }

    ASSERT_TRUE(copy_file("src", &p, "dst", &p));
    EXPECT_EQ(qd::test::read_file(prefs() + "/dst"), data);
    if (xattrs) {
        qd_finder_info copied{};
        ASSERT_TRUE(get_finder_attributes("dst", &p, &copied));
        EXPECT_EQ(copied.file_type, info.file_type);
        EXPECT_EQ(copied.creator, info.creator);
        EXPECT_EQ(copied.finder_flags, 0x0400); // the inited bit is cleared
        char fork[8];
        const std::string dst_path = prefs() + "/dst";
        EXPECT_EQ(::getxattr(dst_path.c_str(), "user.qd.ResourceFork", fork, sizeof fork), 4);
    }
    // Nothing of the copy's scaffolding is left behind.
    int entries = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(prefs()))
        ++entries;
    // Only "src" and "dst" may remain; a leftover temporary file would raise the count.
    EXPECT_EQ(entries, 2);

    EXPECT_FALSE(copy_file("missing", &p, "dst", &p));
    EXPECT_EQ(qd::test::read_file(prefs() + "/dst"), data) << "a failed copy keeps the old file";
}

// What a copy killed midway left beside its destination goes with the next copy into the
// folder; a copy still being made by a live process stays.
TEST_F(PortableFiles, NextCopyClearsAwayStaleScaffolding) {
    // The child ends at once and waitpid reaps it, which yields a process id that no longer
    // belongs to a running process. It leaves through _exit so that it runs none of the parent's
    // exit handlers.
    pid_t gone = ::fork();
    if (gone == 0)
        ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string stale = prefs() + "/dst.qdcopy" + std::to_string(gone) + ".Ab12Cd";
    // The parent of the test process is alive and is a different process from this one, so its
    // scaffolding counts as a copy in progress. The id embedded in the name is all that sets the
    // two files apart for the cleanup.
    const std::string busy = prefs() + "/dst.qdcopy" + std::to_string(::getppid()) + ".Ef34Gh";
    qd::test::write_file(stale, "half a copy");
    qd::test::write_file(busy, "half a copy");
    qd::test::write_file(prefs() + "/src", "data");
    sfilepath p{};
    ASSERT_TRUE(get_prefs_filepath(&p));
    ASSERT_TRUE(copy_file("src", &p, "dst", &p));
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(busy));
}

} // namespace
