// The installer's window: up to five pages (read-me, licence, welcome, installing, finished)
// with bullets at the side that show which page is current, done or still to come. Which
// pages there are and what they show comes from the installer property file; the commands
// run through the installer run (TIInstaller). On a successful install the finished page may
// start the updater, handing it the helpers folder, and keeps its buttons disabled while the
// updater runs.
#pragma once

#include "qd_ti_installer.h"

#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QProgressBar;
class QPushButton;
class QScrollArea;
class QTextBrowser;
class QTimer;
class QVBoxLayout;
class TFLAlertSheet;
class TFLLaunchApp;
class TIMainWindow;

// One page. States: 1 current, 2 done, 3 to come, 0 before setup.
class TIContentView : public QWidget {
    Q_OBJECT
public:
    TIContentView(TIMainWindow *window, const char *bulletKey, const char *labelKey);
    int bulletState() const { return bulletState_; }
    void setBulletState(int state) { bulletState_ = state; }
    QString bulletName() const;
    QString labelName() const;
    bool isValidView() const { return isValidView_; }
    void setIsValidView(bool valid) { isValidView_ = valid; }
    // The base behaviour: to come, not valid.
    virtual bool assignSettings();
    virtual void activateContent() { bulletState_ = 1; }
    virtual void deactivateContent() { bulletState_ = 2; }

protected:
    TIMainWindow *window_;

private:
    const char *bulletKey_, *labelKey_;
    int bulletState_ = 0;
    bool isValidView_ = false;
};

// A read-me or licence page: a text and an OK button (the licence also a back button).
class TITextPage : public TIContentView {
    Q_OBJECT
public:
    TITextPage(TIMainWindow *window, bool isLicense);
    bool assignPage(const std::optional<TIInstaller::PageFile> &file);
    void activateContent() override;
    QPushButton *okButton() const { return okButton_; }
    QPushButton *backButton() const { return backButton_; }
    QTextBrowser *textView() const { return textView_; }

public slots:
    void licenseSheetDidEnd(int returnCode, QObject *object);

private:
    void onOK();
    bool isLicense_;
    QPushButton *okButton_, *backButton_ = nullptr;
    QTextBrowser *textView_;
};

class TIWelcomeView : public TIContentView {
    Q_OBJECT
public:
    explicit TIWelcomeView(TIMainWindow *window);
    QPushButton *okButton() const { return okButton_; }

private:
    QPushButton *okButton_;
    QLabel *welcomeText_;
};

class TIInstallingView : public TIContentView {
    Q_OBJECT
public:
    explicit TIInstallingView(TIMainWindow *window);
    bool assignSettings() override;
    void activateContent() override;
    QProgressBar *progressBar() const { return progressBar_; }
    QLabel *statusText() const { return statusText_; }

private:
    QPushButton *okButton_;
    QProgressBar *progressBar_;
    QLabel *statusText_;
};

class TIFinishedView : public TIContentView {
    Q_OBJECT
public:
    explicit TIFinishedView(TIMainWindow *window);
    ~TIFinishedView() override;
    bool assignSettings() override;
    void activateContent() override;
    void setResultDescription(const QString &title, const QString &info, bool wasError);
    void adjustButtonLabels();
    QPushButton *okButton() const { return okButton_; }
    QPushButton *cancelButton() const { return cancelButton_; }
    bool launchTFL() const { return launchTFL_; }
    bool needsRestart() const { return needsRestart_; }

public slots:
    void onTFLTimerElapsed();
    void updaterDidEnd(int status, QObject *object);

private:
    void onOK();
    void handOverToUpdater();

    QPushButton *cancelButton_, *okButton_;
    QLabel *statusDescription_, *statusInfoField_;
    QTextBrowser *statusInfoText_;
    bool launchTFL_ = false, needsRestart_ = false;
    QTimer *TFLTimer_ = nullptr;
    int TFLIdleCount_ = 0;
    bool updaterRunning_ = false;
    std::unique_ptr<TFLLaunchApp> launcher_;
};

// The bullets at the side: one per page, in page order.
class TIBulletView : public QWidget {
    Q_OBJECT
public:
    explicit TIBulletView(TIMainWindow *window);
    void addBullet(TIContentView *page);
    void syncBulletForView(TIContentView *page);
    void syncBullets();
    // The state last drawn for a page's bullet (0 when it has none).
    int drawnState(const TIContentView *page) const;

private:
    struct TIBullet {
        QLabel *bullet;
        QLabel *nameField;
        TIContentView *contentView;
        int state = -1;
    };
    void syncBullet(TIBullet &bullet);
    TIMainWindow *window_;
    QVBoxLayout *layout_;
    std::vector<TIBullet> bulletArray_;
};

class TIMainWindow : public QWidget {
    Q_OBJECT
public:
    explicit TIMainWindow(const QString &bundlePath, QWidget *parent = nullptr);
    ~TIMainWindow() override;
    static TIMainWindow *sharedTIMainWindow();

    void awakeFromNib();
    bool parseInstallerProperties();
    void setCurrentView(TIContentView *page);
    TIContentView *nextView() const;
    TIContentView *previousView() const;
    bool isNextViewInstaller() const { return nextView() == installingView_; }
    void startNextView();
    void startPreviousView();
    void exitWithError(const QString &title, const QString &info);

    bool isUninstall() const { return installer_.isUninstall(); }
    QString loadTIString(const QString &key) const { return installer_.loadTIString(key); }
    QString loadInstallerString(const QString &key) const {
        return installer_.loadInstallerString(key);
    }
    QPixmap loadTIImage(const QString &name) const;

    TIInstaller &installer() { return installer_; }
    TFLAlertSheet *alertSheet() const { return alertSheet_; }
    TIContentView *currentView() const { return currentView_; }
    TITextPage *readmeView() const { return readmeView_; }
    TITextPage *licenseView() const { return licenseView_; }
    TIWelcomeView *welcomeView() const { return welcomeView_; }
    TIInstallingView *installingView() const { return installingView_; }
    TIFinishedView *finishedView() const { return finishedView_; }
    TIBulletView *bulletView() const { return bulletView_; }

    // What ends the application and what restarts the computer (tests record instead).
    static void setExitHandler(std::function<void()> handler);
    static void setRestartHandler(std::function<void()> handler);
    static void exitApplication();
    static void restartComputer();
    // Where the updater is started from (tests name their own program).
    static void setUpdaterPath(const QString &path);
    static QString updaterPath();

private:
    void onInstallFinished(bool wasError);

    TIInstaller installer_;
    TIBulletView *bulletView_;
    QWidget *activeView_;
    QLabel *label_;
    TITextPage *readmeView_, *licenseView_;
    TIWelcomeView *welcomeView_;
    TIInstallingView *installingView_;
    TIFinishedView *finishedView_;
    TFLAlertSheet *alertSheet_;
    TIContentView *currentView_ = nullptr;
    bool initializedFinishView_ = false;
};
