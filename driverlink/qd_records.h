// The fixed-layout records and the codes that travel between the programs and the
// driver. Their byte layout is part of the driver contract: host byte order, natural
// alignment, and the offsets asserted below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// ---------------------------------------------------------------------------------------
// Action items

// One primitive step of a button response. The 16-byte form is the same in memory and on
// the wire. The link word at offset 12 cannot hold a pointer in a 64-bit build, so it holds
// a flag instead: non-zero when another item follows directly in the same array, zero at
// the end of the list. Every list the programs build or receive is one contiguous array,
// so "item i points to item i + 1" is exactly what the flag says. Use act_item_next() to
// walk and act_item_link() to (re)link; the value sent to the driver means nothing.
struct act_item {
    uint16_t mods;       // modifier bits held during this step
    uint8_t ch12[2];     // action parameter, low byte first on every host
    uint8_t act_seq;     // phase: 1 press, 2 release, 8 release of a latched response
    uint8_t pad;         // zero
    int16_t act;         // action code
    uint32_t extra_info; // zero in every list the programs build
    uint32_t next;       // link word, see above
};
static_assert(sizeof(act_item) == 16);
static_assert(offsetof(act_item, mods) == 0);
static_assert(offsetof(act_item, ch12) == 2);
static_assert(offsetof(act_item, act_seq) == 4);
static_assert(offsetof(act_item, act) == 6);
static_assert(offsetof(act_item, extra_info) == 8);
static_assert(offsetof(act_item, next) == 12);

constexpr uint32_t QD_ACT_LINK_END = 0;
constexpr uint32_t QD_ACT_LINK_FOLLOWS = 1;

inline uint16_t act_item_ch12(const act_item &item) {
    return static_cast<uint16_t>(item.ch12[1] * 256 + item.ch12[0]);
}
inline void act_item_set_ch12(act_item &item, uint16_t value) {
    item.ch12[0] = static_cast<uint8_t>(value & 0xFF);
    item.ch12[1] = static_cast<uint8_t>(value >> 8);
}
// One action step. Every list the programs build is made of these; the link word is set
// when the list is linked or sent.
inline act_item act_item_make(int16_t act, uint8_t act_seq, uint16_t ch12 = 0, uint16_t mods = 0) {
    act_item item{};
    item.mods = mods;
    act_item_set_ch12(item, ch12);
    item.act_seq = act_seq;
    item.act = act;
    return item;
}
inline const act_item *act_item_next(const act_item *item) {
    return item && item->next != QD_ACT_LINK_END ? item + 1 : nullptr;
}
inline act_item *act_item_next(act_item *item) {
    return item && item->next != QD_ACT_LINK_END ? item + 1 : nullptr;
}
// Links items[0..count-1] into one list (item i -> i + 1, the last one ends it).
void act_item_link(act_item *items, size_t count);
// Number of items along the chain starting at list; 0 for null.
size_t act_item_count(const act_item *list);

// Action codes (act_item.act).
enum : int16_t {
    QD_ACT_LEFT_DOWN = 0x0001,
    QD_ACT_LEFT_UP = 0x0002,
    QD_ACT_RIGHT_DOWN = 0x0004,
    QD_ACT_RIGHT_UP = 0x0008,
    QD_ACT_MIDDLE_DOWN = 0x0010,
    QD_ACT_MIDDLE_UP = 0x0020,
    QD_ACT_OTHER_DOWN = 0x0040, // ch12: button number 4 or 5
    QD_ACT_OTHER_UP = 0x0080,   // ch12: button number 4 or 5
    QD_ACT_KEYSTROKE = 0x0200,  // ch12: key index; mods: the keystroke's modifiers
    QD_ACT_POPUP_MENU = 0x2000, // ch12: number of menu items
    QD_ACT_SCROLL = 0x3000,     // ch12: one of QD_SCROLL_*
    QD_ACT_HOME_PAGE = 0x5200,
    QD_ACT_APP_MENU = 0x7200, // ch12: 1
    QD_ACT_PASTE_TEXT = 0x7700,
    QD_ACT_LAUNCH_FILE = 0x7E00,
    QD_ACT_LAUNCH_URL = 0x7F00,
};

