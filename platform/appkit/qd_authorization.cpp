#include "qd_authorization.h"

#include "qd_paths.h"

#include <QByteArray>
#include <QStandardPaths>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// The helper is part of the installed tree, wherever the tree was installed: the polkit
// action of that installation names the same path.
constexpr const char *kPrivilegedHelper = "/usr/local/libexec/quilldeck-update-helper";

namespace qd::appkit {

namespace {

// Starts argv with its standard output and error on a pipe (read end returned) and its
// standard input empty; -1 when it cannot.
pid_t spawn(const QStringList &command, int *output_fd, bool detached) {
    // Everything the child needs is made before the fork: after it, only system calls.
    const QString program = QStandardPaths::findExecutable(command.value(0));
    if (program.isEmpty())
        return -1;
    const QByteArray program_path = program.toLocal8Bit();
    std::vector<QByteArray> storage;
    for (const QString &word : command)
        storage.push_back(word.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &word : storage)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    int pipe_fds[2] = {-1, -1};
    if (output_fd != nullptr && ::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid < 0) {
        if (output_fd != nullptr) {
            ::close(pipe_fds[0]);
            ::close(pipe_fds[1]);
        }
        return -1;
    }
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_fd >= 0)
            ::dup2(null_fd, 0);
        const int out = output_fd != nullptr ? pipe_fds[1] : null_fd;
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        ::signal(SIGPIPE, SIG_DFL);
        if (detached) {
            ::setsid();
            if (::fork() != 0)
                ::_exit(0);
        }
        ::execv(program_path.constData(), argv.data());
        ::_exit(127);
    }
    if (output_fd != nullptr) {
        ::close(pipe_fds[1]);
        *output_fd = pipe_fds[0];
    }
    if (detached) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    return pid;
}

} // namespace

PrivilegeSettings PrivilegeSettings::from_environment() {
    PrivilegeSettings settings;
    const char *helper = std::getenv("QD_PRIVILEGED_HELPER");
    settings.helper_path = helper != nullptr && *helper != '\0'
                               ? std::string(helper)
                               : qd::cf::installation_root() + kPrivilegedHelper;
    const char *runner = std::getenv("QD_PRIVILEGE_RUNNER");
    if (runner != nullptr && std::strcmp(runner, "sudo") == 0)
        settings.runner = Runner::sudo;
    return settings;
}

Authorization::Authorization(PrivilegeSettings settings) : settings_(std::move(settings)) {}
Authorization::~Authorization() = default;

QStringList Authorization::runner_command(const QString &verb, const QStringList &arguments) const {
    QStringList command;
    if (settings_.runner == PrivilegeSettings::Runner::sudo)
        command << "sudo"
                << "-n"
                << "--";
    else
        command << "pkexec";
    command << QString::fromStdString(settings_.helper_path) << verb << arguments;
    return command;
}

OSStatus Authorization::copy_rights(const char *right) {
    if (right == nullptr || std::strcmp(right, kAuthorizationRightAdmin) != 0)
        return errAuthorizationInvalidSet;
    if (held_)
        return errAuthorizationSuccess;
    int fd = -1;
    const pid_t pid = spawn(runner_command("check", {}), &fd, false);
    if (pid < 0)
        return errAuthorizationToolExecuteFailure;
    QByteArray output;
    char buffer[512];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        output.append(buffer, n);
    }
    ::close(fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    last_refusal_.clear();
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        held_ = true;
        return errAuthorizationSuccess;
    }
    last_refusal_ = QString::fromLocal8Bit(output).trimmed();
    if (WIFEXITED(status) && WEXITSTATUS(status) == kPkexecDismissed)
        return errAuthorizationCanceled;
    // "No authentication agent found", or pkexec's own text agent without a terminal.
    if (last_refusal_.contains("authentication agent"))
        return errAuthorizationInteractionNotAllowed;
    return errAuthorizationDenied;
}

OSStatus Authorization::execute_helper(const QString &verb, const QStringList &arguments,
                                       PrivilegedProcess *process) {
    if (!held_)
        return errAuthorizationDenied;
    PrivilegedProcess started;
    started.pid = spawn(runner_command(verb, arguments), &started.output_fd, false);
    if (started.pid < 0)
        return errAuthorizationToolExecuteFailure;
    if (process != nullptr) {
        *process = started;
    } else {
        ::close(started.output_fd);
        int status = 0;
        ::waitpid(started.pid, &status, 0);
    }
    return errAuthorizationSuccess;
}

OSStatus Authorization::execute_helper_detached(const QString &verb, const QStringList &arguments) {
    if (!held_)
        return errAuthorizationDenied;
    return spawn(runner_command(verb, arguments), nullptr, true) < 0
               ? errAuthorizationToolExecuteFailure
               : errAuthorizationSuccess;
}

} // namespace qd::appkit
