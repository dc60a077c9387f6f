#include "qd_legacy_prefs.h"

#include "qd_driver_api.h"
#include "qd_portable.h"
#include "qd_pref_messages.h"
#include "qd_response_blocks.h"
#include "qd_text.h"
#include "qd_url.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

// While this is null the default presets get empty texts: the first preset has a blank name and
// the others are left without a default item.
preset_string_loader g_preset_strings = nullptr;

// The data spaces easy launch releases with an item that falls off a full menu.
constexpr int kMaxReleasedSpaces = 20;
// Limits both the repair and easy launch, so neither walks further than this because of a damaged
// item count.
constexpr int kMaxPresetItems = 5;

// format_none stands for an unknown tag. Formats 100 and 101 share one reader and differ in button
// count and in what follows the data spaces.
enum legacy_format { format_none, format_100, format_101, format_200 };

action_list_info name_record(std::string_view utf8, uint8_t short_cut, uint16_t flags) {
    action_list_info info{};
    // The driver's names are in the system encoding and hold at most 31 bytes and a NUL.
    const std::string text = qd::cf::encode_text_lossy(utf8, qd::cf::system_encoding());
    // The record starts zeroed, so copying at most one byte less than the field leaves the NUL in
    // place. A 40-byte name keeps its first 31 bytes.
    std::memcpy(info.name_str, text.data(), std::min(text.size(), sizeof info.name_str - 1));
    info.short_cut = short_cut;
    info.flags = flags;
    return info;
}

// For these actions ch12 holds a data space index. A preset menu action uses the same field for
// its item count, so test the action before reading it as a space.
bool is_data_action(int16_t act) {
    return act == QD_ACT_LAUNCH_URL || act == QD_ACT_LAUNCH_FILE || act == QD_ACT_PASTE_TEXT;
}
// URLs and pasted text are C strings; a file alias is a record of its own.
bool is_text_action(int16_t act) {
    return act == QD_ACT_LAUNCH_URL || act == QD_ACT_PASTE_TEXT;
}

void release_all_spaces(bool globals_too) {
    DeallocateSpace(QD_DEALLOCATE_ALL);
    // The global spaces are released one by one, both ends of the range included; callers that
    // pass false keep them.
    if (globals_too)
        for (int16_t i = QD_FIRST_GLOBAL_SPACE; i <= QD_LAST_GLOBAL_SPACE; ++i)
            DeallocateSpace(i);
}

// A new global data space holding bytes; its index, or a negative value when it cannot be had.
int16_t new_global_space(const void *bytes, std::size_t length) {
    // Checked before the length is narrowed to 16 bits for the driver call, and before a space is
    // taken that could not be filled.
    if (length == 0 || length > QD_MAX_SPACE_SIZE)
        return -1;
    const int16_t space = AllocateSpace(static_cast<int16_t>(length), QD_ALLOC_GLOBAL_SPACE);
    if (space < 0)
        return space;
    // The third argument gives the direction: 0 writes the bytes into the space, and space_bytes
    // passes 1 to read them out.
    QDAccessData(space, static_cast<uint16_t>(length), 0, const_cast<void *>(bytes),
                 static_cast<uint32_t>(length));
    return space;
}

// A data space's bytes, or nothing when it is missing or empty.
std::optional<std::vector<uint8_t>> space_bytes(int16_t index) {
    // A size of 0 or less counts as missing, so a returned vector has at least one byte.
    // fix_data_action depends on that when it looks at the last one.
    const int16_t size = GetDataSize(index);
    if (size <= 0)
        return std::nullopt;
    std::vector<uint8_t> bytes(static_cast<std::size_t>(size));
    if (!QDAccessData(index, static_cast<uint16_t>(size), 1, bytes.data(),
                      static_cast<uint32_t>(size)))
        return std::nullopt;
    return bytes;
}

// An item's action list and name as the driver holds them.
struct menu_item {
    std::vector<act_item> actions;
    action_list_info name{};
};

// Index 0 means the button's own list and 1 upwards the items of its menu. Nothing is returned for
// a negative size or a failed read, while a size of 0 is a valid empty list.
std::optional<std::vector<act_item>> fetch_list(uint8_t mods, uint8_t button, int16_t index) {
    const int16_t size =
        index == 0 ? GetActionListSize(mods, button) : GetMenuActionListSize(mods, button, index);
    if (size < 0)
        return std::nullopt;
    std::vector<act_item> list(static_cast<std::size_t>(size));
    if (size > 0) {
        const int16_t got = index == 0 ? GetActionList(mods, button, list.data())
                                       : GetMenuActionList(mods, button, index, list.data());
        if (got < 0)
            return std::nullopt;
    }
    return list;
}

