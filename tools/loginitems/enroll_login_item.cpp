// EnrollLoginItem: makes the agent beside this program a login item, for all users when the
// process may write their scope, else for the user who started it.
#include "qd_login_items.h"
#include "qd_login_tool_options.h"
#include "qd_login_tool_user.h"

#include <cstdio>

int main(int argc, char **argv) {
    if (qd_login_tool_answered(argc, argv, "EnrollLoginItem",
                               "Makes the Quilldeck agent beside it a login item: for all users "
                               "when it may\nwrite their settings, else for the user who "
                               "started it."))
        return 0;
    bool all_users = false;
    if (enrollLoginItems(true))
        all_users = detectLoginItems(true);
    {
        qd_as_real_user as_user;
        if (all_users)
            removeLoginItems(false); // the all-users entry starts the agent already
        else if (!enrollLoginItems(false))
            std::fputs("Quilldeck EnrollLoginItem - Unable to add login item\n", stderr);
    }
    cleanupPreferenceIdentifiers();
    return 0;
}
