// The key tree under "QDPrefData", in the order in which settings reach the driver.
#include "qd_pref_file.h"
#include "qd_pref_responses.h"
#include "qd_pref_sections.h"

namespace {

// The write handler comes before the read handler here. Both have the same type, so swapping them
// compiles and reverses the two passes for that node.
pref_node *add(pref_node *parent, int32_t type, const char *key, pref_handler write_handler,
               pref_handler read_handler) {
    return add_tree_child(parent, create_tree_object(type, key, write_handler, read_handler, 0));
}

// The buttons share one pair of handlers, which find the button by the node's key and the request
// or response set through the parent's work data. The parent therefore has to be a node whose
// handlers provide that data.
void add_buttons(pref_node *parent, int first_row, int rows) {
    for (int row = first_row; row < first_row + rows; ++row)
        add(parent, PREF_TYPE_DICTIONARY, but_key_table[row].key, write_a_button_data,
            read_a_button_data);
}

// One pair of handlers for a device class, in the order add() takes them.
struct per_class_handlers {
    pref_handler write_handler, read_handler;
};

// Indexed by class together with qd_accel_level_keys: row c handles key c, so both lists have to
// keep the same order.
constexpr per_class_handlers level_handlers[QD_ACCEL_CLASSES] = {
    {write_tball2accel_data, read_tball2accel_data},
    {write_mouse4accel_data, read_mouse4accel_data},
    {write_tball4accel_data, read_tball4accel_data},
    {write_mouse8accel_data, read_mouse8accel_data},
    {write_tball8accel_data, read_tball8accel_data}};
// Paired by index with qd_accel_table_keys in the same way.
constexpr per_class_handlers table_handlers[QD_ACCEL_CLASSES] = {
    {write_tball2acctable_data, read_tball2acctable_data},
    {write_mouse4acctable_data, read_mouse4acctable_data},
    {write_tball4acctable_data, read_tball4acctable_data},
    {write_mouse8acctable_data, read_mouse8acctable_data},
    {write_tball8acctable_data, read_tball8acctable_data}};

// Rows of but_key_table: the six buttons, the presets, the wheel, then ButtonID_6..16.
constexpr int QD_ROWS_FIRST_BUTTONS = 6;
constexpr int QD_ROW_PRESETS = 6;
constexpr int QD_ROW_WHEEL = 12;
// The ranges cover the table without a gap: 6 buttons, 6 presets from row 6, the wheel at row 12,
// and 11 numbered buttons from row 13, which ends at 24 rows.
constexpr int QD_ROW_NUMBERED = 13;
constexpr int QD_NUMBERED_BUTTONS = 11;
constexpr int QD_PRESET_BUTTONS = 6;

} // namespace

// The returned root owns the tree; the raw pointers below serve to attach further children. The
// order of the add calls is the order of the passes, so moving a call changes when its setting
// reaches the driver.
pref_tree create_pref_tree() {
    pref_tree root = create_tree_object(PREF_TYPE_DICTIONARY, QD_PREF_DATA_KEY, write_qd_pref_data,
                                        read_qd_pref_data, 0);

    pref_node *sets = add(root.get(), PREF_TYPE_DICTIONARY, "ApplicationSetData", write_appset_data,
                          read_appset_data);
    add(sets, PREF_TYPE_STRING, "ApplicationName", write_appname_data, read_appname_data);
    pref_node *buttons =
        add(sets, PREF_TYPE_DICTIONARY, "ButtonData", write_buttons_data, read_buttons_data);
    // The preset rows 6 to 11 are left out here, because they go under "GlobalButtonData" further
    // down.
    add_buttons(buttons, 0, QD_ROWS_FIRST_BUTTONS);
    add_buttons(buttons, QD_ROW_WHEEL, 1);
    add_buttons(buttons, QD_ROW_NUMBERED, QD_NUMBERED_BUTTONS);
    pref_node *scrolling =
        add(sets, PREF_TYPE_DICTIONARY, "ScrollingData", write_scrolling_data, read_scrolling_data);
    add(scrolling, PREF_TYPE_NUMBER, "ScrollSpeed", write_scrollspeed_data, read_scrollspeed_data);
    add(scrolling, PREF_TYPE_BOOLEAN, "ClockWiseIsUp", write_scrolldir_data, read_scrolldir_data);
    add(scrolling, PREF_TYPE_BOOLEAN, "SwapScrollAxis", write_scrollswap_data,
        read_scrollswap_data);

    pref_node *system = add(root.get(), PREF_TYPE_DICTIONARY, "SystemWideData", write_global_data,
                            read_global_data);
    pref_node *levels =
        add(system, PREF_TYPE_DICTIONARY, "AccelerationData", write_accel_data, read_accel_data);
    for (int c = 0; c < QD_ACCEL_CLASSES; ++c)
        add(levels, PREF_TYPE_NUMBER, qd_accel_level_keys[c], level_handlers[c].write_handler,
            level_handlers[c].read_handler);
    pref_node *tables = add(system, PREF_TYPE_DICTIONARY, "AccelerationTableData",
                            write_acctable_data, read_acctable_data);
    // Each class gets its own two children, though their handlers are the same for all five
    // classes.
    for (int c = 0; c < QD_ACCEL_CLASSES; ++c) {
        pref_node *table = add(tables, PREF_TYPE_DICTIONARY, qd_accel_table_keys[c],
                               table_handlers[c].write_handler, table_handlers[c].read_handler);
        add(table, PREF_TYPE_ARRAY, "Thresholds", write_threshold_data, read_threshold_data);
        add(table, PREF_TYPE_ARRAY, "MultiplierRows", write_multrows_data, read_multrows_data);
    }
    add(system, PREF_TYPE_NUMBER, "ChordingSpeedData", write_chordspeed_data, read_chordspeed_data);
    // Uses the same handlers as "ButtonData" above, so those have to work below both parents.
    pref_node *presets = add(system, PREF_TYPE_DICTIONARY, "GlobalButtonData", write_buttons_data,
                             read_buttons_data);
    add_buttons(presets, QD_ROW_PRESETS, QD_PRESET_BUTTONS);

    // Linked last, so the version comes after the settings.
    add(root.get(), PREF_TYPE_STRING, QD_PREF_VERSION_KEY, write_prefvers_data, read_prefvers_data);
    return root;
}
