#include "qd_diag.h"

#include "qd_paths.h"
#include "qd_plist.h"
#include "qd_preferences.h"
#include "qd_test_env.h"
#include "qd_unprivileged.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using qd::cf::Dictionary;
using qd::cf::Number;

// This is the name given to the module, but the file lands under the scratch root, so tests reach
// it through scratch_.path().
constexpr const char *kReport = "/Users/Shared/QDBkgnd_Diags.txt";

class DiagTest : public ::testing::Test {
protected:
    void SetUp() override {
        diag_reset();
        // The last argument is append. It overrides the reset value of false, and
        // PreferencesOfTheWrongKindAreIgnored depends on it being true here.
        cc_diag_set_window_info("Quilldeck Background Diagnostics", kReport, 100, 300, 700, 300,
                                500, false, true);
    }
    void TearDown() override { diag_reset(); }

    // The level is passed as 64 bits so that 0x80000000 stays positive.
    void enable(uint32_t displevel, bool append = true) {
        diag_apply_preferences(
            Dictionary{{"Displevel", Number(static_cast<int64_t>(displevel))}, {"Append", append}});
    }
    std::string report() {
        // The file is closed before it is read. A later line opens it again, so a test can call
        // this repeatedly.
        close_diagnostic_window();
        return qd::test::read_file(scratch_.path(kReport));
    }

    qd::test::ScratchRoot scratch_;
};

// The fixture names the report but sets no Displevel, so all three kinds of line are held back.
// The file must not even be created, as it is opened only for a line that is shown.
TEST_F(DiagTest, DefaultSettingsWriteNothing) {
    diag_line("Connecting to Driver", kDiagProgress);
    diag_line(" ", kDiagFrame);
    diag_printf("x=%d", 1);
    close_diagnostic_window();
    EXPECT_FALSE(std::filesystem::exists(scratch_.path(kReport)));
    EXPECT_FALSE(diag_written());
}

TEST_F(DiagTest, DefaultsBeforeAnyConfiguration) {
    // A second reset undoes the window settings made in SetUp and leaves the built-in defaults.
    diag_reset();
    const diag_settings &d = diag_current_settings();
    EXPECT_EQ(d.file_name, "CC Diagnostics.txt");
    EXPECT_EQ(d.title, "CC Diagnostics Window");
    EXPECT_EQ(d.category_mask, 0x8000);
    EXPECT_EQ(d.level, 0);
    EXPECT_FALSE(d.append);
    EXPECT_EQ(d.x, 50);
    EXPECT_EQ(d.width, 400);
    EXPECT_EQ(d.max_lines, 500);
}

// Which of the agent's three kinds of line each setting lets through.
TEST_F(DiagTest, DisplevelFiltersByCategoryAndLevel) {
    struct Case {
        uint32_t displevel;
        bool frame, progress, formatted;
    };
    // The upper 16 bits are the category mask and the lower 16 the level, and a line needs both.
    // 0x00400000 has the category of formatted lines but level 0, so they stay hidden; 0x00406000
    // lets them through. Frame lines already pass at level 0, as 0x00020000 shows.
    const Case cases[] = {
        {0x0003FFFF, true, true, false},   {0x0043FFFF, true, true, true},
        {0x00020000, true, false, false},  {0x0001FFFE, false, false, false},
        {0x00400000, false, false, false}, {0x00406000, false, false, true},
        {0x80000000, false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.displevel);
        enable(c.displevel);
        EXPECT_EQ(diag_shown(kDiagFrame), c.frame);
        EXPECT_EQ(diag_shown(kDiagProgress), c.progress);
        EXPECT_EQ(diag_shown(kDiagFormatted), c.formatted);
    }
}

TEST_F(DiagTest, OnlyShownLinesReachTheFile) {
    enable(0x0003FFFF);
    diag_line("frame", kDiagFrame);
    diag_line("progress", kDiagProgress);
    // Mask 0x0003 lacks the 0x0040 bit that formatted lines need, so this one is dropped.
    diag_printf("formatted %d", 7);
    EXPECT_EQ(report(), "frame\r\nprogress\r\n");
}

