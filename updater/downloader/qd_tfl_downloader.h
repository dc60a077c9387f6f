// The updater's FTP downloader: a queue of commands that run one at a time against one
// server — folder listings, file downloads and size requests. Before it fetches or sizes a
// file it lists the file's server folder once and keeps the listing, so every size comes
// from the server's own listing. Transfers run off the main thread; progress, the status
// text and every completion reach the caller on the main thread.
#pragma once

#include "qd_ftp_transfer.h"
#include "qd_tfl_directory_info.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

class TFLDownloader;

// Status codes of a command.
enum : std::int32_t {
    kTFLDownloadSuccess = 1,
    kTFLDownloadCanceled = -10001,
    kTFLDownloadFailed = -10002,
    kTFLDownloadNeverRan = -10004,
    kTFLDownloadFileMissing = -10005,
    kTFLDownloadWriteFailed = -10006,
};

class TFLDownloaderCommand : public QObject {
    Q_OBJECT
public:
    ~TFLDownloaderCommand() override;

    // Starts the command; the base class finishes at once.
    virtual void beginCommandUsingDownloader(TFLDownloader *downloader);

    TFLDownloader *downloader() const { return downloader_; }
    const QString &serverDirectory() const { return serverDirectory_; }
    QObject *completionTarget() const { return completionTarget_; }
    const QByteArray &completionSelector() const { return completionSelector_; }
    std::int32_t status() const { return status_; }
    void setStatus(std::int32_t status) { status_ = status; }
    QObject *returnObj() const { return returnObj_; }
    // An object the command owns, or one it only points at (a cached listing).
    void setReturnObj(std::unique_ptr<QObject> owned);
    void setReturnObjBorrowed(QObject *object);

    // The transfer's callbacks, passed on by the downloader.
    virtual void transferProgress(std::int64_t bytes);
    virtual void transferFinished(const qd::updater::FtpResult &result);

protected:
    TFLDownloaderCommand(const QString &serverDirectory, QObject *target,
                         const QByteArray &selector);
    void finish(); // ends the command through the downloader

    TFLDownloader *downloader_ = nullptr;

private:
    QString serverDirectory_;
    QPointer<QObject> completionTarget_;
    QByteArray completionSelector_;
    std::int32_t status_ = kTFLDownloadNeverRan;
    std::unique_ptr<QObject> ownedReturnObj_;
    QObject *returnObj_ = nullptr;
};

class TFLDownloaderDirectoryCommand : public TFLDownloaderCommand {
    Q_OBJECT
public:
    static std::unique_ptr<TFLDownloaderDirectoryCommand>
    newTFLDownloaderDirectoryCommandWithDirectory(const QString &directory,
                                                  const QString &serverDirectory, QObject *target,
                                                  const QByteArray &selector);
    static std::unique_ptr<TFLDownloaderDirectoryCommand>
    newTFLDownloaderDirectoryCommandWithServerDirectory(const QString &serverDirectory,
                                                        QObject *target,
                                                        const QByteArray &selector);

    void beginCommandUsingDownloader(TFLDownloader *downloader) override;
    void transferFinished(const qd::updater::FtpResult &result) override;
    const QString &directoryName() const { return directoryName_; }

private:
    TFLDownloaderDirectoryCommand(const QString &directory, const QString &serverDirectory,
                                  QObject *target, const QByteArray &selector);
    QString directoryName_;
};

class TFLDownloaderFilesCommand : public TFLDownloaderCommand {
    Q_OBJECT
public:
    // expectedSizes, when given, holds one size per file (-1: not known): a file that grows
    // past its size is stopped and refused, and so is one that ends shorter.
    static std::unique_ptr<TFLDownloaderFilesCommand> newTFLDownloaderFilesCommandWithFileArray(
        const QStringList &fileArray, const QString &serverDirectory,
        const QString &targetDirectory, bool sizeOnly, QObject *target, const QByteArray &selector,
        const QList<std::int64_t> &expectedSizes = {});
    static std::unique_ptr<TFLDownloaderFilesCommand> newTFLDownloaderFilesCommandWithFileName(
        const QString &fileName, const QString &serverDirectory, const QString &targetDirectory,
        bool sizeOnly, QObject *target, const QByteArray &selector);

    // Whether the folder exists afterwards, made with its parents as needed.
    static bool createDirectoryTree(const QString &path);
    // Whether a server-relative path stays inside the folder it is downloaded into: relative,
    // no empty, "." or ".." component, no control character.
    static bool isContainedPath(const QString &path);

    void beginCommandUsingDownloader(TFLDownloader *downloader) override;
    void transferProgress(std::int64_t bytes) override;
    void transferFinished(const qd::updater::FtpResult &result) override;

