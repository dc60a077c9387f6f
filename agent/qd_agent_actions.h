// What the agent does for the driver and for its user session beyond start-up and dispatch.
// Each function here is the entry point the dispatch table, the timer, the session handling
// and the clean-up call. Those not yet carried out are listed in
// qd_agent_actions_pending.cpp: they only note that they were called. The events to the pane
// are sent by qd_agent_apple_events.cpp, the menu-bar extra is driven by qd_menu_extra.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Launch and paste (driver events 1, 2, 3, 6, 9).
void launch_file(const uint8_t *data, uint32_t length);
void launch_URL(const uint8_t *data, uint32_t length);
void get_cur_URL(const uint8_t *data, uint32_t length);
void launch_home_page_URL();
void paste_text(const uint8_t *data, uint32_t length);

// Pop-up menus (events 12, 13).
void popup_tasklist();
void popup_user_menu();

// Media control (events 17 to 24).
void send_audio_previous_event();
void send_audio_next_event();
void send_audio_playpause_event();
void send_audio_volume_increment_event();
void send_audio_volume_decrement_event();
void send_audio_rewind_event();
void send_audio_ffwd_event();
void send_audio_resume_event();

// Low-battery alerts (events 10, 11).
void setLowBatPrevAlertTimes();
void handle_lo_bat_alert();

// Events to the pane (events 5, 7; activation and deactivation).
void update_mice();
void send_chord_ae_to_cp();
void send_bkg_activate_ae_to_cp();
// True only when the pane answered that it is open and connected.
bool send_bkg_deactivate_ae_to_cp();

// The calls the pending entry points received, in order (for tests; cleared by
// clear_pending_action_calls()).
struct pending_action_call {
    std::string name;
    std::vector<uint8_t> data;
};
const std::vector<pending_action_call> &pending_action_calls();
void clear_pending_action_calls();
