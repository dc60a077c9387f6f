// A server folder's listing: the files it holds with their sizes, parsed from UNIX-style or
// DOS-style LIST lines, and the display text of a size.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>
#include <vector>

class TFLDownloaderDirectoryEntry {
public:
    TFLDownloaderDirectoryEntry(QString filename, std::int64_t filesize)
        : filename_(std::move(filename)), filesize_(filesize) {}

    const QString &filename() const { return filename_; }
    std::int64_t filesize() const { return filesize_; }
    QString stringFilesize() const { return stringFilesizeFromLongLong(filesize_); }

    // "keySizeUnderOneKilo", "keySizeInKilo" or "keySizeInMegs" of the main window's texts;
    // " " while there is no main window.
    static QString stringFilesizeFromLongLong(std::int64_t size);

private:
    QString filename_;
    std::int64_t filesize_;
};

class TFLDownloaderDirectoryInfo : public QObject {
    Q_OBJECT
public:
    // Parses raw listing bytes; made in every case, with no entries when nothing was found.
    TFLDownloaderDirectoryInfo(const QString &directory, const QByteArray &rawData);

    const QString &directoryName() const { return directoryName_; }
    int countDirectoryEntries() const { return static_cast<int>(directoryEntries_.size()); }
    const TFLDownloaderDirectoryEntry *directoryEntryAtIndex(int index) const;
    // Exact name match, the first one.
    const TFLDownloaderDirectoryEntry *getFileEntryForFilename(const QString &filename) const;
    void diagDisplay() const;

    // One listing line: whether it names a file or folder, and its name, size and kind.
    static bool parseUNIXEntry(const QString &line, QString *filename, std::int64_t *filesize,
                               bool *isDir);
    static bool parseWindowsEntry(const QString &line, QString *filename, std::int64_t *filesize,
                                  bool *isDir);

private:
    QString directoryName_;
    std::vector<TFLDownloaderDirectoryEntry> directoryEntries_;
};