// ch12 of QD_ACT_SCROLL.
enum : uint16_t {
    QD_SCROLL_MOUSE_SCROLL = 4, // latched
    QD_SCROLL_UP = 8,
    QD_SCROLL_DOWN = 9,
    QD_SCROLL_TOGGLE_HORIZONTAL = 0x10,
};

// act_seq values.
enum : uint8_t {
    QD_SEQ_PRESS = 1,
    QD_SEQ_RELEASE = 2,
    QD_SEQ_LATCH_RELEASE = 8,
};

// ---------------------------------------------------------------------------------------
// Response names and flags

struct action_list_info {
    char name_str[32]; // NUL-terminated within the 32 bytes
    uint8_t short_cut; // 0xFF = none
    uint8_t pad;
    uint16_t flags; // response flags
};
static_assert(sizeof(action_list_info) == 36);
static_assert(offsetof(action_list_info, name_str) == 0);
static_assert(offsetof(action_list_info, short_cut) == 32);
static_assert(offsetof(action_list_info, flags) == 34);

constexpr uint8_t QD_NO_SHORTCUT = 0xFF;

enum : uint16_t {
    QD_FLAG_NONE = 0x0000,
    QD_FLAG_DEFAULT = 0x0001,
    QD_FLAG_CONDITIONAL = 0x0002,
    QD_FLAG_GLOBAL = 0x0004,
    QD_FLAG_START_PAN = 0x1000,
    QD_FLAG_REPROGRAM_URL = 0x8000,
    QD_FLAG_IS_PRESET = 0x8006, // ReprogramURL | Global | Conditional
};

struct qd_named_value {
    const char *name;
    uint32_t value;
};
// The response flags by their preference-file names, in table order.
extern const qd_named_value qd_response_flag_names[7];

// ---------------------------------------------------------------------------------------
// Buttons and modifiers

enum : uint8_t {
    QD_BUTTON_LEFT = 0,
    QD_BUTTON_RIGHT = 1,
    QD_BUTTON_B3 = 2,
    QD_BUTTON_B4 = 3,
    QD_BUTTON_CHORD = 4,
    QD_BUTTON_BACK_CHORD = 5,
    QD_BUTTON_ID_6 = 6, // 6 to 16: "ButtonID_6" to "ButtonID_16"
    QD_BUTTON_ID_16 = 16,
    QD_BUTTON_WHEEL = 17,
    QD_BUTTON_PRESET1 = 18, // 18 to 23: the preset buttons
    QD_BUTTON_PRESET6 = 23,
};
constexpr int QD_BUTTON_COUNT = 24;

// The preference-file keys of the buttons, by button id.
inline constexpr const char *qd_button_names[QD_BUTTON_COUNT] = {
    "LeftButton",      "RightButton",   "B3Button",      "B4Button",      "ChordButton",
    "BackChordButton", "ButtonID_6",    "ButtonID_7",    "ButtonID_8",    "ButtonID_9",
    "ButtonID_10",     "ButtonID_11",   "ButtonID_12",   "ButtonID_13",   "ButtonID_14",
    "ButtonID_15",     "ButtonID_16",   "WheelButton",   "PresetButton1", "PresetButton2",
    "PresetButton3",   "PresetButton4", "PresetButton5", "PresetButton6",
};

inline bool qd_is_preset_button(int id) {
    return id >= QD_BUTTON_PRESET1 && id <= QD_BUTTON_PRESET6;
}
// The preference-file key of a button id, or null for an id outside 0..23.
const char *qd_button_name(int id);
// The id of a button key, or -1.
int qd_button_id(const char *name);

enum : uint8_t {
    QD_MOD_SHIFT = 0x01,
    QD_MOD_CTRL = 0x02,
    QD_MOD_OPTION = 0x04,
    QD_MOD_CMD = 0x08,
    QD_MOD_CAPSLOCK = 0x10,
    QD_MOD_HARD = 0x80,
};
// The modifier bits by their modifier-string names, in table order.
extern const qd_named_value qd_modifier_names[6];

