#include "qd_tfl_downloader.h"

#include "qd_tfl_support.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using qd::updater::dispatch_completion;
using qd::updater::format_text;
using qd::updater::FtpOutcome;
using qd::updater::FtpResult;
using qd::updater::load_string;
using qd::updater::log_info;

namespace {

// A listing longer than this is no listing of an update folder.
constexpr std::int64_t kMaxListingBytes = 16 * 1024 * 1024;

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    Fd &operator=(Fd &&other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }

private:
    int fd_;
};

QString last_component(const QString &path) {
    return path.section(QLatin1Char('/'), -1);
}

QString join_path(const QString &directory, const QString &name) {
    if (directory.endsWith(QLatin1Char('/')))
        return directory + name;
    return directory + QLatin1Char('/') + name;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Commands

TFLDownloaderCommand::TFLDownloaderCommand(const QString &serverDirectory, QObject *target,
                                           const QByteArray &selector)
    : serverDirectory_(serverDirectory), completionTarget_(target), completionSelector_(selector) {}

TFLDownloaderCommand::~TFLDownloaderCommand() = default;

void TFLDownloaderCommand::beginCommandUsingDownloader(TFLDownloader *downloader) {
    downloader_ = downloader;
    setStatus(kTFLDownloadNeverRan);
    finish();
}

void TFLDownloaderCommand::setReturnObj(std::unique_ptr<QObject> owned) {
    ownedReturnObj_ = std::move(owned);
    returnObj_ = ownedReturnObj_.get();
}

void TFLDownloaderCommand::setReturnObjBorrowed(QObject *object) {
    ownedReturnObj_.reset();
    returnObj_ = object;
}

void TFLDownloaderCommand::transferProgress(std::int64_t) {}

void TFLDownloaderCommand::transferFinished(const FtpResult &result) {
    if (result.outcome == FtpOutcome::Done) {
        setStatus(kTFLDownloadNeverRan);
    } else {
        log_info(QStringLiteral("Load failed with reason: %1").arg(result.reason));
        setStatus(kTFLDownloadFailed);
        setReturnObj(std::make_unique<qd::updater::TextObject>(result.reason));
    }
    finish();
}

void TFLDownloaderCommand::finish() {
    if (downloader_ != nullptr && downloader_->currentCmd() == this)
        downloader_->finishedCurrentCommand();
}

TFLDownloaderDirectoryCommand::TFLDownloaderDirectoryCommand(const QString &directory,
                                                             const QString &serverDirectory,
                                                             QObject *target,
                                                             const QByteArray &selector)
    : TFLDownloaderCommand(serverDirectory, target, selector), directoryName_(directory) {}

std::unique_ptr<TFLDownloaderDirectoryCommand>
TFLDownloaderDirectoryCommand::newTFLDownloaderDirectoryCommandWithDirectory(
    const QString &directory, const QString &serverDirectory, QObject *target,
    const QByteArray &selector) {
    return std::unique_ptr<TFLDownloaderDirectoryCommand>(
        new TFLDownloaderDirectoryCommand(directory, serverDirectory, target, selector));
}

std::unique_ptr<TFLDownloaderDirectoryCommand>
TFLDownloaderDirectoryCommand::newTFLDownloaderDirectoryCommandWithServerDirectory(
    const QString &serverDirectory, QObject *target, const QByteArray &selector) {
    return newTFLDownloaderDirectoryCommandWithDirectory(QString(), serverDirectory, target,
                                                         selector);
}

void TFLDownloaderDirectoryCommand::beginCommandUsingDownloader(TFLDownloader *downloader) {
    downloader_ = downloader;
    const QByteArray url = downloader->ftpURLFromCommand(this, directoryName_, QString());
    if (url.isEmpty()) {
        setStatus(kTFLDownloadFailed);
        finish();
        return;
    }
    downloader->showIndeterminateProgress();
    downloader->showStatus(load_string(QStringLiteral("keyDownloadFolderInfo")));
    if (!downloader->beginDownloadRequest(url)) {
        setStatus(kTFLDownloadFailed);
        finish();
    }
}

void TFLDownloaderDirectoryCommand::transferFinished(const FtpResult &result) {
    if (result.outcome != FtpOutcome::Done) {
        log_info(QStringLiteral("Transfer failed due to: %1").arg(result.reason));
        setStatus(kTFLDownloadFailed);
        setReturnObj(std::make_unique<qd::updater::TextObject>(result.reason));
    } else {
        const QString name = downloader_->directoryFromCommand(this, directoryName_);
        auto *info = downloader_->addToCache(
            std::make_unique<TFLDownloaderDirectoryInfo>(name, result.data));
        setStatus(kTFLDownloadSuccess);
        setReturnObjBorrowed(info);
    }
    finish();
}

TFLDownloaderFilesCommand::TFLDownloaderFilesCommand(const QStringList &fileArray,
                                                     const QString &serverDirectory,
                                                     const QString &targetDirectory, bool sizeOnly,
                                                     QObject *target, const QByteArray &selector,
                                                     const QList<std::int64_t> &sizes)
    : TFLDownloaderCommand(serverDirectory, target, selector), fileArray_(fileArray),
      targetDirectory_(targetDirectory), sizeOnly_(sizeOnly), expectedSizes_(sizes) {}

std::unique_ptr<TFLDownloaderFilesCommand>
TFLDownloaderFilesCommand::newTFLDownloaderFilesCommandWithFileArray(
    const QStringList &fileArray, const QString &serverDirectory, const QString &targetDirectory,
    bool sizeOnly, QObject *target, const QByteArray &selector,
    const QList<std::int64_t> &expectedSizes) {
    return std::unique_ptr<TFLDownloaderFilesCommand>(new TFLDownloaderFilesCommand(
        fileArray, serverDirectory, targetDirectory, sizeOnly, target, selector, expectedSizes));
}

std::unique_ptr<TFLDownloaderFilesCommand>
TFLDownloaderFilesCommand::newTFLDownloaderFilesCommandWithFileName(const QString &fileName,
                                                                    const QString &serverDirectory,
                                                                    const QString &targetDirectory,
                                                                    bool sizeOnly, QObject *target,
                                                                    const QByteArray &selector) {
    return newTFLDownloaderFilesCommandWithFileArray(QStringList{fileName}, serverDirectory,
                                                     targetDirectory, sizeOnly, target, selector);
}

bool TFLDownloaderFilesCommand::createDirectoryTree(const QString &path) {
    const QString normal = QDir::cleanPath(QDir::fromNativeSeparators(path));
    log_info(QStringLiteral("Creating directory tree at path: %1").arg(normal));
    const QFileInfo existing(normal + QLatin1Char('/'));
    const QFileInfo plain(normal);
    if (plain.exists() || existing.exists()) {
        if (existing.isDir()) {
            log_info(QStringLiteral("...Already exists"));
            return true;
        }
        log_info(QStringLiteral("...Exists but isn't a path - Failed."));
        return false;
    }
    const QString parent = QFileInfo(normal).path();
    if (parent != normal && !createDirectoryTree(parent)) {
        log_info(QStringLiteral("Failed to create path: %1").arg(parent));
        return false;
    }
    log_info(QStringLiteral("Creating directory at path: %1").arg(normal));
    return QDir().mkdir(normal) || QFileInfo(normal).isDir();
}

bool TFLDownloaderFilesCommand::isContainedPath(const QString &path) {
    if (path.isEmpty() || path.startsWith(QLatin1Char('/')))
        return false;
    for (const QString &component : path.split(QLatin1Char('/'))) {
        if (component.isEmpty() || component == QLatin1String(".") ||
            component == QLatin1String(".."))
            return false;
        for (QChar c : component)
            if (c.unicode() < 0x20 || c.unicode() == 0x7f)
                return false;
    }
    return true;
}

std::int64_t TFLDownloaderFilesCommand::expectedSize(int index) const {
    return index < expectedSizes_.size() ? expectedSizes_[index] : -1;
}

void TFLDownloaderFilesCommand::beginCommandUsingDownloader(TFLDownloader *downloader) {
    downloader_ = downloader;
    processFilesCommand();
}

void TFLDownloaderFilesCommand::processFilesCommand() {
    if (completedCount_ == 0) {
        // Nothing the catalogue names may lead out of the folder it is written into; such a
        // command asks nothing of the server.
        for (const QString &path : fileArray_) {
            if (!isContainedPath(path)) {
                log_info(QStringLiteral("Refusing file path outside its folder: %1").arg(path));
                setStatus(kTFLDownloadFileMissing);
                finish();
                return;
            }
        }
        std::int64_t total = 0;
        for (const QString &path : fileArray_) {
            const QString folder = downloader_->ftpDirectoryFromCommand(this, QString(), path);
            const TFLDownloaderDirectoryInfo *info =
                downloader_->getDirectoryInfoForDirectory(folder);
            if (info == nullptr) {
                log_info(QStringLiteral("Getting directory info for: %1").arg(folder));
                TFLDownloader *downloader = downloader_;
                downloader->requeueCurrentAtFront();
                downloader->executeCommand(
                    TFLDownloaderDirectoryCommand::newTFLDownloaderDirectoryCommandWithDirectory(
                        folder, serverDirectory(), this, "onDirectoryComplete"));
                return;
            }
            const TFLDownloaderDirectoryEntry *entry =
                info->getFileEntryForFilename(last_component(path));
            if (entry == nullptr) {
                setStatus(kTFLDownloadFileMissing);
                finish();
                return;
            }
            total += entry->filesize();
        }
        log_info(QStringLiteral("Total filesize = %1")
                     .arg(TFLDownloaderDirectoryEntry::stringFilesizeFromLongLong(total)));
        if (sizeOnly_) {
            setStatus(kTFLDownloadSuccess);
            setReturnObj(std::make_unique<qd::updater::NumberObject>(total));
            finish();
            return;
        }
        totalSize_ = total;
        if (downloader_->progressBar() != nullptr)
            downloader_->showDeterminateProgress(0);
    }
    if (completedCount_ >= fileArray_.size()) {
        setStatus(kTFLDownloadSuccess);
        log_info(QStringLiteral("Finished Files Download"));
        finish();
        return;
    }
    if (!startNextFile())
        finish();
}

// Starts the download of the file at completedCount_; false (with the status set) when it
// cannot start.
bool TFLDownloaderFilesCommand::startNextFile() {
    const QString path = fileArray_.value(completedCount_);
    if (path.isEmpty()) {
        log_info(QStringLiteral("No Filename to Download"));
        setStatus(kTFLDownloadFileMissing);
        return false;
    }
    const QByteArray url = downloader_->ftpURLFromCommand(this, QString(), path);
    if (url.isEmpty()) {
        log_info(QStringLiteral("Cannot make URL"));
        setStatus(kTFLDownloadFileMissing);
        return false;
    }
    currentName_ = last_component(path);
    shownRemaining_.clear();
    showFileStatus(-1);

    // The folder, then each sub-folder of the path below it without following links, so
    // that what is written stays inside the target folder.
    if (targetDirectory_.isEmpty() || !createDirectoryTree(targetDirectory_)) {
        log_info(QStringLiteral("Creating directory failed"));
        setStatus(kTFLDownloadWriteFailed);
        return false;
    }
    Fd folder(::open(QFile::encodeName(targetDirectory_).constData(),
                     O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const QStringList components = path.split(QLatin1Char('/'));
    for (qsizetype i = 0; folder.get() >= 0 && i + 1 < components.size(); ++i) {
        const QByteArray name = QFile::encodeName(components[i]);
        if (::mkdirat(folder.get(), name.constData(), 0755) != 0 && errno != EEXIST) {
            folder = Fd();
            break;
        }
        Fd sub(::openat(folder.get(), name.constData(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        folder = std::move(sub);
    }
    if (folder.get() < 0) {
        log_info(QStringLiteral("Creating directory failed"));
        setStatus(kTFLDownloadWriteFailed);
        return false;
    }

    qd::updater::FtpFileTarget target;
    target.folder_fd = folder.get();
    target.name = currentName_;
    target.expected = expectedSize(completedCount_);
    if (target.expected >= 0) {
        target.limit = target.expected;
    } else {
        // Without a size of its own a file may be as long as the server's listing says.
        const QString listed = downloader_->ftpDirectoryFromCommand(this, QString(), path);
        const auto *info = downloader_->getDirectoryInfoForDirectory(listed);
        const auto *entry = info ? info->getFileEntryForFilename(currentName_) : nullptr;
        target.limit = entry ? entry->filesize() : -1;
    }
    if (!downloader_->beginFileRequest(url, target)) {
        setStatus(kTFLDownloadFileMissing);
        return false;
    }
    return true;
}

void TFLDownloaderFilesCommand::showFileStatus(std::int64_t remaining) {
    QString text = format_text(load_string(QStringLiteral("keyDownloadFileName")), {currentName_});
    if (remaining >= 0 && qd::updater::has_string_loader()) {
        const QString size = TFLDownloaderDirectoryEntry::stringFilesizeFromLongLong(remaining);
        if (size == shownRemaining_)
            return;
        shownRemaining_ = size;
        text += QLatin1Char(' ') +
                format_text(load_string(QStringLiteral("keyDownloadRemaining")), {size});
    }
    downloader_->showStatus(text);
}

void TFLDownloaderFilesCommand::transferProgress(std::int64_t bytes) {
    if (downloader_->progressBar() == nullptr)
        return;
    receivedSize_ = completedBytes_ + bytes;
    const double percent = totalSize_ > 0 ? static_cast<double>(receivedSize_) * 100.0 /
                                                static_cast<double>(totalSize_)
                                          : 0.0;
    downloader_->showDeterminateProgress(percent);
    showFileStatus(std::max<std::int64_t>(0, totalSize_ - receivedSize_));
}

void TFLDownloaderFilesCommand::transferFinished(const FtpResult &result) {
    switch (result.outcome) {
    case FtpOutcome::Done:
        completedBytes_ += result.bytes;
        ++completedCount_;
        processFilesCommand();
        return;
    case FtpOutcome::Canceled: // the downloader ends a canceled command itself
        return;
    case FtpOutcome::Failed:
        log_info(QStringLiteral("Transfer failed due to: %1").arg(result.reason));
        setStatus(kTFLDownloadFailed);
        setReturnObj(std::make_unique<qd::updater::TextObject>(result.reason));
        break;
    case FtpOutcome::TooLarge:
    case FtpOutcome::TooShort: {
        // The file is not the one the catalogue describes: nothing of it is kept.
        const QString reason =
            QStringLiteral("%1: %2").arg(fileArray_.value(completedCount_), result.reason);
        log_info(QStringLiteral("Refusing downloaded file %1").arg(reason));
        setStatus(kTFLDownloadFailed);
        setReturnObj(std::make_unique<qd::updater::TextObject>(reason));
        break;
    }
    case FtpOutcome::WriteFailed:
        log_info(QStringLiteral("Writing file failed: %1").arg(result.reason));
        setStatus(kTFLDownloadWriteFailed);
        setReturnObj(std::make_unique<qd::updater::TextObject>(result.reason));
        break;
    }
    finish();
}

void TFLDownloaderFilesCommand::onDirectoryComplete(int status, QObject *object) {
    if (status >= 0)
        return; // this command runs again from the queue
    setStatus(status);
    if (status == kTFLDownloadFailed) {
        if (auto *text = qobject_cast<qd::updater::TextObject *>(object))
            setReturnObj(std::make_unique<qd::updater::TextObject>(text->text()));
    }
}

// ---------------------------------------------------------------------------------------
// The downloader

TFLDownloader::TFLDownloader(const QString &serverID, QObject *parent)
    : QObject(parent), serverID_(serverID),
      mURLHandle_(std::make_unique<qd::updater::FtpTransfer>()) {}

TFLDownloader::~TFLDownloader() {
    // Stop the transfer before the commands it reports to go away.
    mURLHandle_.reset();
}

void TFLDownloader::setTimeouts(const qd::updater::FtpTimeouts &timeouts) {
    mURLHandle_->set_timeouts(timeouts);
}

QString TFLDownloader::normalizedDirectory(const QString &directory) {
    QString out;
    out.reserve(directory.size());
    for (QChar c : directory) {
        if (c == QLatin1Char('/') && out.endsWith(QLatin1Char('/')))
            continue;
        out += c;
    }
    if (out.size() > 1 && out.endsWith(QLatin1Char('/')))
        out.chop(1);
    return out;
}

void TFLDownloader::setServerDirectory(const QString &directory) {
    serverDirectory_ = normalizedDirectory(directory);
}

void TFLDownloader::downloadFile(const QString &path, const QString &localPath, QObject *target,
                                 const QByteArray &endSelector) {
    queueCommand(TFLDownloaderFilesCommand::newTFLDownloaderFilesCommandWithFileName(
        path, serverDirectory_, localPath, false, target, endSelector));
}

void TFLDownloader::downloadFiles(const QStringList &paths, const QString &localPath,
                                  QObject *target, const QByteArray &endSelector,
                                  const QList<std::int64_t> &expectedSizes) {
    queueCommand(TFLDownloaderFilesCommand::newTFLDownloaderFilesCommandWithFileArray(
        paths, serverDirectory_, localPath, false, target, endSelector, expectedSizes));
}

void TFLDownloader::downloadTotalFileSize(const QStringList &paths, QObject *target,
                                          const QByteArray &endSelector) {
    queueCommand(TFLDownloaderFilesCommand::newTFLDownloaderFilesCommandWithFileArray(
        paths, serverDirectory_, QStringLiteral("/tmp/TFLSizeOnly"), true, target, endSelector));
}

void TFLDownloader::downloadDirectoryInfo(QObject *target, const QByteArray &endSelector) {
    queueCommand(TFLDownloaderDirectoryCommand::newTFLDownloaderDirectoryCommandWithServerDirectory(
        serverDirectory_, target, endSelector));
}

void TFLDownloader::downloadDirectoryInfoForDirectory(const QString &directory, QObject *target,
                                                      const QByteArray &endSelector) {
    queueCommand(TFLDownloaderDirectoryCommand::newTFLDownloaderDirectoryCommandWithDirectory(
        normalizedDirectory(directory), serverDirectory_, target, endSelector));
}

void TFLDownloader::cancelCommands() {
    mURLHandle_->cancel();
}

void TFLDownloader::queueCommand(std::unique_ptr<TFLDownloaderCommand> command) {
    if (!command)
        return;
    if (!currentCmd_ && commandQueue_.empty())
        executeCommand(std::move(command));
    else
        commandQueue_.push_back(std::move(command));
}

void TFLDownloader::executeCommand(std::unique_ptr<TFLDownloaderCommand> command) {
    currentCmd_ = std::move(command);
    currentCmd_->beginCommandUsingDownloader(this);
}

void TFLDownloader::requeueCurrentAtFront() {
    if (currentCmd_)
        commandQueue_.push_front(std::move(currentCmd_));
}

void TFLDownloader::finishedCurrentCommand() {
    if (!currentCmd_)
        return;
    const std::int32_t status = currentCmd_->status();
    if (progressBar_ != nullptr && progressBar_->property("maximum").toInt() == 0) {
        // An indeterminate bar stops moving.
        progressBar_->setProperty("maximum", 100);
        progressBar_->setProperty("value", 0);
    }
    showStatus(QString());
    std::unique_ptr<TFLDownloaderCommand> finished = std::move(currentCmd_);
    const QPointer<TFLDownloader> self(this);
    dispatch_completion(status, finished->completionTarget(), finished->completionSelector(),
                        finished->returnObj());
    if (self && status < 0) {
        while (self && !commandQueue_.empty()) {
            std::unique_ptr<TFLDownloaderCommand> pending = std::move(commandQueue_.front());
            commandQueue_.pop_front();
            if (status == kTFLDownloadCanceled) {
                pending->setStatus(kTFLDownloadCanceled);
                pending->setReturnObjBorrowed(nullptr);
            }
            dispatch_completion(pending->status(), pending->completionTarget(),
                                pending->completionSelector(), pending->returnObj());
        }
    } else if (self && !currentCmd_ && !commandQueue_.empty()) {
        std::unique_ptr<TFLDownloaderCommand> next = std::move(commandQueue_.front());
        commandQueue_.pop_front();
        executeCommand(std::move(next));
    }
    // The finished command may still be on the stack below us (it reported its own end).
    finished.release()->deleteLater();
}

TFLDownloaderDirectoryInfo *
TFLDownloader::getDirectoryInfoForDirectory(const QString &directory) const {
    QString name = !directory.isEmpty()          ? directory
                   : !serverDirectory_.isEmpty() ? serverDirectory_
                                                 : QStringLiteral("/");
    name = normalizedDirectory(name);
    for (const auto &info : directoryCache_)
        if (info->directoryName() == name)
            return info.get();
    return nullptr;
}

TFLDownloaderDirectoryInfo *
TFLDownloader::addToCache(std::unique_ptr<TFLDownloaderDirectoryInfo> info) {
    directoryCache_.push_back(std::move(info));
    return directoryCache_.back().get();
}

QString TFLDownloader::directoryFromCommand(const TFLDownloaderCommand *command,
                                            const QString &directory) const {
    if (!directory.isEmpty())
        return normalizedDirectory(directory);
    if (command != nullptr && !command->serverDirectory().isEmpty())
        return normalizedDirectory(command->serverDirectory());
    if (!serverDirectory_.isEmpty())
        return serverDirectory_;
    return QStringLiteral("/");
}

QString TFLDownloader::ftpDirectoryFromCommand(const TFLDownloaderCommand *command,
                                               const QString &directory,
                                               const QString &filename) const {
    const QString full = join_path(directoryFromCommand(command, directory), filename);
    const qsizetype slash = full.lastIndexOf(QLatin1Char('/'));
    return normalizedDirectory(slash <= 0 ? QStringLiteral("/") : full.left(slash));
}

QString TFLDownloader::ftpPathFromCommand(const TFLDownloaderCommand *command,
                                          const QString &directory, const QString &filename) const {
    const QString folder = directoryFromCommand(command, directory);
    QString path;
    if (!filename.isEmpty())
        path = join_path(folder, filename);
    else
        path = folder == QLatin1String("/") ? folder : folder + QLatin1Char('/');
    return QStringLiteral("ftp://%1%2").arg(serverID_, path);
}

QByteArray TFLDownloader::ftpURLFromCommand(const TFLDownloaderCommand *command,
                                            const QString &directory,
                                            const QString &filename) const {
    const QString path = ftpPathFromCommand(command, directory, filename);
    const qsizetype host_end = path.indexOf(QLatin1Char('/'), 6); // after "ftp://"
    if (serverID_.isEmpty() || host_end < 0)
        return {};
    // Everything that is not plain in a URL path is escaped, "%", "?", "#" and ";" too, so
    // that a file name never turns into a query, a fragment or a transfer type.
    const QByteArray escaped =
        QUrl::toPercentEncoding(path.mid(host_end), "/-._~!$&'()*+,=:@", "%?#;");
    const QByteArray url = path.left(host_end).toUtf8() + escaped;
    if (!QUrl(QString::fromUtf8(url), QUrl::StrictMode).isValid())
        return {};
    return url;
}

bool TFLDownloader::beginDownloadRequest(const QByteArray &url) {
    log_info(QStringLiteral("Beginning download for URL:"));
    log_info(QString::fromUtf8(url));
    return mURLHandle_->start_listing(url, kMaxListingBytes,
                                      [this](const FtpResult &result) { onTransferEnded(result); });
}

bool TFLDownloader::beginFileRequest(const QByteArray &url,
                                     const qd::updater::FtpFileTarget &target) {
    log_info(QStringLiteral("Beginning download for URL:"));
    log_info(QString::fromUtf8(url));
    return mURLHandle_->start_file(
        url, target, [this](std::int64_t bytes) { onTransferProgress(bytes); },
        [this](const FtpResult &result) { onTransferEnded(result); });
}

void TFLDownloader::onTransferProgress(std::int64_t bytes) {
    if (currentCmd_)
        currentCmd_->transferProgress(bytes);
}

void TFLDownloader::onTransferEnded(const FtpResult &result) {
    if (!currentCmd_)
        return;
    if (result.outcome == FtpOutcome::Canceled) {
        currentCmd_->setStatus(kTFLDownloadCanceled);
        finishedCurrentCommand();
        return;
    }
    currentCmd_->transferFinished(result);
}

void TFLDownloader::showIndeterminateProgress() {
    if (progressBar_ == nullptr)
        return;
    progressBar_->setProperty("minimum", 0);
    progressBar_->setProperty("maximum", 0);
}

void TFLDownloader::showDeterminateProgress(double percent) {
    if (progressBar_ == nullptr)
        return;
    progressBar_->setProperty("minimum", 0);
    progressBar_->setProperty("maximum", 100);
    progressBar_->setProperty("value", static_cast<int>(std::clamp(percent, 0.0, 100.0)));
}

void TFLDownloader::showStatus(const QString &text) {
    if (downloadStatusField_ != nullptr)
        downloadStatusField_->setProperty("text", text);
}
