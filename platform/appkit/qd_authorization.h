// Administrator rights: the right "system.privilege.admin" through polkit. pkexec runs one
// privileged helper program of ours, which a polkit action of ours names (auth_admin_keep, so
// that one authorization serves the whole process); the helper takes a few verbs and checks
// the files it is given itself. With the setting "sudo" (QD_PRIVILEGE_RUNNER=sudo) the helper
// is run through `sudo -n` instead, for machines without polkit.
//
// The status codes are the original authorization service's, since callers print them.
#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace qd::appkit {

using OSStatus = std::int32_t;
inline constexpr OSStatus errAuthorizationSuccess = 0;
inline constexpr OSStatus errAuthorizationInvalidSet = -60001;
inline constexpr OSStatus errAuthorizationDenied = -60005;
inline constexpr OSStatus errAuthorizationCanceled = -60006;
inline constexpr OSStatus errAuthorizationInteractionNotAllowed = -60007;
inline constexpr OSStatus errAuthorizationToolExecuteFailure = -60031;

inline constexpr char kAuthorizationRightAdmin[] = "system.privilege.admin";
// The polkit action that names the helper.
inline constexpr char kPrivilegedHelperAction[] = "com.tavrenholm.quilldeck.update-helper";

// Where the helper is and how it is reached. The defaults are the installed helper through
// pkexec; QD_PRIVILEGED_HELPER and QD_PRIVILEGE_RUNNER ("pkexec" or "sudo") override them.
struct PrivilegeSettings {
    std::string helper_path;
    enum class Runner { pkexec, sudo } runner = Runner::pkexec;
    static PrivilegeSettings from_environment();
};

// A privileged run in progress: its output stream and its process.
struct PrivilegedProcess {
    int output_fd = -1; // the helper's standard output and error; the caller closes it
    pid_t pid = -1;
};

// One authorization reference. Obtaining the right runs the helper's "check" verb once, so
// polkit asks (and keeps the answer for this process); later runs reuse it.
class Authorization {
public:
    explicit Authorization(PrivilegeSettings settings = PrivilegeSettings::from_environment());
    ~Authorization();
    Authorization(const Authorization &) = delete;
    Authorization &operator=(const Authorization &) = delete;

    // Obtains the right (only kAuthorizationRightAdmin is known). errAuthorizationDenied when
    // polkit refuses, errAuthorizationCanceled when the user dismisses the dialog,
    // errAuthorizationInteractionNotAllowed when there is no authentication agent.
    OSStatus copy_rights(const char *right);
    bool holds_right() const { return held_; }

    // Runs the helper with a verb and its arguments as root. Needs the right.
    OSStatus execute_helper(const QString &verb, const QStringList &arguments,
                            PrivilegedProcess *process);
    // The same, detached: nothing is kept of the process.
    OSStatus execute_helper_detached(const QString &verb, const QStringList &arguments);

    const PrivilegeSettings &settings() const { return settings_; }
    // The standard error of the last refused check, for the log.
    const QString &last_refusal() const { return last_refusal_; }

private:
    QStringList runner_command(const QString &verb, const QStringList &arguments) const;

    PrivilegeSettings settings_;
    bool held_ = false;
    QString last_refusal_;
};

// The exit status pkexec gives when it did not run the helper (not authorised, no agent).
inline constexpr int kPkexecNotAuthorized = 127;
inline constexpr int kPkexecDismissed = 126;

} // namespace qd::appkit
