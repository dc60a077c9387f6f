// The updater's sheets: the alert (a message, its information and one or two buttons) and
// the read-me sheet, which downloads an update's read-me and shows it.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>

#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class QTextBrowser;
class QWidget;
class TFLDownloader;
class TFLUpdateEntry;

class TFLAlertSheet : public QDialog {
    Q_OBJECT
public:
    explicit TFLAlertSheet(QWidget *window);

    // Shows the alert on the window; the end goes to target's endSelector(int, QObject *)
    // with 1 for the default button and 0 for the other. What went wrong in technical terms
    // (file names, digests, a server's words) waits behind "Details". False when the window
    // already carries a sheet.
    bool beginAlert(const QString &message, const QString &info, const QString &okButton,
                    const QString &cancelButton, QObject *target, const char *endSelector,
                    const QString &details = {});
    void endAlert(int returnCode);

private:
    QWidget *window_;
    QLabel *message_;
    QLabel *info_;
    QPushButton *ok_;
    QPushButton *cancel_;
    QPushButton *detailsButton_;
    class QPlainTextEdit *details_;
};

class TFLReadMeSheet : public QDialog {
    Q_OBJECT
public:
    explicit TFLReadMeSheet(QWidget *window);

    bool displayReadmeForUpdate(const TFLUpdateEntry &entry, TFLDownloader *downloader,
                                const QString &downloadPath);
    const QString &readmePath() const { return readmePath_; }
    QTextBrowser *textView() const { return textView_; }

public slots:
    void downloadDidEnd(int status, QObject *object);
    void onOK();

private:
    QWidget *window_;
    QWidget *activityView_;
    QLabel *downloadText_;
    QProgressBar *progressBar_;
    QTextBrowser *textView_;
    QPushButton *ok_;
    QPointer<TFLDownloader> currentDownloader_;
    QString readmePath_;
};

// The text of an RTF document (or an RTFD folder's TXT.rtf) as simple HTML: paragraphs, bold
// and italics kept, everything else dropped. Nothing when the file is no RTF.
std::optional<QString> rtf_to_html(const QString &path);