// A response stored in the driver is addressed by this key; on the wire its four bytes
// are button, modifier byte, menu index (0 = the button's own response).
struct qd_response_key {
    uint8_t button;
    uint8_t modifiers;
    int16_t menu_index;
};
static_assert(sizeof(qd_response_key) == 4);
static_assert(offsetof(qd_response_key, modifiers) == 1);
static_assert(offsetof(qd_response_key, menu_index) == 2);

// ---------------------------------------------------------------------------------------
// Mouse information

constexpr uint32_t QD_DEVICE_HAS_SCROLL_WHEEL = 0x0400;

struct mouse_info {
    uint16_t driver_word0;   // driver-defined
    uint8_t driver_bytes[4]; // driver-defined
    uint8_t pad6[2];
    uint32_t device_flags; // capability bits
    int16_t driver_word12; // driver-defined
    uint8_t pad14[2];
    uint32_t unique_id;    // key of the device's entry in the device database
    int16_t driver_word20; // driver-defined
    uint8_t pad22[2];
};
static_assert(sizeof(mouse_info) == 24);
static_assert(offsetof(mouse_info, device_flags) == 8);
static_assert(offsetof(mouse_info, driver_word12) == 12);
static_assert(offsetof(mouse_info, unique_id) == 16);
static_assert(offsetof(mouse_info, driver_word20) == 20);

constexpr int QD_MAX_MICE = 7;
constexpr uint16_t QD_DRIVER_INTERFACE_VERSION = 0x0300;
constexpr uint8_t QD_DRIVER_INTERFACE_REVISION = 1;

struct mouse_version_info {
    uint16_t info_size;      // 180, set by the caller
    uint16_t driver_version; // 0x0300 required
    uint8_t driver_revision; // 1 required
    int8_t num_mice;         // valid entries in mice; 0 before the request
    uint8_t pad6[2];
    mouse_info mice[QD_MAX_MICE];
    uint16_t trailing0; // not read by the clients
    uint16_t trailing1; // not read by the clients
};
static_assert(sizeof(mouse_version_info) == 180);
static_assert(offsetof(mouse_version_info, driver_version) == 2);
static_assert(offsetof(mouse_version_info, driver_revision) == 4);
static_assert(offsetof(mouse_version_info, num_mice) == 5);
static_assert(offsetof(mouse_version_info, mice) == 8);
static_assert(offsetof(mouse_version_info, trailing0) == 176);
static_assert(offsetof(mouse_version_info, trailing1) == 178);

// How many entries of mice are to be examined: num_mice, but never more than the array
// holds and never negative.
inline int mouse_version_info_count(const mouse_version_info &info) {
    if (info.num_mice <= 0)
        return 0;
    return info.num_mice > QD_MAX_MICE ? QD_MAX_MICE : info.num_mice;
}

// ---------------------------------------------------------------------------------------
// Acceleration

constexpr int QD_ACCEL_CLASSES = 5; // Tball2, Mouse4, Tball4, Mouse8, Tball8
constexpr int QD_ACCEL_LEVELS = 9;
constexpr int QD_ACCEL_COLUMNS = 12;

struct accel_settings {
    uint8_t level[QD_ACCEL_CLASSES]; // 0 = off, 1..9 = table row
};
static_assert(sizeof(accel_settings) == 5);

struct accel_table {
    uint16_t speeds[QD_ACCEL_COLUMNS];                  // input-speed columns
    uint8_t factors[QD_ACCEL_LEVELS][QD_ACCEL_COLUMNS]; // tenths; row 5 (index 4) is the base
};
static_assert(sizeof(accel_table) == 132);
static_assert(offsetof(accel_table, factors) == 24);

// The preference keys of the device classes, in accel_settings order.
extern const char *const qd_accel_level_keys[QD_ACCEL_CLASSES];
extern const char *const qd_accel_table_keys[QD_ACCEL_CLASSES];