void store_item_list(uint8_t button, int16_t index, std::vector<act_item> &list) {
    // The records are linked again before they go out, since the list may have been shortened
    // after it was fetched. An empty list is passed as a null pointer.
    act_item_link(list.data(), list.size());
    SetMenuActionList(0, button, index, list.empty() ? nullptr : list.data());
}

// An action list that cannot be fetched gives an item without actions, so moving such an item
// stores an empty one at its new place.
menu_item fetch_item(uint8_t button, int16_t index) {
    menu_item item;
    if (auto list = fetch_list(0, button, index))
        item.actions = std::move(*list);
    GetActionName(0, button, index, &item.name);
    return item;
}

void store_item(uint8_t button, int16_t index, menu_item &item) {
    store_item_list(button, index, item.actions);
    SetActionName(0, button, index, &item.name);
}

// The menu's length exists only inside the button's action, so adding or removing an item means
// writing this action again.
void store_menu_action(uint8_t button, uint16_t item_count) {
    const act_item menu = preset_menu_action(item_count);
    SetActionList(0, button, &menu);
}

// The application sets of the driver, down to the default set. Bounded, so that a driver
// that refuses a delete cannot keep us here.
void delete_all_app_sets() {
    char label[QD_APP_NAME_CAPACITY], app_name[QD_APP_NAME_CAPACITY];
    // Asks for entry 1 in every round and relies on the next set moving up to that place after a
    // delete.
    for (int round = 0; round < QD_MAX_APPLICATION_SETS && GetAppName(1, label, app_name) == 1;
         ++round)
        if (DeleteAppName(app_name) <= 0)
            break;
}

// Leaves the driver's editing state however the load ends.
class control_panel_scope {
public:
    // Remembers whether entering succeeded, so the destructor leaves only a state this object
    // entered. Copying is disabled because two copies would leave twice.
    control_panel_scope() : entered_(InControlPanel(1) > 0) {}
    ~control_panel_scope() {
        if (entered_)
            InControlPanel(0);
    }
    control_panel_scope(const control_panel_scope &) = delete;
    control_panel_scope &operator=(const control_panel_scope &) = delete;
    bool entered() const { return entered_; }

private:
    bool entered_;
};

bool select_default_set_only() {
    control_panel_scope editing;
    if (!editing.entered())
        return false;
    // The default set is made current first, so the set being edited is not one of those deleted
    // next.
    CurrentEditApp("", "");
    delete_all_app_sets();
    return true;
}

// Reads the fixed fields of a legacy file; every read must be whole.
class legacy_file {
public:
    // Does not own the file reference; read_prefs opens and closes it.
    explicit legacy_file(int ref) : ref_(ref) {}
    bool read(void *buffer, std::size_t length) {
        return read_file(ref_, buffer, static_cast<long>(length)) == static_cast<long>(length);
    }
    // Copies raw bytes into the value, with the machine's byte order and the type's own layout.
    // Changing a record's layout therefore changes what is read from the file.
    template <class T> bool get(T &value) { return read(&value, sizeof value); }
    // Reads count records into list. The count comes from the file: the list grows only as
    // far as the file really holds records, not to whatever a damaged count claims.
    template <class T> bool get_list(std::vector<T> &list, std::size_t count) {
        constexpr std::size_t kChunk = 64;
        list.clear();
        while (list.size() < count) {
            // A count of 150 is read as 64, 64 and 22 records. If the file ends early, the list
            // still contains the chunk that failed, so callers must not use it after false.
            const std::size_t at = list.size(), n = std::min(kChunk, count - at);
            list.resize(at + n);
            if (!read(list.data() + at, n * sizeof(T)))
                return false;
        }
        return true;
    }
    // Reads up to length bytes; how many arrived (0 at the end of the file, -1 on error).
    long read_some(void *buffer, std::size_t length) {
        return read_file(ref_, buffer, static_cast<long>(length));
    }

private:
    int ref_;
};

