// The downloader against a real vsftpd on 127.0.0.1: listings and sizes, downloads into
// sub-folders, cancel, resume, the ways a server or the disk can fail, paths that would leave
// their folder, and files that are not as long as the catalogue says.
#include "qd_ftp_transfer.h"
#include "qd_full_disk.h"
#include "qd_tfl_downloader.h"
#include "qd_tfl_support.h"
#include "qd_vsftpd.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QObject>
#include <QPointer>
#include <QVariant>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

namespace fs = std::filesystem;
using qd::updater::testing::pattern_bytes;
using qd::updater::testing::Vsftpd;
using qd::updater::testing::VsftpdOptions;

// What a command delivered to its completion.
class Recorder : public QObject {
    Q_OBJECT
public:
    struct Call {
        int status;
        QString text;             // a failure's reason
        std::int64_t number = -1; // a size
        int entries = -1;         // a listing's files
    };
    std::vector<Call> calls;
    std::function<void(int)> on_call;

public slots:
    void done(int status, QObject *object) {
        Call call{status, {}};
        if (auto *text = qobject_cast<qd::updater::TextObject *>(object))
            call.text = text->text();
        if (auto *number = qobject_cast<qd::updater::NumberObject *>(object))
            call.number = number->value();
        if (auto *info = qobject_cast<TFLDownloaderDirectoryInfo *>(object))
            call.entries = info->countDirectoryEntries();
        calls.push_back(call);
        if (on_call)
            on_call(status);
    }
};

