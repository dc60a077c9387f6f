// UnenrollLoginItem: removes the agent's login items for all users and for the user who
// started it; other login items stay.
#include "qd_bundle.h"
#include "qd_login_items.h"
#include "qd_login_tool_options.h"
#include "qd_login_tool_user.h"

int main(int argc, char **argv) {
    if (qd_login_tool_answered(argc, argv, "UnenrollLoginItem",
                               "Removes the Quilldeck agent's login items, for all users and for "
                               "the user who\nstarted it; other login items stay."))
        return 0;
    // This program sits beside EnrollLoginItem.app and reads the names from its Strings table.
    if (auto here = qd::cf::Bundle::main())
        set_qd_main_bundle(here->path() + "/EnrollLoginItem.app");
    removeLoginItems(true);
    {
        qd_as_real_user as_user;
        removeLoginItems(false);
    }
    cleanupPreferenceIdentifiers();
    return 0;
}