// The level byte applies to all five device classes; the other two bytes are unused.
bool apply_acceleration(legacy_file &file, bool must_be_accepted) {
    uint8_t level[3];
    if (!file.read(level, sizeof level))
        return false;
    accel_settings accel{};
    std::fill(std::begin(accel.level), std::end(accel.level), level[0]);
    const int16_t result =
        QDAccessGlobalData(QD_GDATA_ACCEL_SETTINGS, QD_DATA_WRITE, &accel, sizeof accel);
    // Format 200 treats a refusal by the driver as a failed load, the button formats go on. A
    // short read fails for both.
    return !must_be_accepted || result > 0;
}

bool load_data_spaces(legacy_file &file, bool globals_too) {
    uint16_t count = 0, largest = 0;
    if (!file.get(count) || !file.get(largest))
        return false;
    // A file without data spaces leaves the driver's existing ones alone; they are released only
    // when replacements follow.
    if (count == 0)
        return true;
    release_all_spaces(globals_too);
    std::vector<uint8_t> bytes;
    for (uint16_t n = 0; n < count; ++n) {
        uint16_t size = 0, index = 0;
        if (!file.get(size) || !file.get(index))
            return false;
        bytes.resize(size);
        if (!file.read(bytes.data(), size))
            return false;
        // The space is requested at the index stored in the file, not at one the driver picks,
        // because saved actions refer to it by that number.
        AllocateSpace(static_cast<int16_t>(size), static_cast<int16_t>(index));
        QDAccessData(static_cast<int16_t>(index), size, 0, bytes.data(), size);
    }
    return true;
}

bool load_app_sets(legacy_file &file) {
    control_panel_scope editing;
    if (!editing.entered())
        return false;
    CurrentEditApp("", "");
    delete_all_app_sets();
    std::vector<uint8_t> settings;
    for (int16_t set = 0;; ++set) {
        // One byte longer than the stored field and zeroed, so a label that fills the field
        // completely still ends in NUL. The application name is handled the same way.
        char label[kQDLegacyAppLabelSize + 1] = {};
        char app_name[kQDLegacyAppNameSize + 1] = {};
        // Uses read_some to tell a clean end from a cut-off record: 0 bytes finishes the list, and
        // a partial label is an error.
        const long got = file.read_some(label, kQDLegacyAppLabelSize);
        if (got == 0)
            return true; // the end of the file ends the list
        if (got != static_cast<long>(kQDLegacyAppLabelSize) ||
            !file.read(app_name, kQDLegacyAppNameSize))
            return false;
        uint32_t length = 0;
        // The limit is tested before the buffer is resized, so a damaged length cannot demand a
        // huge allocation.
        if (!file.get(length) || length > QD_MAX_CACHE_BYTES)
            return false;
        settings.resize(length);
        if (!file.read(settings.data(), length))
            return false;
        // The set must be selected before its settings are written, and set counts along with the
        // records so that both calls mean the same one.
        if (CurrentEditApp(label, app_name) <= 0)
            return false;
        if (AccessCacheData(set, QD_DATA_WRITE, settings.data(), length) != length)
            return false;
    }
}

bool read_format_200(legacy_file &file) {
    if (!apply_acceleration(file, true))
        return false;
    uint8_t chording[QD_GDATA_CHORD_SPEED_LEN];
    if (!file.read(chording, sizeof chording) ||
        QDAccessGlobalData(QD_GDATA_CHORD_SPEED, QD_DATA_WRITE, chording, sizeof chording) <= 0)
        return false;
    // The sets follow the spaces in the file, so they are read only if the spaces were read
    // completely; otherwise the position would be wrong.
    return load_data_spaces(file, true) && load_app_sets(file);
}

void set_legacy_threshold(uint32_t value) {
    QDAccessGlobalData(QD_GDATA_LEGACY_THRESHOLD, QD_DATA_WRITE, &value, sizeof value);
}