// ---------------------------------------------------------------------------------------
// Data items: index and exact length are part of every access.

enum : int16_t {
    QD_GDATA_ACCEL_SETTINGS = 2,
    QD_GDATA_CHORD_SPEED = 9,
    QD_GDATA_SCROLL_FLAGS = 13,
    QD_GDATA_LEGACY_THRESHOLD = 16,
    QD_GDATA_DRIVER_STATE = 37,
    QD_GDATA_MENU_REQUEST = 73,
    QD_GDATA_CAPTURE_STATE = 90,
    QD_GDATA_LOBAT_TIMES = 91,
    QD_GDATA_ACCEL_TABLE_TBALL2 = 93,
    QD_GDATA_ACCEL_TABLE_MOUSE4 = 94,
    QD_GDATA_ACCEL_TABLE_TBALL4 = 95,
    QD_GDATA_ACCEL_TABLE_MOUSE8 = 96,
    QD_GDATA_ACCEL_TABLE_TBALL8 = 97,
    QD_GDATA_ACTIVE_USER = 98,
};
enum : int16_t {
    QD_ADATA_LEGACY_SETTING = 8,
    QD_ADATA_LEGACY_BLOCK = 17,
    QD_ADATA_SCROLL_SETTINGS = 72,
};
enum : uint16_t {
    QD_GDATA_ACCEL_SETTINGS_LEN = 5,
    QD_GDATA_CHORD_SPEED_LEN = 4,
    QD_GDATA_SCROLL_FLAGS_LEN = 2,
    QD_GDATA_LEGACY_THRESHOLD_LEN = 4,
    QD_GDATA_DRIVER_STATE_LEN = 12,
    QD_GDATA_MENU_REQUEST_LEN = 2,
    QD_GDATA_CAPTURE_STATE_LEN = 4,
    QD_GDATA_LOBAT_TIMES_LEN = 88,
    QD_GDATA_ACCEL_TABLE_LEN = 132,
    QD_GDATA_ACTIVE_USER_LEN = 8,
    QD_ADATA_LEGACY_SETTING_LEN = 2,
    QD_ADATA_LEGACY_BLOCK_LEN = 434,
    QD_ADATA_SCROLL_SETTINGS_LEN = 4,
};

// Whether the low-battery record (item 91, as read whole) holds a warning for the device: an
// entry with its unique ID and the time of an alert. Entries are 12 bytes from offset 4: the
// ID at 0, the time at 4.
inline bool qd_lobat_record_warns(const uint8_t *record, uint32_t unique_id) {
    int16_t count;
    std::memcpy(&count, record, 2);
    count = count < 0 ? 0 : count > QD_MAX_MICE ? QD_MAX_MICE : count;
    for (int i = 0; i < count; ++i) {
        uint16_t id;
        int32_t time;
        std::memcpy(&id, record + 4 + 12 * i, 2);
        std::memcpy(&time, record + 8 + 12 * i, 4);
        if (id == uint16_t(unique_id) && time != 0)
            return true;
    }
    return false;
}

constexpr uint16_t QD_SCROLL_FLAG_HORIZONTAL = 0x0008; // global item 13
// The flags word at offset 2 of application item 72.
constexpr uint16_t QD_SCROLL_SET_CLOCKWISE_IS_UP = 0x0002;
constexpr uint16_t QD_SCROLL_SET_SWAP_AXIS = 0x0004;
constexpr uint16_t QD_DRIVER_STATE_MENU_SHOWN = 0x0080; // word at offset 4 of item 37
constexpr uint16_t QD_MENU_REQUEST_OPEN = 0x0001;       // global item 73

enum qd_data_item_kind { QD_DATA_GLOBAL, QD_DATA_APPLICATION };

// The exact length of a data item, or -1 when the index is not one of the kind's items.
int qd_data_item_length(qd_data_item_kind kind, int index);

