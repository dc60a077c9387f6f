// Installing one update entry: its files downloaded into the download folder and checked
// against the signed catalogue (size and SHA-256) before any of its commands runs, then its
// commands in order; and the size request that fills in the entry's display size. The end is
// reported as (status, entry).
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>

class TFLDownloader;
class TFLUpdateEntry;

// The install side of an entry, a child of it.
class TFLEntryInstall : public QObject {
    Q_OBJECT
public:
    // The entry's own (made on first use).
    static TFLEntryInstall &of(TFLUpdateEntry &entry);

    void getTotalSizeUsingDownloader(TFLDownloader *downloader);
    void installUsingDownloader(TFLDownloader *downloader, QObject *target, const char *selector);
    void cancelInstall();
    // Why the installation failed, in words, when it did.
    const QString &failureText() const { return failureText_; }

public slots:
    void onReceivedSize(int status, QObject *object);
    void downloadDidEnd(int status, QObject *object);
    void onCommandComplete(int status, QObject *object);

private:
    explicit TFLEntryInstall(TFLUpdateEntry &entry);
    void executeNextCommand();
    bool verifyDownloadedFiles();
    void end(std::int32_t status);

    TFLUpdateEntry &entry_;
    QString failureText_;
};