// The parts come in a fixed order: acceleration, action counts, action lists, name counts, names,
// data spaces and a tail that depends on the format.
bool read_button_format(legacy_file &file, legacy_format format) {
    const int buttons = format == format_100 ? kQDLegacyButtons100 : kQDLegacyButtons101;
    if (!select_default_set_only())
        return false;
    if (!apply_acceleration(file, false))
        return false;

    std::vector<uint16_t> counts(static_cast<std::size_t>(buttons));
    if (!file.read(counts.data(), counts.size() * sizeof(uint16_t)))
        return false;
    // Switched on just while the button lists are stored. Every way out of the loop has to switch
    // it off again, as the failing read below does.
    set_legacy_threshold(1);
    std::vector<act_item> list;
    for (int b = 0; b < buttons; ++b) {
        if (!file.get_list(list, counts[b])) {
            set_legacy_threshold(0);
            return false;
        }
        act_item_link(list.data(), list.size());
        SetActionList(0, static_cast<uint8_t>(b), list.empty() ? nullptr : list.data());
    }
    set_legacy_threshold(0);

    // The same vector is filled again, now with the number of names per button, which may differ
    // from the number of actions.
    if (!file.read(counts.data(), counts.size() * sizeof(uint16_t)))
        return false;
    for (int b = 0; b < buttons; ++b) {
        for (uint16_t i = 0; i < counts[b]; ++i) {
            action_list_info name{};
            if (!file.get(name))
                return false;
            // The name comes straight from the file, so its last byte is forced to NUL before the
            // driver sees it.
            name.name_str[sizeof name.name_str - 1] = '\0';
            if (qd_is_preset_button(b))
                name.flags |= QD_FLAG_REPROGRAM_URL | QD_FLAG_CONDITIONAL;
            // Name 0 belongs to the button itself and the following ones to the items of its menu.
            SetActionName(0, static_cast<uint8_t>(b), static_cast<int16_t>(i), &name);
        }
    }
    if (!load_data_spaces(file, false))
        return false;

    // Format 100 has no tail, so scroll and chord settings get defaults. The tail of format 101
    // may be missing: each block is applied only if it was read whole, and the load still
    // succeeds.
    if (format == format_100) {
        // Scroll speed 1, no flags.
        uint8_t scroll[QD_ADATA_SCROLL_SETTINGS_LEN] = {1, 0, 0, 0};
        QDAccessAppData(QD_ADATA_SCROLL_SETTINGS, QD_DATA_WRITE, scroll, sizeof scroll);
        set_chords_to_default();
    } else {
        uint8_t block[QD_ADATA_LEGACY_BLOCK_LEN];
        if (file.read(block, sizeof block))
            QDAccessAppData(QD_ADATA_LEGACY_BLOCK, QD_DATA_WRITE, block, sizeof block);
        uint8_t chording[QD_GDATA_CHORD_SPEED_LEN];
        if (file.read(chording, sizeof chording))
            QDAccessGlobalData(QD_GDATA_CHORD_SPEED, QD_DATA_WRITE, chording, sizeof chording);
    }
    return true;
}

// Notes of the preset repair, one diagnostic line each.
class fixup_log {
public:
    void note(uint8_t button, const char *text) {
        // The text is joined directly to the button number, which is why the callers' texts begin
        // with a space.
        line("fixup_menu_item_preset_buttons() - Button " + std::to_string(button) + text);
    }
    void line(const std::string &text) {
        pref_diag_line(text.c_str());
        corrected_ = true;
    }
    // Writes the time and the closing line only if something was noted. It runs when fixup_state
    // goes out of scope, after the last preset button.
    ~fixup_log() {
        if (!corrected_)
            return;
        pref_diag_line(time_stamp().c_str());
        pref_diag_line("========= end of fixup ==========");
    }

private:
    static std::string time_stamp() {
        const time_t now = ::time(nullptr);
        struct tm local;
        char date[64], time_of_day[64];
        if (!::localtime_r(&now, &local) || !::strftime(date, sizeof date, "%x", &local) ||
            !::strftime(time_of_day, sizeof time_of_day, "%X", &local))
            return {};
        return std::string(date) + " -- " + time_of_day;
    }
    bool corrected_ = false;
};

// One object serves all preset buttons, since global_uses has to notice a data space shared
// between different buttons.
struct fixup_state {
    bool was_format_200;
    bool has_other_sets;
    int global_uses[QD_LAST_GLOBAL_SPACE - QD_FIRST_GLOBAL_SPACE + 1] = {};
    fixup_log log;
};

