// The login-item tools run with raised privileges: the all-users scope is changed as the
// effective user, the current user's scope as the real user, so that the user's own files
// stay the user's.
#pragma once

#include <sys/types.h>

// While alive, the effective user is the real user; the destructor restores the effective
// user it found.
class qd_as_real_user {
public:
    qd_as_real_user();
    ~qd_as_real_user();
    qd_as_real_user(const qd_as_real_user &) = delete;
    qd_as_real_user &operator=(const qd_as_real_user &) = delete;

private:
    uid_t saved_euid_;
};