    const QStringList &fileArray() const { return fileArray_; }
    const QString &targetDirectory() const { return targetDirectory_; }
    int completedCount() const { return completedCount_; }
    std::int64_t totalSize() const { return totalSize_; }
    std::int64_t receivedSize() const { return receivedSize_; }
    bool sizeOnly() const { return sizeOnly_; }

public slots:
    void onDirectoryComplete(int status, QObject *object);

private:
    TFLDownloaderFilesCommand(const QStringList &fileArray, const QString &serverDirectory,
                              const QString &targetDirectory, bool sizeOnly, QObject *target,
                              const QByteArray &selector, const QList<std::int64_t> &sizes);
    void processFilesCommand();
    bool startNextFile();
    std::int64_t expectedSize(int index) const;
    void showFileStatus(std::int64_t remaining);

    QStringList fileArray_;
    QString targetDirectory_;
    int completedCount_ = 0;
    std::int64_t totalSize_ = 0;
    std::int64_t receivedSize_ = 0;
    bool sizeOnly_ = false;
    QList<std::int64_t> expectedSizes_;
    std::int64_t completedBytes_ = 0; // of the files already downloaded
    QString currentName_;
    QString shownRemaining_;
};

class TFLDownloader : public QObject {
    Q_OBJECT
public:
    static void initDownloader() {}
    static void cleanupDownloader() {}

    explicit TFLDownloader(const QString &serverID, QObject *parent = nullptr);
    ~TFLDownloader() override;

    const QString &serverID() const { return serverID_; }
    const QString &serverDirectory() const { return serverDirectory_; }
    void setServerDirectory(const QString &directory);
    // Any object with "minimum", "maximum" and "value" properties (a QProgressBar).
    void setProgressBar(QObject *bar) { progressBar_ = bar; }
    QObject *progressBar() const { return progressBar_; }
    // Any object with a "text" property (a QLabel).
    void setDownloadStatusField(QObject *field) { downloadStatusField_ = field; }
    QObject *downloadStatusField() const { return downloadStatusField_; }
    const std::vector<std::unique_ptr<TFLDownloaderDirectoryInfo>> &directoryCache() const {
        return directoryCache_;
    }
    const std::deque<std::unique_ptr<TFLDownloaderCommand>> &commandQueue() const {
        return commandQueue_;
    }
    TFLDownloaderCommand *currentCmd() const { return currentCmd_.get(); }
    void setTimeouts(const qd::updater::FtpTimeouts &timeouts);

    void downloadFile(const QString &path, const QString &localPath, QObject *target,
                      const QByteArray &endSelector);
    void downloadFiles(const QStringList &paths, const QString &localPath, QObject *target,
                       const QByteArray &endSelector,
                       const QList<std::int64_t> &expectedSizes = {});
    void downloadTotalFileSize(const QStringList &paths, QObject *target,
                               const QByteArray &endSelector);
    void downloadDirectoryInfo(QObject *target, const QByteArray &endSelector);
    void downloadDirectoryInfoForDirectory(const QString &directory, QObject *target,
                                           const QByteArray &endSelector);
    void cancelCommands();

    void queueCommand(std::unique_ptr<TFLDownloaderCommand> command);
    void executeCommand(std::unique_ptr<TFLDownloaderCommand> command);
    void finishedCurrentCommand();

    TFLDownloaderDirectoryInfo *getDirectoryInfoForDirectory(const QString &directory) const;
    QString directoryFromCommand(const TFLDownloaderCommand *command,
                                 const QString &directory) const;
    QString ftpDirectoryFromCommand(const TFLDownloaderCommand *command, const QString &directory,
                                    const QString &filename) const;
    QString ftpPathFromCommand(const TFLDownloaderCommand *command, const QString &directory,
                               const QString &filename) const;
    QByteArray ftpURLFromCommand(const TFLDownloaderCommand *command, const QString &directory,
                                 const QString &filename) const;

    // Normalises a folder path as appending and removing one component does.
    static QString normalizedDirectory(const QString &directory);

    // Starts a listing transfer (into memory) or a file transfer; false when it cannot start.
    bool beginDownloadRequest(const QByteArray &url);
    bool beginFileRequest(const QByteArray &url, const qd::updater::FtpFileTarget &target);
    qd::updater::FtpTransfer *mURLHandle() const { return mURLHandle_.get(); }
    TFLDownloaderDirectoryInfo *addToCache(std::unique_ptr<TFLDownloaderDirectoryInfo> info);
    // The files command waiting for a listing goes back to the front of the queue.
    void requeueCurrentAtFront();
    // Progress bar and status text.
    void showIndeterminateProgress();
    void showDeterminateProgress(double percent);
    void showStatus(const QString &text);

private:
    void onTransferProgress(std::int64_t bytes);
    void onTransferEnded(const qd::updater::FtpResult &result);

    QString serverID_;
    QString serverDirectory_;
    QPointer<QObject> downloadStatusField_;
    QPointer<QObject> progressBar_;
    std::vector<std::unique_ptr<TFLDownloaderDirectoryInfo>> directoryCache_;
    std::deque<std::unique_ptr<TFLDownloaderCommand>> commandQueue_;
    std::unique_ptr<qd::updater::FtpTransfer> mURLHandle_;
    std::unique_ptr<TFLDownloaderCommand> currentCmd_;
    friend class TFLDownloaderCommand;
    friend class TFLDownloaderDirectoryCommand;
    friend class TFLDownloaderFilesCommand;
};