// Checks and corrects one launch-type action; false when the item must go.
bool fix_data_action(fixup_state &s, uint8_t button, act_item &a) {
    // Indexes below QD_FIRST_GLOBAL_SPACE are local spaces. Those are moved to a global space
    // where possible, while global ones are checked for content and for a second use.
    const int16_t d = static_cast<int16_t>(act_item_ch12(a));
    const bool text = is_text_action(a.act);
    if (d < QD_FIRST_GLOBAL_SPACE) {
        if (s.was_format_200 && s.has_other_sets) {
            s.log.note(button, " had an unfixable local dataspace - correcting");
            return false;
        }
        const auto bytes = space_bytes(d);
        if (!bytes) {
            s.log.note(button, " had a empty or missing local dataspace - correcting");
            return false;
        }
        // Text must end in its NUL; a last byte that is not 0 means the end was lost. File aliases
        // are not text and skip this test.
        if (text && bytes->back() != 0) {
            s.log.note(button, " had a truncated local dataspace - correcting");
            return false;
        }
        // Preset buttons play in every application set: their data must be global.
        if (text) {
            // The copy is made and the action redirected before the local space is released. If no
            // global space can be had, the item stays with its local one.
            const int16_t moved = new_global_space(bytes->data(), bytes->size());
            if (moved >= 0) {
                act_item_set_ch12(a, static_cast<uint16_t>(moved));
                DeallocateSpace(d);
            }
        }
        return true;
    }
    const auto bytes = space_bytes(d);
    if (!bytes) {
        s.log.note(button, " had a empty or missing global dataspace - correcting");
        return false;
    }
    if (text && bytes->back() != 0) {
        s.log.note(button, " had a truncated global dataspace - correcting");
        return false;
    }
    // The range test comes first because it guards the array index. The first use raises the
    // counter to 1 and passes; a second raises it to 2 and drops the item. The space is not
    // released, because the earlier item still uses it.
    if (d <= QD_LAST_GLOBAL_SPACE && ++s.global_uses[d - QD_FIRST_GLOBAL_SPACE] > 1) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(d));
        s.log.note(button, " had a Launch action using the same dataspace");
        s.log.line(std::string("    as a previous launch action.  Dataspace ID 0x") + hex +
                   " has been used more than once.  Correcting.");
        return false;
    }
    return true;
}

// Checks item i of a preset menu, writing back what it corrected; false when it must go.
bool fix_menu_item(fixup_state &s, uint8_t button, int16_t i) {
    action_list_info name{};
    GetActionName(0, button, i, &name);
    // Replaces all the item's flags instead of adding one. It is written back before the list is
    // fetched, so it also reaches items whose list cannot be read.
    name.flags = QD_FLAG_GLOBAL;
    SetActionName(0, button, i, &name);

    auto list = fetch_list(0, button, i);
    if (!list)
        return true; // cannot be fetched: left as it is
    bool keep = true;
    for (std::size_t k = 0; k < list->size(); ++k) {
        act_item &a = (*list)[k];
        if (!is_data_action(a.act))
            continue;
        // A data action has to be the last one: a list of three with the URL in second place is
        // cut to two. Actions in front of it stay.
        if (k + 1 < list->size()) {
            s.log.note(button, " had a Launch action list with more than one action - correcting");
            list->resize(k + 1);
        }
        keep = fix_data_action(s, button, (*list)[k]);
        // The first data action is now the end of the list, so there is nothing further to
        // examine.
        break;
    }
    // Stored even for an item that must go, because the caller decides whether it is replaced or
    // overwritten by its successor.
    store_item_list(button, i, *list);
    return keep;
}

void fix_preset_button(fixup_state &s, uint8_t button) {
    const int16_t size = GetActionListSize(0, button);
    if (size < 0) {
        s.log.note(button, " had a negative action list size - clearing to default");
        setup_default_preset_menu(button);
        return;
    }
    act_item menu{};
    // A button that carries anything other than one preset menu action is left as it is.
    if (size != 1 || GetActionList(0, button, &menu) <= 0 || !is_preset_menu_action(menu))
        return;
    action_list_info own{};
    GetActionName(0, button, 0, &own);
    // Adds the flag to the button's own name and keeps the others, unlike the treatment of menu
    // items.
    own.flags |= QD_FLAG_IS_PRESET;
    SetActionName(0, button, 0, &own);

    int n = act_item_ch12(menu);
    if (n < 1) {
        s.log.note(button, " had no menu items - clearing to default");
        setup_default_preset_menu(button);
        return;
    }
    // A count beyond what a preset menu holds comes from a damaged file; walking it would
    // cost several driver calls per item for tens of thousands of items.
    if (n > kMaxPresetItems) {
        s.log.note(button, " had more menu items than a preset menu holds - correcting");
        n = kMaxPresetItems;
        store_menu_action(button, static_cast<uint16_t>(n));
    }
    // The index moves on only past an item that is kept or replaced. With n = 3 and a bad item 2,
    // item 3 moves to place 2, n becomes 2, and place 2 is checked again with its new content.
    for (int i = 1; i <= n;) {
        if (fix_menu_item(s, button, static_cast<int16_t>(i))) {
            ++i;
        } else if (i == 1) {
            // The first item is replaced by the default instead of being removed, so the repair
            // does not shrink the menu to nothing.
            setup_default_preset(button);
            ++i;
        } else {
            for (int j = i; j < n; ++j) {
                menu_item next = fetch_item(button, static_cast<int16_t>(j + 1));
                store_item(button, static_cast<int16_t>(j), next);
            }
            --n;
            store_menu_action(button, static_cast<uint16_t>(n));
        }
    }
}

