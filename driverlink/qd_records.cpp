/*
 * Holds the constant tables and small lookups shared by code that handles action lists, preference
 * keys and driver data items. Button ids double as positions in the name array, so the two lookups
 * are inverses. Data item lengths are written as a readable list that is expanded at compile time
 * into the array the length query indexes. Nothing here changes after start-up; the linker writes
 * only to the caller's items.
 */
#include "qd_records.h"

#include <cstring>

void act_item_link(act_item *items, size_t count) {
    if (!items)
        return;
    // Comparing i + 1 with count avoids count - 1, which would wrap for an empty list. Three items
    // get link words 1, 1, 0.
    for (size_t i = 0; i < count; ++i)
        items[i].next = i + 1 < count ? QD_ACT_LINK_FOLLOWS : QD_ACT_LINK_END;
}

size_t act_item_count(const act_item *list) {
    size_t n = 0;
    // Relies on the link words alone, so the list must be linked first: a fresh item from
    // act_item_make has link 0 and ends the count at 1.
    for (const act_item *item = list; item; item = act_item_next(item))
        ++n;
    return n;
}

// Not every entry is a single bit: None is 0, which no mask test can match, and IsPreset (0x8006)
// overlaps three other entries.
const qd_named_value qd_response_flag_names[7] = {
    {"None", QD_FLAG_NONE},
    {"Default", QD_FLAG_DEFAULT},
    {"Conditional", QD_FLAG_CONDITIONAL},
    {"Global", QD_FLAG_GLOBAL},
    {"StartPan", QD_FLAG_START_PAN},
    {"ReprogramURL", QD_FLAG_REPROGRAM_URL},
    {"IsPreset", QD_FLAG_IS_PRESET},
};

const qd_named_value qd_modifier_names[6] = {
    {"Shift", QD_MOD_SHIFT}, {"Ctrl", QD_MOD_CTRL},         {"Option", QD_MOD_OPTION},
    {"Cmd", QD_MOD_CMD},     {"CapsLock", QD_MOD_CAPSLOCK}, {"Hard", QD_MOD_HARD},
};

const char *const qd_accel_level_keys[QD_ACCEL_CLASSES] = {
    "Tball2AccelLevel", "Mouse4AccelLevel", "Tball4AccelLevel",
    "Mouse8AccelLevel", "Tball8AccelLevel",
};
// Same class order as the level keys and as global items 93 to 97, so class 3 (Mouse8) is item 96.
const char *const qd_accel_table_keys[QD_ACCEL_CLASSES] = {
    "Tball2AccelTable", "Mouse4AccelTable", "Tball4AccelTable",
    "Mouse8AccelTable", "Tball8AccelTable",
};

namespace {

struct data_item_length {
    qd_data_item_kind kind;
    int16_t index;
    uint16_t length;
};

constexpr data_item_length data_item_lengths[] = {
    {QD_DATA_GLOBAL, QD_GDATA_ACCEL_SETTINGS, QD_GDATA_ACCEL_SETTINGS_LEN},
    {QD_DATA_GLOBAL, QD_GDATA_CHORD_SPEED, QD_GDATA_CHORD_SPEED_LEN},
    {QD_DATA_GLOBAL, QD_GDATA_SCROLL_FLAGS, QD_GDATA_SCROLL_FLAGS_LEN},
    {QD_DATA_GLOBAL, QD_GDATA_LEGACY_THRESHOLD, QD_GDATA_LEGACY_THRESHOLD_LEN},
    {QD_DATA_GLOBAL, QD_GDATA_DRIVER_STATE, QD_GDATA_DRIVER_STATE_LEN},
    {QD_DATA_GLOBAL, QD_GDATA_MENU_REQUEST, QD_GDATA_MENU_REQUEST_LEN},
    {QD_DATA_GLOBAL, QD_GDATA_CAPTURE_STATE, QD_GDATA_CAPTURE_STATE_LEN},
    {QD_DATA_GLOBAL, QD_GDATA_LOBAT_TIMES, QD_GDATA_LOBAT_TIMES_LEN},
    {QD_DATA_GLOBAL, QD_GDATA_ACCEL_TABLE_TBALL2, QD_GDATA_ACCEL_TABLE_LEN},
    {QD_DATA_GLOBAL, QD_GDATA_ACCEL_TABLE_MOUSE4, QD_GDATA_ACCEL_TABLE_LEN},
    {QD_DATA_GLOBAL, QD_GDATA_ACCEL_TABLE_TBALL4, QD_GDATA_ACCEL_TABLE_LEN},
    {QD_DATA_GLOBAL, QD_GDATA_ACCEL_TABLE_MOUSE8, QD_GDATA_ACCEL_TABLE_LEN},
    {QD_DATA_GLOBAL, QD_GDATA_ACCEL_TABLE_TBALL8, QD_GDATA_ACCEL_TABLE_LEN},
    {QD_DATA_GLOBAL, QD_GDATA_ACTIVE_USER, QD_GDATA_ACTIVE_USER_LEN},
    {QD_DATA_APPLICATION, QD_ADATA_LEGACY_SETTING, QD_ADATA_LEGACY_SETTING_LEN},
    {QD_DATA_APPLICATION, QD_ADATA_LEGACY_BLOCK, QD_ADATA_LEGACY_BLOCK_LEN},
    {QD_DATA_APPLICATION, QD_ADATA_SCROLL_SETTINGS, QD_ADATA_SCROLL_SETTINGS_LEN},
};

// Lengths by kind and index (-1: no such item), so that a lookup is one load: the driver
// asks on every data request and for every item it starts with.
constexpr int data_item_index_limit = 128;
struct data_item_length_table {
    int16_t lengths[2][data_item_index_limit];
};
constexpr data_item_length_table make_data_item_length_table() {
    data_item_length_table table{};
    // Value-initialization leaves zeros, which would pass for real items of length 0.
    for (auto &kind : table.lengths)
        for (int16_t &length : kind)
            length = -1;
    // In constant evaluation an index of 128 or more fails to compile.
    for (const auto &item : data_item_lengths)
        table.lengths[item.kind][item.index] = static_cast<int16_t>(item.length);
    return table;
}
constexpr data_item_length_table data_item_length_lookup = make_data_item_length_table();

} // namespace

const char *qd_button_name(int id) {
    return id >= 0 && id < QD_BUTTON_COUNT ? qd_button_names[id] : nullptr;
}

int qd_button_id(const char *name) {
    if (!name)
        return -1;
    for (int id = 0; id < QD_BUTTON_COUNT; ++id)
        if (std::strcmp(qd_button_names[id], name) == 0)
            return id;
    return -1;
}

int qd_data_item_length(qd_data_item_kind kind, int index) {
    // Both values become array subscripts, so each is bounded first. Global 98 yields 8,
    // application 98 yields -1.
    if ((kind != QD_DATA_GLOBAL && kind != QD_DATA_APPLICATION) || index < 0 ||
        index >= data_item_index_limit)
        return -1;
    return data_item_length_lookup.lengths[kind][index];
}
