// The updater's one window: where the update server is, how the updater was started, the
// check for updates, the table of those that apply, their installation one after the other,
// and the way out (with a restart when an update asked for one).
#pragma once

#include "qd_signed_catalogue.h"
#include "qd_tfl_downloader.h"
#include "qd_update_entry.h"

#include <QFont>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QProgressBar;
class QPushButton;
class QSplitter;
class QTableWidget;
class QTextBrowser;
class TFLAlertSheet;
class TFLReadMeSheet;

// Where a window of frame's size goes on a visible screen area: centred across, a little above
// the middle, never above the area (Qt's top-down coordinates).
QPoint tflCenteredTopLeft(const QRect &visible, const QSize &frame);

// The updater's preferences domain for hand-over values, and its keys.
inline constexpr char kTFLHandoverDomain[] = "com.tavrenholm.freshline.updater";

class TFLMainWindow : public QWidget {
    Q_OBJECT
public:
    enum State { kIdle = 0, kChecking = 1, kChoosing = 2, kInstalling = 3 };

    // The window of the updater bundle at bundlePath (its "TFLProp.plist" and "TFL" strings).
    explicit TFLMainWindow(const QString &bundlePath, QWidget *parent = nullptr);
    ~TFLMainWindow() override;
    static TFLMainWindow *sharedTFLMainWindow();

    // What the window does once it is built (the start of the updater).
    void awakeFromNib();

    bool readUpdateProperties();
    bool readContextProperties();
    bool checkValidEnvironment();

    QString loadTFLString(const QString &key) const;
    QFont *loadTFLFont(const QString &key) const;
    void displayStatus(const QString &text);

    // details: the technical words behind the alert's "Details".
    bool displayError(const QString &title, const QString &info, const QString &okButton,
                      const QString &cancelButton, QObject *target, const char *endSelector,
                      const QString &details = {});
    void requestExitWithError(const QString &title, const QString &info,
                              const QString &details = {});
    void requestExit();
    void forceExit();
    void requireRestart() { needsRestart_ = true; }
    bool needsRestart() const { return needsRestart_; }

    const QString &downloadPath() const { return downloadPath_; }
    void setDownloadPath(const QString &path) { downloadPath_ = path; }
    const QString &installerHelpersPath() const { return installerHelpersPath_; }
    void setInstallerHelpersPath(const QString &path) { installerHelpersPath_ = path; }
    const QString &callingBundleIdentifier() const { return callingBundleIdentifier_; }
    void setCallingBundleIdentifier(const QString &id) { callingBundleIdentifier_ = id; }
    bool installNoRestart() const { return installNoRestart_; }
    bool wasUpdated() const { return wasUpdated_; }
    QLabel *downloadText() const { return downloadText_; }
    QProgressBar *progressBar() const { return progressBar_; }
    TFLAlertSheet *alertSheet() const { return alertSheet_; }
    TFLReadMeSheet *readMeSheet() const { return readMeSheet_; }
    int tflstate() const { return tflstate_; }
    TFLDownloader *downloader() const { return downloader_; }
    const std::vector<std::unique_ptr<TFLUpdateEntry>> &availableUpdates() const {
        return availableUpdates_;
    }
    // The verified catalogue of this check (its signed file digests and sizes).
    const qd::updater::VerifiedCatalogue *catalogue() const {
        return catalogue_ ? &*catalogue_ : nullptr;
    }
    const QString &updateServer() const { return updateServer_; }
    const QString &updateDirectory() const { return updateDirectory_; }

    // What ends the process (tests record instead of quitting) and asks for the restart.
    static void setExitHandler(std::function<void()> handler);
    static void setRestartHandler(std::function<void()> handler);

    void setupTable();
    void updateTable();
    void updateInstallButton();

public slots:
    void checkForUpdates(QObject *sender = nullptr);
    void checkDidEnd(int status, QObject *object);
    void signatureDidEnd(int status, QObject *object);
    void checkRetry(int returnCode, QObject *object);
    void promptSheetDidEnd(int returnCode, QObject *object);
    void onInstall(QObject *sender = nullptr);
    void installUpdateComplete(int status, QObject *entry);
    void onCancel(QObject *sender = nullptr);
    void onCancelComplete(int status, QObject *object);
    void onViewReadMe(QObject *sender = nullptr);
    void errorSheetDidEnd(int returnCode, QObject *object);
    void restartSheetDidEnd(int returnCode, QObject *object);
    void installFailedSheetDidEnd(int returnCode, QObject *object);

private:
    void buildWindow();
    void noUpdatesFound();
    void promptForUpdate();
    void installNextUpdate();
    void handoverToDownloader();
    void scanUpdateInformation();
    void onTableChanged(int row, int column);
    void onSelectionChanged();
    QString willText(const TFLUpdateEntry &entry) const;

    QString bundlePath_;
    QWidget *activityView_ = nullptr;
    QPushButton *cancelButton_ = nullptr;
    QLabel *downloadText_ = nullptr;
    QPushButton *installButton_ = nullptr;
    QLabel *installCount_ = nullptr;
    QLabel *labelText_ = nullptr;
    QProgressBar *progressBar_ = nullptr;
    QSplitter *splitView_ = nullptr;
    QLabel *statusText_ = nullptr;
    QTableWidget *tableView_ = nullptr;
    QTextBrowser *textView_ = nullptr;
    QPushButton *viewReadMeButton_ = nullptr;
    TFLAlertSheet *alertSheet_ = nullptr;
    TFLReadMeSheet *readMeSheet_ = nullptr;
    QString downloadPath_;
    QString installerHelpersPath_, callingBundleIdentifier_;
    bool installNoRestart_ = false, wasUpdated_ = false;
    QString updateServer_, updateDirectory_, updateInfoFilename_;
    std::vector<std::unique_ptr<TFLUpdateEntry>> availableUpdates_;
    std::optional<qd::updater::VerifiedCatalogue> catalogue_;
    bool gettingUpdateSizes_ = false;
    mutable std::unique_ptr<QFont> helpButtonFont_;
    TFLDownloader *downloader_ = nullptr; // a child
    TFLUpdateEntry *installingUpdateEntry_ = nullptr;
    size_t installIdx_ = 0;
    int tflstate_ = kIdle;
    bool needsRestart_ = false;
    bool filling_ = false;
};
