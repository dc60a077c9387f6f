#include "qd_ti_main_window.h"

#include "qd_apple_events.h"
#include "qd_paths.h"
#include "qd_preferences.h"
#include "qd_tfl_launch_app.h"
#include "qd_tfl_main_window.h"
#include "qd_tfl_sheets.h"
#include "qd_tvx_cocoa_diag.h"

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTextBrowser>
#include <QTimer>
#include <QVBoxLayout>

namespace {

TIMainWindow *g_window = nullptr;
std::function<void()> g_exit_handler;
std::function<void()> g_restart_handler;
QString g_updater_path;

constexpr char kUpdaterApp[] = "/Library/Application Support/Tavrenholm/Tavrenholm Freshline.app";

QPushButton *button(QWidget *parent, const char *name) {
    auto *b = new QPushButton(parent);
    b->setObjectName(name);
    return b;
}

// A row of buttons at the bottom right, as every page has it.
QHBoxLayout *button_row(std::initializer_list<QPushButton *> buttons) {
    auto *row = new QHBoxLayout;
    row->addStretch(1);
    for (QPushButton *b : buttons)
        row->addWidget(b);
    return row;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Pages

TIContentView::TIContentView(TIMainWindow *window, const char *bulletKey, const char *labelKey)
    : QWidget(window), window_(window), bulletKey_(bulletKey), labelKey_(labelKey) {
    hide();
}

QString TIContentView::bulletName() const {
    return window_->loadInstallerString(bulletKey_);
}
QString TIContentView::labelName() const {
    return window_->loadInstallerString(labelKey_);
}

bool TIContentView::assignSettings() {
    bulletState_ = 3;
    isValidView_ = false;
    return true;
}

TITextPage::TITextPage(TIMainWindow *window, bool isLicense)
    : TIContentView(window, isLicense ? "keyLicenseBullet" : "keyReadMeBullet",
                    isLicense ? "keyLicenseLabel" : "keyReadMeLabel"),
      isLicense_(isLicense) {
    setObjectName(isLicense ? "licenseView" : "readmeView");
    textView_ = new QTextBrowser(this);
    textView_->setObjectName("textView");
    okButton_ = button(this, "okButton");
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(textView_, 1);
    if (isLicense) {
        backButton_ = button(this, "backButton");
        backButton_->setText(window->loadTIString("keyButtonBack"));
        connect(backButton_, &QPushButton::clicked, window, &TIMainWindow::startPreviousView);
        layout->addLayout(button_row({backButton_, okButton_}));
    } else {
        layout->addLayout(button_row({okButton_}));
    }
    okButton_->setDefault(true);
    connect(okButton_, &QPushButton::clicked, this, &TITextPage::onOK);
}

bool TITextPage::assignPage(const std::optional<TIInstaller::PageFile> &file) {
    TIContentView::assignSettings();
    if (!file)
        return true;
    if (file->richText) {
        const auto html = rtf_to_html(file->path);
        if (!html)
            return false;
        textView_->setHtml(*html);
    } else {
        QFile in(file->path);
        if (!in.open(QIODevice::ReadOnly))
            return false;
        textView_->setPlainText(QString::fromUtf8(in.readAll()));
    }
    setIsValidView(true);
    return true;
}

void TITextPage::activateContent() {
    TIContentView::activateContent();
    const bool toInstaller = window_->isNextViewInstaller();
    okButton_->setText(window_->loadTIString(
        toInstaller ? (window_->isUninstall() ? "keyButtonUninstall" : "keyButtonInstall")
                    : "keyButtonContinue"));
    if (backButton_ != nullptr)
        backButton_->setEnabled(window_->previousView() != nullptr);
}

void TITextPage::onOK() {
    if (!isLicense_) {
        window_->startNextView();
        return;
    }
    window_->alertSheet()->beginAlert(
        window_->loadTIString("keyLicenseSheetText"), window_->loadTIString("keyLicenseSheetInfo"),
        window_->loadTIString("keyLicenseSheetOK"), window_->loadTIString("keyLicenseSheetCancel"),
        this, "licenseSheetDidEnd");
}

void TITextPage::licenseSheetDidEnd(int returnCode, QObject *) {
    if (returnCode == 1)
        QTimer::singleShot(0, window_, &TIMainWindow::startNextView);
}

TIWelcomeView::TIWelcomeView(TIMainWindow *window)
    : TIContentView(window, "keyWelcomeBullet", "keyWelcomeLabel") {
    setObjectName("welcomeView");
    welcomeText_ = new QLabel(window->loadInstallerString("keyWelcomeText"), this);
    welcomeText_->setObjectName("welcomeText");
    welcomeText_->setWordWrap(true);
    welcomeText_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    okButton_ = button(this, "okButton");
    okButton_->setText(window->loadTIString("keyButtonContinue"));
    okButton_->setDefault(true);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(welcomeText_, 1);
    layout->addLayout(button_row({okButton_}));
    connect(okButton_, &QPushButton::clicked, window, &TIMainWindow::startNextView);
}

TIInstallingView::TIInstallingView(TIMainWindow *window)
    : TIContentView(window, "keyInstallingBullet", "keyInstallingLabel") {
    setObjectName("installingView");
    statusText_ = new QLabel(QStringLiteral(" "), this);
    statusText_->setObjectName("statusText");
    progressBar_ = new QProgressBar(this);
    progressBar_->setObjectName("progressBar");
    progressBar_->setRange(0, 100);
    progressBar_->setTextVisible(false);
    okButton_ = button(this, "okButton");
    okButton_->setEnabled(false); // the page moves on by itself
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addStretch(1);
    layout->addWidget(statusText_);
    layout->addWidget(progressBar_);
    layout->addStretch(2);
    layout->addLayout(button_row({okButton_}));
    connect(&window->installer(), &TIInstaller::progress, this,
            [this](int percent, const QString &status) {
                progressBar_->setValue(percent);
                statusText_->setText(status);
            });
}

bool TIInstallingView::assignSettings() {
    TIContentView::assignSettings();
    okButton_->setText(
        window_->loadTIString(window_->isUninstall() ? "keyButtonUninstall" : "keyButtonInstall"));
    setIsValidView(true);
    return true;
}

void TIInstallingView::activateContent() {
    TIContentView::activateContent();
    progressBar_->setValue(0);
    window_->installer().startInstall();
}

TIFinishedView::TIFinishedView(TIMainWindow *window)
    : TIContentView(window, "keyFinishedBullet", "keyFinishedLabel") {
    setObjectName("finishedView");
    statusDescription_ = new QLabel(this);
    statusDescription_->setObjectName("statusDescription");
    statusDescription_->setWordWrap(true);
    QFont bold = statusDescription_->font();
    bold.setBold(true);
    statusDescription_->setFont(bold);
    statusInfoField_ = new QLabel(this);
    statusInfoField_->setObjectName("statusInfoField");
    statusInfoField_->setWordWrap(true);
    statusInfoField_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    statusInfoField_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    statusInfoText_ = new QTextBrowser(this);
    statusInfoText_->setObjectName("statusInfo");
    cancelButton_ = button(this, "cancelButton");
    okButton_ = button(this, "okButton");
    okButton_->setDefault(true);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(statusDescription_);
    layout->addWidget(statusInfoField_, 1);
    layout->addWidget(statusInfoText_, 1);
    layout->addLayout(button_row({cancelButton_, okButton_}));
    connect(okButton_, &QPushButton::clicked, this, &TIFinishedView::onOK);
    connect(cancelButton_, &QPushButton::clicked, this, [] { TIMainWindow::exitApplication(); });
}

TIFinishedView::~TIFinishedView() = default;

bool TIFinishedView::assignSettings() {
    TIContentView::assignSettings();
    const TIInstaller &installer = window_->installer();
    launchTFL_ = installer.launchTFL();
    needsRestart_ = installer.needsRestart();
    setResultDescription(installer.resultTitle(), installer.resultInfo(), installer.wasError());
    return true;
}

void TIFinishedView::setResultDescription(const QString &title, const QString &info,
                                          bool wasError) {
    statusDescription_->setText(title);
    statusInfoField_->hide();
    statusInfoText_->hide();
    if (!info.isEmpty()) {
        statusInfoField_->setText(info);
        statusInfoText_->setPlainText(info);
        // A long text scrolls; a short one reads as a plain field.
        const int ideal = statusInfoField_->heightForWidth(std::max(width(), 360));
        const int room = std::max(height() - statusDescription_->sizeHint().height() - 60, 80);
        if (room > ideal)
            statusInfoField_->show();
        else
            statusInfoText_->show();
    }
    if (wasError) {
        launchTFL_ = false;
        needsRestart_ = false;
    }
    adjustButtonLabels();
}

void TIFinishedView::adjustButtonLabels() {
    if (needsRestart_) {
        cancelButton_->show();
        okButton_->setText(window_->loadTIString("keyButtonRestart"));
        cancelButton_->setText(window_->loadTIString("keyButtonQuit"));
    } else {
        cancelButton_->hide();
        okButton_->setText(window_->loadTIString("keyButtonQuit"));
    }
}

void TIFinishedView::onOK() {
    if (needsRestart_)
        TIMainWindow::restartComputer();
    TIMainWindow::exitApplication();
}

void TIFinishedView::activateContent() {
    TIContentView::activateContent();
    if (launchTFL_)
        handOverToUpdater();
}

void TIFinishedView::handOverToUpdater() {
    TFLIdleCount_ = 0;
    okButton_->setEnabled(false);
    cancelButton_->setEnabled(false);
    const qd::cf::PreferenceDomain domain{kTFLHandoverDomain, qd::cf::PreferenceUser::current,
                                          qd::cf::PreferenceHost::any};
    const QString helpers = window_->installer().installerItemsPath() + "/Helpers";
    qd::cf::set_preference("InstallerInfo", qd::cf::Value(helpers.toStdString()), domain);
    qd::cf::set_preference("InstallerNoRestart", qd::cf::Value(!needsRestart_), domain);
    if (!qd::cf::synchronize_preferences(domain)) {
        TVXError("Unable to hand the helpers folder to the updater");
        return;
    }
    updaterRunning_ = true;
    launcher_ =
        TFLLaunchApp::launchApplication(TIMainWindow::updaterPath(), false, this, "updaterDidEnd");
    if (!updaterRunning_)
        return; // the launch failed at once: the buttons stay disabled
    TFLTimer_ = new QTimer(this);
    TFLTimer_->setInterval(500);
    connect(TFLTimer_, &QTimer::timeout, this, &TIFinishedView::onTFLTimerElapsed);
    TFLTimer_->start();
}

void TIFinishedView::updaterDidEnd(int status, QObject *) {
    if (status < 0) {
        TVXError("Unable to start the updater at %@", TIMainWindow::updaterPath());
        if (TFLTimer_ != nullptr)
            TFLTimer_->stop();
    }
    if (status != 0)
        updaterRunning_ = false;
}

void TIFinishedView::onTFLTimerElapsed() {
    if (updaterRunning_) {
        TFLIdleCount_ = 0;
        return;
    }
    if (TFLIdleCount_ > 2) {
        TFLTimer_->stop();
        okButton_->setEnabled(true);
        cancelButton_->setEnabled(true);
        return;
    }
    ++TFLIdleCount_;
}

// ---------------------------------------------------------------------------------------
// Bullets

TIBulletView::TIBulletView(TIMainWindow *window) : QWidget(window), window_(window) {
    setObjectName("bulletView");
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(4);
    layout_->addStretch(1);
}

void TIBulletView::addBullet(TIContentView *page) {
    auto *row = new QHBoxLayout;
    const int n = static_cast<int>(bulletArray_.size());
    TIBullet b{new QLabel(this), new QLabel(page->bulletName(), this), page};
    b.bullet->setObjectName(QString("bullet%1").arg(n));
    b.nameField->setObjectName(QString("bulletName%1").arg(n));
    b.bullet->setFixedSize(14, 14);
    row->addWidget(b.bullet);
    row->addWidget(b.nameField, 1);
    layout_->insertLayout(n, row);
    bulletArray_.push_back(b);
    syncBullet(bulletArray_.back());
}

void TIBulletView::syncBullet(TIBullet &b) {
    const int state = b.contentView->bulletState();
    if (state == b.state)
        return;
    b.state = state;
    const char *image = state == 1   ? "bulletBlue"
                        : state == 2 ? "bulletGray"
                                     : "bulletGrayDisabled";
    b.bullet->setPixmap(window_->loadTIImage(image));
    QPalette palette = b.nameField->palette();
    palette.setColor(QPalette::WindowText, state == 1 || state == 2 ? Qt::black : Qt::gray);
    b.nameField->setPalette(palette);
    QFont font = b.nameField->font();
    font.setBold(state == 1);
    b.nameField->setFont(font);
}

void TIBulletView::syncBulletForView(TIContentView *page) {
    for (TIBullet &b : bulletArray_)
        if (b.contentView == page)
            syncBullet(b);
}

void TIBulletView::syncBullets() {
    for (TIBullet &b : bulletArray_)
        syncBullet(b);
}

int TIBulletView::drawnState(const TIContentView *page) const {
    for (const TIBullet &b : bulletArray_)
        if (b.contentView == page)
            return b.state;
    return 0;
}

// ---------------------------------------------------------------------------------------
// The window

TIMainWindow::TIMainWindow(const QString &bundlePath, QWidget *parent)
    : QWidget(parent), installer_(bundlePath) {
    setObjectName("TIMainWindow");
    bulletView_ = new TIBulletView(this);
    bulletView_->setFixedWidth(150);
    label_ = new QLabel(this);
    label_->setObjectName("label");
    activeView_ = new QWidget(this);
    activeView_->setObjectName("activeView");
    auto *pageLayout = new QVBoxLayout(activeView_);
    pageLayout->setContentsMargins(0, 0, 0, 0);
    readmeView_ = new TITextPage(this, false);
    licenseView_ = new TITextPage(this, true);
    welcomeView_ = new TIWelcomeView(this);
    installingView_ = new TIInstallingView(this);
    finishedView_ = new TIFinishedView(this);
    alertSheet_ = new TFLAlertSheet(this);
    auto *right = new QVBoxLayout;
    right->addWidget(label_);
    right->addWidget(activeView_, 1);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(16);
    layout->addWidget(bulletView_);
    layout->addLayout(right, 1);
    resize(620, 420);
    connect(&installer_, &TIInstaller::finished, this, &TIMainWindow::onInstallFinished);
}

TIMainWindow::~TIMainWindow() {
    if (g_window == this)
        g_window = nullptr;
}

TIMainWindow *TIMainWindow::sharedTIMainWindow() {
    return g_window;
}

void TIMainWindow::awakeFromNib() {
    g_window = this;
    setWindowTitle(loadInstallerString("CFBundleName"));
    currentView_ = nullptr;
    initializedFinishView_ = false;
    if (QScreen *screen = this->screen())
        move(tflCenteredTopLeft(screen->availableGeometry(), frameGeometry().size()));
    QFont big = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    big.setBold(true);
    big.setPointSizeF(big.pointSizeF() * 1.2);
    label_->setFont(big);
    if (!parseInstallerProperties())
        return; // the error screen is showing
    startNextView();
}

bool TIMainWindow::parseInstallerProperties() {
    if (!installer_.parseInstallerProperties())
        return false;
    // The pages that go with what the property file has, each with its bullet.
    // A page text that cannot be read now is as broken as one that is missing.
    const auto unreadable = [this](const char *what) {
        installer_.exitWithError(
            loadTIString("keyInvalidInstallerInfoError"),
            TVXFormat(loadTIString("keyInvalidInstallerInfoErrorInfo").toStdString(), {what}));
        return false;
    };
    if (installer_.readme()) {
        if (!readmeView_->assignPage(installer_.readme()))
            return unreadable("Unable to setup Readme settings");
        bulletView_->addBullet(readmeView_);
    }
    if (installer_.license()) {
        if (!licenseView_->assignPage(installer_.license()))
            return unreadable("Unable to setup License settings");
        bulletView_->addBullet(licenseView_);
    } else if (!installer_.readme()) {
        welcomeView_->assignSettings();
        bulletView_->addBullet(welcomeView_);
    }
    installingView_->assignSettings();
    bulletView_->addBullet(installingView_);
    finishedView_->assignSettings();
    bulletView_->addBullet(finishedView_);
    initializedFinishView_ = true;
    return true;
}

TIContentView *TIMainWindow::nextView() const {
    if (currentView_ == nullptr) {
        if (readmeView_->isValidView())
            return readmeView_;
        if (licenseView_->isValidView())
            return licenseView_;
        return welcomeView_;
    }
    if (currentView_ == readmeView_)
        return licenseView_->isValidView() ? static_cast<TIContentView *>(licenseView_)
                                           : installingView_;
    if (currentView_ == licenseView_ || currentView_ == welcomeView_)
        return installingView_;
    if (currentView_ == installingView_)
        return finishedView_;
    return nullptr;
}

TIContentView *TIMainWindow::previousView() const {
    if (currentView_ == licenseView_)
        return readmeView_->isValidView() ? readmeView_ : nullptr;
    if (currentView_ == installingView_) {
        if (licenseView_->isValidView())
            return licenseView_;
        return readmeView_->isValidView() ? readmeView_ : nullptr;
    }
    if (currentView_ == finishedView_)
        return installingView_;
    return nullptr;
}

void TIMainWindow::setCurrentView(TIContentView *page) {
    if (currentView_ != nullptr) {
        currentView_->deactivateContent();
        bulletView_->syncBulletForView(currentView_);
        activeView_->layout()->removeWidget(currentView_);
        currentView_->hide();
    }
    page->setParent(activeView_);
    activeView_->layout()->addWidget(page);
    page->show();
    currentView_ = page;
    label_->setText(page->labelName());
    page->activateContent();
    bulletView_->syncBulletForView(page);
    update();
}

void TIMainWindow::startNextView() {
    if (TIContentView *next = nextView())
        setCurrentView(next);
}

void TIMainWindow::startPreviousView() {
    TIContentView *left = currentView_;
    if (TIContentView *previous = previousView())
        setCurrentView(previous);
    if (left != nullptr && left != currentView_) {
        left->setBulletState(3);
        bulletView_->syncBulletForView(left);
    }
}

void TIMainWindow::onInstallFinished(bool wasError) {
    if (wasError)
        exitWithError(installer_.resultTitle(), installer_.resultInfo());
    else
        QTimer::singleShot(0, this, &TIMainWindow::startNextView);
}

void TIMainWindow::exitWithError(const QString &title, const QString &info) {
    if (!initializedFinishView_) {
        finishedView_->assignSettings();
        bulletView_->addBullet(finishedView_);
        initializedFinishView_ = true;
    }
    finishedView_->setResultDescription(title, info, true);
    setCurrentView(finishedView_);
    for (TIContentView *page :
         {static_cast<TIContentView *>(readmeView_), static_cast<TIContentView *>(licenseView_),
          static_cast<TIContentView *>(welcomeView_),
          static_cast<TIContentView *>(installingView_)})
        page->setBulletState(2);
    bulletView_->syncBullets();
}

QPixmap TIMainWindow::loadTIImage(const QString &name) const {
    const auto bundle = qd::cf::Bundle::open(installer_.bundlePath().toStdString());
    const auto path = bundle ? bundle->resource_path(name.toStdString(), "tiff") : std::nullopt;
    return path ? QPixmap(QString::fromStdString(*path)) : QPixmap();
}

void TIMainWindow::setExitHandler(std::function<void()> handler) {
    g_exit_handler = std::move(handler);
}
void TIMainWindow::setRestartHandler(std::function<void()> handler) {
    g_restart_handler = std::move(handler);
}

void TIMainWindow::exitApplication() {
    if (g_exit_handler)
        g_exit_handler();
    else
        QCoreApplication::exit(0);
}

void TIMainWindow::restartComputer() {
    if (g_restart_handler) {
        g_restart_handler();
        return;
    }
    // The restart Apple Event to the system process, without waiting and without asking.
    using namespace qd::carbon;
    const AppleEvent event(kCoreEventClass, four_cc("rest"), AEDesc::from_psn({0, kSystemProcess}));
    AESend(event, nullptr, kAENoReply | kAENeverInteract, kAENormalPriority, kAEDefaultTimeout);
}

void TIMainWindow::setUpdaterPath(const QString &path) {
    g_updater_path = path;
}

QString TIMainWindow::updaterPath() {
    if (!g_updater_path.isEmpty())
        return g_updater_path;
    return QString::fromStdString(qd::cf::system_path(kUpdaterApp));
}
