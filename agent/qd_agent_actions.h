// What the agent does for the driver and for its user session beyond start-up and dispatch.
// Each function here is the entry point the dispatch table, the timer, the session handling
// and the clean-up call: launch and paste in qd_launch_actions.cpp, the menus in
// qd_popup_menus.cpp, media in qd_media_actions.cpp, low battery in qd_low_battery.cpp. The
// events to the pane are sent by qd_agent_apple_events.cpp, the menu-bar extra is driven by
// qd_menu_extra.h.
#pragma once

#include "qd_carbon_types.h"
#include "qd_menus.h"
#include "qd_process_manager.h"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Launch and paste (driver events 1, 2, 3, 6, 9).
void launch_file(const uint8_t *data, uint32_t length);
void launch_URL(const uint8_t *data, uint32_t length);
void get_cur_URL(const uint8_t *data, uint32_t length);
void launch_home_page_URL();
void paste_text(const uint8_t *data, uint32_t length);

// How a browser is asked for its page: two property queries (title of element 1 of
// title_class, cut by title_cut characters at the end; URL of element 1 of url_class), or,
// with title_class 0, the browser suite's window information.
struct capture_method {
    qd::carbon::OSType title_class = 0;
    qd::carbon::OSType title_property = 0;
    std::size_t title_cut = 0;
    qd::carbon::OSType url_class = 0;
    qd::carbon::OSType url_property = 0;
};
// The method for a front process of this name.
capture_method capture_method_for(std::string_view process_name);
// The confirmation dialog's ParamText strings ^0 to ^2.
struct capture_dialog_texts {
    std::string preset, title, url;
};
capture_dialog_texts capture_dialog_strings(uint16_t button, std::string_view title,
                                            std::string_view url);
// Opens an alias through every Finder of the session; true when one was reached.
bool launch_application(std::span<const uint8_t> alias);

// Pop-up menus (events 12, 13).
void popup_tasklist();
void popup_user_menu();
// Shows `menu` with item 1 at the global point (h, v) while the driver's menu-on-screen bit
// is set; the chosen item, 0 for none.
int handle_popup(const qd::carbon::Menu &menu, int16_t h, int16_t v);
// The application menu: at most 20 applications sorted by name, the front one checked, their
// serial numbers in item order in `serials`. False (and a beep) when there is none.
inline constexpr std::size_t kTasklistMax = 20;
bool fill_tasklist(int16_t menuID, qd::carbon::Menu &menu,
                   std::array<qd::carbon::ProcessSerialNumber, kTasklistMax + 1> &serials);

// Media control (events 17 to 24).
void send_audio_previous_event();
void send_audio_next_event();
void send_audio_playpause_event();
void send_audio_volume_increment_event();
void send_audio_volume_decrement_event();
void send_audio_rewind_event();
void send_audio_ffwd_event();
void send_audio_resume_event();
// The 'hook' process (the media player's bridge) and the commands waiting for its launch.
bool get_iTunes_psn(qd::carbon::ProcessSerialNumber *psn);
bool transmit_iTunes_simple_event(uint32_t eventID);
void send_iTunes_simple_event(uint32_t eventID, bool launch);
bool launch_iTunes();
std::size_t pending_iTunes_commands();
float get_audio_volume();
void set_audio_volume(float volume);
// Forgets the remembered player alias and drops the pending commands (tests, clean-up).
void reset_media_state();

// Low-battery alerts (events 10, 11).
void setLowBatPrevAlertTimes();
void handle_lo_bat_alert();
qd::carbon::OSStatus show_lo_bat_alert(int16_t uniqueID);
// The preference key of a device's stored time.
std::string lo_bat_time_key(uint16_t uniqueID);
// The warning's title for the first connected device the driver's battery record holds a
// warning for, or "" when there is none.
std::string low_battery_note();

// Events to the pane (events 5, 7; activation and deactivation).
void update_mice();
void send_chord_ae_to_cp();
void send_bkg_activate_ae_to_cp();
// True only when the pane answered that it is open and connected.
bool send_bkg_deactivate_ae_to_cp();