// Collects indexes without releasing anything, because the list may still be stored in the driver
// at that point. At most kMaxReleasedSpaces are taken.
std::vector<int16_t> data_spaces_of(const std::vector<act_item> &list) {
    std::vector<int16_t> spaces;
    for (const act_item &a : list)
        if (is_data_action(a.act) && spaces.size() < kMaxReleasedSpaces)
            spaces.push_back(static_cast<int16_t>(act_item_ch12(a)));
    return spaces;
}

// The two steps of a chord default: press and latched release of the left button.
void chord_actions(act_item (&actions)[2], uint16_t mods) {
    actions[0] = act_item_make(QD_ACT_LEFT_DOWN, QD_SEQ_PRESS, 0, mods);
    actions[1] = act_item_make(QD_ACT_LEFT_UP, QD_SEQ_LATCH_RELEASE, 0, mods);
    act_item_link(actions, 2);
}

} // namespace

// cleanup_driver_buttons copies action_count records starting at actions, so the count must match
// the array. A null pointer with a count of 0 gives an empty list.
const clean_setting clean_settings[kQDCleanSettingCount] = {
    {QD_BUTTON_LEFT, click_actlist, 2, QD_FLAG_NONE, "Click"},
    {QD_BUTTON_RIGHT, rclick_actlist, 2, QD_FLAG_NONE, "Right-Click"},
    {QD_BUTTON_B3, click_actlist, 2, QD_FLAG_NONE, "Click"},
    {QD_BUTTON_B4, rclick_actlist, 2, QD_FLAG_NONE, "Right-Click"},
    {QD_BUTTON_CHORD, nullptr, 0, QD_FLAG_NONE, "Do Nothing"},
    {QD_BUTTON_BACK_CHORD, nullptr, 0, QD_FLAG_NONE, "Do Nothing"},
    {QD_BUTTON_WHEEL, nullptr, 0, QD_FLAG_NONE, "Do Nothing"},
    {6, nullptr, 0, QD_FLAG_NONE, "Do Nothing"},
    {7, nullptr, 0, QD_FLAG_NONE, "Do Nothing"},
    {8, nullptr, 0, QD_FLAG_NONE, "Do Nothing"},
    {9, nullptr, 0, QD_FLAG_NONE, "Do Nothing"},
    {10, nullptr, 0, QD_FLAG_NONE, "Do Nothing"},
    {11, nullptr, 0, QD_FLAG_NONE, "Do Nothing"},
    {12, nullptr, 0, QD_FLAG_NONE, "Do Nothing"},
    {13, nullptr, 0, QD_FLAG_NONE, "Do Nothing"},
    {14, nullptr, 0, QD_FLAG_NONE, "Do Nothing"},
    {15, nullptr, 0, QD_FLAG_NONE, "Do Nothing"},
    {16, nullptr, 0, QD_FLAG_NONE, "Do Nothing"},
    {18, nullptr, 0, QD_FLAG_IS_PRESET, "Do Nothing"},
    {19, nullptr, 0, QD_FLAG_IS_PRESET, "Do Nothing"},
    {20, nullptr, 0, QD_FLAG_IS_PRESET, "Do Nothing"},
    {21, nullptr, 0, QD_FLAG_IS_PRESET, "Do Nothing"},
    {22, nullptr, 0, QD_FLAG_IS_PRESET, "Do Nothing"},
    {23, nullptr, 0, QD_FLAG_IS_PRESET, "Do Nothing"},
};

void set_preset_string_loader(preset_string_loader loader) {
    g_preset_strings = loader;
}

act_item preset_menu_action(uint16_t item_count) {
    // The modifier value 0x0001 marks the popup menu as a preset menu. is_preset_menu_action tests
    // for the same pair, so the two must be changed together.
    return act_item_make(QD_ACT_POPUP_MENU, QD_SEQ_PRESS, item_count, 0x0001);
}

bool is_preset_menu_action(const act_item &item) {
    return item.act == QD_ACT_POPUP_MENU && item.mods == 0x0001;
}

