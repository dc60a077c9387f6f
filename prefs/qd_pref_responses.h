// Response entries: one button's response as the preference file holds it, converted into
// response blocks for the driver (read pass) and back from the driver's response set (write
// pass).
//
//   button dictionary   modifier key -> response entry (written: only "No modifiers")
//   response entry      "ButtonLabel" string, "ResponseFlags" flag name,
//                       "Response" {kind key: kind value}
#pragma once

#include "qd_pref_tree.h"
#include "qd_response_blocks.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

// The kind keys, in the order the write pass tries to recognise them.
constexpr const char *QD_KIND_STANDARD = "StandardResponse";
constexpr const char *QD_KIND_MENU = "MenuResponse";
constexpr const char *QD_KIND_LAUNCH_URL = "LaunchURL";
constexpr const char *QD_KIND_KEYSTROKES = "Keystrokes";
constexpr const char *QD_KIND_MORE_CLICKS = "MoreClicks";
constexpr const char *QD_KIND_LAUNCH_FILE = "LaunchFile";
constexpr const char *QD_KIND_PASTE_TEXT = "PasteText";

constexpr const char *QD_ENTRY_LABEL = "ButtonLabel";
constexpr const char *QD_ENTRY_FLAGS = "ResponseFlags";
constexpr const char *QD_ENTRY_RESPONSE = "Response";
constexpr const char *QD_NO_MODIFIERS_KEY = "No modifiers";

// The button keys by button id, in the agent's table order.
struct but_key_row {
    uint8_t button_id;
    const char *key;
};
extern const but_key_row but_key_table[24];
constexpr uint8_t QD_NO_BUTTON = 255;
// The button id of a key; QD_NO_BUTTON when the key names no button.
uint8_t button_id_for_key(std::string_view key);

// The standard responses; mask bits say which act_item fields must match besides act.
enum : uint8_t {
    QD_MATCH_MODS = 1,
    QD_MATCH_ACT_SEQ = 2,
    QD_MATCH_CH12 = 4,
    QD_MATCH_EXTRA_INFO = 8,
};
struct stdresp_row {
    const char *name;
    const act_item *list; // null for "DoNothing"
    uint16_t count;
    uint8_t mask;
};
constexpr int QD_STANDARD_RESPONSE_COUNT = 11;
extern const stdresp_row stdresp_table[QD_STANDARD_RESPONSE_COUNT];

// The click identities of "MoreClicks".
struct moreclicks_row {
    const char *click_id;
    int16_t down, up;
    uint8_t button; // carried in ch12
};
constexpr int QD_MORE_CLICKS_COUNT = 5;
extern const moreclicks_row moreclicks_table[QD_MORE_CLICKS_COUNT];

// Work data of "ButtonData" and "GlobalButtonData" for their button nodes.
struct buttons_work_data {
    qdtransfer_block *request = nullptr; // read pass: the set-response request being built
    const uint8_t *set = nullptr;        // write pass: the driver's response set
    uint32_t set_length = 0;
    // Write pass, filled in when the first button looks for its block: where each button's
    // first block starts (offset + 1, 0 for none) among the blocks before the first broken
    // one, and that one's number (0: none). The set's blocks are checked once for all.
    bool indexed = false;
    std::array<uint32_t, 256> first_block{};
    int broken_block = 0;
};

// The work record of one button node while its responses are converted.
struct response_cursor {
    qd_response_block_header header{};
    qdtransfer_block *output = nullptr; // read pass
    const uint8_t *input = nullptr;     // write pass: the current block
    uint32_t input_remaining = 0;       // bytes from it to the end of the set
    pref_node *node = nullptr;
    // Set where the blocks cannot change while the cursor walks them (the write pass reads
    // its own copy of the set): then each block is checked once, and the kinds tried on it
    // in turn share what the check found.
    bool blocks_fixed = false;
    mutable const uint8_t *checked_input = nullptr;
    mutable uint32_t checked_remaining = 0;
    mutable bool checked_readable = false;
    mutable qd_response_block_view checked_view{};
};

// Read side (entry -> blocks).
void read_a_button_data(pref_node *node);
// Builds the blocks of one entry, taking each of label, flags and response from the entry or
// else from the fallback; builds nothing when one of them is in neither.
void get_resp_data(response_cursor *cursor, const qd::cf::Value *entry,
                   const qd::cf::Value *fallback);
void build_standard_response(response_cursor *cursor, const qd::cf::Value &value);
void build_menu_response(response_cursor *cursor, const qd::cf::Value &value);
void build_launchURL_response(response_cursor *cursor, const qd::cf::Value &value);
void build_pastetext_response(response_cursor *cursor, const qd::cf::Value &value);
void build_launchfile_response(response_cursor *cursor, const qd::cf::Value &value);
void build_keystroke_response(response_cursor *cursor, const qd::cf::Value &value);
void build_moreclicks_response(response_cursor *cursor, const qd::cf::Value &value);

// Write side (blocks -> entry).
void write_a_button_data(pref_node *node);
// Fills the entry from the cursor's current block (and, for a menu, its item blocks), keeping
// only what differs from default_entry. Consumes the blocks it converts.
void put_resp_data(response_cursor *cursor, qd::cf::Dictionary &entry,
                   const qd::cf::Dictionary *default_entry);

bool check_response(const response_cursor *cursor, uint16_t count, const act_item *list,
                    uint8_t mask);
bool is_standard_response(const response_cursor *cursor);
bool is_menu_response(const response_cursor *cursor);
bool is_launchURL_response(const response_cursor *cursor);
bool is_keystroke_response(const response_cursor *cursor);
bool is_moreclicks_response(const response_cursor *cursor);
bool is_launchfile_response(const response_cursor *cursor);
bool is_pastetext_response(const response_cursor *cursor);

// Value makers: each consumes the cursor's current block, made or not.
std::optional<qd::cf::Value> make_standard_pref(response_cursor *cursor);
std::optional<qd::cf::Value> make_menu_pref(response_cursor *cursor);
std::optional<qd::cf::Value> make_launchURL_pref(response_cursor *cursor);
std::optional<qd::cf::Value> make_keystroke_pref(response_cursor *cursor);
std::optional<qd::cf::Value> make_moreclicks_pref(response_cursor *cursor);
std::optional<qd::cf::Value> make_launchfile_pref(response_cursor *cursor);
std::optional<qd::cf::Value> make_pastetext_pref(response_cursor *cursor);

// Deep equality of property-list values.
bool tqd_CFEqual(const qd::cf::Value &a, const qd::cf::Value &b);

// The flag name of a flags value (matched as a whole), or null; and the value of a name.
const char *response_flag_name(uint16_t flags);
std::optional<uint16_t> response_flag_value(std::string_view name);
