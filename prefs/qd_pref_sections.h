// The handlers of the settings sections: application sets, button dictionaries, scrolling,
// acceleration levels and tables, chording speed. Each read handler turns its values into the
// driver's record and hands it over (unless the node carries the tree-only mark); each write
// handler fetches the record back and keeps in the user's file only what differs from the
// default file.
#pragma once

#include "qd_pref_tree.h"
#include "qd_records.h"

#include <cstdint>
#include <string>

// Global item 9.
struct chord_settings {
    int16_t chording_speed;
    int16_t zero;
};
static_assert(sizeof(chord_settings) == QD_GDATA_CHORD_SPEED_LEN);

// Work data of "ApplicationSetData": the set being walked, in the system encoding.
struct appset_record {
    std::string label;     // at most 31 bytes
    std::string name;      // at most 127 bytes
    bool selected = false; // the driver took the set (read pass)
};
constexpr size_t QD_APPSET_LABEL_MAX = 31;
constexpr size_t QD_APPSET_NAME_MAX = 127;

// The scalar write rule: keep the user value when it equals the current setting; else drop it
// when the default equals the setting; else store the setting.
void put_scalar_pref(pref_node *node, const qd::cf::Value &current);

void read_accel_data(pref_node *node);
void write_accel_data(pref_node *node);
void read_tball2accel_data(pref_node *node);
void read_mouse4accel_data(pref_node *node);
void read_tball4accel_data(pref_node *node);
void read_mouse8accel_data(pref_node *node);
void read_tball8accel_data(pref_node *node);
void write_tball2accel_data(pref_node *node);
void write_mouse4accel_data(pref_node *node);
void write_tball4accel_data(pref_node *node);
void write_mouse8accel_data(pref_node *node);
void write_tball8accel_data(pref_node *node);

void read_tball2acctable_data(pref_node *node);
void read_mouse4acctable_data(pref_node *node);
void read_tball4acctable_data(pref_node *node);
void read_mouse8acctable_data(pref_node *node);
void read_tball8acctable_data(pref_node *node);
void write_tball2acctable_data(pref_node *node);
void write_mouse4acctable_data(pref_node *node);
void write_tball4acctable_data(pref_node *node);
void write_mouse8acctable_data(pref_node *node);
void write_tball8acctable_data(pref_node *node);
void read_threshold_data(pref_node *node);
void write_threshold_data(pref_node *node);
void read_multrows_data(pref_node *node);
void write_multrows_data(pref_node *node);

void read_chordspeed_data(pref_node *node);
void write_chordspeed_data(pref_node *node);

void read_scrolling_data(pref_node *node);
void write_scrolling_data(pref_node *node);
void read_scrollspeed_data(pref_node *node);
void write_scrollspeed_data(pref_node *node);
void read_scrolldir_data(pref_node *node);
void write_scrolldir_data(pref_node *node);
void read_scrollswap_data(pref_node *node);
void write_scrollswap_data(pref_node *node);

void read_buttons_data(pref_node *node);
void write_buttons_data(pref_node *node);

void read_appset_data(pref_node *node);
void write_appset_data(pref_node *node);
void read_appname_data(pref_node *node);
void write_appname_data(pref_node *node);

// The first and last button the write pass asks the driver for.
constexpr uint8_t QD_FIRST_RESPONSE_BUTTON = 0;
constexpr uint8_t QD_LAST_RESPONSE_BUTTON = 25;
