#include "qd_tfl_directory_info.h"

#include "qd_tfl_support.h"

#include <QStringDecoder>

using qd::updater::format_text;
using qd::updater::load_string;
using qd::updater::log_info;

namespace {

// Reads a line the way the platform's scanner does: white space before each token skipped.
class LineScanner {
public:
    explicit LineScanner(const QString &line) : line_(line) {}

    void skip_blanks() {
        while (pos_ < line_.size() && is_blank(line_[pos_]))
            ++pos_;
    }
    // The next run of non-blank characters; empty at the end of the line.
    QString field() {
        skip_blanks();
        const qsizetype start = pos_;
        while (pos_ < line_.size() && !is_blank(line_[pos_]))
            ++pos_;
        return line_.mid(start, pos_ - start);
    }
    bool skip_fields(int count) {
        for (int i = 0; i < count; ++i)
            if (field().isEmpty())
                return false;
        return true;
    }
    // A decimal integer with an optional sign.
    bool integer(std::int64_t *value) {
        skip_blanks();
        qsizetype p = pos_;
        bool negative = false;
        if (p < line_.size() && (line_[p] == QLatin1Char('+') || line_[p] == QLatin1Char('-'))) {
            negative = line_[p] == QLatin1Char('-');
            ++p;
        }
        const qsizetype digits = p;
        std::uint64_t v = 0;
        for (; p < line_.size() && line_[p].isDigit() && line_[p].unicode() < 0x80; ++p) {
            const std::uint64_t next =
                v * 10 + static_cast<std::uint64_t>(line_[p].unicode() - '0');
            if (next < v || next > static_cast<std::uint64_t>(INT64_MAX))
                return false; // does not fit
            v = next;
        }
        if (p == digits)
            return false;
        pos_ = p;
        *value = negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
        return true;
    }
    // Case-insensitive: the text is next (after blanks); consumed when it is.
    bool literal(QLatin1StringView text) {
        skip_blanks();
        if (line_.mid(pos_, text.size()).compare(text, Qt::CaseInsensitive) != 0)
            return false;
        pos_ += text.size();
        return true;
    }
    // From the next non-blank character up to the first control character.
    QString up_to_control() {
        skip_blanks();
        const qsizetype start = pos_;
        while (pos_ < line_.size() && !is_control(line_[pos_]))
            ++pos_;
        return line_.mid(start, pos_ - start);
    }

private:
    static bool is_blank(QChar c) {
        return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n') ||
               c == QLatin1Char('\r') || c.category() == QChar::Separator_Space;
    }
    static bool is_control(QChar c) { return c.category() == QChar::Other_Control; }

    const QString &line_;
    qsizetype pos_ = 0;
};

bool scan_filename(LineScanner &scanner, const QString &line, QString *filename) {
    const QString name = scanner.up_to_control();
    if (name.isEmpty()) {
        log_info(QStringLiteral("Couldn't scan filename on line: %1").arg(line));
        return false;
    }
    *filename = name;
    return true;
}

} // namespace

QString TFLDownloaderDirectoryEntry::stringFilesizeFromLongLong(std::int64_t size) {
    if (!qd::updater::has_string_loader())
        return QStringLiteral(" ");
    if (size <= 999)
        return load_string(QStringLiteral("keySizeUnderOneKilo"));
    if (size <= 999999)
        return format_text(load_string(QStringLiteral("keySizeInKilo")),
                           {QString::number(size / 1000)});
    // The second number is the tenths digit. (Taking the megabytes modulo 10 instead would show
    // 25.6 MB as "25.5 MB".)
    return format_text(load_string(QStringLiteral("keySizeInMegs")),
                       {QString::number(size / 1000000), QString::number(size / 100000 % 10)});
}

TFLDownloaderDirectoryInfo::TFLDownloaderDirectoryInfo(const QString &directory,
                                                       const QByteArray &rawData)
    : directoryName_(directory) {
    if (rawData.isNull()) {
        log_info(QStringLiteral("Unable to allocate entries array, or missing raw data"));
    } else {
        QStringDecoder decoder(QStringDecoder::Utf8);
        const QString text = decoder.decode(rawData);
        if (decoder.hasError()) {
            log_info(QStringLiteral("Unable to convert to string"));
        } else {
            for (const QString &line : text.split(QLatin1Char('\n'))) {
                QString name;
                std::int64_t size = 0;
                bool is_dir = false;
                if (!parseUNIXEntry(line, &name, &size, &is_dir) &&
                    !parseWindowsEntry(line, &name, &size, &is_dir))
                    continue;
                if (!is_dir)
                    directoryEntries_.emplace_back(name, size);
            }
        }
    }
    diagDisplay();
}

const TFLDownloaderDirectoryEntry *
TFLDownloaderDirectoryInfo::directoryEntryAtIndex(int index) const {
    if (index < 0 || index >= countDirectoryEntries())
        return nullptr;
    return &directoryEntries_[static_cast<size_t>(index)];
}

const TFLDownloaderDirectoryEntry *
TFLDownloaderDirectoryInfo::getFileEntryForFilename(const QString &filename) const {
    for (const auto &entry : directoryEntries_)
        if (entry.filename() == filename)
            return &entry;
    return nullptr;
}

void TFLDownloaderDirectoryInfo::diagDisplay() const {
    log_info(QStringLiteral("Directory Info For Directory: %1").arg(directoryName_));
    if (directoryEntries_.empty()) {
        log_info(QStringLiteral("Empty Folder"));
        return;
    }
    for (int i = 0; i < countDirectoryEntries(); ++i) {
        const auto &entry = directoryEntries_[static_cast<size_t>(i)];
        log_info(
            QStringLiteral("%1: %2 (%3)").arg(i).arg(entry.filename(), entry.stringFilesize()));
    }
}

bool TFLDownloaderDirectoryInfo::parseUNIXEntry(const QString &line, QString *filename,
                                                std::int64_t *filesize, bool *isDir) {
    *filename = QString();
    *filesize = 0;
    *isDir = false;
    LineScanner scanner(line);
    const QString mode = scanner.field();
    if (mode.startsWith(QLatin1Char('d')))
        *isDir = true;
    else if (!mode.startsWith(QLatin1Char('-')))
        return false; // links, "total" lines
    if (!scanner.skip_fields(3) || !scanner.integer(filesize)) {
        log_info(QStringLiteral("Couldn't scan UNIX filesize on line: %1").arg(line));
        *isDir = false;
        return false;
    }
    scanner.skip_fields(3);
    return scan_filename(scanner, line, filename);
}

bool TFLDownloaderDirectoryInfo::parseWindowsEntry(const QString &line, QString *filename,
                                                   std::int64_t *filesize, bool *isDir) {
    *filename = QString();
    *filesize = 0;
    *isDir = false;
    LineScanner scanner(line);
    scanner.skip_fields(2);
    if (scanner.literal(QLatin1StringView("<DIR>"))) {
        *isDir = true;
    } else if (!scanner.integer(filesize)) {
        log_info(QStringLiteral("Couldn't scan Windows filesize on line: %1").arg(line));
        return false;
    }
    return scan_filename(scanner, line, filename);
}
