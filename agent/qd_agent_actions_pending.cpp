// Entry points whose work is not carried out yet: each notes its call and does nothing else,
// so that dispatch, the timer and the session handling run end to end meanwhile.
#include "qd_agent_actions.h"

namespace {

// The list lives inside the function, so it is built on the first call and is ready even if an
// entry point runs during static initialisation. Recording, reading and clearing all go through
// this one object.
std::vector<pending_action_call> &calls() {
    static std::vector<pending_action_call> c;
    return c;
}

// Copies the payload bytes into the record, so the caller's buffer need not outlive the call.
// Records stay in call order, repeats included.
void note(const char *name, const uint8_t *data = nullptr, uint32_t length = 0) {
    pending_action_call call{name, {}};
    // A null pointer leaves the record's data empty whatever length says, so no range is ever
    // formed from null.
    if (data != nullptr)
        call.data.assign(data, data + length);
    calls().push_back(std::move(call));
}

} // namespace

// Returns the live list, not a snapshot: a later call to an entry point may move its elements, and
// clearing empties it under the holder.
const std::vector<pending_action_call> &pending_action_calls() {
    return calls();
}
void clear_pending_action_calls() {
    calls().clear();
}

void launch_file(const uint8_t *data, uint32_t length) {
    note("launch_file", data, length);
}
void launch_URL(const uint8_t *data, uint32_t length) {
    note("launch_URL", data, length);
}
void get_cur_URL(const uint8_t *data, uint32_t length) {
    note("get_cur_URL", data, length);
}
void launch_home_page_URL() {
    note("launch_home_page_URL");
}
void paste_text(const uint8_t *data, uint32_t length) {
    note("paste_text", data, length);
}

void popup_tasklist() {
    note("popup_tasklist");
}
void popup_user_menu() {
    note("popup_user_menu");
}

void send_audio_previous_event() {
    note("send_audio_previous_event");
}
void send_audio_next_event() {
    note("send_audio_next_event");
}
void send_audio_playpause_event() {
    note("send_audio_playpause_event");
}
void send_audio_volume_increment_event() {
    note("send_audio_volume_increment_event");
}
void send_audio_volume_decrement_event() {
    note("send_audio_volume_decrement_event");
}
void send_audio_rewind_event() {
    note("send_audio_rewind_event");
}
void send_audio_ffwd_event() {
    note("send_audio_ffwd_event");
}
void send_audio_resume_event() {
    note("send_audio_resume_event");
}

void setLowBatPrevAlertTimes() {
    note("setLowBatPrevAlertTimes");
}
void handle_lo_bat_alert() {
    note("handle_lo_bat_alert");
}
