// What the load does when the legacy library (qd_legacy_prefs) is not linked in: there is no
// legacy file and the driver's buttons are left as they are before the property lists are
// loaded over them. The definitions are weak so that the legacy library's own take their
// place in every program that links it (the agent does).
#include "qd_pref_legacy.h"

__attribute__((weak)) void cleanup_driver_buttons() {}

__attribute__((weak)) bool read_legacy_prefs(bool *was_format_200) {
    if (was_format_200)
        *was_format_200 = false;
    return false; // no legacy file
}

__attribute__((weak)) void fixup_menu_item_preset_buttons(bool) {}