TEST_F(DiagTest, TextsSplitAtLineBreaks) {
    struct Case {
        const char *text;
        const char *lines;
    };
    // A run of breaks in any mix counts as one, so "b\n\r\nc" has no blank line between. A leading
    // break does give an empty line, a trailing one adds nothing, and an empty text still writes
    // one line.
    const Case cases[] = {
        {"a\n\nb", "a\r\nb\r\n"},
        {"a\r\nb\r\n", "a\r\nb\r\n"},
        {"\nx", "\r\nx\r\n"},
        {"one", "one\r\n"},
        {"", "\r\n"},
        {" ", " \r\n"},
        {"a\rb\n\r\nc", "a\r\nb\r\nc\r\n"},
    };
    enable(0x0043FFFF);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Append is on, so without the removal each case would read the lines of those before it.
        std::filesystem::remove(scratch_.path(kReport));
        diag_line(c.text, kDiagProgress);
        EXPECT_EQ(report(), c.lines);
    }
}

TEST_F(DiagTest, LongLinesArePiecesOf1024) {
    enable(0x0043FFFF);
    // 2500 characters make two full pieces of 1024 and a rest of 452; nothing is lost.
    const std::string text(2500, 'q');
    diag_line(text.c_str(), kDiagProgress);
    EXPECT_EQ(report(), std::string(1024, 'q') + "\r\n" + std::string(1024, 'q') + "\r\n" +
                            std::string(452, 'q') + "\r\n");
}

TEST_F(DiagTest, PrintfIsCutAt511Characters) {
    enable(0x0043FFFF);
    // Unlike diag_line, which splits long text, diag_printf drops the rest: 89 of these 600
    // characters are gone.
    const std::string text(600, 'p');
    diag_printf("%s", text.c_str());
    EXPECT_EQ(report(), std::string(511, 'p') + "\r\n");
}

TEST_F(DiagTest, ItemListsAndNumbers) {
    enable(0x0043FFFF);
    // Null parts are skipped. When all are null no line is written, whereas an empty string would
    // give a blank one.
    diag_3line("Switching App to ", nullptr, "Finder", kDiagProgress);
    diag_3line(nullptr, nullptr, nullptr, kDiagProgress); // writes nothing at all
    diag_value_unsigned("v=", 0xBEEF, 16, " hex", kDiagProgress);
    diag_value_unsigned(nullptr, 5, 2, nullptr, kDiagProgress);
    diag_value_unsigned("z", 0, 36, nullptr, kDiagProgress);
    // INT64_MIN is here because its magnitude does not fit in a signed 64-bit number. Digits above
    // 9 are capitals, so 35 in base 36 is Z, and the unusable base 99 falls back to decimal.
    const diag_item items[] = {
        diag_item::num(-255, 16),        diag_item::str(" "),
        diag_item::num(INT64_MIN, 10),   diag_item::str(" "),
        diag_item::unum(35, 36),         diag_item::str(" "),
        diag_item::unum(UINT64_MAX, 16), diag_item::str(" "),
        diag_item::num(12, 99),
    };
    diag_items(items, kDiagProgress);
    EXPECT_EQ(report(), "Switching App to Finder\r\n"
                        "v=BEEF hex\r\n"
                        "101\r\n"
                        "z0\r\n"
                        "-FF -9223372036854775808 Z FFFFFFFFFFFFFFFF 12\r\n");
}

TEST_F(DiagTest, DateStampHasDateAndTime) {
    enable(0x0043FFFF);
    diag_timestamp(kDiagFrame);
    const std::string text = report();
    EXPECT_THAT(text, testing::MatchesRegex(
                          "[0-9]{2}/[0-9]{2}/[0-9]{2} -- [0-9]{2}:[0-9]{2}:[0-9]{2}\r\n"));
}

TEST_F(DiagTest, OverwriteWithoutAppendKeepsTheOldTail) {
    qd::test::write_file(scratch_.path(kReport), "0123456789abcdefghij\r\n");
    enable(0x0043FFFF, /*append=*/false);
    diag_line("new", kDiagProgress);
    // Writing starts at the beginning without truncating: "new" and its CR LF take five bytes,
    // replace "01234" and leave the rest from "5" on.
    EXPECT_EQ(report(), "new\r\n56789abcdefghij\r\n");
}

TEST_F(DiagTest, AppendGoesToTheEnd) {
    qd::test::write_file(scratch_.path(kReport), "old\r\n");
    enable(0x0043FFFF, /*append=*/true);
    diag_line("new", kDiagProgress);
    EXPECT_EQ(report(), "old\r\nnew\r\n");
}

