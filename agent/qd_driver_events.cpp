#include "qd_driver_events.h"

#include "qd_agent_actions.h"
#include "qd_background_app.h"
#include "qd_diag.h"
#include "qd_driver_api.h"
#include "qd_menu_extra.h"
#include "qd_played_events.h"
#include "qd_played_output.h"
#include "qd_user_session.h"

#include <deque>
#include <vector>

namespace {

// A device came or went: the menu-bar extra may have to show or hide, and an open pane
// redraws its device list.
void devices_changed() {
    updateMenuExtraHasWheel();
    update_mice();
}

constexpr driver_event_entry kEvents[] = {
    {1, "Launching File", true, launch_file, nullptr},
    {2, "Launching URL", true, launch_URL, nullptr},
    {3, "Getting Current URL", true, get_cur_URL, nullptr},
    {5, "Updating Mice", false, nullptr, devices_changed},
    {6, "Opening Home Page", false, nullptr, launch_home_page_URL},
    {7, "Chord Event", false, nullptr, send_chord_ae_to_cp},
    {9, "Paste Text", true, paste_text, nullptr},
    {10, "Getting Low Battery Times", false, nullptr, setLowBatPrevAlertTimes},
    {11, "Issuing Low Battery Alert", false, nullptr, handle_lo_bat_alert},
    {12, "Application Menu", false, nullptr, popup_tasklist},
    {13, "Popup Menu", false, nullptr, popup_user_menu},
    {16, "Horizontal Scrolling Changed", false, nullptr, updateMenuExtraBundle},
    {17, "Media Previous Track Button", false, nullptr, send_audio_previous_event},
    {18, "Media Next Track Button", false, nullptr, send_audio_next_event},
    {19, "Media Play or Pause Button", false, nullptr, send_audio_playpause_event},
    {20, "Media Volume Increment", false, nullptr, send_audio_volume_increment_event},
    {21, "Media Volume Decrement", false, nullptr, send_audio_volume_decrement_event},
    {22, "Media Rewind", false, nullptr, send_audio_rewind_event},
    {23, "Media Fast Forward", false, nullptr, send_audio_ffwd_event},
    {24, "Media Button Released", false, nullptr, send_audio_resume_event},
};

// An action that waits for the user (an alert, the capture dialog, a menu) runs a nested event
// loop in which the driver's messages keep coming. Its events wait here and run in order once
// it is done, so that no action starts inside another one.
struct waiting_event {
    const driver_event_entry *entry;
    std::vector<uint8_t> data;
};
bool action_running = false;
std::deque<waiting_event> waiting_events;
// Far more than a user presses during one alert; past it the driver floods, and the rest goes.
constexpr std::size_t kMaxWaitingEvents = 64;

const driver_event_entry *find_event(int16_t code) {
    for (const driver_event_entry &e : kEvents)
        if (e.code == code)
            return &e;
    return nullptr;
}

void run_event(const driver_event_entry &e, const uint8_t *data, uint32_t length) {
    diag_line(e.line, kDiagProgress);
    if (!e.needs_data)
        e.without_data();
    else if (data != nullptr && length != 0)
        e.with_data(data, length);
}

} // namespace

std::span<const driver_event_entry> driver_event_table() {
    return kEvents;
}

int32_t qd_message_code(uint32_t messageType) {
    if ((messageType & kQDMessageFamilyMask) != kQDMessageFamily)
        return -1;
    if (((messageType >> 14) & 0xFFF) != kQDMessageSubsystem)
        return -1;
    return static_cast<int32_t>(messageType & kQDMessageCodeMask);
}

void qd_notify(void *, const qd::iokit::Service &service, uint32_t messageType,
               uint64_t messageArgument) {
    diag_printf("Notification from service (0x%lx) = 0x%lx\n",
                static_cast<unsigned long>(service.handle()),
                static_cast<unsigned long>(messageType));

    const int32_t code = qd_message_code(messageType);
    if (code < 0)
        return;
    // The session handshake goes on whether or not this agent is the active one.
    if (code == QD_EVENT_USER_ACCEPTED || code == QD_EVENT_USER_ANNOUNCE) {
        handle_UID_event(static_cast<int16_t>(code), static_cast<uint32_t>(messageArgument));
        return;
    }
    if (!background_app_active)
        return;
    if (code == qd::driverlink::kPlayedEventCode)
        play_driver_event(messageArgument); // what the driver plays, for this display
    else if (code == QD_EVENT_QUEUED)
        poll_driver_events(true);
    else
        handle_driver_event(static_cast<int16_t>(code), nullptr, 0);
}

void poll_driver_events(bool handle) {
    timer_driver_poll_count = 0;
    for (;;) {
        uint32_t length = 0;
        int16_t code = 0;
        const uint8_t *data = GetNextBackgroundEvent(&length, &code);
        // 0: the queue is empty; negative: the driver refuses (this agent's user is not the
        // active one), which asking again would not change.
        if (data == nullptr || code <= 0)
            return;
        if (!handle)
            continue;
        // The reply lives in the driver's output area until the next request, and an action
        // may well make one: it gets its own copy.
        const std::vector<uint8_t> copy(data, data + length);
        handle_driver_event(code, copy.empty() ? nullptr : copy.data(),
                            static_cast<uint32_t>(copy.size()));
    }
}

void handle_driver_event(int16_t code, const uint8_t *data, uint32_t length) {
    const driver_event_entry *entry = find_event(code);
    if (entry == nullptr)
        return;
    if (action_running) {
        if (waiting_events.size() >= kMaxWaitingEvents) {
            diag_printf("Driver event %d dropped: %zu events wait already\n", int(code),
                        waiting_events.size());
            return;
        }
        waiting_events.push_back({entry, data != nullptr ? std::vector<uint8_t>(data, data + length)
                                                         : std::vector<uint8_t>()});
        return;
    }
    action_running = true;
    run_event(*entry, data, length);
    while (!waiting_events.empty()) {
        const waiting_event next = std::move(waiting_events.front());
        waiting_events.pop_front();
        // The session may have been handed to another user meanwhile.
        if (background_app_active)
            run_event(*next.entry, next.data.empty() ? nullptr : next.data.data(),
                      static_cast<uint32_t>(next.data.size()));
    }
    action_running = false;
}

std::size_t waiting_driver_events() {
    return waiting_events.size();
}

void reset_driver_event_state() {
    waiting_events.clear();
    action_running = false;
}
