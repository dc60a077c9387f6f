// Listing lines, size texts, URLs and the paths a download may write to.
#include "qd_tfl_directory_info.h"
#include "qd_tfl_downloader.h"
#include "qd_tfl_support.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

namespace {

// A listing line goes to the UNIX grammar first, then to the DOS one.
struct LineCase {
    const char *line;
    char grammar; // 'U', 'D' or '-' (neither)
    const char *name;
    std::int64_t size;
    bool is_dir;
};

const LineCase kLines[] = {
    {"-rw-r--r--   1 ftp  ftp   1048576 Dec  1 10:15 Read Me.rtf", 'U', "Read Me.rtf", 1048576,
     false},
    {"-rw-r--r--    1 0        0            2048 Mar 04  2020 old.dmg", 'U', "old.dmg", 2048,
     false},
    {"-rw-r--r--    1 0        0               5 Jan 05 04:00 trailing  ", 'U', "trailing  ", 5,
     false},
    {"-rw-r--r--    1 0        0               7 Jan 05 04:00 tab\there", 'U', "tab", 7, false},
    {"-rw-r--r--    1 0        0               9 Jan 05 04:00 crlf.txt\r", 'U', "crlf.txt", 9,
     false},
    {"-rw-r--r--    1 0        0     99999999999 Jan 05 04:00 huge.iso", 'U', "huge.iso",
     99999999999, false},
    {"drwxr-xr-x    2 0        0            4096 Jan 05 04:00 Updates", 'U', "Updates", 4096, true},
    {"total 8", '-', "", 0, false},
    {"-rw-r--r--   1 ftp  ftp       big Dec  1 10:15 x", '-', "", 0, false},
    // What the UNIX grammar refuses after its first field the DOS one reads as a file of size
    // 0 whose name no request asks for.
    {"lrwxrwxrwx    1 0        0               5 Jan 05 04:00 link -> a.dmg", 'D',
     "0               5 Jan 05 04:00 link -> a.dmg", 0, false},
    {"-rw-r--r--    1 0        0               3 Jan 05", 'D', "0               3 Jan 05", 0,
     false},
    {"12-01-07  10:15AM       <DIR>          Updates", 'D', "Updates", 0, true},
    {"12-01-07  10:15AM       <dir>          lower", 'D', "lower", 0, true},
    {"12-01-07  10:15AM              2048 setup.sh", 'D', "setup.sh", 2048, false},
    {"12-01-07  10:15AM              2048 two words.txt\r", 'D', "two words.txt", 2048, false},
    {"12-01-07  10:15AM", '-', "", 0, false},
    {"", '-', "", 0, false},
};

TEST(DirectoryListing, EachLineParsesByTheFirstGrammarThatTakesIt) {
    for (const LineCase &c : kLines) {
        SCOPED_TRACE(c.line);
        QString name;
        std::int64_t size = -1;
        bool is_dir = true;
        const QString line = QString::fromUtf8(c.line);
        char grammar = '-';
        if (TFLDownloaderDirectoryInfo::parseUNIXEntry(line, &name, &size, &is_dir))
            grammar = 'U';
        else if (TFLDownloaderDirectoryInfo::parseWindowsEntry(line, &name, &size, &is_dir))
            grammar = 'D';
        EXPECT_EQ(grammar, c.grammar);
        if (grammar != '-') {
            EXPECT_EQ(name, QString::fromUtf8(c.name));
            EXPECT_EQ(size, c.size);
            EXPECT_EQ(is_dir, c.is_dir);
        }
    }
}

TEST(DirectoryListing, KeepsFilesInListingOrderAndSkipsFoldersLinksAndNoise) {
    const QByteArray unix_listing =
        "total 8\n"
        "drwxr-xr-x    2 0        0            4096 Jan 05 04:00 sub\n"
        "-rw-r--r--    1 0        0             100 Jan 05 04:00 b.dmg\n"
        "lrwxrwxrwx    1 ftp      ftp             5 Jan 05 04:00 l -> b.dmg\n"
        "-rw-r--r--    1 0        0             200 Mar 04  2020 a b\n";
    TFLDownloaderDirectoryInfo unix_info("/updates", unix_listing);
    ASSERT_EQ(unix_info.countDirectoryEntries(), 2);
    EXPECT_EQ(unix_info.directoryEntryAtIndex(0)->filename(), "b.dmg");
    EXPECT_EQ(unix_info.directoryEntryAtIndex(1)->filename(), "a b");
    EXPECT_EQ(unix_info.getFileEntryForFilename("a b")->filesize(), 200);
    EXPECT_EQ(unix_info.getFileEntryForFilename("sub"), nullptr);
    EXPECT_EQ(unix_info.getFileEntryForFilename("l"), nullptr);
    EXPECT_EQ(unix_info.directoryEntryAtIndex(2), nullptr);

    const QByteArray dos_listing = "12-01-07  10:15AM       <DIR>          Updates\r\n"
                                   "12-01-07  10:15AM              2048 setup.sh\r\n"
                                   "12-01-07  10:16AM          10485760 Suite 2.dmg\r\n";
    TFLDownloaderDirectoryInfo dos_info("/", dos_listing);
    ASSERT_EQ(dos_info.countDirectoryEntries(), 2);
    EXPECT_EQ(dos_info.getFileEntryForFilename("setup.sh")->filesize(), 2048);
    EXPECT_EQ(dos_info.getFileEntryForFilename("Suite 2.dmg")->filesize(), 10485760);
}

TEST(DirectoryListing, NotUtf8OrNothingAtAllIsAnEmptyFolder) {
    TFLDownloaderDirectoryInfo bad("/", "-rw-r--r--    1 0  0  5 Jan 05 04:00 caf\xe9\n"
                                        "-rw-r--r--    1 0  0  5 Jan 05 04:00 ok\n");
    EXPECT_EQ(bad.countDirectoryEntries(), 0);
    TFLDownloaderDirectoryInfo missing("/", QByteArray());
    EXPECT_EQ(missing.countDirectoryEntries(), 0);
    EXPECT_EQ(missing.directoryName(), "/");
}

TEST(SizeText, FollowsTheDecimalUnits) {
    EXPECT_EQ(TFLDownloaderDirectoryEntry::stringFilesizeFromLongLong(5), " ")
        << "no main window, no text";
    qd::updater::set_string_loader([](const QString &key) {
        if (key == "keySizeUnderOneKilo")
            return QString("< 1 KB");
        if (key == "keySizeInKilo")
            return QString("%d KB");
        if (key == "keySizeInMegs")
            return QString("%d.%d MB");
        return key;
    });
    const std::pair<std::int64_t, const char *> cases[] = {
        {-1, "< 1 KB"},      {999, "< 1 KB"},     {1000, "1 KB"},        {999999, "999 KB"},
        {1000000, "1.0 MB"}, {1099999, "1.0 MB"}, {25600000, "25.6 MB"}, {1999999999, "1999.9 MB"},
    };
    for (const auto &[size, text] : cases)
        EXPECT_EQ(TFLDownloaderDirectoryEntry::stringFilesizeFromLongLong(size), text) << size;
    qd::updater::set_string_loader({});
}

TEST(DownloaderPaths, UrlsJoinServerFolderAndFile) {
    TFLDownloader downloader("ftp.example:2121");
    struct Case {
        const char *server_directory, *directory, *file, *url;
    } cases[] = {
        {"/", "", "", "ftp://ftp.example:2121/"},
        {"/", "", "a.dmg", "ftp://ftp.example:2121/a.dmg"},
        {"/updates/", "", "", "ftp://ftp.example:2121/updates/"},
        {"/updates", "", "sub/a b.dmg", "ftp://ftp.example:2121/updates/sub/a%20b.dmg"},
        {"//updates//x/", "", "f", "ftp://ftp.example:2121/updates/x/f"},
        {"/updates", "/other", "", "ftp://ftp.example:2121/other/"},
        {"/u", "", "100%;type=a#frag?q", "ftp://ftp.example:2121/u/100%25%3Btype=a%23frag%3Fq"},
        {"/u", "", "caf\xc3\xa9", "ftp://ftp.example:2121/u/caf%C3%A9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        downloader.setServerDirectory(QString::fromUtf8(c.server_directory));
        EXPECT_EQ(downloader.ftpURLFromCommand(nullptr, QString::fromUtf8(c.directory),
                                               QString::fromUtf8(c.file)),
                  QByteArray(c.url));
    }
    downloader.setServerDirectory("/updates/");
    EXPECT_EQ(downloader.serverDirectory(), "/updates");
    EXPECT_EQ(downloader.ftpDirectoryFromCommand(nullptr, QString(), "sub/a.dmg"), "/updates/sub");
    EXPECT_EQ(downloader.ftpDirectoryFromCommand(nullptr, QString(), "a.dmg"), "/updates");
    downloader.setServerDirectory("/");
    EXPECT_EQ(downloader.ftpDirectoryFromCommand(nullptr, QString(), "a.dmg"), "/");
    downloader.setServerDirectory(QString());
    EXPECT_EQ(downloader.directoryFromCommand(nullptr, QString()), "/");
}

TEST(DownloaderPaths, OnlyPathsThatStayInTheirFolderAreDownloaded) {
    const std::pair<const char *, bool> cases[] = {
        {"a.dmg", true},   {"sub/a.dmg", true},    {"a b/c d", true}, {"..a", true},
        {"", false},       {"/etc/passwd", false}, {"../a", false},   {"sub/../../a", false},
        {"sub/..", false}, {"./a", false},         {"a//b", false},   {"a/", false},
        {"a\nb", false},   {"a\rDELE x", false},
    };
    for (const auto &[path, ok] : cases)
        EXPECT_EQ(TFLDownloaderFilesCommand::isContainedPath(QString::fromUtf8(path)), ok) << path;
}

TEST(CocoaFormat, FillsConversionsInOrder) {
    EXPECT_EQ(qd::updater::format_text("%@ of %d (%ld%%) %lld %x", {"a", "2", "3", "4"}),
              "a of 2 (3%) 4 %x");
    EXPECT_EQ(qd::updater::format_text("%@ and %@", {"one"}), "one and ");
}

} // namespace
