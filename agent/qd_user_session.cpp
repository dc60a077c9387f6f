#include "qd_user_session.h"

#include "qd_agent_actions.h"
#include "qd_background_app.h"
#include "qd_devices.h"
#include "qd_diag.h"
#include "qd_driver_api.h"
#include "qd_driver_events.h"
#include "qd_iokit.h"
#include "qd_menu_extra.h"
#include "qd_pref_file.h"
#include "qd_preferences.h"

#include <array>

void set_active_uid(bool on) {
    diag_printf(on ? "%s:Quilldeck Background: Setting UID to %ld\n"
                   : "%s:Quilldeck Background: Clearing UID from %ld\n",
                timestamp(), static_cast<long>(background_uid));
    qd_active_user_record record{};
    record.uid = static_cast<int32_t>(background_uid);
    record.action = on ? QD_ACTIVE_USER_SET : QD_ACTIVE_USER_CLEAR;
    // A refusal (the driver takes a claim only for the caller's own user, or from root)
    // would otherwise leave the agent waiting for an acceptance that never comes.
    if (const int16_t result =
            QDAccessGlobalData(QD_GDATA_ACTIVE_USER, QD_DATA_WRITE, &record, sizeof record);
        result < 0)
        diag_printf("%s:Quilldeck Background: Driver refused UID %ld (error %ld)\n", timestamp(),
                    static_cast<long>(background_uid), static_cast<long>(result));
}

namespace {

// Fresh preferences at every activation: the user may have changed them in another session
// of theirs meanwhile. The devices are told to the driver once per agent.
void activate() {
    release_pref_data();
    // The domain is re-read from disk: a save by another session of this user since the last
    // load must be seen.
    (void)qd::cf::synchronize_preferences(
        {QD_PREFS_APPLICATION_ID, qd::cf::PreferenceUser::current, qd::cf::PreferenceHost::any});
    pref_data = load_user_preferences();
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
    const bool accepted = code == QD_EVENT_USER_ACCEPTED;
    if (user_session_active) {
        if (code == QD_EVENT_USER_ANNOUNCE)
            set_active_uid(true);
        else if (accepted && uid == background_uid)
            activate();
    } else if (accepted && uid == background_uid) {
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
        if (pref_data != nullptr)
            write_plist_prefs(pref_data);
        active_app_sig = 0;
    }
    set_active_uid(false);
    return 0;
}

void updateADBID32Firmware() {
    qd::iokit::MasterPort master;
    if (qd::iokit::MasterPort::get(master) != qd::iokit::kr_success)
        return;
    qd::iokit::ServiceIterator services;
    if (qd::iokit::get_matching_services(master, qd::iokit::kADBID32MouseClass, services) !=
        qd::iokit::kr_success)
        return;
    while (std::optional<qd::iokit::Service> service = services.next()) {
        qd::iokit::Connection connection;
        if (qd::iokit::Connection::open(*service, 0, connection) != qd::iokit::kr_success)
            continue;
        const std::array<uint8_t, 4> zeros{};
        (void)connection.call_struct_method(0, zeros.data(), zeros.size(), nullptr, nullptr);
        connection.close();
    }
}
