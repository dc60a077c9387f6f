#include "qd_user_session.h"

#include "qd_agent_actions.h"
#include "qd_background_app.h"
#include "qd_diag.h"
#include "qd_driver_api.h"
#include "qd_driver_events.h"

void set_active_uid(bool on) {
    diag_printf(on ? "%s:Quilldeck Background: Setting UID to %ld\n"
                   : "%s:Quilldeck Background: Clearing UID from %ld\n",
                timestamp(), static_cast<long>(background_uid));
    qd_active_user_record record{};
    record.uid = static_cast<int32_t>(background_uid);
    record.action = on ? QD_ACTIVE_USER_SET : QD_ACTIVE_USER_CLEAR;
    QDAccessGlobalData(QD_GDATA_ACTIVE_USER, QD_DATA_WRITE, &record, sizeof record);
}

namespace {

void activate() {
    pref_data.reset();
    load_user_preferences();
    if (!initialized_devices) {
        diag_line("Updaing ADBID32 Firmware", kDiagProgress);
        updateADBID32Firmware();
        diag_line("Setting Device Descriptors", kDiagProgress);
        setDeviceDescriptors();
        updateMenuExtraHasWheel();
        initialized_devices = true;
    }
    background_app_active = true;
    diag_printf("%s:Quilldeck Background: Background App Activating\n", timestamp());
    send_bkg_activate_ae_to_cp();
}

} // namespace

void handle_UID_event(int16_t code, uint32_t uid) {
    diag_printf("%s:Quilldeck Background: UID Event with uid=%ld, action=%ld\n", timestamp(),
                static_cast<long>(uid), static_cast<long>(code));
    diag_printf("%s:Quilldeck Background:   (background_uid=%ld, user_session_active=%s)\n",
                timestamp(), static_cast<long>(background_uid),
                user_session_active ? "true" : "false");
    const bool announce_again = code != QD_EVENT_USER_ACCEPTED;
    if (user_session_active) {
        if (announce_again)
            set_active_uid(true);
        else if (uid == background_uid)
            activate();
    } else if (!announce_again && uid == background_uid) {
        // The driver still holds this user although the session left the console.
        set_active_uid(false);
    }
}

int32_t UserSessionActivatedNotificationHandler() {
    diag_printf("%s:Quilldeck Background: User Session Activated\n", timestamp());
    user_session_active = true;
    set_active_uid(true);
    return 0;
}

int32_t UserSessionDeactivatedNotificationHandler() {
    diag_printf("%s:Quilldeck Background: User Session & Background App Dectivated\n", timestamp());
    background_app_active = false;
    user_session_active = false;
    if (send_bkg_deactivate_ae_to_cp()) {
        diag_printf("%s:Quilldeck Background:   (writing prefs)\n", timestamp());
        write_plist_prefs();
        active_app_sig = 0;
    }
    set_active_uid(false);
    return 0;
}
