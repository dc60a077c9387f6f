// One installation run of a package: the installer property file of the bundle read and
// checked, its commands run one after the other, and the result (complete, or the error to
// show). The wizard and the unattended program both drive it. It installs below the system
// root ($QD_ROOT, else the installation's root this build was made for), which it hands to
// its scripts as $QD_ROOT.
#pragma once

#include "qd_bundle.h"
#include "qd_ti_install_cmd.h"

#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

class TIInstaller : public QObject, public TIInstallerServices {
    Q_OBJECT
public:
    // A page text resource of the property file ("Readme", "License").
    struct PageFile {
        QString path;
        bool richText = false;
    };

    // The installer of the bundle at bundlePath; it is the installer in charge while it lives.
    explicit TIInstaller(const QString &bundlePath, QObject *parent = nullptr);
    ~TIInstaller() override;

    // Reads "TVXInstaller.plist"; NO, with the error already given, when a page cannot be
    // set up.
    bool parseInstallerProperties();

    // Runs the commands from the first; progress() and finished() report.
    void startInstall();

    QString installerItemsPath() const override;
    QString tempFolderPath() const override { return tempFolder_; }
    // Rights are asked for only when the section wants them and the installation's root is
    // not this user's to write (an installation into a root of one's own needs none).
    bool authenticate() const override;
    QString copyScriptPath() const override;
    QString loadTIString(const QString &key) const override;
    QString loadInstallerString(const QString &key) const override;
    void exitWithError(const QString &title, const QString &info) override;

    const std::optional<PageFile> &readme() const { return readme_; }
    const std::optional<PageFile> &license() const { return license_; }
    bool isUninstall() const { return isUninstall_; }
    bool wantsAuthentication() const { return authenticateFlag_; }
    bool launchTFL() const { return launchTFL_; }
    bool needsRestart() const { return needsRestart_; }
    const std::vector<std::unique_ptr<TIInstallCmd>> &commands() const { return commands_; }
    const QString &bundlePath() const { return bundlePath_; }

    // The result once finished: an error's title and information, or the completion texts.
    bool wasError() const { return wasError_; }
    const QString &resultTitle() const { return resultTitle_; }
    const QString &resultInfo() const { return resultInfo_; }

signals:
    // percent 0..100 and the running command's status text.
    void progress(int percent, const QString &status);
    void finished(bool wasError);

public slots:
    void onCommandComplete(int status, QObject *object);

private:
    void executeNextCommand();
    bool setupPage(const qd::cf::Dictionary &properties, const char *section,
                   std::optional<PageFile> *page);
    bool setupInstall(const qd::cf::Dictionary *section);
    void setupFinish(const qd::cf::Dictionary *section);
    void setResult(const QString &title, const QString &info, bool wasError);

    QString bundlePath_;
    std::optional<qd::cf::Bundle> bundle_;
    QString tempFolder_;
    std::optional<PageFile> readme_, license_;
    bool isUninstall_ = false, authenticateFlag_ = false;
    bool launchTFL_ = false, needsRestart_ = false;
    std::vector<std::unique_ptr<TIInstallCmd>> commands_;
    std::size_t cmdIndex_ = 0;
    bool running_ = false, wasError_ = false;
    QString resultTitle_, resultInfo_;
};
