// The commands an update entry runs after its download: mount a disk image, run a script
// (with its check log, or handing over to a script that replaces the updater), launch an
// application, or mark that a restart is needed. Each reports its end once, (status, context),
// to a target and selector.
#pragma once

#include "qd_plist.h"
#include "qd_tfl_cmd_line.h"
#include "qd_tfl_launch_app.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

enum : std::int32_t {
    kTFLEntryCanceled = -10101,
    kTFLCmdCanceled = -10201,
    kTFLCmdBaseClass = -10202,
    kTFLCmdNothingToRun = -10206,
    kTFLCmdNotStarted = -10207,
};

class TFLUpdateCmd : public QObject {
    Q_OBJECT
public:
    // The command of a command dictionary ("MountDiskImage", "LaunchScript",
    // "LaunchApplication", "Restart"), a child of parent; nothing when it is none of them.
    static TFLUpdateCmd *cmdFromDictionary(const qd::cf::Dictionary &dictionary, QObject *parent);

    explicit TFLUpdateCmd(QObject *parent = nullptr);
    ~TFLUpdateCmd() override;

    virtual QString displayDescription() const;
    virtual void executeCommandWithContext(QObject *context, QObject *target, const char *selector);
    virtual void cancelCommand() { canceled_ = true; }
    bool canceled() const { return canceled_; }

protected:
    void remember(QObject *context, QObject *target, const char *selector);
    void complete(std::int32_t status);
    // The text of key from the main window, or fallback without one.
    static QString statusText(const char *key, const char *fallback);
    // A "FullPath", or a "TempPath" joined to the download folder.
    static QString commandPath(const qd::cf::Dictionary &inner);

    QPointer<QObject> context_;
    QPointer<QObject> target_;
    QByteArray method_;
    bool canceled_ = false;
};

class TFLUpdateCmdMountDisk : public TFLUpdateCmd {
    Q_OBJECT
public:
    static TFLUpdateCmdMountDisk *cmdFromDictionary(const qd::cf::Dictionary &dictionary,
                                                    QObject *parent);
    using TFLUpdateCmd::TFLUpdateCmd;
    ~TFLUpdateCmdMountDisk() override;
    QString displayDescription() const override;
    void executeCommandWithContext(QObject *context, QObject *target,
                                   const char *selector) override;
    const QString &diskImage() const { return diskImage_; }

public slots:
    void mountDidEnd(int status, QObject *runner);

private:
    std::unique_ptr<TFLCmdLine> cmdline_;
    QString diskImage_;
};

// What a script's check log says: only what follows the last "%%START" counts.
struct TFLCheckLog {
    bool success = false;
    QString errors; // each "%%ERROR:" line's rest, with "\n"
};
TFLCheckLog parseCheckLog(const QString &text);

class TFLUpdateCmdLaunchScript : public TFLUpdateCmd {
    Q_OBJECT
public:
    static TFLUpdateCmdLaunchScript *cmdFromDictionary(const qd::cf::Dictionary &dictionary,
                                                       QObject *parent);
    using TFLUpdateCmd::TFLUpdateCmd;
    ~TFLUpdateCmdLaunchScript() override;
    QString displayDescription() const override;
    void executeCommandWithContext(QObject *context, QObject *target,
                                   const char *selector) override;

    const QString &launchScript() const { return launchScript_; }
    const QString &checkLog() const { return checkLog_; }
    const QStringList &arguments() const { return arguments_; }
    bool wantsTempFolder() const { return wantsTempFolder_; }
    bool wantsUpdaterInfo() const { return wantsUpdaterInfo_; }
    bool isUpdateUpdater() const { return isUpdateUpdater_; }
    bool privileged() const { return privileged_; }
    // The script's arguments, in order: its path, "Arguments", the download folder, the
    // updater's context.
    QStringList scriptArguments() const;

public slots:
    void scriptDidEnd(int status, QObject *runner);

private:
    bool launchUpdateUpdater(const QStringList &arguments);

    std::unique_ptr<TFLCmdLine> cmdline_;
    QString launchScript_, checkLog_;
    QStringList arguments_;
    bool wantsTempFolder_ = false, wantsUpdaterInfo_ = false, isUpdateUpdater_ = false,
         privileged_ = false;
};

class TFLUpdateCmdLaunchApplication : public TFLUpdateCmd {
    Q_OBJECT
public:
    static TFLUpdateCmdLaunchApplication *cmdFromDictionary(const qd::cf::Dictionary &dictionary,
                                                            QObject *parent);
    using TFLUpdateCmd::TFLUpdateCmd;
    ~TFLUpdateCmdLaunchApplication() override;
    QString displayDescription() const override;
    void executeCommandWithContext(QObject *context, QObject *target,
                                   const char *selector) override;
    const QString &appPath() const { return appPath_; }
    bool isAsync() const { return isAsync_; }

public slots:
    void launchDidEnd(int status, QObject *launcher);

private:
    QString appPath_;
    std::unique_ptr<TFLLaunchApp> launchApp_;
    bool isAsync_ = false;
};

class TFLUpdateCmdRestart : public TFLUpdateCmd {
    Q_OBJECT
public:
    static TFLUpdateCmdRestart *cmdFromDictionary(const qd::cf::Dictionary &dictionary,
                                                  QObject *parent);
    using TFLUpdateCmd::TFLUpdateCmd;
    QString displayDescription() const override;
    void executeCommandWithContext(QObject *context, QObject *target,
                                   const char *selector) override;
    bool doRestart() const { return doRestart_; }

private:
    bool doRestart_ = false;
};
