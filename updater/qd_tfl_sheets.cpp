#include "qd_tfl_sheets.h"

#include "qd_sheets.h"
#include "qd_tfl_main_window.h"
#include "qd_tfl_utilities.h"
#include "qd_tvx_cocoa_diag.h"
#include "qd_update_entry.h"

#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

// ---------------------------------------------------------------------------------------
// The alert

TFLAlertSheet::TFLAlertSheet(QWidget *window) : QDialog(window), window_(window) {
    setObjectName("alertSheet");
    message_ = new QLabel(this);
    message_->setObjectName("alertMessage");
    QFont bold = message_->font();
    bold.setBold(true);
    message_->setFont(bold);
    message_->setWordWrap(true);
    info_ = new QLabel(this);
    info_->setObjectName("alertInfo");
    info_->setWordWrap(true);
    info_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    ok_ = new QPushButton(this);
    ok_->setObjectName("alertOK");
    ok_->setDefault(true);
    cancel_ = new QPushButton(this);
    cancel_->setObjectName("alertCancel");
    TFLMainWindow *main = TFLMainWindow::sharedTFLMainWindow();
    detailsButton_ = new QPushButton(
        main ? main->loadTFLString("keyDetailsButton") : QStringLiteral("Details"), this);
    detailsButton_->setObjectName("alertDetailsButton");
    detailsButton_->setCheckable(true);
    details_ = new QPlainTextEdit(this);
    details_->setObjectName("alertDetails");
    details_->setReadOnly(true);
    details_->setAccessibleName(detailsButton_->text());
    details_->setMaximumHeight(110);
    details_->hide();
    connect(detailsButton_, &QPushButton::toggled, this, [this](bool shown) {
        details_->setVisible(shown);
        adjustSize();
    });
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(detailsButton_);
    buttons->addStretch();
    buttons->addWidget(cancel_);
    buttons->addWidget(ok_);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(message_);
    layout->addWidget(info_);
    layout->addWidget(details_);
    layout->addSpacing(8);
    layout->addLayout(buttons);
    setMinimumWidth(420);
    connect(ok_, &QPushButton::clicked, this, [this] { endAlert(1); });
    connect(cancel_, &QPushButton::clicked, this, [this] { endAlert(0); });
}

bool TFLAlertSheet::beginAlert(const QString &message, const QString &info, const QString &okButton,
                               const QString &cancelButton, QObject *target,
                               const char *endSelector, const QString &details) {
    message_->setText(message);
    message_->setAccessibleName(message);
    info_->setText(info);
    info_->setVisible(!info.isEmpty());
    ok_->setText(okButton);
    ok_->setAccessibleName(okButton);
    cancel_->setText(cancelButton);
    cancel_->setAccessibleName(cancelButton);
    cancel_->setVisible(!cancelButton.isEmpty());
    details_->setPlainText(details);
    detailsButton_->setChecked(false);
    detailsButton_->setVisible(!details.isEmpty());
    const QPointer<QObject> to(target);
    const QByteArray selector(endSelector ? endSelector : "");
    adjustSize();
    return qd::appkit::sheet_presenter().begin_sheet(this, window_, [this, to, selector](int code) {
        TFLUtilities::dispatchCompletion(code, to, selector.constData(), this);
    });
}

void TFLAlertSheet::endAlert(int returnCode) {
    qd::appkit::sheet_presenter().end_sheet(this, returnCode);
}

// ---------------------------------------------------------------------------------------
// The read-me sheet

TFLReadMeSheet::TFLReadMeSheet(QWidget *window) : QDialog(window), window_(window) {
    setObjectName("readMeSheet");
    TFLMainWindow *main = TFLMainWindow::sharedTFLMainWindow();
    activityView_ = new QWidget(this);
    activityView_->setObjectName("readMeActivityView");
    downloadText_ = new QLabel(activityView_);
    downloadText_->setObjectName("readMeDownloadText");
    progressBar_ = new QProgressBar(activityView_);
    progressBar_->setObjectName("readMeProgressBar");
    progressBar_->setTextVisible(false);
    auto *activity = new QVBoxLayout(activityView_);
    activity->setContentsMargins(0, 0, 0, 0);
    activity->addWidget(progressBar_);
    activity->addWidget(downloadText_);
    textView_ = new QTextBrowser(this);
    textView_->setObjectName("readMeTextView");
    textView_->setOpenLinks(false);
    ok_ = new QPushButton(main ? main->loadTFLString("keyReadMeOK") : QStringLiteral("OK"), this);
    ok_->setObjectName("readMeOK");
    ok_->setDefault(true);
    ok_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(activityView_, 1);
    buttons->addStretch();
    buttons->addWidget(ok_);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(textView_, 1);
    layout->addLayout(buttons);
    resize(560, 420);
    connect(ok_, &QPushButton::clicked, this, &TFLReadMeSheet::onOK);
}

bool TFLReadMeSheet::displayReadmeForUpdate(const TFLUpdateEntry &entry, TFLDownloader *downloader,
                                            const QString &downloadPath) {
    if (!entry.readme() || downloader == nullptr)
        return false;
    if (!qd::appkit::sheet_presenter().begin_sheet(this, window_, {}))
        return false;
    const QString readme = QString::fromStdString(*entry.readme());
    currentDownloader_ = downloader;
    readmePath_ = QDir(downloadPath).filePath(readme);
    textView_->clear();
    activityView_->show();
    downloader->setDownloadStatusField(downloadText_);
    downloader->setProgressBar(progressBar_);
    downloader->downloadFile(readme, downloadPath, this, "downloadDidEnd");
    return true;
}

void TFLReadMeSheet::downloadDidEnd(int status, QObject *) {
    TVXInfo("Download of readme completed with result %ld", static_cast<long>(status));
    activityView_->hide();
    currentDownloader_ = nullptr;
    TVXInfo("Displaying readme file %@", readmePath_);
    if (auto html = rtf_to_html(readmePath_))
        textView_->setHtml(*html);
    else
        textView_->setPlainText(
            TFLMainWindow::sharedTFLMainWindow()
                ? TFLMainWindow::sharedTFLMainWindow()->loadTFLString("keyReadmeInvalid")
                : QStringLiteral("Readme file invalid"));
}

void TFLReadMeSheet::onOK() {
    if (currentDownloader_)
        currentDownloader_->cancelCommands();
    textView_->clear();
    qd::appkit::sheet_presenter().end_sheet(this, 1);
}