// Global item 98.
struct qd_active_user_record {
    int32_t uid;
    uint16_t action; // QD_ACTIVE_USER_SET or QD_ACTIVE_USER_CLEAR
    uint16_t zero;
};
static_assert(sizeof(qd_active_user_record) == QD_GDATA_ACTIVE_USER_LEN);
enum : uint16_t { QD_ACTIVE_USER_CLEAR = 1, QD_ACTIVE_USER_SET = 2 };

// Application item 72.
struct scroll_settings {
    uint8_t scroll_speed;
    uint8_t reserved; // 0
    uint16_t flags;   // QD_SCROLL_CLOCKWISE_IS_UP, QD_SCROLL_SWAP_AXIS
};
static_assert(sizeof(scroll_settings) == QD_ADATA_SCROLL_SETTINGS_LEN);
constexpr uint16_t QD_SCROLL_CLOCKWISE_IS_UP = 0x0002;
constexpr uint16_t QD_SCROLL_SWAP_AXIS = 0x0004;

// ---------------------------------------------------------------------------------------
// Shared memory and the transfer-block cursor (client side only, never on the wire)

struct qd_driver_shared_memory {
    void *address;      // where the area is mapped here
    uint32_t size;      // its size in bytes
    uint32_t memory_id; // the driver's name for it
};

typedef int16_t qdtransfer_buffer_result;

struct qdtransfer_block {
    uint8_t *buffer;   // start of the block (its length word), or null to measure only
    uint32_t capacity; // bytes available at buffer
    uint32_t offset;   // next write position; keeps counting past capacity
    qdtransfer_buffer_result *result; // the reply's result slot, or null
};

// ---------------------------------------------------------------------------------------
// Request codes: the u32 at the start of every request payload. 22 and 33 are never issued.

enum qd_request_code : uint32_t {
    QD_REQ_INITIALIZE_DRIVER = 0,
    QD_REQ_ACCESS_DATA = 1,
    QD_REQ_ACCESS_GLOBAL_DATA = 2,
    QD_REQ_ALLOCATE_SPACE = 3,
    QD_REQ_DEALLOCATE_SPACE = 4,
    QD_REQ_GET_ACTION_LIST = 5,
    QD_REQ_GET_ACTION_LIST_SIZE = 6,
    QD_REQ_GET_ACTION_NAME = 7,
    QD_REQ_GET_DATA_SIZE = 8,
    QD_REQ_GET_MENU_ACTION_LIST = 9,
    QD_REQ_GET_MENU_ACTION_LIST_SIZE = 10,
    QD_REQ_GET_MOUSE_INFO = 11,
    QD_REQ_SET_ACTION_LIST = 12,
    QD_REQ_SET_ACTION_NAME = 13,
    QD_REQ_SET_MENU_ACTION_LIST = 14,
    QD_REQ_ACCESS_APP_DATA = 15,
    QD_REQ_DO_SWITCH_APP = 16,
    QD_REQ_CURRENT_EDIT_APP = 17,
    QD_REQ_GET_APP_NAME = 18,
    QD_REQ_QUERY_EDIT_APP = 19,
    QD_REQ_DELETE_APP_NAME = 20,
    QD_REQ_IN_CONTROL_PANEL = 21,
    QD_REQ_ACCESS_CACHE_DATA = 23,
    QD_REQ_GET_SINGLE_RESPONSE = 24,
    QD_REQ_GET_FULL_RESPONSE = 25,
    QD_REQ_GET_RESPONSES = 26,
    QD_REQ_SET_RESPONSE_DATA = 27,
    QD_REQ_GET_NEXT_BACKGROUND_EVENT = 28,
    QD_REQ_CLEAR_ALL_MENU_LISTS = 29,
    QD_REQ_CHECK_MENU_SIZE = 30,
    QD_REQ_GET_MENU_NAMES = 31,
    QD_REQ_EXECUTE_MENU_ITEMS = 32,
};

// Direction byte of the data-item requests.
enum : uint8_t { QD_DATA_WRITE = 1, QD_DATA_READ = 2 };

