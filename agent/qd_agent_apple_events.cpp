#include "qd_agent_apple_events.h"

#include "qd_agent_actions.h"
#include "qd_background_app.h"
#include "qd_driver_api.h"
#include "qd_menu_extra.h"
#include "qd_pref_file.h"
#include "qd_run_loop.h"

using namespace qd::carbon;

namespace {

OSErr put_short_result(AppleEvent *reply, int16_t value) {
    if (reply == nullptr)
        return noErr; // the sender asked for no answer
    return reply->put_param(keyDirectObject, AEDesc::from_short(value));
}

// The 'data' parameter as a short; 0 when it is missing or does not convert.
int16_t short_parameter(const AppleEvent &event) {
    // Since 0 also stands for a missing parameter, a caller cannot tell the two apart; the
    // handlers here act only on particular values and let 0 fall through.
    int16_t value = 0;
    if (event.get_param_short(keyQDData, value) != noErr)
        return 0;
    return value;
}

// The no-reply events to the pane: high priority, no time-out, errors ignored (the pane
// then simply misses the notice).
void send_to_pane(AEEventID id) {
    AppleEvent event;
    if (!make_cp_apple_event(kQDEventClass, id, &event))
        return;
    (void)AESend(event, nullptr, kAENoReply, kAEHighPriority, kNoTimeOut);
}

} // namespace

// Only ends the event loop; background_app_main then continues into cleanup_backgroundapp, which
// withdraws the user and disconnects.
OSErr QuitAppleEventHandler(const AppleEvent &, AppleEvent *, std::intptr_t) {
    QuitApplicationEventLoop();
    return noErr;
}

// Exactly 1 passes true; 0, a missing parameter or any other number passes false.
OSErr MenuExtraAppleEventHandler(const AppleEvent &event, AppleEvent *, std::intptr_t) {
    setVisibleMenuExtraBundle(short_parameter(event) == 1);
    return noErr;
}

namespace QDAEMgr {

OSErr WritePrefsEventHandler(const AppleEvent &, AppleEvent *reply, std::intptr_t) {
    // Before the first activation there is no tree: nothing can be written.
    const bool written = pref_data != nullptr && write_plist_prefs(pref_data);
    // A failed write travels as 0 in the reply, while the handler's own result reports only
    // whether the reply could be filled.
    return put_short_result(reply, written ? 1 : 0);
}

// Any selector other than the two known ones, or a missing tree, changes nothing and answers 0.
OSErr RestoreDefaultPrefsEventHandler(const AppleEvent &event, AppleEvent *reply, std::intptr_t) {
    const int16_t what = short_parameter(event);
    int restored = 0;
    if (pref_data != nullptr && (what == QD_RESTORE_BUTTONS || what == QD_RESTORE_ACCELERATION))
        restored = retore_default_prefs(pref_data, what);
    return put_short_result(reply, restored == 1 ? 1 : 0);
}

// Also answers 0 while the driver link is lost, because driver_lost clears the flag.
OSErr GetBackgroundAppActiveEventHandler(const AppleEvent &, AppleEvent *reply, std::intptr_t) {
    return put_short_result(reply, background_app_active ? 1 : 0);
}

OSErr GetMouseInfoEventHandler(const AppleEvent &, AppleEvent *reply, std::intptr_t) {
    // Unlike the short answers, this event has no effect besides its reply, so a missing one is an
    // error.
    if (reply == nullptr)
        return errAEDescNotFound;
    mouse_version_info info{};
    // The size is set before the call, as in check_driver_version. The reply then carries the
    // struct's raw bytes, so the receiver must use the same layout.
    info.info_size = sizeof info;
    GetMouseInfo(&info);
    return reply->put_param_ptr(keyQDMouseInfo, typeWildCard, &info, sizeof info);
}

} // namespace QDAEMgr

OSErr install_apple_event_handlers() {
    struct entry {
        AEEventClass event_class;
        AEEventID id;
        OSErr (*handler)(const AppleEvent &, AppleEvent *, std::intptr_t);
        std::intptr_t refcon;
    };
    const entry handlers[] = {
        {kCoreEventClass, kAEQuitApplication, QuitAppleEventHandler, 0},
        {kQDEventClass, kQDMenuExtraEvent, MenuExtraAppleEventHandler, kQDMenuExtraEvent},
        {kQDEventClass, kQDWritePrefsEvent, QDAEMgr::WritePrefsEventHandler, kQDWritePrefsEvent},
        {kQDEventClass, kQDRestoreDefaultsEvent, QDAEMgr::RestoreDefaultPrefsEventHandler,
         kQDRestoreDefaultsEvent},
        {kQDEventClass, kQDGetActiveEvent, QDAEMgr::GetBackgroundAppActiveEventHandler,
         kQDGetActiveEvent},
        {kQDEventClass, kQDMouseInfoEvent, QDAEMgr::GetMouseInfoEventHandler, kQDMouseInfoEvent},
    };
    // Handlers installed before an error stay installed; setup_backgroundapp passes the error on
    // and the event loop is not entered.
    for (const entry &e : handlers)
        if (const OSErr err = AEInstallEventHandler(e.event_class, e.id, e.handler, e.refcon))
            return err;
    return noErr;
}

OSErr find_running_app_by_signature(uint32_t signature, ProcessSerialNumber *psn,
                                    std::string *app_path) {
    ProcessSerialNumber walk{0, kNoProcess};
    for (;;) {
        if (const OSErr err = GetNextProcess(walk))
            return err;
        // One that cannot be described (it is ending) is passed over, not the end of the walk.
        ProcessInfo info;
        if (GetProcessInformation(walk, info) != noErr || info.signature != signature)
            continue;
        if (psn != nullptr)
            *psn = walk;
        if (app_path != nullptr)
            *app_path = info.bundle_path;
        return noErr;
    }
}

bool make_cp_apple_event(uint32_t eventClass, uint32_t eventID, AppleEvent *out) {
    ProcessSerialNumber host;
    // The second search runs only if the first fails, so System Preferences wins when both
    // processes exist. On false, *out is left untouched.
    if (find_running_app_by_signature(kSystemPreferencesSignature, &host, nullptr) != noErr &&
        find_running_app_by_signature(kQDPaneSignature, &host, nullptr) != noErr)
        return false;
    *out = AppleEvent(eventClass, eventID, AEDesc::from_psn(host), kAutoGenerateReturnID,
                      kAnyTransactionID);
    return true;
}

void update_mice() {
    send_to_pane(kQDUpdateMiceEvent);
}

void send_chord_ae_to_cp() {
    send_to_pane(kQDChordEvent);
}

void send_bkg_activate_ae_to_cp() {
    send_to_pane(kQDActivatedEvent);
}

// Blocks the caller until the pane replies or the time-out passes: 5 * 60 = 300 ticks, or 5
// seconds.
bool send_bkg_deactivate_ae_to_cp() {
    AppleEvent event;
    if (!make_cp_apple_event(kQDEventClass, kQDDeactivatedEvent, &event))
        return false;
    AppleEvent reply;
    // Starting at 0 makes a failed send, a time-out or a reply without a readable short all come
    // out as false.
    int16_t answer = 0;
    if (AESend(event, &reply, kAEWaitReply, kAEHighPriority, kQDDeactivateTimeoutTicks) == noErr)
        (void)reply.get_param_ptr(keyDirectObject, typeSInt16, nullptr, &answer, sizeof answer,
                                  nullptr);
    return answer == 1;
}
