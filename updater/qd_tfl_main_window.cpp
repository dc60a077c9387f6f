#include "qd_tfl_main_window.h"

#include "qd_apple_events.h"
#include "qd_bundle.h"
#include "qd_gestalt.h"
#include "qd_plist_file.h"
#include "qd_preferences.h"
#include "qd_tfl_cmd_line.h"
#include "qd_tfl_sheets.h"
#include "qd_tfl_support.h"
#include "qd_tfl_utilities.h"
#include "qd_tvx_cocoa_diag.h"
#include "qd_update_catalogue.h"
#include "qd_update_cmds.h"
#include "qd_update_install.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QTableWidget>
#include <QTextBrowser>
#include <QTimer>
#include <QVBoxLayout>

#include <sys/stat.h>
#include <unistd.h>

using qd::cf::Dictionary;

namespace {

TFLMainWindow *g_shared = nullptr;

std::function<void()> &exit_handler() {
    static std::function<void()> handler = [] { QCoreApplication::exit(0); };
    return handler;
}

// Asks the session to restart the machine: the restart event to the system process.
std::function<void()> &restart_handler() {
    static std::function<void()> handler = [] {
        using namespace qd::carbon;
        const AppleEvent event(kCoreEventClass, four_cc("rest"),
                               AEDesc::from_psn({0, kSystemProcess}));
        AESend(event, nullptr, kAENoReply | kAENeverInteract, kAENormalPriority, kAEDefaultTimeout);
    };
    return handler;
}

const qd::cf::PreferenceDomain &handover_domain() {
    static const qd::cf::PreferenceDomain domain{kTFLHandoverDomain};
    return domain;
}

QString qs(const std::string &s) {
    return QString::fromStdString(s);
}

// The download folder: the user's own, not a name in a folder every user can write to (where
// another user could have put a link or files of their own beforehand).
QString private_download_folder() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    const QString base = runtime.isEmpty() ? QDir::tempPath() : QString::fromLocal8Bit(runtime);
    const QString folder = QStringLiteral("%1/TFL-%2").arg(base).arg(::getuid());
    ::mkdir(QFile::encodeName(folder).constData(), 0700);
    struct stat st {};
    if (::lstat(QFile::encodeName(folder).constData(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::getuid() || (st.st_mode & 0077) != 0)
        return QString();
    return folder;
}

enum Column { kInstallColumn = 0, kNameColumn = 1, kSizeColumn = 2 };

} // namespace

QPoint tflCenteredTopLeft(const QRect &visible, const QSize &frame) {
    // Worked out in the system's bottom-up coordinates: centred across, the top edge three
    // fifths up the visible frame plus half the window, but below the frame's top.
    const int x = visible.x(), w = visible.width(), h = visible.height();
    const int left = std::max(x, x + w / 2 - frame.width() / 2);
    int top_up = h * 3 / 5 + frame.height() / 2; // above the frame's bottom
    if (top_up >= h)
        top_up = h - 1;
    return QPoint(left, visible.y() + (h - top_up));
}

TFLMainWindow::TFLMainWindow(const QString &bundlePath, QWidget *parent)
    : QWidget(parent), bundlePath_(bundlePath) {
    g_shared = this;
    TFLUpdateEntry::setCommandMaker([](const Dictionary &d, QObject *parent) {
        return TFLUpdateCmd::cmdFromDictionary(d, parent);
    });
    qd::updater::set_string_loader([this](const QString &key) { return loadTFLString(key); });
    qd::updater::set_log_sink([](const QString &text) { TVXInfo("%@", text); });
    qd::updater::set_update_context_source([this] {
        qd::updater::UpdateContext context;
        if (!installerHelpersPath_.isEmpty())
            context.installerHelpersPath = installerHelpersPath_.toStdString();
        if (!callingBundleIdentifier_.isEmpty())
            context.callingBundleIdentifier = callingBundleIdentifier_.toStdString();
        return context;
    });
    buildWindow();
}

TFLMainWindow::~TFLMainWindow() {
    TFLDownloader::cleanupDownloader();
    availableUpdates_.clear();
    qd::updater::set_string_loader({});
    qd::updater::set_log_sink({});
    qd::updater::set_update_context_source({});
    if (g_shared == this)
        g_shared = nullptr;
}

TFLMainWindow *TFLMainWindow::sharedTFLMainWindow() {
    return g_shared;
}

void TFLMainWindow::setExitHandler(std::function<void()> handler) {
    exit_handler() = std::move(handler);
}
void TFLMainWindow::setRestartHandler(std::function<void()> handler) {
    restart_handler() = std::move(handler);
}

void TFLMainWindow::buildWindow() {
    setObjectName("TFLMainWindow");
    setWindowTitle(loadTFLString("keyWindowTitle"));
    labelText_ = new QLabel(loadTFLString("keyWindowLabel"), this);
    labelText_->setObjectName("labelText");
    QFont big = labelText_->font();
    big.setBold(true);
    labelText_->setFont(big);
    labelText_->setWordWrap(true);
    tableView_ = new QTableWidget(0, 3, this);
    tableView_->setObjectName("tableView");
    tableView_->setAccessibleName(loadTFLString("keyTableName"));
    textView_ = new QTextBrowser(this);
    textView_->setObjectName("textView");
    textView_->setAccessibleName(loadTFLString("keyDescriptionName"));
    splitView_ = new QSplitter(Qt::Vertical, this);
    splitView_->setObjectName("splitView");
    splitView_->addWidget(tableView_);
    splitView_->addWidget(textView_);
    splitView_->setStretchFactor(0, 3);
    splitView_->setStretchFactor(1, 2);
    statusText_ = new QLabel(this);
    statusText_->setObjectName("statusText");
    statusText_->setWordWrap(true);
    installCount_ = new QLabel(this);
    installCount_->setObjectName("installCount");
    activityView_ = new QWidget(this);
    activityView_->setObjectName("activityView");
    progressBar_ = new QProgressBar(activityView_);
    progressBar_->setObjectName("progressBar");
    progressBar_->setTextVisible(false);
    progressBar_->setAccessibleName(loadTFLString("keyProgressName"));
    downloadText_ = new QLabel(activityView_);
    downloadText_->setObjectName("downloadText");
    auto *activity = new QVBoxLayout(activityView_);
    activity->setContentsMargins(0, 0, 0, 0);
    activity->addWidget(progressBar_);
    activity->addWidget(downloadText_);
    viewReadMeButton_ = new QPushButton(loadTFLString("keyViewReadMeButton"), this);
    viewReadMeButton_->setObjectName("viewReadMeButton");
    cancelButton_ = new QPushButton(loadTFLString("keyCancelButton"), this);
    cancelButton_->setObjectName("cancelButton");
    installButton_ = new QPushButton(loadTFLString("keyInstallButton"), this);
    installButton_->setObjectName("installButton");
    installButton_->setDefault(true);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(viewReadMeButton_);
    buttons->addWidget(installCount_);
    buttons->addStretch();
    buttons->addWidget(cancelButton_);
    buttons->addWidget(installButton_);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(labelText_);
    layout->addWidget(splitView_, 1);
    layout->addWidget(statusText_);
    layout->addWidget(activityView_);
    layout->addLayout(buttons);
    resize(620, 460);
    setTabOrder(tableView_, textView_);
    setTabOrder(textView_, viewReadMeButton_);
    setTabOrder(viewReadMeButton_, cancelButton_);
    setTabOrder(cancelButton_, installButton_);
    connect(installButton_, &QPushButton::clicked, this, [this] { onInstall(); });
    connect(cancelButton_, &QPushButton::clicked, this, [this] { onCancel(); });
    connect(viewReadMeButton_, &QPushButton::clicked, this, [this] { onViewReadMe(); });
    alertSheet_ = new TFLAlertSheet(this);
    readMeSheet_ = new TFLReadMeSheet(this);
}

// ---------------------------------------------------------------------------------------
// Start

void TFLMainWindow::awakeFromNib() {
    TVXDiag(kTVXStartupLevel, "================================");
    TVXDiag(kTVXStartupLevel, " ");
    g_shared = this;
    if (QScreen *screen = QGuiApplication::primaryScreen())
        move(tflCenteredTopLeft(screen->availableGeometry(), frameGeometry().size()));
    downloadPath_ = private_download_folder();
    if (downloadPath_.isEmpty()) {
        requestExitWithError(loadTFLString("keyFileWriteError"),
                             loadTFLString("keyFileWriteErrorInfo"));
        return;
    }
    if (!checkValidEnvironment()) {
        QTimer::singleShot(100, this, [this] {
            requestExitWithError(loadTFLString("keyInvalidEnvironmentError"),
                                 loadTFLString("keyInvalidEnvironmentErrorInfo"));
        });
        return;
    }
    if (!readUpdateProperties())
        return;
    const bool context_ok = readContextProperties();
    TVXInfo("installerHelpersPath    = %@", installerHelpersPath_);
    TVXInfo("callingBundleIdentifier = %@", callingBundleIdentifier_);
    TVXInfo("updateServer            = %@", updateServer_);
    TVXInfo("updateDirectory         = %@", updateDirectory_);
    TVXInfo("updateInfoFilename      = %@", updateInfoFilename_);
    TVXInfo("downloadPath            = %@", downloadPath_);
    TVXInfo(installNoRestart_ ? "installNoRestart = YES" : "installNoRestart = NO");
    TVXInfo(wasUpdated_ ? "wasUpdated = YES" : "wasUpdated = NO");
    activityView_->hide();
    installCount_->hide();
    viewReadMeButton_->hide();
    setupTable();
    TFLDownloader::initDownloader();
    updateInstallButton();
    if (!context_ok)
        return; // the window stays idle; Cancel quits
    if (!installerHelpersPath_.isEmpty() && !wasUpdated_)
        promptForUpdate();
    else
        checkForUpdates();
}

bool TFLMainWindow::checkValidEnvironment() {
    std::int32_t version = 0;
    return qd::carbon::Gestalt(qd::carbon::gestaltSystemVersion, &version) == 0 &&
           version >= 0x1020;
}

bool TFLMainWindow::readUpdateProperties() {
    auto bundle = qd::cf::Bundle::open(bundlePath_.toStdString());
    const auto path = bundle ? bundle->resource_path("TFLProp", "plist") : std::nullopt;
    if (!path) {
        TVXError("Tavrenholm Freshline: Unable to find update property file");
        requestExit();
        return false;
    }
    const auto plist = qd::cf::read_plist(*path);
    const Dictionary *properties = plist ? plist->as<Dictionary>() : nullptr;
    if (properties == nullptr) {
        TVXError("Tavrenholm Freshline: unable to read update property file at: %@", *path);
        requestExit();
        return false;
    }
    auto server = properties->find_as<std::string>("UpdateServer");
    auto directory = properties->find_as<std::string>("UpdateDirectory");
    auto file = properties->find_as<std::string>("UpdateInformationFile");
    if (!server || !directory || !file) {
        TVXError("Tavrenholm Freshline: Invalid update property file:");
        TVXShow(kTVXErrorLevel, qd::cf::Value(*properties));
        requestExit();
        return false;
    }
    updateServer_ = qs(*server);
    updateDirectory_ = qs(*directory);
    updateInfoFilename_ = qs(*file);
    const std::string id = bundle->identifier();
    if (auto override_value = qd::cf::copy_app_preference("UpdateDirectoryOverride", id))
        if (auto text = override_value->as<std::string>())
            updateDirectory_ = qs(*text);
    return true;
}

bool TFLMainWindow::readContextProperties() {
    const auto &domain = handover_domain();
    if (!qd::cf::synchronize_preferences(domain))
        TVXError("Unable to read the updater's hand-over preferences");
    bool ok = true;
    if (auto info = qd::cf::copy_preference("UpdaterInfo", domain)) {
        const Dictionary *dictionary = info->as<Dictionary>();
        const auto result = qd::cf::copy_preference("UpdaterResult", domain);
        if (dictionary == nullptr) {
            TVXError("Update Context Information present by not a dictionary");
        } else if (!result) {
            TVXError("TFLUpdater didn't fill in result field");
        } else if (!result->as<qd::cf::Number>()) {
            TVXError("TFLUpdater returned non-numeric result field");
        } else if (const int code = result->as<qd::cf::Number>()->get<int>(); code < 0) {
            TVXError("TFLUpdater failed to update TFL with error: %d", code);
            ok = false;
        } else {
            wasUpdated_ = true;
            auto text = [&](const char *key) {
                auto v = dictionary->find_as<std::string>(key);
                return v ? qs(*v) : QString();
            };
            auto flag = [&](const char *key) {
                if (const bool *b = dictionary->find_as<bool>(key))
                    return *b;
                const qd::cf::Number *n = dictionary->find_as<qd::cf::Number>(key);
                return n != nullptr && n->get<double>() != 0;
            };
            installerHelpersPath_ = text("InstallerHelpersPath");
            callingBundleIdentifier_ = text("CallingBundleIdentifier");
            if (!text("DownloadPath").isEmpty())
                downloadPath_ = text("DownloadPath");
            needsRestart_ = flag("NeedsRestart");
            installNoRestart_ = flag("InstallerNoRestart");
        }
    } else {
        if (auto v = qd::cf::copy_preference("InstallerInfo", domain))
            if (auto text = v->as<std::string>())
                installerHelpersPath_ = qs(*text);
        if (auto v = qd::cf::copy_preference("InstallerNoRestart", domain))
            if (const bool *b = v->as<bool>())
                installNoRestart_ = *b;
        if (auto v = qd::cf::copy_preference("BundleInfo", domain))
            if (auto text = v->as<std::string>())
                callingBundleIdentifier_ = qs(*text);
    }
    for (const char *key :
         {"UpdaterResult", "UpdaterInfo", "InstallerInfo", "InstallerNoRestart", "BundleInfo"})
        qd::cf::remove_preference(key, domain);
    if (!qd::cf::synchronize_preferences(domain))
        TVXError("Unable to remove the updater's hand-over preferences");
    return ok;
}

// ---------------------------------------------------------------------------------------
// Texts

QString TFLMainWindow::loadTFLString(const QString &key) const {
    static std::optional<qd::cf::Bundle> bundle;
    static QString opened;
    if (opened != bundlePath_) {
        auto b = qd::cf::Bundle::open(bundlePath_.toStdString());
        bundle = b ? std::optional<qd::cf::Bundle>(std::move(*b)) : std::nullopt;
        opened = bundlePath_;
    }
    if (!bundle)
        return key;
    return qs(bundle->localized_string(key.toStdString(), "TFL"));
}

QFont *TFLMainWindow::loadTFLFont(const QString &key) const {
    const QString name = loadTFLString(key);
    if (name.isEmpty() || name == key)
        return nullptr;
    const QString size_text = loadTFLString(key + "Size");
    const int size = size_text == key + "Size" ? 0 : size_text.toInt();
    const QString bold_text = loadTFLString(key + "Bold");
    const bool bold = bold_text.startsWith('Y') || bold_text.startsWith('y');
    if (name.toInt() == 1) {
        helpButtonFont_ =
            std::make_unique<QFont>(QFontDatabase::systemFont(QFontDatabase::GeneralFont));
    } else {
        helpButtonFont_ = std::make_unique<QFont>(name);
    }
    if (size > 0)
        helpButtonFont_->setPointSize(size);
    helpButtonFont_->setBold(bold);
    return helpButtonFont_.get();
}

void TFLMainWindow::displayStatus(const QString &text) {
    statusText_->setText(text);
}

// ---------------------------------------------------------------------------------------
// Checking

void TFLMainWindow::handoverToDownloader() {
    downloader_->setDownloadStatusField(downloadText_);
    downloader_->setProgressBar(progressBar_);
}

void TFLMainWindow::checkForUpdates(QObject *) {
    if (downloader_ == nullptr)
        downloader_ = new TFLDownloader(updateServer_, this);
    tflstate_ = kChecking;
    downloader_->setServerDirectory(updateDirectory_);
    handoverToDownloader();
    activityView_->show();
    // What an earlier check left must not stand in for this one's files.
    QDir folder(downloadPath_);
    folder.remove(updateInfoFilename_);
    folder.remove(updateInfoFilename_ + qd::updater::kSignatureSuffix);
    downloader_->downloadFiles({updateInfoFilename_}, downloadPath_, this, "checkDidEnd");
}

void TFLMainWindow::checkDidEnd(int status, QObject *object) {
    tflstate_ = kIdle;
    if (status == kTFLDownloadCanceled) {
        TVXInfo("Check for updates canceled - exiting");
        requestExit();
        return;
    }
    if (status < 0)
        TVXError("Check For Updates FTP failed with error %d", status);
    auto *reason = qobject_cast<qd::updater::TextObject *>(object);
    switch (status) {
    case kTFLDownloadFailed:
        displayError(loadTFLString("keyCheckFTPFailedError"),
                     TVXFormat(loadTFLString("keyCheckFTPFailedErrorInfo").toStdString(),
                               {reason ? reason->text() : QString()}),
                     loadTFLString("keyPromptWithRetryOK"),
                     loadTFLString("keyPromptWithRetryCancel"), this, "checkRetry",
                     reason ? reason->text() : QString());
        return;
    case kTFLDownloadFileMissing:
        noUpdatesFound();
        return;
    case kTFLDownloadWriteFailed:
        requestExitWithError(loadTFLString("keyFileWriteError"),
                             loadTFLString("keyFileWriteErrorInfo"));
        return;
    default:
        break;
    }
    if (status < 0) {
        displayError(loadTFLString("keyFTPError"), loadTFLString("keyFTPErrorInfo"),
                     loadTFLString("keyPromptWithRetryOK"),
                     loadTFLString("keyPromptWithRetryCancel"), this, "checkRetry");
        return;
    }
    // The signature comes next; without it the file is not trusted (the scan says so).
    tflstate_ = kChecking;
    downloader_->downloadFiles({updateInfoFilename_ + qd::updater::kSignatureSuffix}, downloadPath_,
                               this, "signatureDidEnd");
}

void TFLMainWindow::signatureDidEnd(int status, QObject *) {
    tflstate_ = kIdle;
    if (status == kTFLDownloadCanceled) {
        TVXInfo("Check for updates canceled - exiting");
        requestExit();
        return;
    }
    if (status < 0 && status != kTFLDownloadFileMissing)
        TVXError("Check For Updates FTP failed with error %d", status);
    scanUpdateInformation();
}

void TFLMainWindow::scanUpdateInformation() {
    tflstate_ = kChoosing;
    const QString path = QDir(downloadPath_).filePath(updateInfoFilename_);
    const QString signature = path + qd::updater::kSignatureSuffix;
    qd::updater::CatalogueScan scan =
        qd::updater::scan_update_information(path.toStdString(), signature.toStdString());
    if (scan.status == qd::updater::kTFLNoTrustworthyUpdateInfo) {
        const QString why = scan.refusal ? qs(scan.refusal->message) : QString();
        TVXError("Refusing the update information at %@: %@", path, why);
        requestExitWithError(
            loadTFLString("keyNoTrustworthyUpdateInfoError"),
            TVXFormat(loadTFLString("keyNoTrustworthyUpdateInfoErrorInfo").toStdString(), {why}));
        return;
    }
    if (scan.status < 0 || !scan.catalogue) {
        TVXError("Unable to read UIF at path: %@", path);
        requestExitWithError(loadTFLString("keyInvalidUpdateInfoError"),
                             loadTFLString("keyInvalidUpdateInfoErrorInfo"));
        return;
    }
    catalogue_ = std::move(scan.catalogue);
    TFLCmdLine::setVerifiedCatalogue(path, signature);
    availableUpdates_ = std::move(scan.applicable);
    for (const auto &entry : availableUpdates_) {
        gettingUpdateSizes_ = true;
        TFLEntryInstall::of(*entry).getTotalSizeUsingDownloader(downloader_);
    }
    if (availableUpdates_.empty())
        noUpdatesFound();
    else
        updateTable();
}

void TFLMainWindow::checkRetry(int returnCode, QObject *) {
    if (returnCode != 0)
        checkForUpdates();
    else
        requestExit();
}

void TFLMainWindow::noUpdatesFound() {
    TVXInfo("No Updates Found");
    if (!installerHelpersPath_.isEmpty())
        requestExit();
    else
        requestExitWithError(loadTFLString("keyNoUpdatesFound"),
                             loadTFLString("keyNoUpdatesFoundInfo"));
}

void TFLMainWindow::promptForUpdate() {
    QTimer::singleShot(100, this, [this] {
        displayError(loadTFLString("keyPromptForUpdatesMessage"),
                     loadTFLString("keyPromptForUpdatesInfo"),
                     loadTFLString("keyPromptForUpdatesOK"),
                     loadTFLString("keyPromptForUpdatesCancel"), this, "promptSheetDidEnd");
    });
}

void TFLMainWindow::promptSheetDidEnd(int returnCode, QObject *) {
    if (returnCode == 1)
        checkForUpdates();
    else
        requestExit();
}

// ---------------------------------------------------------------------------------------
// The table

void TFLMainWindow::setupTable() {
    tableView_->setHorizontalHeaderLabels(
        {QString(), loadTFLString("keyColumnName"), loadTFLString("keyColumnSize")});
    tableView_->horizontalHeader()->setSectionResizeMode(kInstallColumn,
                                                         QHeaderView::ResizeToContents);
    tableView_->horizontalHeader()->setSectionResizeMode(kNameColumn, QHeaderView::Stretch);
    tableView_->horizontalHeader()->setSectionResizeMode(kSizeColumn,
                                                         QHeaderView::ResizeToContents);
    tableView_->verticalHeader()->hide();
    tableView_->setSelectionBehavior(QAbstractItemView::SelectRows);
    tableView_->setSelectionMode(QAbstractItemView::SingleSelection);
    tableView_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    connect(tableView_, &QTableWidget::cellChanged, this, &TFLMainWindow::onTableChanged);
    connect(tableView_, &QTableWidget::itemSelectionChanged, this,
            &TFLMainWindow::onSelectionChanged);
}

void TFLMainWindow::updateTable() {
    filling_ = true;
    tableView_->setRowCount(static_cast<int>(availableUpdates_.size()));
    for (int row = 0; row < tableView_->rowCount(); ++row) {
        const TFLUpdateEntry &entry = *availableUpdates_[static_cast<size_t>(row)];
        auto *install = new QTableWidgetItem;
        install->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        install->setCheckState(entry.installRequested() ? Qt::Checked : Qt::Unchecked);
        install->setData(Qt::AccessibleTextRole, qs(entry.label()));
        tableView_->setItem(row, kInstallColumn, install);
        auto *name = new QTableWidgetItem(qs(entry.label()));
        name->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        tableView_->setItem(row, kNameColumn, name);
        auto *size = new QTableWidgetItem(qs(entry.displaySize().value_or("")));
        size->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        size->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        tableView_->setItem(row, kSizeColumn, size);
    }
    filling_ = false;
    updateInstallButton();
    if (gettingUpdateSizes_) {
        const bool all = std::all_of(availableUpdates_.begin(), availableUpdates_.end(),
                                     [](const auto &e) { return e->displaySize().has_value(); });
        if (all) {
            gettingUpdateSizes_ = false;
            activityView_->hide();
            installCount_->setText(TVXFormat(loadTFLString("keyAvailableUpdates").toStdString(),
                                             {static_cast<int>(availableUpdates_.size())}));
            installCount_->show();
        }
    }
}

QString TFLMainWindow::willText(const TFLUpdateEntry &entry) const {
    return TVXFormat(loadTFLString(entry.installRequested() ? "keyStatusWillBeInstalled"
                                                            : "keyStatusWillNotBeInstalled")
                         .toStdString(),
                     {qs(entry.label())});
}

void TFLMainWindow::onTableChanged(int row, int column) {
    if (filling_ || column != kInstallColumn || row < 0 ||
        row >= static_cast<int>(availableUpdates_.size()))
        return;
    TFLUpdateEntry &entry = *availableUpdates_[static_cast<size_t>(row)];
    entry.setInstallRequested(tableView_->item(row, column)->checkState() == Qt::Checked);
    if (installingUpdateEntry_ == nullptr)
        displayStatus(willText(entry));
    updateInstallButton();
}

void TFLMainWindow::onSelectionChanged() {
    const int row = tableView_->currentRow();
    if (row < 0 || row >= static_cast<int>(availableUpdates_.size()) ||
        tableView_->selectedItems().isEmpty()) {
        textView_->clear();
        return;
    }
    const TFLUpdateEntry &entry = *availableUpdates_[static_cast<size_t>(row)];
    textView_->setPlainText(qs(entry.description().value_or("")));
    if (tflstate_ == kChoosing) {
        displayStatus(willText(entry));
        viewReadMeButton_->setVisible(entry.readme().has_value());
    }
}

void TFLMainWindow::updateInstallButton() {
    const bool any = std::any_of(availableUpdates_.begin(), availableUpdates_.end(),
                                 [](const auto &e) { return e->installRequested(); });
    installButton_->setEnabled(tflstate_ == kChoosing && any);
}

void TFLMainWindow::onViewReadMe(QObject *) {
    const int row = tableView_->currentRow();
    if (tflstate_ != kChoosing || row < 0 || row >= static_cast<int>(availableUpdates_.size()))
        return;
    const TFLUpdateEntry &entry = *availableUpdates_[static_cast<size_t>(row)];
    if (!entry.readme())
        return;
    readMeSheet_->displayReadmeForUpdate(entry, downloader_, downloadPath_);
}

// ---------------------------------------------------------------------------------------
// Installing

void TFLMainWindow::onInstall(QObject *) {
    const bool needs_rights =
        std::any_of(availableUpdates_.begin(), availableUpdates_.end(), [](const auto &e) {
            return e->installRequested() && e->needsAuthentication();
        });
    if (needs_rights && !TFLCmdLine::authenticate())
        return;
    installCount_->hide();
    activityView_->show();
    viewReadMeButton_->hide();
    handoverToDownloader();
    tflstate_ = kInstalling;
    installIdx_ = 0;
    updateInstallButton();
    installNextUpdate();
}

void TFLMainWindow::installNextUpdate() {
    TVXInfo("Installing next update...");
    installingUpdateEntry_ = nullptr;
    while (installIdx_ < availableUpdates_.size() &&
           !availableUpdates_[installIdx_]->installRequested())
        ++installIdx_;
    if (installIdx_ >= availableUpdates_.size()) {
        TVXInfo("No More Updates to Install - exiting");
        requestExit();
        return;
    }
    TFLUpdateEntry &entry = *availableUpdates_[installIdx_++];
    if (entry.needsAuthentication() && !TFLCmdLine::authenticate()) {
        TVXInfo("Authentication during install canceled, exiting...");
        requestExit();
        return;
    }
    tflstate_ = kInstalling;
    installingUpdateEntry_ = &entry;
    TFLEntryInstall::of(entry).installUsingDownloader(downloader_, this, "installUpdateComplete");
}

void TFLMainWindow::installUpdateComplete(int status, QObject *object) {
    auto *entry = qobject_cast<TFLUpdateEntry *>(object);
    const QString label = entry ? qs(entry->label()) : QString();
    TVXInfo("Installaton of update \"%@\" complete with status: %d", label, status);
    installingUpdateEntry_ = nullptr;
    if (status == kTFLEntryCanceled) {
        TVXInfo("Install canceled, exiting...");
        requestExit();
        return;
    }
    if (status < 0) {
        // Say why before leaving: what is already installed stays, nothing of this one ran.
        const QString why = entry ? TFLEntryInstall::of(*entry).failureText() : QString();
        const char *title =
            status == kTFLDownloadWriteFailed ? "keyFileWriteError" : "keyInstallFailedError";
        if (!displayError(
                loadTFLString(title),
                TVXFormat(loadTFLString("keyInstallFailedErrorInfo").toStdString(), {label}),
                loadTFLString("keyPromptWithErrorOK"), QString(), this, "installFailedSheetDidEnd",
                why.isEmpty() ? QStringLiteral("status %1").arg(status) : why))
            requestExit();
        return;
    }
    installNextUpdate();
}

void TFLMainWindow::installFailedSheetDidEnd(int, QObject *) {
    requestExit();
}

void TFLMainWindow::onCancel(QObject *) {
    auto canceling = [this] {
        installButton_->setEnabled(false);
        cancelButton_->setEnabled(false);
        downloadText_->setText(loadTFLString("keyDownloadCanceling"));
    };
    if (tflstate_ == kChecking && downloader_ != nullptr) {
        canceling();
        downloader_->cancelCommands();
    } else if (tflstate_ == kChoosing && gettingUpdateSizes_ && downloader_ != nullptr) {
        canceling();
        downloader_->downloadDirectoryInfo(this, "onCancelComplete");
        downloader_->cancelCommands();
    } else if (tflstate_ == kInstalling && installingUpdateEntry_ != nullptr) {
        canceling();
        TFLEntryInstall::of(*installingUpdateEntry_).cancelInstall();
    } else {
        requestExit();
    }
}

void TFLMainWindow::onCancelComplete(int, QObject *) {
    requestExit();
}

// ---------------------------------------------------------------------------------------
// Leaving

bool TFLMainWindow::displayError(const QString &title, const QString &info, const QString &okButton,
                                 const QString &cancelButton, QObject *target,
                                 const char *endSelector, const QString &details) {
    if (alertSheet_ == nullptr)
        return false;
    alertSheet_->beginAlert(title, info, okButton, cancelButton, target, endSelector, details);
    return true;
}

void TFLMainWindow::requestExitWithError(const QString &title, const QString &info,
                                         const QString &details) {
    if (!displayError(title, info, loadTFLString("keyPromptWithErrorOK"), QString(), this,
                      "errorSheetDidEnd", details))
        forceExit();
}

void TFLMainWindow::errorSheetDidEnd(int, QObject *) {
    requestExit();
}

void TFLMainWindow::requestExit() {
    if (needsRestart_ && alertSheet_ != nullptr) {
        if (!installerHelpersPath_.isEmpty() && !installNoRestart_) {
            forceExit(); // the installer asks for the restart itself
            return;
        }
        displayError(loadTFLString("keyPromptForRestartMessage"),
                     loadTFLString("keyPromptForRestartInfo"),
                     loadTFLString("keyPromptForRestartOK"),
                     loadTFLString("keyPromptForRestartCancel"), this, "restartSheetDidEnd");
        return;
    }
    forceExit();
}

void TFLMainWindow::restartSheetDidEnd(int returnCode, QObject *) {
    if (returnCode == 1 && restart_handler())
        restart_handler()();
    forceExit();
}

void TFLMainWindow::forceExit() {
    TFLCmdLine::deAuthenticate();
    if (exit_handler())
        exit_handler()();
}
