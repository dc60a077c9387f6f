// The calls the load makes into the legacy preference file code and the driver reset: the
// clean button state at every session start, the one-time migration of a legacy file and the
// repair of preset menus after it.
#pragma once

// Puts every button of the driver into a known clean state.
void cleanup_driver_buttons();
// Loads a legacy preference file straight into the driver; false when there is none (or it
// could not be read). was_format_200 tells which format it was.
bool read_legacy_prefs(bool *was_format_200);
// Repairs the preset buttons' menus after a migration.
void fixup_menu_item_preset_buttons(bool was_format_200);
