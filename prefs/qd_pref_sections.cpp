#include "qd_pref_sections.h"

#include "qd_driver_api.h"
#include "qd_pref_messages.h"
#include "qd_pref_responses.h"
#include "qd_text.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

using qd::cf::Array;
using qd::cf::Dictionary;
using qd::cf::Number;
using qd::cf::Value;

namespace {

constexpr const char *QD_DEFAULT_SET_LABEL = "Default";
// Bounds on loops over what the driver reports, so a confused driver cannot hang a pass.
constexpr int16_t QD_MAX_DRIVER_SETS = 1024;

template <class T> T *parent_work(pref_node *node) {
    return node && node->parent ? static_cast<T *>(node->parent->info.work_data) : nullptr;
}

bool tree_only(const pref_node *node) {
    return (node->info.flags & PREF_FLAG_TREE_ONLY) != 0;
}

// The node's effective value when it has the kind T; a value of another kind is reported and
// the default file's value is used instead.
template <class T> qd::cf::AsResult<T> typed_pref(pref_node *node, const char *kind_name) {
    const Value *v = get_pref(node);
    if (!v)
        return {};
    if (auto typed = v->as<T>())
        return typed;
    pref_messagef("Quilldeck Background: Invalid %s - Not a %s, default used\n",
                  node->info.key.c_str(), kind_name);
    const pref_item_info &info = node->info;
    return info.default_value ? info.default_value->as<T>() : qd::cf::AsResult<T>{};
}

const Number *number_pref(pref_node *node) {
    return typed_pref<Number>(node, "CFNumber");
}
const bool *boolean_pref(pref_node *node) {
    return typed_pref<bool>(node, "CFBoolean");
}

// A write handler whose record could not be fetched keeps what the user's file has.
void keep_as_it_was(pref_node *node) {
    if (node->info.user_value)
        node->info.flags |= PREF_FLAG_KEPT;
    else
        node->info.flags &= ~PREF_FLAG_KEPT;
}

bool read_global_item(uint8_t index, void *data, uint32_t length) {
    return QDAccessGlobalData(index, QD_DATA_READ, data, length) > 0;
}

std::string to_driver_text(const std::string &utf8, size_t max_bytes) {
    std::string encoded = qd::cf::encode_text_lossy(utf8, qd::cf::system_encoding());
    if (encoded.size() > max_bytes)
        encoded.resize(max_bytes);
    return encoded;
}

std::string from_driver_text(const char *bytes) {
    return qd::cf::decode_text_lossy(bytes, qd::cf::system_encoding());
}

// ---------------------------------------------------------------------------------------
// Acceleration

void read_accel_level(pref_node *node, int device_class) {
    auto *settings = parent_work<accel_settings>(node);
    if (!settings)
        return;
    if (const Number *n = number_pref(node))
        settings->level[device_class] = n->get<uint8_t>();
}

void write_accel_level(pref_node *node, int device_class) {
    if (auto *settings = parent_work<accel_settings>(node))
        put_scalar_pref(node, Number(settings->level[device_class]));
}

// Global item of each table, in the order of qd_accel_table_keys.
constexpr uint8_t accel_table_items[QD_ACCEL_CLASSES] = {
    QD_GDATA_ACCEL_TABLE_TBALL2, QD_GDATA_ACCEL_TABLE_MOUSE4, QD_GDATA_ACCEL_TABLE_TBALL4,
    QD_GDATA_ACCEL_TABLE_MOUSE8, QD_GDATA_ACCEL_TABLE_TBALL8};

void read_accel_table(pref_node *node, int device_class) {
    accel_table table{};
    node->info.work_data = &table;
    if (get_pref(node)) {
        call_children(node, false);
        if (!tree_only(node))
            QDAccessGlobalData(accel_table_items[device_class], QD_DATA_WRITE, &table,
                               sizeof table);
    }
    node->info.work_data = nullptr;
}

void write_accel_table(pref_node *node, int device_class) {
    accel_table table{};
    if (!read_global_item(accel_table_items[device_class], &table, sizeof table)) {
        keep_as_it_was(node);
        return;
    }
    node->info.work_data = &table;
    call_children(node, true);
    node->info.work_data = nullptr;
}

// The elements a table leaf reads: the user's when it has some and defaults are not being
// restored, else the default file's.
const std::vector<Value> &table_elements(const pref_item_info &info) {
    if (info.user_count > 0 && !restoring_defaults())
        return info.user_values;
    return info.default_values;
}

// Fills up to `limit` 16-bit numbers from a sequence of values (a vector or an Array, read in
// place); stops at one that is not a number and then returns false.
template <class Values, class Store>
bool read_numbers(const Values &values, size_t limit, Store store) {
    for (size_t i = 0; i < values.size() && i < limit; ++i) {
        const Number *n = values[i].template as<Number>();
        if (!n)
            return false;
        store(i, n->get<uint16_t>());
    }
    return true;
}

void read_factor_rows(const std::vector<Value> &rows, accel_table &table) {
    for (size_t row = 0; row < rows.size() && row < QD_ACCEL_LEVELS; ++row) {
        const Array *numbers = rows[row].as<Array>();
        if (!numbers)
            return;
        if (!read_numbers(*numbers, QD_ACCEL_COLUMNS, [&](size_t column, uint16_t v) {
                table.factors[row][column] = static_cast<uint8_t>(v & 0xFF);
            }))
            return;
    }
}

// True when rows is 9 rows of 12 numbers whose low bytes are the table's factors.
bool rows_equal_table(const Value *rows, const accel_table &table) {
    const Array *array = rows ? rows->as<Array>() : nullptr;
    if (!array || array->size() != QD_ACCEL_LEVELS)
        return false;
    for (size_t row = 0; row < QD_ACCEL_LEVELS; ++row) {
        const Array *numbers = (*array)[row].as<Array>();
        if (!numbers || numbers->size() != QD_ACCEL_COLUMNS)
            return false;
        for (size_t column = 0; column < QD_ACCEL_COLUMNS; ++column) {
            const Number *n = (*numbers)[column].as<Number>();
            if (!n || static_cast<uint8_t>(n->get<uint16_t>() & 0xFF) != table.factors[row][column])
                return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// Scrolling

void read_scroll_flag(pref_node *node, uint16_t flag) {
    auto *settings = parent_work<scroll_settings>(node);
    if (!settings)
        return;
    if (const bool *on = boolean_pref(node)) {
        if (*on)
            settings->flags |= flag;
        else
            settings->flags &= static_cast<uint16_t>(~flag);
    }
}

void write_scroll_flag(pref_node *node, uint16_t flag) {
    if (auto *settings = parent_work<scroll_settings>(node))
        put_scalar_pref(node, Value((settings->flags & flag) != 0));
}

// ---------------------------------------------------------------------------------------
// Buttons

struct button_send_context {
    pref_node *node;
    buttons_work_data *work;
    int attempts;
};

void append_button_blocks(qdtransfer_block *request, void *context) {
    auto *ctx = static_cast<button_send_context *>(context);
    // A rebuild after a shared area grew reports nothing the first build did not.
    std::optional<pref_messages_muted> muted;
    if (ctx->attempts++ > 0)
        muted.emplace();
    ctx->work->request = request;
    call_children(ctx->node, false);
    ctx->work->request = nullptr;
}

// ---------------------------------------------------------------------------------------
// Application sets

// Every set but the default one leaves the driver.
void delete_driver_sets() {
    char label[QD_APP_NAME_CAPACITY], name[QD_APP_NAME_CAPACITY];
    for (int16_t guard = 0; guard < QD_MAX_DRIVER_SETS && GetAppName(1, label, name) == 1; ++guard)
        if (DeleteAppName(name) <= 0)
            break;
}

// Application sets are keyed by their labels; a user value of another kind (an array where
// the dictionary belongs) holds no sets.
void drop_unkeyed_user_sets(pref_item_info &info) {
    if (info.user_keys.size() == static_cast<size_t>(info.user_count))
        return;
    pref_message("Quilldeck Background: Invalid ApplicationSetData - Not a Dictionary\n");
    info.user_values.clear();
    info.user_keys.clear();
    info.user_count = 0;
    info.user_value.reset();
}

// The labels of the user's sets the last load could not put into the driver (it refused
// them, or their label in the driver's form is another set's): the next save keeps them in
// the user's file as they are, since the driver has nothing of them to write.
std::vector<std::string> &sets_left_out() {
    static std::vector<std::string> keys;
    return keys;
}

bool left_out(const std::string &key) {
    const auto &keys = sets_left_out();
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// `taken`: the driver labels of the sets loaded so far, and the user's label of each.
void walk_user_set(pref_node *node, appset_record &record, int32_t index,
                   std::vector<std::pair<std::string, std::string>> &taken) {
    pref_item_info &info = node->info;
    const std::string &key = info.user_keys[static_cast<size_t>(index)];
    if (key == QD_DEFAULT_SET_LABEL)
        info.flags |= PREF_FLAG_HAS_DEFAULT_SET;
    record.label = to_driver_text(key, QD_APPSET_LABEL_MAX);
    record.name.clear();
    record.selected = false;
    info.user_index = index;
    info.default_index = 0; // the default file's first set is every user set's fallback
    const auto same = std::find_if(taken.begin(), taken.end(),
                                   [&](const auto &t) { return t.first == record.label; });
    const bool sending = !tree_only(node);
    if (sending && same != taken.end()) {
        // Selecting it would select the other set, and its settings would overwrite that one's.
        pref_messagef("Quilldeck Background: Application set \"%s\" not loaded - its label "
                      "is the same as \"%s\" in the driver\n",
                      key.c_str(), same->second.c_str());
        sets_left_out().push_back(key);
        info.flags |= PREF_FLAG_TREE_ONLY;
        call_children(node, false);
        info.flags &= ~PREF_FLAG_TREE_ONLY;
        return;
    }
    call_children(node, false);
    if (!sending)
        return;
    if (record.selected) {
        taken.emplace_back(record.label, key);
    } else {
        sets_left_out().push_back(key);
        // The set's application name refused it and made the rest of it fill the tree only.
        info.flags &= ~PREF_FLAG_TREE_ONLY;
    }
}

} // namespace

// ---------------------------------------------------------------------------------------
// Scalar rule

void put_scalar_pref(pref_node *node, const Value &current) {
    pref_item_info &info = node->info;
    info.flags &= ~PREF_FLAG_KEPT;
    if (info.user_value && *info.user_value == current) {
        info.flags |= PREF_FLAG_KEPT;
        return;
    }
    if (info.default_value && *info.default_value == current) {
        if (info.user_value)
            del_pref(node);
        return;
    }
    info.user_value = current;
    put_pref(node);
    info.flags |= PREF_FLAG_KEPT;
}

// ---------------------------------------------------------------------------------------
// Acceleration

void read_accel_data(pref_node *node) {
    accel_settings settings{};
    node->info.work_data = &settings;
    if (get_pref(node)) {
        call_children(node, false);
        if (!tree_only(node))
            QDAccessGlobalData(QD_GDATA_ACCEL_SETTINGS, QD_DATA_WRITE, &settings, sizeof settings);
    }
    node->info.work_data = nullptr;
}

void write_accel_data(pref_node *node) {
    accel_settings settings{};
    if (!read_global_item(QD_GDATA_ACCEL_SETTINGS, &settings, sizeof settings)) {
        keep_as_it_was(node);
        return;
    }
    node->info.work_data = &settings;
    call_children(node, true);
    node->info.work_data = nullptr;
}

void read_tball2accel_data(pref_node *node) {
    read_accel_level(node, 0);
}
void read_mouse4accel_data(pref_node *node) {
    read_accel_level(node, 1);
}
void read_tball4accel_data(pref_node *node) {
    read_accel_level(node, 2);
}
void read_mouse8accel_data(pref_node *node) {
    read_accel_level(node, 3);
}
void read_tball8accel_data(pref_node *node) {
    read_accel_level(node, 4);
}
void write_tball2accel_data(pref_node *node) {
    write_accel_level(node, 0);
}
void write_mouse4accel_data(pref_node *node) {
    write_accel_level(node, 1);
}
void write_tball4accel_data(pref_node *node) {
    write_accel_level(node, 2);
}
void write_mouse8accel_data(pref_node *node) {
    write_accel_level(node, 3);
}
void write_tball8accel_data(pref_node *node) {
    write_accel_level(node, 4);
}

void read_tball2acctable_data(pref_node *node) {
    read_accel_table(node, 0);
}
void read_mouse4acctable_data(pref_node *node) {
    read_accel_table(node, 1);
}
void read_tball4acctable_data(pref_node *node) {
    read_accel_table(node, 2);
}
void read_mouse8acctable_data(pref_node *node) {
    read_accel_table(node, 3);
}
void read_tball8acctable_data(pref_node *node) {
    read_accel_table(node, 4);
}
void write_tball2acctable_data(pref_node *node) {
    write_accel_table(node, 0);
}
void write_mouse4acctable_data(pref_node *node) {
    write_accel_table(node, 1);
}
void write_tball4acctable_data(pref_node *node) {
    write_accel_table(node, 2);
}
void write_mouse8acctable_data(pref_node *node) {
    write_accel_table(node, 3);
}
void write_tball8acctable_data(pref_node *node) {
    write_accel_table(node, 4);
}

void read_threshold_data(pref_node *node) {
    auto *table = parent_work<accel_table>(node);
    if (!table || !setup_arrays(node))
        return;
    // The default thresholds first, so a short user array still gives a whole curve.
    auto store = [&](size_t i, uint16_t v) { table->speeds[i] = v; };
    read_numbers(node->info.default_values, QD_ACCEL_COLUMNS, store);
    if (const auto &elements = table_elements(node->info); &elements != &node->info.default_values)
        read_numbers(elements, QD_ACCEL_COLUMNS, store);
}

void write_threshold_data(pref_node *) {
    // Thresholds are read but never saved.
}

void read_multrows_data(pref_node *node) {
    auto *table = parent_work<accel_table>(node);
    if (!table || !setup_arrays(node))
        return;
    // As for the thresholds: the default rows first, then the rows in force over them.
    read_factor_rows(node->info.default_values, *table);
    if (const auto &elements = table_elements(node->info); &elements != &node->info.default_values)
        read_factor_rows(elements, *table);
}

void write_multrows_data(pref_node *node) {
    auto *table = parent_work<accel_table>(node);
    if (!table)
        return;
    pref_item_info &info = node->info;
    info.flags &= ~PREF_FLAG_KEPT;
    if (info.user_value && rows_equal_table(&*info.user_value, *table)) {
        info.flags |= PREF_FLAG_KEPT;
        return;
    }
    if (rows_equal_table(info.default_value ? &*info.default_value : nullptr, *table)) {
        if (info.user_value)
            del_top_pref(node);
        return;
    }
    Array rows;
    for (const auto &levels : table->factors) {
        Array row;
        for (uint8_t factor : levels)
            row.push_back(Number(int16_t{factor}));
        rows.push_back(std::move(row));
    }
    info.user_value = std::move(rows);
    put_top_pref(node);
    info.flags |= PREF_FLAG_KEPT;
}

// ---------------------------------------------------------------------------------------
// Chording

void read_chordspeed_data(pref_node *node) {
    const Number *speed = number_pref(node);
    if (!speed)
        return;
    chord_settings chord{speed->get<int16_t>(), 0};
    if (!tree_only(node))
        QDAccessGlobalData(QD_GDATA_CHORD_SPEED, QD_DATA_WRITE, &chord, sizeof chord);
}

void write_chordspeed_data(pref_node *node) {
    chord_settings chord{};
    if (!read_global_item(QD_GDATA_CHORD_SPEED, &chord, sizeof chord)) {
        keep_as_it_was(node);
        return;
    }
    put_scalar_pref(node, Number(chord.chording_speed));
}

// ---------------------------------------------------------------------------------------
// Scrolling

void read_scrolling_data(pref_node *node) {
    scroll_settings settings{1, 0, 0};
    node->info.work_data = &settings;
    if (get_pref(node))
        call_children(node, false);
    if (!tree_only(node))
        QDAccessAppData(QD_ADATA_SCROLL_SETTINGS, QD_DATA_WRITE, &settings, sizeof settings);
    node->info.work_data = nullptr;
}

void write_scrolling_data(pref_node *node) {
    // The same nodes serve every application set: refresh them for this one first.
    node->info.flags |= PREF_FLAG_TREE_ONLY;
    read_scrolling_data(node);
    node->info.flags &= ~PREF_FLAG_TREE_ONLY;

    scroll_settings settings{};
    if (QDAccessAppData(QD_ADATA_SCROLL_SETTINGS, QD_DATA_READ, &settings, sizeof settings) <= 0) {
        keep_as_it_was(node);
        return;
    }
    node->info.work_data = &settings;
    call_children(node, true);
    node->info.work_data = nullptr;
}

void read_scrollspeed_data(pref_node *node) {
    auto *settings = parent_work<scroll_settings>(node);
    if (!settings)
        return;
    if (const Number *speed = number_pref(node))
        settings->scroll_speed = speed->get<uint8_t>();
}

void write_scrollspeed_data(pref_node *node) {
    if (auto *settings = parent_work<scroll_settings>(node))
        put_scalar_pref(node, Number(settings->scroll_speed));
}

void read_scrolldir_data(pref_node *node) {
    read_scroll_flag(node, QD_SCROLL_CLOCKWISE_IS_UP);
}
void write_scrolldir_data(pref_node *node) {
    write_scroll_flag(node, QD_SCROLL_CLOCKWISE_IS_UP);
}
void read_scrollswap_data(pref_node *node) {
    read_scroll_flag(node, QD_SCROLL_SWAP_AXIS);
}
void write_scrollswap_data(pref_node *node) {
    write_scroll_flag(node, QD_SCROLL_SWAP_AXIS);
}

// ---------------------------------------------------------------------------------------
// Buttons

void read_buttons_data(pref_node *node) {
    buttons_work_data work;
    node->info.work_data = &work;
    if (get_pref(node)) {
        if (tree_only(node)) {
            call_children(node, false); // the buttons only refresh their element arrays
        } else {
            button_send_context context{node, &work, 0};
            uint32_t request_length = 0, reply_length = 0;
            const int16_t result =
                QDSendResponseSet(append_button_blocks, &context, &request_length, &reply_length);
            if (result == QD_ERR_INPUT_AREA_GROW)
                pref_messagef("read_buttons_data() - could not resize Input memory to length %ld\n",
                              static_cast<long>(request_length));
            else if (result == QD_ERR_OUTPUT_AREA_GROW)
                pref_messagef(
                    "read_buttons_data() - could not resize Output memory to length %ld\n",
                    static_cast<long>(reply_length));
            else if (result < 0)
                pref_messagef("read_buttons_data() - test returned error %d\n", result);
        }
    }
    node->info.work_data = nullptr;
}

void write_buttons_data(pref_node *node) {
    node->info.flags |= PREF_FLAG_TREE_ONLY;
    read_buttons_data(node);
    node->info.flags &= ~PREF_FLAG_TREE_ONLY;

    uint32_t length = 0;
    int16_t result = 0;
    const uint8_t *reply =
        GetResponses(QD_FIRST_RESPONSE_BUTTON, QD_LAST_RESPONSE_BUTTON, 0, 0, &length, &result);
    if (!reply || result < 0) {
        keep_as_it_was(node);
        return;
    }
    // The reply lives in the shared output area; keep a copy of our own for the walk.
    const std::vector<uint8_t> set(reply, reply + length);
    buttons_work_data work;
    work.set = set.data();
    work.set_length = static_cast<uint32_t>(set.size());
    node->info.work_data = &work;
    call_children(node, true);
    node->info.work_data = nullptr;
}

// ---------------------------------------------------------------------------------------
// Application sets

void read_appset_data(pref_node *node) {
    if (!setup_arrays(node))
        return;
    pref_item_info &info = node->info;
    drop_unkeyed_user_sets(info);
    const bool send = !tree_only(node);
    if (send) {
        if (InControlPanel(1) <= 0)
            return;
        CurrentEditApp("", "");
        delete_driver_sets();
    }
    appset_record record;
    info.work_data = &record;
    info.flags &= ~PREF_FLAG_HAS_DEFAULT_SET;
    if (send)
        sets_left_out().clear();
    std::vector<std::pair<std::string, std::string>> taken;
    for (int32_t i = 0; i < info.user_count; ++i)
        walk_user_set(node, record, i, taken);

    if (!(info.flags & PREF_FLAG_HAS_DEFAULT_SET) && info.default_count > 0) {
        // The default file's first set, seen through the default values only.
        const uint32_t saved = info.flags & PREF_FLAG_USER_VALUE;
        info.flags &= ~PREF_FLAG_USER_VALUE;
        info.default_index = 0;
        record.label = to_driver_text(info.default_keys[0], QD_APPSET_LABEL_MAX);
        record.name.clear();
        call_children(node, false);
        info.flags &= ~PREF_FLAG_TREE_ONLY; // were it refused
        info.flags |= saved;
    }
    info.work_data = nullptr;
    if (send)
        InControlPanel(0);
}

void read_appname_data(pref_node *node) {
    auto *record = parent_work<appset_record>(node);
    if (!record)
        return;
    if (const auto name = typed_pref<std::string>(node, "CFString"))
        record->name = to_driver_text(*name, QD_APPSET_NAME_MAX);
    // Selecting the set even without a name keeps the buttons and scrolling that follow from
    // landing in whichever set was selected before; for the same reason, a set the driver
    // refuses (it holds no more) has the rest of its settings skipped.
    if (tree_only(node))
        return;
    record->selected = CurrentEditApp(record->label.c_str(), record->name.c_str()) > 0;
    if (!record->selected) {
        pref_messagef("Quilldeck Background: Application set \"%s\" not loaded - the driver "
                      "refused it\n",
                      from_driver_text(record->label.c_str()).c_str());
        node->parent->info.flags |= PREF_FLAG_TREE_ONLY;
    }
}

void write_appname_data(pref_node *node) {
    auto *record = parent_work<appset_record>(node);
    if (!record)
        return;
    pref_item_info &info = node->info;
    const Value name(from_driver_text(record->name.c_str()));
    get_pref(node); // this set's cells
    // Every set is written with its application name, so that a set whose settings all equal
    // the defaults still exists at the next load; only the default file's own set needs no
    // name when it has the default one.
    const pref_item_info *sets = get_object_info(node->parent);
    const bool default_set = sets && sets->default_count > 0 &&
                             from_driver_text(record->label.c_str()) == sets->default_keys[0];
    if (default_set && info.default_value && *info.default_value == name) {
        if (info.user_value)
            del_pref(node);
        info.flags &= ~PREF_FLAG_KEPT;
    } else {
        info.user_value = name;
        put_pref(node);
        info.flags |= PREF_FLAG_KEPT;
    }
    CurrentEditApp(record->label.c_str(), record->name.c_str());
}

void write_appset_data(pref_node *node) {
    pref_item_info &info = node->info;
    // Element arrays from the user's file as it is now.
    if (!setup_arrays(node)) {
        info.user_values.clear();
        info.user_keys.clear();
        info.user_count = 0;
    }
    const bool unkeyed = info.user_keys.size() != static_cast<size_t>(info.user_count);
    drop_unkeyed_user_sets(info);
    info.flags |= PREF_FLAG_ELEMENT_MODE;
    const bool had_user_value = unkeyed || info.user_value.has_value();

    if (InControlPanel(1) <= 0) {
        keep_as_it_was(node);
        return;
    }
    appset_record record;
    info.work_data = &record;
    std::vector<bool> seen(static_cast<size_t>(info.user_count), false);
    bool kept = false, removed = false;
    char label[QD_APP_NAME_CAPACITY], name[QD_APP_NAME_CAPACITY];
    for (int16_t i = 0; i < QD_MAX_DRIVER_SETS && GetAppName(i, label, name) == 1; ++i) {
        info.flags &= ~PREF_FLAG_KEPT;
        // The user's set this one was loaded from: its label in the driver's form is this
        // label (a long label was cut to fit).
        const auto found =
            std::find_if(info.user_keys.begin(), info.user_keys.end(), [&](const std::string &key) {
                return !left_out(key) && to_driver_text(key, QD_APPSET_LABEL_MAX) == label;
            });
        size_t index = static_cast<size_t>(found - info.user_keys.begin());
        if (found == info.user_keys.end()) {
            info.user_keys.push_back(from_driver_text(label));
            info.user_values.push_back(Dictionary{});
            info.user_count = static_cast<int32_t>(info.user_values.size());
            seen.push_back(false);
        }
        seen[index] = true;
        info.user_index = static_cast<int32_t>(index);
        info.default_index = 0;
        record.label = label;
        record.name = name;
        call_children(node, true);
        if (info.flags & PREF_FLAG_KEPT)
            kept = true;
    }
    for (size_t j = 0; j < seen.size(); ++j) {
        if (seen[j])
            continue;
        if (left_out(info.user_keys[j])) {
            kept = true; // never in the driver: the file keeps it as it is
            continue;
        }
        info.user_index = static_cast<int32_t>(j);
        del_pref(node); // the driver no longer has this set
        removed = true;
    }
    info.work_data = nullptr;

    const Dictionary *sets = info.user_value ? info.user_value->as<Dictionary>() : nullptr;
    if ((kept || removed) && sets && !sets->empty()) {
        put_top_pref(node);
        info.flags |= PREF_FLAG_KEPT;
    } else {
        if (had_user_value)
            del_top_pref(node);
        info.flags &= ~PREF_FLAG_KEPT;
    }
    InControlPanel(0);
}