void cleanup_driver_buttons() {
    for (const clean_setting &row : clean_settings) {
        // A copy is linked instead of the original, because linking writes into the records and
        // the table is constant.
        std::vector<act_item> list(row.actions, row.actions + row.action_count);
        act_item_link(list.data(), list.size());
        SetActionList(0, row.button, list.empty() ? nullptr : list.data());
        const action_list_info name = name_record(row.name, QD_NO_SHORTCUT, row.flags);
        SetActionName(0, row.button, 0, &name);
    }
    // The release has to come before the presets are rebuilt: setup_default_preset stores
    // addresses in new global spaces, which this call would free again.
    release_all_spaces(true);
    for (uint8_t b = QD_BUTTON_PRESET1; b <= QD_BUTTON_PRESET6; ++b)
        setup_default_preset_menu(b);
}

void setup_default_preset_menu(uint8_t button) {
    // The menu is declared with one item, which setup_default_preset fills below.
    store_menu_action(button, 1);
    const action_list_info name = name_record("", QD_NO_SHORTCUT, QD_FLAG_IS_PRESET);
    SetActionName(0, button, 0, &name);
    setup_default_preset(button);
}

void setup_default_preset(uint8_t button) {
    auto text = [](int index) {
        auto s =
            g_preset_strings ? g_preset_strings(kQDAlertAndPresetStringList, index) : std::nullopt;
        return s.value_or(std::string());
    };
    act_item item{};
    action_list_info name{};
    if (button == QD_BUTTON_PRESET1) {
        item = act_item_make(QD_ACT_HOME_PAGE, QD_SEQ_RELEASE);
        name = name_record(text(4), QD_NO_SHORTCUT, QD_FLAG_GLOBAL);
    } else {
        std::string url = text(6);
        // Without an address, or without a space for it, the function returns before writing, and
        // item 1 remains what it was.
        if (url.empty())
            return;
        url.resize(std::min<std::size_t>(url.size(), 255));
        // At most 255 bytes of text plus the NUL are stored, 256 in all. The NUL must be included,
        // since the repair treats text without it as truncated.
        const int16_t space = new_global_space(url.c_str(), url.size() + 1);
        if (space < 0)
            return;
        item = act_item_make(QD_ACT_LAUNCH_URL, QD_SEQ_RELEASE, static_cast<uint16_t>(space));
        name = name_record(text(5), QD_NO_SHORTCUT, QD_FLAG_GLOBAL);
    }
    item.next = QD_ACT_LINK_END;
    SetMenuActionList(0, button, 1, &item);
    SetActionName(0, button, 1, &name);
}

bool read_file_to_settings(int file_ref, bool has_header, bool *was_format_200) {
    legacy_file file(file_ref);
    legacy_format format = format_101; // the headerless file has the 26-button layout
    if (has_header) {
        char version[3];
        if (!file.read(version, sizeof version))
            return false;
        // The three tag characters have no NUL after them, so the view is given its length. An
        // unknown tag fails before the driver is touched.
        const std::string_view tag(version, sizeof version);
        format = tag == "200"   ? format_200
                 : tag == "101" ? format_101
                 : tag == "100" ? format_100
                                : format_none;
    }
    if (was_format_200)
        *was_format_200 = format == format_200;
    switch (format) {
    case format_200:
        return read_format_200(file);
    case format_100:
    case format_101: {
        if (!read_button_format(file, format))
            return false;
        if (has_header) {
            uint16_t zero = 0;
            QDAccessAppData(QD_ADATA_LEGACY_SETTING, QD_DATA_WRITE, &zero, sizeof zero);
        }
        return true;
    }
    case format_none:
        break;
    }
    return false;
}

bool read_prefs(bool *was_format_200) {
    if (was_format_200)
        *was_format_200 = false;
    sfilepath folder{};
    if (!get_prefs_filepath(&folder))
        return false;
    const char *name = nullptr;
    bool has_header = true;
    // The current name wins over the two older ones, and finding it also deletes the older files
    // and their backups. Of the three names only the oldest stands for a file without a tag.
    if (file_exists(kQDLegacyPrefFile, &folder)) {
        for (const char *older :
             {kQDOldPrefFile, kQDOldPrefBackup, kQDOldestPrefFile, kQDOldestPrefBackup})
            if (file_exists(older, &folder))
                delete_file(older, &folder);
        name = kQDLegacyPrefFile;
    } else if (file_exists(kQDOldPrefFile, &folder)) {
        name = kQDOldPrefFile;
    } else if (file_exists(kQDOldestPrefFile, &folder)) {
        name = kQDOldestPrefFile;
        has_header = false;
    } else {
        return false;
    }
    const int ref = open_file(name, &folder, QD_PERM_READ);
    if (ref < 0)
        return false;
    const bool loaded = read_file_to_settings(ref, has_header, was_format_200);
    // Closed before the result is looked at, so a failed load does not leave the file open.
    close_file(ref);
    return loaded;
}