// AllocateSpace's allocation index: the driver picks the number of a new data space.
enum : int16_t { QD_ALLOC_APP_SPACE = -1, QD_ALLOC_GLOBAL_SPACE = -2 };
// DeallocateSpace's index that releases every data space.
constexpr int16_t QD_DEALLOCATE_ALL = -1;

constexpr size_t QD_DEVICE_DESCRIPTOR_SIZE = 80;

// One device as the driver sees it (InitializeDriver). Host byte order, natural alignment.
struct qd_device_descriptor {
    char product_id[10]; // hexadecimal text, NUL-terminated
    char vendor_id[10];
    uint32_t interface_number;
    int16_t dev_type;
    int16_t dev_kind;
    uint32_t unique_id;
    int32_t adb_resolution;
    int32_t button_count;
    uint32_t has_wheel; // 0 or 1
    uint32_t has_ring;
    uint32_t has_pan_wheel;
    int16_t num_presets;
    int16_t first_preset;
    int16_t move_multiplier;
    int16_t wireless_battery_id;
    uint32_t wheel_reversed;
    int16_t accel_table_index;
    uint8_t reserved[2];
    uint32_t special_keys;
    uint32_t bluetooth_id_source;
    uint32_t keyboard_id;
};
static_assert(sizeof(qd_device_descriptor) == QD_DEVICE_DESCRIPTOR_SIZE);
static_assert(offsetof(qd_device_descriptor, product_id) == 0);
static_assert(offsetof(qd_device_descriptor, vendor_id) == 10);
static_assert(offsetof(qd_device_descriptor, interface_number) == 20);
static_assert(offsetof(qd_device_descriptor, dev_type) == 24);
static_assert(offsetof(qd_device_descriptor, dev_kind) == 26);
static_assert(offsetof(qd_device_descriptor, unique_id) == 28);
static_assert(offsetof(qd_device_descriptor, adb_resolution) == 32);
static_assert(offsetof(qd_device_descriptor, button_count) == 36);
static_assert(offsetof(qd_device_descriptor, has_wheel) == 40);
static_assert(offsetof(qd_device_descriptor, has_ring) == 44);
static_assert(offsetof(qd_device_descriptor, has_pan_wheel) == 48);
static_assert(offsetof(qd_device_descriptor, num_presets) == 52);
static_assert(offsetof(qd_device_descriptor, first_preset) == 54);
static_assert(offsetof(qd_device_descriptor, move_multiplier) == 56);
static_assert(offsetof(qd_device_descriptor, wireless_battery_id) == 58);
static_assert(offsetof(qd_device_descriptor, wheel_reversed) == 60);
static_assert(offsetof(qd_device_descriptor, accel_table_index) == 64);
static_assert(offsetof(qd_device_descriptor, reserved) == 66);
static_assert(offsetof(qd_device_descriptor, special_keys) == 68);
static_assert(offsetof(qd_device_descriptor, bluetooth_id_source) == 72);
static_assert(offsetof(qd_device_descriptor, keyboard_id) == 76);

constexpr size_t QD_MENU_NAME_SIZE = 32;

// ---------------------------------------------------------------------------------------
// Driver limits: what the driver keeps at most, and how it numbers its data spaces.

// Data spaces of an application set are numbered 1..255 (0 never names live data), the
// global ones 256..319.
constexpr int QD_FIRST_APP_SPACE = 1;
constexpr int QD_LAST_APP_SPACE = 255;
constexpr int QD_FIRST_GLOBAL_SPACE = 256;
constexpr int QD_LAST_GLOBAL_SPACE = 319;
constexpr int QD_MAX_SPACE_SIZE = 32767; // the size travels as i16
constexpr int QD_MAX_MENU_INDEX = 255;
constexpr size_t QD_MAX_ACTIONS = 1024; // per response
constexpr size_t QD_MAX_EVENTS = 256;   // queued background events
constexpr int QD_MAX_APPLICATION_SETS = 128;
// AccessCacheData: slots 0..255, each holding at most 64 KiB.
constexpr int QD_CACHE_SLOTS = 256;
constexpr size_t QD_MAX_CACHE_BYTES = 65536;
