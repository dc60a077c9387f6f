#include "qd_tfl_cmd_line.h"

#include "qd_authorization.h"
#include "qd_digest.h"
#include "qd_disk_image.h"
#include "qd_tfl_utilities.h"
#include "qd_tvx_cocoa_diag.h"

#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct ProcessAuthorization {
    std::unique_ptr<qd::appkit::Authorization> reference;
    QString catalogue, signature;
};

ProcessAuthorization &process_authorization() {
    static ProcessAuthorization state;
    return state;
}

constexpr char kShell[] = "/bin/sh";

// The helper's verb and arguments for a privileged tool: only scripts run privileged, and
// only with the catalogue they must be listed in.
std::optional<QStringList> helper_arguments(const QString &tool, const QStringList &arguments) {
    const ProcessAuthorization &state = process_authorization();
    if (tool != kShell || arguments.isEmpty() || state.catalogue.isEmpty())
        return std::nullopt;
    QStringList passed = arguments.mid(0, TFLCmdLine::kMaxPrivilegedArguments);
    return QStringList{state.catalogue, state.signature} + passed;
}

int exit_status_of(int wait_status) {
    if (WIFEXITED(wait_status))
        return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status))
        return 128 + WTERMSIG(wait_status);
    return -1;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Authorization

bool TFLCmdLine::authenticate() {
    ProcessAuthorization &state = process_authorization();
    if (!state.reference)
        state.reference = std::make_unique<qd::appkit::Authorization>();
    const qd::appkit::OSStatus status =
        state.reference->copy_rights(qd::appkit::kAuthorizationRightAdmin);
    if (status != qd::appkit::errAuthorizationSuccess) {
        TVXError("Failed AuthorizationCopyRights.  Error=%ld", static_cast<long>(status));
        if (!state.reference->last_refusal().isEmpty())
            TVXError("%@", state.reference->last_refusal());
        state.reference.reset();
        return false;
    }
    return true;
}

void TFLCmdLine::deAuthenticate() {
    process_authorization().reference.reset();
}

bool TFLCmdLine::isAuthenticated() {
    const auto &reference = process_authorization().reference;
    return reference && reference->holds_right();
}

void TFLCmdLine::setVerifiedCatalogue(const QString &cataloguePath, const QString &signaturePath) {
    process_authorization().catalogue = cataloguePath;
    process_authorization().signature = signaturePath;
}

// ---------------------------------------------------------------------------------------
// Class methods

QString TFLCmdLine::outputFromCommandLineTool(const QString &tool, const QStringList &arguments,
                                              const QString &currentDirectory, int *resultCode) {
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.setStandardInputFile(QProcess::nullDevice());
    if (!currentDirectory.isEmpty())
        process.setWorkingDirectory(currentDirectory);
    process.start(QString::fromStdString(qd::tools::system_tool_path(tool.toStdString())),
                  arguments);
    if (!process.waitForStarted(-1)) {
        if (resultCode != nullptr)
            *resultCode = -1;
        return {};
    }
    // Read while it runs, so that a tool with much to say never waits on a full pipe.
    QByteArray output;
    while (process.state() != QProcess::NotRunning) {
        process.waitForReadyRead(-1);
        output += process.readAllStandardOutput();
    }
    output += process.readAllStandardOutput();
    if (resultCode != nullptr)
        *resultCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return QString::fromLatin1(output);
}

bool TFLCmdLine::launchCommandLineToolAsyncWithPrivileges(const QString &tool,
                                                          const QStringList &arguments) {
    ProcessAuthorization &state = process_authorization();
    if (!state.reference || !state.reference->holds_right())
        return false;
    const auto helper = helper_arguments(tool, arguments);
    if (!helper)
        return false;
    return state.reference->execute_helper_detached("run-script", *helper) ==
           qd::appkit::errAuthorizationSuccess;
}

bool TFLCmdLine::checkMD5(const QString &expected, const QString &file) {
    if (expected.isEmpty() || file.isEmpty())
        return false;
    const QString result =
        QString::fromStdString(qd::tools::md5_file_hex(file.toStdString()).value_or(""));
    TVXInfo("checkMD5:forFile: %@ got result %@", file, result);
    if (!result.isEmpty() && result == expected)
        return true;
    TVXInfo("...did not match expected MD5: %@", expected);
    return false;
}

// ---------------------------------------------------------------------------------------
// Runs

TFLCmdLine::TFLCmdLine(QObject *parent) : QObject(parent) {}

TFLCmdLine::~TFLCmdLine() {
    if (threadTimer_ != nullptr)
        threadTimer_->stop();
    if (toolTask_) {
        toolTask_->disconnect(this);
        toolTask_->kill();
        toolTask_->waitForFinished(1000);
    }
    // The reader ends when the privileged tool closes its output.
    if (reader_.joinable())
        reader_.join();
}