bool read_legacy_prefs(bool *was_format_200) {
    return read_prefs(was_format_200);
}

void fixup_menu_item_preset_buttons(bool was_format_200) {
    char label[QD_APP_NAME_CAPACITY], app_name[QD_APP_NAME_CAPACITY];
    // Whether other sets exist is asked once, before any button is repaired, and the answer holds
    // for all of them.
    fixup_state s{was_format_200, GetAppName(1, label, app_name) == 1};
    for (uint8_t b = QD_BUTTON_PRESET1; b <= QD_BUTTON_PRESET6; ++b)
        fix_preset_button(s, b);
}

void set_chords_to_default() {
    struct chord {
        uint8_t button;
        uint16_t mods;
        const char *name;
    };
    for (const chord &c : {chord{QD_BUTTON_BACK_CHORD, QD_MOD_OPTION | QD_MOD_CMD, "Make Alias"},
                           chord{QD_BUTTON_CHORD, QD_MOD_OPTION, "Finder Copy"}}) {
        act_item actions[2];
        // Both chords perform the same left click and differ in the modifiers held with it.
        chord_actions(actions, c.mods);
        SetActionList(0, c.button, actions);
        const action_list_info name = name_record(c.name, 0, QD_FLAG_NONE);
        SetActionName(0, c.button, 0, &name);
    }
}

action_list_info easy_launch_name(std::string_view title) {
    const std::u16string wide = qd::cf::utf8_to_utf16(title);
    std::string text(title);
    // Length is counted in UTF-16 units. A title of 31 is kept whole, one of 40 is cut to 28 plus
    // three dots, again 31. name_record still limits the encoded bytes.
    if (wide.size() >= 32)
        text = qd::cf::utf16_to_utf8(wide.substr(0, 28)) + "...";
    return name_record(text, 0, QD_FLAG_NONE);
}

bool insert_easy_launch(uint8_t modifiers, uint8_t button, std::string_view url,
                        std::string_view title, bool home) {
    // The page's address first: without it nothing may change. The driver keeps it in the
    // system encoding, like every address the preferences give it.
    const std::string address = qd::cf::url_to_system_encoding(url);
    const int16_t space = new_global_space(address.c_str(), address.size() + 1);
    if (space < 0)
        return false;

    act_item menu{};
    const int16_t size = GetActionListSize(modifiers, button);
    if (size != 1 || GetActionList(modifiers, button, &menu) <= 0 || !is_preset_menu_action(menu))
        menu = preset_menu_action(0);
    // Past the fifth item nothing is a preset menu's (a damaged count is no reason to walk).
    int n = std::min<int>(act_item_ch12(menu), kMaxPresetItems);

    bool all_empty = true;
    for (int j = 1; j <= n && all_empty; ++j)
        all_empty = GetMenuActionListSize(0, button, static_cast<int16_t>(j)) <= 0;
    std::vector<int16_t> falling_off;
    if (n >= kMaxPresetItems) {
        if (auto last = fetch_list(0, button, static_cast<int16_t>(n)))
            falling_off = data_spaces_of(*last);
    } else if (n == 0 || !all_empty) {
        ++n; // a menu of empty items reuses its first place instead
    }
    store_menu_action(button, static_cast<uint16_t>(n));

    for (int j = n - 1; j >= 1; --j) {
        menu_item moved = fetch_item(button, static_cast<int16_t>(j));
        store_item(button, static_cast<int16_t>(j + 1), moved);
    }
    for (int16_t d : falling_off)
        DeallocateSpace(d);

    act_item item = act_item_make(home ? QD_ACT_HOME_PAGE : QD_ACT_LAUNCH_URL, QD_SEQ_RELEASE,
                                  static_cast<uint16_t>(space));
    SetMenuActionList(0, button, 1, &item);
    const action_list_info name = easy_launch_name(title);
    SetActionName(0, button, 1, &name);
    return true;
}
