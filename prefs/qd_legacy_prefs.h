// The preference files of earlier versions, read once to migrate a user who has no property-list
// preferences yet; the clean button state of every session start; the default menus of the
// preset buttons, their repair after a migration, and easy launch (a captured web page put on
// a preset button). All of it talks to the driver through its per-item calls, modifiers 0.
#pragma once

#include "qd_records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The calls the preference load makes (the same declarations as the load's own header).
//
// Puts every button of the driver into the clean state below, releases every data space and
// sets up the default preset menus; run at every session start.
void cleanup_driver_buttons();
// read_prefs under the name the load calls it by.
bool read_legacy_prefs(bool *was_format_200);
// Repairs the preset menus after a migration (see the notes in the diagnostics report).
void fixup_menu_item_preset_buttons(bool was_format_200);

// Legacy file names in the user's Preferences folder, newest first.
inline constexpr const char *kQDLegacyPrefFile = "com.tavrenholm.quilldeck.pref"; // format "200"
inline constexpr const char *kQDOldPrefFile = "Quilldeck Preferences";            // "100" / "101"
inline constexpr const char *kQDOldPrefBackup = "Quilldeck Preferences.old";
inline constexpr const char *kQDOldestPrefFile = "Tavrenholm Preferences"; // no header
inline constexpr const char *kQDOldestPrefBackup = "Tavrenholm Preferences.old";

// Sizes of the legacy file records.
inline constexpr int kQDLegacyButtons100 = 25;
inline constexpr int kQDLegacyButtons101 = 26;
inline constexpr std::size_t kQDLegacyAppNameSize = 128;
inline constexpr std::size_t kQDLegacyAppLabelSize = 32;

// One row of the clean button state.
struct clean_setting {
    uint8_t button;
    const act_item *actions; // null: no actions
    int16_t action_count;
    uint16_t flags;
    const char *name;
};
inline constexpr int kQDCleanSettingCount = 24;
extern const clean_setting clean_settings[kQDCleanSettingCount];

// Where the default preset items take their names and address from: list 128 of the agent's
// "Strings" table (string 4: home page name, 5: web page name, 6: its address). The agent
// installs its loader at start-up; without one the home-page item has an empty name and the
// web-page items are left alone.
using preset_string_loader = std::optional<std::string> (*)(int list, int index);
void set_preset_string_loader(preset_string_loader loader);
inline constexpr int kQDAlertAndPresetStringList = 128;

// The menu action of a preset button: one item, mods 1, act 0x2000, ch12 = number of items.
act_item preset_menu_action(uint16_t item_count);
bool is_preset_menu_action(const act_item &item);

void setup_default_preset_menu(uint8_t button);
void setup_default_preset(uint8_t button);

// Finds the newest legacy file and loads it into the driver (older files are deleted when the
// ".pref" file exists). True when one was loaded whole.
bool read_prefs(bool *was_format_200);
// Loads an open legacy file (read from its current position) into the driver. A short read of a
// fixed field, or a refused step that the format depends on, ends with false; what was loaded
// so far stays in the driver.
bool read_file_to_settings(int file_ref, bool has_header, bool *was_format_200);

void set_chords_to_default();

// Puts a captured page on a preset button as item 1 of its menu (the items below move down; a
// full menu of five loses its last item and that item's data). False when the page's address
// cannot be stored; nothing is changed then.
bool insert_easy_launch(uint8_t modifiers, uint8_t button, std::string_view url,
                        std::string_view title, bool home);
// The name record of an easy-launch item: titles of 32 characters or more become their first
// 28 characters and "...".
action_list_info easy_launch_name(std::string_view title);
