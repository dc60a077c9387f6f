// The installer's commands, taken from the "Install" section of its property file: run a
// script that ships in the installer, or copy a bundle into place through the installer's own
// copy script, optionally only when the bundle is newer than the installed one. Both run
// "/bin/sh" through TFLCmdLine, privileged when the installer asks for administrator rights.
// A privileged script's status says little, so scripts report through a check log
// ("%%START", "%%SUCCESS", "%%ERRORNAME:", "%%ERROR:"), read when the script has ended.
//
// What the commands need of the installer's window they take from the installer in charge
// (sharedTIMainWindow); without one they complete with -10002.
#pragma once

#include "qd_plist.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <string_view>

class TFLCmdLine;

inline constexpr std::int32_t kTIInstallCmdBaseClass = -10000;
inline constexpr std::int32_t kTIInstallCmdNoWindow = -10002;

// What the commands use of the installer in charge.
class TIInstallerServices {
public:
    virtual ~TIInstallerServices() = default;
    virtual QString installerItemsPath() const = 0;
    virtual QString tempFolderPath() const = 0;
    virtual bool authenticate() const = 0;
    // The installer's own copy script (resource "installFiles" of type "sh").
    virtual QString copyScriptPath() const = 0;
    virtual QString loadTIString(const QString &key) const = 0;
    virtual QString loadInstallerString(const QString &key) const = 0;
    virtual void exitWithError(const QString &title, const QString &info) = 0;
};

// The installer in charge, or nil; the installer registers itself for its lifetime.
TIInstallerServices *sharedTIMainWindow();
void setSharedTIMainWindow(TIInstallerServices *window);

// What counts in a check log: only what follows its last "%%START".
struct TICheckLog {
    bool succeeded = false;
    QString errorName; // the key of the error message, empty when none was given
    QString errorText; // every "%%ERROR:" line, each followed by "\n"
};
TICheckLog TIParseCheckLog(std::string_view text);

// A path inside the installer's items: relative, not empty, and no part of it "." or "..".
bool TIIsItemPath(const std::string &path);

class TIInstallCmd : public QObject {
    Q_OBJECT
public:
    // The command a dictionary describes, or nil when it describes none.
    static std::unique_ptr<TIInstallCmd> cmdFromDictionary(const qd::cf::Dictionary &dictionary);

    // Starts the command; its end comes as (status, context) to target's selector.
    virtual void executeCommandWithContext(QObject *context, QObject *target, const char *selector);
    // The status line's text.
    virtual QString displayDescription() const;

    // YES when the log shows an error, which the installer in charge is then showing.
    bool checkErrorLog(const QString &checkLog, bool localErrors);

    QObject *context() const { return context_; }
    QObject *target() const { return target_; }
    const QByteArray &method() const { return method_; }
    void setDisplayDescription(const QString &text) { displayDescription_ = text; }

protected:
    void storeCompletion(QObject *context, QObject *target, const char *selector);
    void complete(std::int32_t status);
    // Starts "/bin/sh" with the arguments, privileged when the installer asks for rights.
    void launchShell(const QStringList &arguments, const char *completion);
    // Gives up the finished run (inside its own completion, hence later).
    void releaseCmdline();
    QString storedDescription() const { return displayDescription_; }

    TFLCmdLine *cmdline_ = nullptr;

private:
    QPointer<QObject> context_;
    QPointer<QObject> target_;
    QByteArray method_;
    QString displayDescription_;
};

class TIInstallCmdLaunchScript : public TIInstallCmd {
    Q_OBJECT
public:
    static std::unique_ptr<TIInstallCmdLaunchScript>
    cmdFromDictionary(const qd::cf::Dictionary &dictionary);

    void executeCommandWithContext(QObject *context, QObject *target,
                                   const char *selector) override;
    QString displayDescription() const override;
    // The arguments of "/bin/sh" for this script, in the order the scripts expect.
    QStringList shellArguments(const TIInstallerServices &window) const;

    const QString &launchScript() const { return launchScript_; }
    const QString &checkLog() const { return checkLog_; }
    const QStringList &arguments() const { return arguments_; }
    bool wantsTempFolder() const { return wantsTempFolder_; }
    bool wantsInstallerItems() const { return wantsInstallerItems_; }

public slots:
    void onCommandComplete(int status, QObject *object);

private:
    QString launchScript_, checkLog_;
    QStringList arguments_;
    bool wantsTempFolder_ = false, wantsInstallerItems_ = false;
};

class TIInstallCmdInstallFiles : public TIInstallCmd {
    Q_OBJECT
public:
    static constexpr char kCheckLog[] = "TIIF_CheckLog";

    static std::unique_ptr<TIInstallCmdInstallFiles>
    cmdFromDictionary(const qd::cf::Dictionary &dictionary);

    void executeCommandWithContext(QObject *context, QObject *target,
                                   const char *selector) override;
    QString displayDescription() const override;
    bool installIsNeeded() const;
    static bool getLongVersion(std::uint32_t *longVers, const QString &bundle);
    static bool deconstructVersionString(std::string_view version, std::uint32_t *longVers);

    const QString &source() const { return source_; }
    const QString &destination() const { return destination_; }
    bool onlyIfNewer() const { return onlyIfNewer_; }

public slots:
    void onInstallComplete(int status, QObject *object);

private:
    QString source_, destination_;
    bool onlyIfNewer_ = false;
};
