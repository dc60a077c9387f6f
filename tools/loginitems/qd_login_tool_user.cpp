#include "qd_login_tool_user.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

qd_as_real_user::qd_as_real_user() : saved_euid_(::geteuid()) {
    // Only the user ID changes: the preference files carry the user, and the group of
    // a raised process is left to whoever raised it.
    if (::seteuid(::getuid()) != 0)
        std::fprintf(stderr, "Quilldeck login items - cannot switch to the real user: %s\n",
                     std::strerror(errno));
}

qd_as_real_user::~qd_as_real_user() {
    if (::seteuid(saved_euid_) != 0)
        std::fprintf(stderr, "Quilldeck login items - cannot switch back to user %u: %s\n",
                     static_cast<unsigned>(saved_euid_), std::strerror(errno));
}
