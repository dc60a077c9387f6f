// Running other programs for the updater and the installer: as the user, through a process
// whose end is reported on the main thread, or with administrator rights, through the
// privileged helper, whose output a reader thread drains while a 0.2-second timer watches
// for the end. One authorization is held per process and shared by every privileged run.
//
// Privileged runs exist for scripts only ("/bin/sh" and a script): the helper runs a script
// only when it is one of the files of the verified update catalogue, so the catalogue and its
// signature are handed to it with every run (setVerifiedCatalogue).
//
// The end of a run is reported once, (status, this), through dispatchCompletion: the tool's
// exit status (128 when a signal ended it), or one of the codes below. A caller that is done
// with the runner in its completion releases it with deleteLater(): the report may come from
// the runner's own timer. Unlike the platform the updater was made for, a
// privileged run reports its real exit status, which pkexec passes back from the helper.
#pragma once

#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

class QTimer;

inline constexpr std::int32_t kTFLCmdLineBusy = -1000;
inline constexpr std::int32_t kTFLCmdLineNoTask = -1001;
inline constexpr std::int32_t kTFLCmdLineNotAuthorized = -1002;
inline constexpr std::int32_t kTFLCmdLinePrivilegedLaunchFailed = -1003;

class TFLCmdLine : public QObject {
    Q_OBJECT
public:
    // At most this many arguments reach a privileged tool; later ones are dropped.
    static constexpr int kMaxPrivilegedArguments = 20;
    // The reader thread's chunk size.
    static constexpr int kPrivilegedChunk = 256;

    // Obtains "system.privilege.admin" (asking the user when polkit wants to); true while it
    // is held. A refusal frees the authorization, so later privileged runs fail with -1002.
    static bool authenticate();
    static void deAuthenticate();
    static bool isAuthenticated();

    // The catalogue (and its detached signature) that privileged scripts must be listed in.
    static void setVerifiedCatalogue(const QString &cataloguePath, const QString &signaturePath);

    // Runs a tool to its end and answers its standard output (read while it runs, so a large
    // output cannot block it); resultCode gets the exit status (-1 when it could not start).
    static QString outputFromCommandLineTool(const QString &tool, const QStringList &arguments,
                                             const QString &currentDirectory, int *resultCode);
    // Starts a privileged script detached (no output, no completion); needs the right.
    static bool launchCommandLineToolAsyncWithPrivileges(const QString &tool,
                                                         const QStringList &arguments);
    // True when the file's MD5, as 32 lower-case hexadecimal digits, equals expected exactly.
    static bool checkMD5(const QString &expected, const QString &file);

    explicit TFLCmdLine(QObject *parent = nullptr);
    ~TFLCmdLine() override;

    void launchCommandLineTool(const QString &tool, const QStringList &arguments,
                               bool collectOutput, bool privileged, QObject *target,
                               const char *selector);

    // The collected output; empty (null) when nothing was collected.
    QString outputString() const { return outputString_; }
    bool isBusy() const { return toolTask_ != nullptr || privFile_ >= 0; }

private slots:
    void toolTerminated(int exitCode, QProcess::ExitStatus exitStatus);
    void privilegedDataThreadTimer();

private:
    void complete(std::int32_t status);
    void launchPrivileged(const QString &tool, const QStringList &arguments, bool collectOutput);
    void processPrivilegedDataThread(int fd);

    QPointer<QObject> target_;
    QByteArray method_;
    std::unique_ptr<QProcess> toolTask_;
    QString outputString_;
    QTimer *threadTimer_ = nullptr;
    bool privOutput_ = false;
    std::atomic<bool> threadRunning_{false};
    int privFile_ = -1;
    pid_t privPid_ = -1;
    std::thread reader_;
    QByteArray privBytes_;    // written by the reader thread until it has finished
    int privExitStatus_ = -1; // likewise
};
