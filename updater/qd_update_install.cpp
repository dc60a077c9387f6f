#include "qd_update_install.h"

#include "qd_signed_catalogue.h"
#include "qd_tfl_downloader.h"
#include "qd_tfl_main_window.h"
#include "qd_tfl_support.h"
#include "qd_tfl_utilities.h"
#include "qd_tvx_cocoa_diag.h"
#include "qd_update_cmds.h"
#include "qd_update_entry.h"

#include <QDir>
#include <QLabel>
#include <QProgressBar>

namespace {

QStringList files_of(const TFLUpdateEntry &entry) {
    QStringList files;
    if (entry.files())
        for (const std::string &file : *entry.files())
            files << QString::fromStdString(file);
    return files;
}

QString label_of(const TFLUpdateEntry &entry) {
    return QString::fromStdString(entry.label());
}

} // namespace

TFLEntryInstall::TFLEntryInstall(TFLUpdateEntry &entry) : QObject(&entry), entry_(entry) {}

TFLEntryInstall &TFLEntryInstall::of(TFLUpdateEntry &entry) {
    if (auto *existing = entry.findChild<TFLEntryInstall *>(QString(), Qt::FindDirectChildrenOnly))
        return *existing;
    return *new TFLEntryInstall(entry); // the entry owns it
}

void TFLEntryInstall::getTotalSizeUsingDownloader(TFLDownloader *downloader) {
    downloader->downloadTotalFileSize(files_of(entry_), this, "onReceivedSize");
}

void TFLEntryInstall::onReceivedSize(int status, QObject *object) {
    auto *number = qobject_cast<qd::updater::NumberObject *>(object);
    if (status >= 0 && number != nullptr) {
        const QString size =
            TFLDownloaderDirectoryEntry::stringFilesizeFromLongLong(number->value());
        entry_.setDisplaySize(size.toStdString());
        TVXInfo("Received size for %@ - total size = %@", label_of(entry_), size);
    } else {
        TVXInfo("Size request failed for %@ with error %d, files list follows:", label_of(entry_),
                status);
        TVXGeneric("%@", files_of(entry_).join(QStringLiteral(", ")));
    }
    if (TFLMainWindow *window = TFLMainWindow::sharedTFLMainWindow())
        window->updateTable();
}

void TFLEntryInstall::installUsingDownloader(TFLDownloader *downloader, QObject *target,
                                             const char *selector) {
    TFLMainWindow *window = TFLMainWindow::sharedTFLMainWindow();
    entry_.setTarget(target, selector);
    entry_.setCurrentCommand(nullptr);
    entry_.setCanceled(false);
    entry_.setDownloading(true);
    failureText_.clear();
    if (window)
        window->displayStatus(TVXFormat(window->loadTFLString("keyStatusDownloading").toStdString(),
                                        {label_of(entry_)}));
    const QStringList files = files_of(entry_);
    if (files.isEmpty() || window == nullptr) {
        downloadDidEnd(0, nullptr);
        return;
    }
    // Each file may be exactly as long as the signed catalogue says, no longer.
    QList<std::int64_t> sizes;
    for (const QString &file : files) {
        const auto *info =
            window->catalogue() ? window->catalogue()->file_info(file.toStdString()) : nullptr;
        sizes << (info ? static_cast<std::int64_t>(info->size) : -1);
    }
    entry_.setCurrentDownloader(downloader);
    downloader->downloadFiles(files, window->downloadPath(), this, "downloadDidEnd", sizes);
}

void TFLEntryInstall::downloadDidEnd(int status, QObject *object) {
    TFLMainWindow *window = TFLMainWindow::sharedTFLMainWindow();
    entry_.setCurrentDownloader(nullptr);
    entry_.setDownloading(false);
    if (window)
        window->displayStatus(TVXFormat(window->loadTFLString("keyStatusInstalling").toStdString(),
                                        {label_of(entry_)}));
    if (status == kTFLDownloadCanceled) {
        end(kTFLEntryCanceled);
        return;
    }
    if (status < 0) {
        if (auto *text = qobject_cast<qd::updater::TextObject *>(object))
            failureText_ = text->text();
        end(status);
        return;
    }
    if (!verifyDownloadedFiles()) {
        end(kTFLDownloadFailed);
        return;
    }
    entry_.setCmdIndex(0);
    executeNextCommand();
}

// Every downloaded file against the signed catalogue, before anything of it is used.
bool TFLEntryInstall::verifyDownloadedFiles() {
    TFLMainWindow *window = TFLMainWindow::sharedTFLMainWindow();
    const QStringList files = files_of(entry_);
    if (files.isEmpty())
        return true;
    const qd::updater::VerifiedCatalogue *catalogue = window ? window->catalogue() : nullptr;
    if (catalogue == nullptr) {
        failureText_ = QStringLiteral("the update information carries no valid signature");
        TVXError("Refusing update \"%@\": %@", label_of(entry_), failureText_);
        return false;
    }
    for (const QString &file : files) {
        const QString local = QDir(window->downloadPath()).filePath(file);
        if (auto error = catalogue->check_file(file.toStdString(), local.toStdString())) {
            failureText_ = QString::fromStdString(error->message);
            TVXError("Refusing update \"%@\": %@", label_of(entry_), failureText_);
            return false;
        }
    }
    return true;
}

void TFLEntryInstall::executeNextCommand() {
    TFLMainWindow *window = TFLMainWindow::sharedTFLMainWindow();
    if (entry_.canceled()) {
        end(kTFLEntryCanceled);
        return;
    }
    const QList<TFLUpdateCmd *> &commands = entry_.commands();
    const int count = static_cast<int>(commands.size());
    if (count > 0 && window && window->progressBar()) {
        window->progressBar()->setRange(0, 100);
        window->progressBar()->setValue(entry_.cmdIndex() * 100 / count);
    }
    if (entry_.cmdIndex() < count) {
        TFLUpdateCmd *command = commands[entry_.cmdIndex()];
        entry_.setCmdIndex(entry_.cmdIndex() + 1);
        entry_.setCurrentCommand(command);
        if (window && window->downloadText())
            window->downloadText()->setText(command->displayDescription());
        command->executeCommandWithContext(&entry_, this, "onCommandComplete");
        return;
    }
    if (window && window->progressBar())
        window->progressBar()->setValue(100);
    if (window && window->downloadText())
        window->downloadText()->setText(QStringLiteral(" "));
    end(0);
}

void TFLEntryInstall::onCommandComplete(int status, QObject *) {
    entry_.setCurrentCommand(nullptr);
    if (status == kTFLCmdCanceled) {
        end(kTFLEntryCanceled);
        return;
    }
    if (status < 0) {
        end(status);
        return;
    }
    executeNextCommand();
}

void TFLEntryInstall::cancelInstall() {
    entry_.setCanceled(true);
    if (entry_.downloading() && entry_.currentDownloader() != nullptr)
        entry_.currentDownloader()->cancelCommands();
    else if (entry_.currentCommand() != nullptr)
        entry_.currentCommand()->cancelCommand();
}

void TFLEntryInstall::end(std::int32_t status) {
    TFLUtilities::dispatchCompletion(status, entry_.target(), entry_.method().constData(), &entry_);
}
