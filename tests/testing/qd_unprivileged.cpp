/*
 * Runs a function in a forked child under another user id and hands its result back as an exit
 * status, with kChildFailed standing for failures around it.
 */
#include "qd_unprivileged.h"

#include <cerrno>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qd::test {

std::string unprivileged_skip_reason() {
    if (::geteuid() != 0)
        return "needs root to run a client as another user (uid " +
               std::to_string(kUnprivilegedUid) + ")";
    return {};
}

pid_t start_as_user(uid_t uid, const std::function<int()> &body) {
    pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    // Groups and group id go first, since the right to change them is lost with the user id.
    if (uid != ::geteuid() &&
        (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0 ||
         ::setuid(0) == 0)) // must not be able to come back
        ::_exit(kChildFailed);
    ::_exit(body());
}

int wait_for_user(pid_t child) {
    if (child < 0)
        return kChildFailed;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return kChildFailed;
    // A child ended by a signal also reports kChildFailed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : kChildFailed;
}

int run_as_user(uid_t uid, const std::function<int()> &body) {
    return wait_for_user(start_as_user(uid, body));
}

void open_path_to_others(const std::string &path) {
    for (std::string p = path; !p.empty() && p != "/"; p = p.substr(0, p.rfind('/'))) {
        struct stat st;
        if (::stat(p.c_str(), &st) == 0)
            ::chmod(p.c_str(),
                    (st.st_mode & 07777) | S_IXOTH | (S_ISDIR(st.st_mode) ? S_IROTH : 0));
        // Without a slash, substr would return the same name again and the loop would never end.
        if (p.rfind('/') == std::string::npos)
            break;
    }
}

} // namespace qd::test