namespace {

QCoreApplication &app() {
    static int argc = 1;
    static char name[] = "updater_downloader_test";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *instance = new QCoreApplication(argc, argv);
    return *instance;
}

bool wait_until(const std::function<bool()> &pred, int timeout_ms = 20000) {
    QDeadlineTimer deadline(timeout_ms);
    while (!pred()) {
        if (deadline.hasExpired())
            return false;
        app().processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

std::string read_all(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every file below dir, relative, hidden ones too.
std::vector<std::string> files_below(const fs::path &dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir))
        return out;
    for (const auto &entry : fs::recursive_directory_iterator(dir))
        if (!entry.is_directory())
            out.push_back(fs::relative(entry.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

class DownloaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        std::string reason;
        if (!Vsftpd::available(&reason))
            GTEST_SKIP() << reason;
        server_ = std::make_unique<Vsftpd>(options());
        ASSERT_TRUE(server_->start()) << server_->error();
        std::string tmpl = (fs::temp_directory_path() / "qd-download-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        scratch_ = tmpl;
        target_ = scratch_ / "TFL";
    }
    void TearDown() override {
        downloader_.reset();
        server_.reset();
        if (!scratch_.empty())
            fs::remove_all(scratch_);
    }
    virtual VsftpdOptions options() const { return {}; }

    TFLDownloader &downloader(const std::string &server_id = {}) {
        if (!downloader_) {
            downloader_ = std::make_unique<TFLDownloader>(
                QString::fromStdString(server_id.empty() ? server_->server_id() : server_id));
            downloader_->setServerDirectory("/updates");
        }
        return *downloader_;
    }
    QString target() const { return QString::fromStdString(target_.string()); }
    const Recorder::Call &wait_for_calls(size_t count) {
        EXPECT_TRUE(wait_until([&] { return recorder_.calls.size() >= count; }))
            << "only " << recorder_.calls.size() << " of " << count << " completions";
        static Recorder::Call none{-99999, {}};
        return recorder_.calls.size() >= count ? recorder_.calls[count - 1] : none;
    }

    std::unique_ptr<Vsftpd> server_;
    std::unique_ptr<TFLDownloader> downloader_;
    Recorder recorder_;
    fs::path scratch_, target_;
};

TEST_F(DownloaderTest, SizesOfEntriesInOneFolderComeFromOneListing) {
    server_->put_pattern("updates/a.dmg", 1500, 1);
    server_->put_pattern("updates/b c.sh", 2048, 2);
    server_->put_pattern("updates/sub/d.pkg", 7, 3);
    TFLDownloader &d = downloader();
    d.downloadTotalFileSize({"a.dmg"}, &recorder_, "done");
    d.downloadTotalFileSize({"a.dmg", "b c.sh"}, &recorder_, "done");
    d.downloadTotalFileSize({"sub/d.pkg", "a.dmg"}, &recorder_, "done");
    wait_for_calls(3);
    ASSERT_EQ(recorder_.calls.size(), 3u);
    EXPECT_EQ(recorder_.calls[0].status, 1);
    EXPECT_EQ(recorder_.calls[0].number, 1500);
    EXPECT_EQ(recorder_.calls[1].number, 3548);
    EXPECT_EQ(recorder_.calls[2].number, 1507);
    ASSERT_EQ(d.directoryCache().size(), 2u) << "one listing for each folder";
    EXPECT_EQ(d.directoryCache()[0]->directoryName(), "/updates");
    EXPECT_EQ(d.directoryCache()[1]->directoryName(), "/updates/sub");
    EXPECT_FALSE(fs::exists("/tmp/TFLSizeOnly/a.dmg"));
}

TEST_F(DownloaderTest, ListingOfTheServerFolderNamesItsFiles) {
    server_->put("updates/Read Me.rtf", "{\\rtf1}");
    server_->put("updates/trailing ", "x");
    server_->put("updates/sub/inner", "x");
    downloader().downloadDirectoryInfo(&recorder_, "done");
    const auto &call = wait_for_calls(1);
    EXPECT_EQ(call.status, 1);
    EXPECT_EQ(call.entries, 2) << "the folder is not a file";
    const auto *info = downloader().getDirectoryInfoForDirectory(QString());
    ASSERT_NE(info, nullptr);
    EXPECT_NE(info->getFileEntryForFilename("Read Me.rtf"), nullptr);
    EXPECT_NE(info->getFileEntryForFilename("trailing "), nullptr);
}

TEST_F(DownloaderTest, FilesArriveWholeInTheirSubFoldersWithProgress) {
    const std::string a = server_->put_pattern("updates/a.dmg", 3 * 1024 * 1024 + 17, 4);
    const std::string b = server_->put_pattern("updates/sub/deeper/b c.sh", 4096, 5);
    QObject bar, status;
    bar.setProperty("value", -1);
    TFLDownloader &d = downloader();
    d.setProgressBar(&bar);
    d.setDownloadStatusField(&status);
    std::vector<int> values;
    d.downloadFiles({"a.dmg", "sub/deeper/b c.sh"}, target(), &recorder_, "done");
    ASSERT_TRUE(wait_until([&] {
        values.push_back(bar.property("value").toInt());
        return !recorder_.calls.empty();
    }));
    EXPECT_EQ(recorder_.calls[0].status, 1);
    EXPECT_EQ(read_all(target_ / "a.dmg"), a);
    EXPECT_EQ(read_all(target_ / "sub/deeper/b c.sh"), b);
    EXPECT_EQ(files_below(target_), (std::vector<std::string>{"a.dmg", "sub/deeper/b c.sh"}))
        << "no part file is left";
    EXPECT_EQ(bar.property("value").toInt(), 100);
    EXPECT_EQ(bar.property("maximum").toInt(), 100);
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end())) << "progress only grows";
    EXPECT_EQ(status.property("text").toString(), "") << "the status is cleared at the end";
}

TEST_F(DownloaderTest, AFileThatIsNoPlainFileOfTheListingIsMissing) {
    server_->put("updates/real.dmg", "data");
    fs::create_directories(fs::path(server_->files_dir()) / "updates/folder.dmg");
    fs::create_symlink("real.dmg", fs::path(server_->files_dir()) / "updates/link.dmg");
    for (const char *name : {"folder.dmg", "link.dmg", "absent.dmg"}) {
        SCOPED_TRACE(name);
        recorder_.calls.clear();
        downloader().downloadTotalFileSize({name}, &recorder_, "done");
        wait_for_calls(1);
        downloader().downloadFile(name, target(), &recorder_, "done");
        wait_for_calls(2);
        ASSERT_EQ(recorder_.calls.size(), 2u);
        EXPECT_EQ(recorder_.calls[0].status, kTFLDownloadFileMissing);
        EXPECT_EQ(recorder_.calls[1].status, kTFLDownloadFileMissing);
    }
    EXPECT_TRUE(files_below(target_).empty());
}

TEST_F(DownloaderTest, AListingThatDoesNotParseLeavesEveryFileMissing) {
    // A name that is not UTF-8 makes the whole listing unreadable.
    server_->put("updates/ok.dmg", "data");
    server_->put("updates/caf\xe9.txt", "data");
    downloader().downloadFile("ok.dmg", target(), &recorder_, "done");
    EXPECT_EQ(wait_for_calls(1).status, kTFLDownloadFileMissing);
    ASSERT_EQ(downloader().directoryCache().size(), 1u);
    EXPECT_EQ(downloader().directoryCache()[0]->countDirectoryEntries(), 0);
    EXPECT_FALSE(fs::exists(target_ / "ok.dmg"));
}

TEST_F(DownloaderTest, PathsThatLeaveTheirFolderAreRefusedBeforeAnyRequest) {
    server_->put("updates/a.dmg", "data");
    server_->put("outside.dmg", "data");
    fs::create_directories(target_ / "sub");
    for (const char *path : {"../outside.dmg", "/outside.dmg", "sub/../../outside.dmg", "a.dmg/..",
                             "", "x\r\nDELE a.dmg"}) {
        SCOPED_TRACE(path);
        recorder_.calls.clear();
        downloader().downloadFiles({"a.dmg", QString::fromUtf8(path)}, target() + "/sub",
                                   &recorder_, "done");
        EXPECT_EQ(wait_for_calls(1).status, kTFLDownloadFileMissing);
    }
    EXPECT_TRUE(downloader().directoryCache().empty()) << "nothing was asked of the server";
    EXPECT_TRUE(files_below(scratch_).empty());
}

TEST_F(DownloaderTest, ASubFolderThatIsALinkIsNotFollowed) {
    server_->put("updates/sub/a.dmg", "data");
    fs::create_directories(target_);
    fs::create_directories(scratch_ / "elsewhere");
    fs::create_directory_symlink(scratch_ / "elsewhere", target_ / "sub");
    downloader().downloadFile("sub/a.dmg", target(), &recorder_, "done");
    EXPECT_EQ(wait_for_calls(1).status, kTFLDownloadWriteFailed);
    EXPECT_TRUE(fs::is_empty(scratch_ / "elsewhere"));
}

TEST_F(DownloaderTest, AFailedListingFailsEveryPendingCommand) {
    server_->put("updates/a.dmg", "data");
    TFLDownloader &d = downloader();
    d.downloadFile("a.dmg", target(), &recorder_, "done");
    d.downloadTotalFileSize({"a.dmg"}, &recorder_, "done");
    server_->stop();
    wait_for_calls(2);
    ASSERT_EQ(recorder_.calls.size(), 2u);
    EXPECT_EQ(recorder_.calls[0].status, kTFLDownloadFailed);
    EXPECT_FALSE(recorder_.calls[0].text.isEmpty()) << "the reason travels with the failure";
    EXPECT_EQ(recorder_.calls[1].status, kTFLDownloadNeverRan);
}

TEST_F(DownloaderTest, ServersThatCannotBeReachedFailWithAReason) {
    qd::updater::testing::SilentListener silent;
    const std::pair<std::string, int> servers[] = {
        {"127.0.0.1:" + std::to_string(qd::updater::testing::refused_port()), 0},
        {"127.0.0.1:" + std::to_string(silent.port()), 1},
    };
    for (const auto &[server_id, which] : servers) {
        SCOPED_TRACE(server_id);
        recorder_.calls.clear();
        TFLDownloader d(QString::fromStdString(server_id));
        d.setTimeouts({300, 1, 1});
        d.downloadFile("a.dmg", target(), &recorder_, "done");
        const auto &call = wait_for_calls(1);
        EXPECT_EQ(call.status, kTFLDownloadFailed);
        EXPECT_FALSE(call.text.isEmpty());
    }
}

class SlowServerTest : public DownloaderTest {
protected:
    VsftpdOptions options() const override { return {4 * 1024 * 1024}; }
};

TEST_F(SlowServerTest, CancelInTheMiddleLeavesNoFileAndFlushesTheQueue) {
    server_->put_pattern("updates/big.dmg", 16 * 1024 * 1024, 6);
    server_->put("updates/small.dmg", "x");
    QObject bar;
    TFLDownloader &d = downloader();
    d.setProgressBar(&bar);
    d.downloadFile("big.dmg", target(), &recorder_, "done");
    d.downloadFile("small.dmg", target(), &recorder_, "done");
    ASSERT_TRUE(wait_until([&] { return bar.property("value").toInt() >= 5; }));
    d.cancelCommands();
    wait_for_calls(2);
    ASSERT_EQ(recorder_.calls.size(), 2u);
    EXPECT_EQ(recorder_.calls[0].status, kTFLDownloadCanceled);
    EXPECT_EQ(recorder_.calls[1].status, kTFLDownloadCanceled);
    EXPECT_TRUE(files_below(target_).empty()) << "neither the file nor its part is left";
    d.cancelCommands(); // nothing in flight: nothing happens
    EXPECT_EQ(recorder_.calls.size(), 2u);
}

TEST_F(SlowServerTest, AnInterruptedDownloadResumesToTheSameBytes) {
    const std::string bytes = server_->put_pattern("updates/big.dmg", 8 * 1024 * 1024, 7);
    fs::create_directories(target_);
    const int folder = ::open(target_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    const QByteArray url = QByteArray("ftp://") + server_->server_id().c_str() + "/updates/big.dmg";
    qd::updater::FtpTransfer transfer;
    std::optional<qd::updater::FtpResult> ended;
    auto done = [&](const qd::updater::FtpResult &r) { ended = r; };

    // The server goes away with part of the file received.
    ASSERT_TRUE(transfer.start_file(
        url, {folder, "big.dmg", -1, -1},
        [&](std::int64_t received) {
            if (received > 1024 * 1024)
                server_->stop();
        },
        done));
    ASSERT_TRUE(wait_until([&] { return ended.has_value(); }));
    EXPECT_EQ(ended->outcome, qd::updater::FtpOutcome::Failed) << ended->reason.toStdString();
    EXPECT_FALSE(fs::exists(target_ / "big.dmg"));
    const auto part = target_ / ".big.dmg.tflpart";
    ASSERT_TRUE(fs::exists(part));
    const auto kept = fs::file_size(part);
    EXPECT_GT(kept, 1024u * 1024u);
    EXPECT_LT(kept, bytes.size());

    ASSERT_TRUE(server_->start()) << server_->error();
    ended.reset();
    ASSERT_TRUE(transfer.start_file(url, {folder, "big.dmg", -1, -1}, {}, done));
    ASSERT_TRUE(wait_until([&] { return ended.has_value(); }));
    ::close(folder);
    EXPECT_EQ(ended->outcome, qd::updater::FtpOutcome::Done) << ended->reason.toStdString();
    EXPECT_TRUE(ended->resumed);
    EXPECT_EQ(ended->received, static_cast<std::int64_t>(bytes.size() - kept))
        << "only the rest came again";
    EXPECT_TRUE(read_all(target_ / "big.dmg") == bytes);
    EXPECT_EQ(files_below(target_), (std::vector<std::string>{"big.dmg"}));
}

TEST_F(DownloaderTest, FilesLongerOrShorterThanTheirCatalogueSizeAreRefused) {
    const long long served = 32LL * 1024 * 1024;
    server_->put_pattern("updates/endless.dmg", served, 8);
    server_->put_pattern("updates/short.dmg", 1000, 9);
    const std::string good = server_->put_pattern("updates/good.dmg", 4096, 10);
    fs::create_directories(target_);

    // At the transfer: stopped at the size plus at most one read.
    const int folder = ::open(target_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    qd::updater::FtpTransfer transfer;
    std::optional<qd::updater::FtpResult> ended;
    const std::int64_t limit = 1024 * 1024;
    ASSERT_TRUE(transfer.start_file(QByteArray("ftp://") + server_->server_id().c_str() +
                                        "/updates/endless.dmg",
                                    {folder, "endless.dmg", limit, limit}, {},
                                    [&](const qd::updater::FtpResult &r) { ended = r; }));
    ASSERT_TRUE(wait_until([&] { return ended.has_value(); }));
    ::close(folder);
    EXPECT_EQ(ended->outcome, qd::updater::FtpOutcome::TooLarge);
    EXPECT_LE(ended->received, limit + qd::updater::kFtpReadSize);
    EXPECT_LE(ended->bytes, limit);
    EXPECT_TRUE(files_below(target_).empty()) << "nothing of it is kept";

    // Through the downloader.
    struct Case {
        const char *file;
        std::int64_t size;
        int status;
    } cases[] = {
        {"endless.dmg", 2048, kTFLDownloadFailed},
        {"short.dmg", 1001, kTFLDownloadFailed},
        {"good.dmg", 4096, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        recorder_.calls.clear();
        downloader().downloadFiles({c.file}, target(), &recorder_, "done", {c.size});
        const auto &call = wait_for_calls(1);
        EXPECT_EQ(call.status, c.status);
        if (c.status < 0) {
            EXPECT_TRUE(call.text.contains(c.file)) << call.text.toStdString();
        }
    }
    EXPECT_EQ(files_below(target_), (std::vector<std::string>{"good.dmg"}));
    EXPECT_TRUE(read_all(target_ / "good.dmg") == good);
}

TEST_F(DownloaderTest, AFullDiskFailsTheDownloadAndKeepsNothing) {
    server_->put_pattern("updates/big.dmg", 4 * 1024 * 1024, 11);
    qd::updater::testing::FullDisk disk(target_.string());
    if (!disk.ready())
        GTEST_SKIP() << "neither a tmpfs nor a file size limit could be set up";
    downloader().downloadFile("big.dmg", target(), &recorder_, "done");
    const auto &call = wait_for_calls(1);
    EXPECT_EQ(call.status, kTFLDownloadWriteFailed) << disk.how();
    EXPECT_FALSE(call.text.isEmpty());
    EXPECT_TRUE(files_below(target_).empty()) << disk.how();
}

} // namespace

#include "downloader_test.moc"