TEST_F(DiagTest, NewFileIsCreatedWithMode0644) {
    // With an empty mask the process removes no permission bits, so the 0644 found below comes
    // from the code that creates the file. The mask is process-wide and is put back afterwards.
    const mode_t old_mask = ::umask(0);
    enable(0x0043FFFF);
    diag_line("x", kDiagProgress);
    EXPECT_TRUE(diag_written());
    close_diagnostic_window();
    ::umask(old_mask);
    // The flag covers only the time the report is open; closing clears it although the file
    // remains.
    EXPECT_FALSE(diag_written());
    struct stat st;
    ASSERT_EQ(::stat(scratch_.path(kReport).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644);
}

TEST_F(DiagTest, UnopenableFileDropsTheLineAndRetries) {
    const std::string shared = scratch_.path("/Users/Shared");
    std::filesystem::remove_all(shared);
    enable(0x0043FFFF);
    // The line is not kept for later. The next line simply tries to open the file again, and only
    // that one appears in the report.
    diag_line("lost", kDiagProgress);
    EXPECT_FALSE(diag_written());
    std::filesystem::create_directories(shared);
    diag_line("kept", kDiagProgress);
    EXPECT_EQ(report(), "kept\r\n");
}

TEST_F(DiagTest, PlantedLinkIsNotFollowed) {
    const std::string victim = scratch_.dir() + "/victim.txt";
    qd::test::write_file(victim, "precious");
    std::filesystem::create_symlink(victim, scratch_.path(kReport));
    enable(0x0043FFFF);
    diag_line("x", kDiagProgress);
    close_diagnostic_window();
    EXPECT_EQ(qd::test::read_file(victim), "precious");
}

// A second name of a file of ours, planted in the shared folder under the report's name, is
// not written through either.
TEST_F(DiagTest, PlantedHardLinkIsNotWrittenThrough) {
    const std::string victim = scratch_.dir() + "/victim.txt";
    qd::test::write_file(victim, "precious");
    std::filesystem::create_hard_link(victim, scratch_.path(kReport));
    enable(0x0043FFFF);
    ::testing::internal::CaptureStderr();
    diag_line("x", kDiagProgress);
    close_diagnostic_window();
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                ::testing::HasSubstr("not writing diagnostics"));
    EXPECT_EQ(qd::test::read_file(victim), "precious");
}

// The shared folder is everyone's: a file another user put there under the report's name,
// or a pipe or device, is not written into; standard error says so, once.
TEST_F(DiagTest, OnlyARegularFileOfOursIsWrittenInto) {
    const std::string path = scratch_.path(kReport);
    enable(0x0043FFFF);
    // Two lines are written per attempt, so a warning given for each line would show up twice.
    // Closing ends the attempt, and the next one may warn again.
    auto try_report = [&] {
        ::testing::internal::CaptureStderr();
        diag_line("first", kDiagProgress);
        diag_line("second", kDiagProgress);
        close_diagnostic_window();
        return ::testing::internal::GetCapturedStderr();
    };
    // Opening a pipe for writing normally blocks until someone reads it, and nobody does here. The
    // log must turn it down without hanging the test.
    ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0);
    std::string said = try_report();
    EXPECT_THAT(said, ::testing::HasSubstr("not writing diagnostics into " + path));
    EXPECT_EQ(said.find("not writing", said.find("not writing") + 1), std::string::npos)
        << "said once: " << said;
    std::filesystem::remove(path);

    // Giving a file to another user takes root, so other users skip this part.
    if (::geteuid() == 0) {
        qd::test::write_file(path, "planted");
        ASSERT_EQ(::chown(path.c_str(), qd::test::kUnprivilegedUid, qd::test::kUnprivilegedUid), 0);
        EXPECT_THAT(try_report(), ::testing::HasSubstr("not writing diagnostics"));
        EXPECT_EQ(qd::test::read_file(path), "planted");
        std::filesystem::remove(path);
    }
    // Once the name is free again, both lines are written and nothing is said.
    EXPECT_EQ(try_report(), "");
    EXPECT_EQ(qd::test::read_file(path), "first\r\nsecond\r\n");
}

TEST_F(DiagTest, PreferencesSetEveryField) {
    diag_apply_preferences(Dictionary{
        {"Displevel", Number(int32_t(0x00430010))},
        {"Append", false},
        {"Filename", "/Users/Shared/Other.txt"},
        {"Title", "T"},
        {"X", Number(int32_t(1))},
        {"Y", Number(int32_t(2))},
        {"Width", Number(int32_t(3))},
        {"Height", Number(int32_t(4))},
        {"MaxLines", Number(int32_t(5))},
        {"ShowWindow", true},
    });
    const diag_settings &d = diag_current_settings();
    // 0x00430010 splits into mask 0x0043 and level 0x0010.
    EXPECT_EQ(d.category_mask, 0x0043);
    EXPECT_EQ(d.level, 0x0010);
    EXPECT_FALSE(d.append);
    EXPECT_EQ(d.file_name, "/Users/Shared/Other.txt");
    EXPECT_EQ(d.title, "T");
    EXPECT_EQ((std::array{d.x, d.y, d.width, d.height, d.max_lines}),
              (std::array<int32_t, 5>{1, 2, 3, 4, 5}));
    EXPECT_TRUE(d.show_window);
}