void TFLCmdLine::launchCommandLineTool(const QString &tool, const QStringList &arguments,
                                       bool collectOutput, bool privileged, QObject *target,
                                       const char *selector) {
    if (isBusy() || reader_.joinable()) {
        TFLUtilities::dispatchCompletion(kTFLCmdLineBusy, target, selector, this);
        return;
    }
    target_ = target;
    method_ = selector;
    outputString_.clear();
    if (privileged) {
        launchPrivileged(tool, arguments, collectOutput);
        return;
    }
    toolTask_ = std::make_unique<QProcess>();
    connect(toolTask_.get(), &QProcess::finished, this, &TFLCmdLine::toolTerminated);
    connect(toolTask_.get(), &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart || !toolTask_)
            return;
        toolTask_->disconnect(this);
        toolTask_.release()->deleteLater(); // inside its own signal
        complete(kTFLCmdLineNoTask);
    });
    toolTask_->setStandardInputFile(QProcess::nullDevice());
    toolTask_->setProcessChannelMode(collectOutput ? QProcess::ForwardedErrorChannel
                                                   : QProcess::ForwardedChannels);
    privOutput_ = collectOutput;
    toolTask_->start(QString::fromStdString(qd::tools::system_tool_path(tool.toStdString())),
                     arguments);
}

void TFLCmdLine::toolTerminated(int exitCode, QProcess::ExitStatus exitStatus) {
    std::unique_ptr<QProcess> task = std::move(toolTask_);
    if (!task)
        return;
    task->disconnect(this);
    if (privOutput_)
        outputString_ = QString::fromLatin1(task->readAllStandardOutput());
    // A tool that a signal ended has no exit status; a shell would say 128 and up, and Qt
    // does not tell which signal it was.
    const std::int32_t status = exitStatus == QProcess::NormalExit ? exitCode : 128;
    task.release()->deleteLater();
    complete(status);
}

void TFLCmdLine::launchPrivileged(const QString &tool, const QStringList &arguments,
                                  bool collectOutput) {
    ProcessAuthorization &state = process_authorization();
    if (!state.reference || !state.reference->holds_right()) {
        complete(kTFLCmdLineNotAuthorized);
        return;
    }
    const auto helper = helper_arguments(tool, arguments);
    qd::appkit::PrivilegedProcess process;
    const qd::appkit::OSStatus status =
        helper ? state.reference->execute_helper("run-script", *helper, &process)
               : qd::appkit::errAuthorizationToolExecuteFailure;
    if (status != qd::appkit::errAuthorizationSuccess) {
        TVXError("Cannot launch tool %@ with args %@ with root privileges.  Error=%ld", tool,
                 arguments.join(' '), static_cast<long>(status));
        complete(kTFLCmdLinePrivilegedLaunchFailed);
        return;
    }
    privOutput_ = collectOutput;
    privFile_ = process.output_fd;
    privPid_ = process.pid;
    privBytes_.clear();
    threadRunning_ = true;
    reader_ = std::thread([this, fd = process.output_fd] { processPrivilegedDataThread(fd); });
    if (threadTimer_ == nullptr) {
        threadTimer_ = new QTimer(this);
        threadTimer_->setInterval(200);
        connect(threadTimer_, &QTimer::timeout, this, &TFLCmdLine::privilegedDataThreadTimer);
    }
    threadTimer_->start();
}

void TFLCmdLine::processPrivilegedDataThread(int fd) {
    char chunk[kPrivilegedChunk];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (TVXWillShowLevel(kTVXPrivilegedEchoLevel)) {
            std::fwrite(chunk, 1, static_cast<size_t>(n), stdout);
            std::fflush(stdout);
        }
        if (privOutput_)
            privBytes_.append(chunk, n);
    }
    ::close(fd);
    int wait_status = 0;
    while (::waitpid(privPid_, &wait_status, 0) < 0 && errno == EINTR) {
    }
    privExitStatus_ = exit_status_of(wait_status);
    threadRunning_ = false;
}

void TFLCmdLine::privilegedDataThreadTimer() {
    if (threadRunning_)
        return;
    threadTimer_->stop();
    if (reader_.joinable())
        reader_.join();
    privFile_ = -1;
    privPid_ = -1;
    if (privOutput_)
        outputString_ = QString::fromLatin1(privBytes_);
    privBytes_.clear();
    complete(privExitStatus_);
}

void TFLCmdLine::complete(std::int32_t status) {
    QPointer<QObject> target = target_;
    const QByteArray method = method_;
    target_ = nullptr;
    method_.clear();
    TFLUtilities::dispatchCompletion(status, target, method.constData(), this);
}