TEST_F(DiagTest, SettingsComeFromTheCurrentHostDomain) {
    const qd::cf::PreferenceDomain by_host{"com.tavrenholm.quilldeck.background.diags",
                                           qd::cf::PreferenceUser::current,
                                           qd::cf::PreferenceHost::current};
    const qd::cf::PreferenceDomain any_host{by_host.application_id, qd::cf::PreferenceUser::current,
                                            qd::cf::PreferenceHost::any};
    qd::cf::reset_preferences_cache(); // HOME is this test's own
    qd::cf::set_preference("Displevel", Number(int32_t(0x0043FFFF)), by_host);
    qd::cf::set_preference("Append", false, by_host);
    // Only the current host's settings count.
    qd::cf::set_preference("Title", "elsewhere", any_host);
    // Synchronizing writes both domains out and the reset below empties the cache, so the settings
    // have to be read from storage.
    ASSERT_TRUE(qd::cf::synchronize_preferences(by_host).ok());
    ASSERT_TRUE(qd::cf::synchronize_preferences(any_host).ok());
    qd::cf::reset_preferences_cache();

    cc_diag_read_info(by_host.application_id);
    const diag_settings &d = diag_current_settings();
    EXPECT_EQ(d.category_mask, 0x0043);
    EXPECT_EQ(d.level, 0xFFFF);
    EXPECT_FALSE(d.append);
    // The current host's domain has no title, so the one from SetUp stays.
    EXPECT_EQ(d.title, "Quilldeck Background Diagnostics");
    // The cache would otherwise carry this test's settings into the next one.
    qd::cf::reset_preferences_cache();
}

TEST_F(DiagTest, PreferencesOfTheWrongKindAreIgnored) {
    diag_apply_preferences(Dictionary{
        {"Displevel", "lots"}, {"Append", Number(int32_t(0))}, {"Filename", Number(int32_t(3))}});
    const diag_settings &d = diag_current_settings();
    EXPECT_EQ(d.category_mask, 0x8000);
    // The number 0 is not taken for false, so append keeps the true from SetUp. The mask likewise
    // keeps its reset value.
    EXPECT_TRUE(d.append);
    EXPECT_EQ(d.file_name, kReport);
}

TEST_F(DiagTest, LongFileNamesAreCut) {
    // The name has 314 characters, 14 for the folder and 300 more, and is cut without an error.
    // The null title leaves the current one in place.
    const std::string name = "/Users/Shared/" + std::string(300, 'n');
    cc_diag_set_window_info(nullptr, name.c_str(), 0, 0, 0, 0, 0, false, false);
    EXPECT_EQ(diag_current_settings().file_name, name.substr(0, kDiagMaxFileName));
    EXPECT_EQ(diag_current_settings().title, "Quilldeck Background Diagnostics");
}

TEST(DiagTimestamp, Format) {
    struct Case {
        uid_t uid;
        timeval tv;
        const char *stamp;
    };
    // Only the time of day counts: whole days are dropped, so the 12345 days in the second case
    // leave 23:59:59. The user id is padded to three digits, but the microseconds are not padded,
    // so 5 of them print as ".5" and the last part is not a decimal fraction.
    const Case cases[] = {
        {501, {7 * 3600 + 5 * 60 + 9, 123}, "(501) 07:05:09.123"},
        {0, {86400 * 12345 + 23 * 3600 + 59 * 60 + 59, 999999}, "(000) 23:59:59.999999"},
        {7, {0, 0}, "(007) 00:00:00.0"},
        {65534, {3600, 5}, "(65534) 01:00:00.5"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(format_timestamp(c.uid, c.tv), c.stamp);
    const std::string now = timestamp();
    EXPECT_THAT(now,
                testing::MatchesRegex(R"(\([0-9]{3,}\) [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{1,6})"));
    // The clock moves on between calls, so only the part up to the closing bracket, the user id,
    // is compared.
    EXPECT_EQ(now.substr(0, now.find(')') + 1),
              format_timestamp(getuid(), {0, 0}).substr(0, now.find(')') + 1));
}

} // namespace
