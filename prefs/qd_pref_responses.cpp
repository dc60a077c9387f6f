#include "qd_pref_responses.h"

#include "qd_portable.h"
#include "qd_pref_keystrokes.h"
#include "qd_pref_messages.h"
#include "qd_text.h"
#include "qd_url.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

using qd::cf::Array;
using qd::cf::Data;
using qd::cf::Dictionary;
using qd::cf::Encoding;
using qd::cf::Value;

namespace {
// Takes the key from the button names by the same id, so a row's id and key cannot drift apart.
constexpr but_key_row button_row(uint8_t id) {
    return {id, qd_button_names[id]};
}
} // namespace

// Rows in preference-file order; the keys are the driver contract's button names.
const but_key_row but_key_table[24] = {
    button_row(QD_BUTTON_LEFT),
    button_row(QD_BUTTON_RIGHT),
    button_row(QD_BUTTON_B3),
    button_row(QD_BUTTON_B4),
    button_row(QD_BUTTON_CHORD),
    button_row(QD_BUTTON_BACK_CHORD),
    button_row(18),
    button_row(19),
    button_row(20),
    button_row(21),
    button_row(22),
    button_row(23),
    button_row(QD_BUTTON_WHEEL),
    button_row(6),
    button_row(7),
    button_row(8),
    button_row(9),
    button_row(10),
    button_row(11),
    button_row(12),
    button_row(13),
    button_row(14),
    button_row(15),
    button_row(16),
};

// The match is exact, case included, unlike that of modifier and key names. A key outside the
// table gives QD_NO_BUTTON.
uint8_t button_id_for_key(std::string_view key) {
    for (const auto &row : but_key_table)
        if (key == row.key)
            return row.button_id;
    return QD_NO_BUTTON;
}

// The number is the action count and the mask tells check_response which fields have to agree
// besides the action code. The first matching row wins, so order matters where two rows could fit.
// "DoNothing" has no actions: it matches a block with an action count of zero, and its null list
// is not read.
const stdresp_row stdresp_table[QD_STANDARD_RESPONSE_COUNT] = {
    {"Click", click_actlist, 2, QD_MATCH_MODS | QD_MATCH_ACT_SEQ},
    {"RightClick", rclick_actlist, 2, QD_MATCH_MODS | QD_MATCH_ACT_SEQ},
    {"DoubleClick", dclick_actlist, 4, QD_MATCH_MODS | QD_MATCH_ACT_SEQ},
    {"Drag", drag_actlist, 2, QD_MATCH_MODS | QD_MATCH_ACT_SEQ},
    {"ApplicationMenu", app_menu_actlist, 1, QD_MATCH_CH12},
    {"MouseScroll", mouse_scroll_actlist, 2, QD_MATCH_ACT_SEQ | QD_MATCH_CH12},
    {"ScrollUp", scroll_up_actlist, 2, QD_MATCH_ACT_SEQ | QD_MATCH_CH12},
    {"ScrollDown", scroll_down_actlist, 2, QD_MATCH_ACT_SEQ | QD_MATCH_CH12},
    {"HomePage", home_page_actlist, 1, QD_MATCH_ACT_SEQ},
    {"ToggleHorzScroll", toggle_hscroll_actlist, 1, QD_MATCH_ACT_SEQ | QD_MATCH_CH12},
    {"DoNothing", nullptr, 0, 0},
};

// The last column goes into the ch12 field of the actions and tells buttons 4 and 5 apart, which
// share their action codes. This table serves the read pass; is_moreclicks_response and
// make_moreclicks_pref spell out the same pairs and names, so a new row needs changes there too.
const moreclicks_row moreclicks_table[QD_MORE_CLICKS_COUNT] = {
    {"Click", QD_ACT_LEFT_DOWN, QD_ACT_LEFT_UP, 0},
    {"RightClick", QD_ACT_RIGHT_DOWN, QD_ACT_RIGHT_UP, 0},
    {"MiddleClick", QD_ACT_MIDDLE_DOWN, QD_ACT_MIDDLE_UP, 0},
    {"Button4Click", QD_ACT_OTHER_DOWN, QD_ACT_OTHER_UP, 4},
    {"Button5Click", QD_ACT_OTHER_DOWN, QD_ACT_OTHER_UP, 5},
};

// Compares the whole value and does not test single bits. A combination without a row of its own
// gives null, and fill_entry then leaves the flags out of the entry.
const char *response_flag_name(uint16_t flags) {
    for (const auto &row : qd_response_flag_names)
        if (row.value == flags)
            return row.name;
    return nullptr;
}

// An unknown name gives nothing, which convert_entry turns into QD_FLAG_NONE, so a misspelt flag
// does not cost the user the button.
std::optional<uint16_t> response_flag_value(std::string_view name) {
    for (const auto &row : qd_response_flag_names)
        if (name == row.name)
            return static_cast<uint16_t>(row.value);
    return std::nullopt;
}

bool tqd_CFEqual(const Value &a, const Value &b) {
    // The platform's values compare deeply already: kinds first, arrays in order,
    // dictionaries by count and key lookup, numbers by value whatever their stored width.
    return a == b;
}

namespace {

// Click patterns of the "more clicks" kind can carry neither "Hard" nor "CapsLock".
constexpr uint8_t QD_BOTH_EXCLUSIONS = MODIFIERS_NO_KEYSTROKES | MODIFIERS_NO_CLICKS;
// Menu positions travel as one byte in the block builders.
constexpr size_t QD_MAX_MENU_ITEMS = 255;

bool preset(const response_cursor *c) {
    return qd_is_preset_button(c->header.button_id);
}
// The cast loses nothing for positions given out on the read pass, since build_menu_response stops
// at 255 items. Position 0 is the button's own block.
uint8_t menu_position(const response_cursor *c) {
    return static_cast<uint8_t>(c->header.menu_index);
}

// ---------------------------------------------------------------------------------------
// Read side

void append_actlist(response_cursor *c, const act_item *list, uint16_t count) {
    // Modifiers, button, menu position and name all come from the cursor's header, so the header
    // has to be complete before a build function gets here.
    qd_append_block(c->output, [&](void *buffer, uint32_t capacity) {
        return build_actlist_response_block(buffer, capacity, c->header.mods, c->header.button_id,
                                            menu_position(c), preset(c), list, count,
                                            c->header.name_str);
    });
}

struct tqd_buffer_free {
    void operator()(void *p) const { tqd_free(p); }
};

// One response block with a single data action and its dataspace. The bytes go through a
// buffer of their own; a payload the dataspace header cannot describe cannot be sent.
void append_dataspace_response(response_cursor *c, const act_item *list, const std::string &bytes,
                               const char *alloc_message) {
    // A payload that is too long and a failed allocation both leave the buffer null and share one
    // message. At least one byte is requested, because an allocation of zero bytes may return null
    // and would then pass for a failure.
    const size_t length = bytes.size();
    std::unique_ptr<void, tqd_buffer_free> buffer(
        length <= QD_DATASPACE_MAX_DATA ? tqd_malloc(std::max<size_t>(length, 1)) : nullptr);
    if (!buffer) {
        pref_message(alloc_message);
        return;
    }
    std::memcpy(buffer.get(), bytes.data(), length);
    // The list holds one action, hence the literal 1. The length fits 32 bits because it was
    // checked against the dataspace limit above.
    qd_append_block(c->output, [&](void *out, uint32_t capacity) {
        return build_dataspace_response_block(out, capacity, c->header.mods, c->header.button_id,
                                              menu_position(c), preset(c), list, 1, buffer.get(),
                                              static_cast<uint32_t>(length), 0, c->header.name_str);
    });
}

// A string converted for a dataspace, with its NUL.
struct text_dataspace_kind {
    const act_item *list;
    qd::cf::Result<std::string> (*encode)(std::string_view text);
    const char *not_a_string;
    const char *alloc_failed;
    const char *convert_failed;
};

void build_text_dataspace_response(response_cursor *c, const Value &value,
                                   const text_dataspace_kind &kind) {
    const auto text = value.as<std::string>();
    if (!text) {
        pref_message(kind.not_a_string);
        return;
    }
    auto encoded = kind.encode(*text);
    if (!encoded) {
        pref_message(kind.convert_failed);
        return;
    }
    std::string bytes = std::move(*encoded);
    bytes.push_back('\0');
    append_dataspace_response(c, kind.list, bytes, kind.alloc_failed);
}

// The name of a response as the block header carries it: the system encoding, at most 31
// bytes and a NUL. Characters the encoding lacks become "?" rather than losing the name.
void set_header_name(qd_response_block_header &header, const std::string &label) {
    // The field is cleared first because a menu reuses one header for its items: a short name
    // would otherwise keep the tail of a longer one before it. Of a 40-byte label the first 31
    // bytes remain.
    std::string encoded = qd::cf::encode_text_lossy(label, qd::cf::system_encoding());
    std::memset(header.name_str, 0, sizeof header.name_str);
    std::memcpy(header.name_str, encoded.data(),
                std::min(encoded.size(), sizeof header.name_str - 1));
}

// A missing dictionary, a missing key and a value of another kind all give null; callers that want
// to report the difference have to look for the key themselves.
const Value *entry_value(const Dictionary *dict, const char *key, Value::Kind kind) {
    const Value *v = dict ? dict->find(key) : nullptr;
    return v && v->kind() == kind ? v : nullptr;
}

bool is_single_entry_dictionary(const Value &v) {
    const Dictionary *d = v.as<Dictionary>();
    return d && d->size() == 1;
}

// Everything one response kind needs: build serves the read pass, recognise and make the write
// pass.
struct kind_row {
    const char *key;
    void (*build)(response_cursor *, const Value &);
    bool (*recognise)(const response_cursor *);
    std::optional<Value> (*make)(response_cursor *);
};

// The order decides on the write pass, where the first function to recognise a block wins.
// Standard responses stand before "more clicks", so a click that fits both is stored under its
// short standard name.
const kind_row kind_table[] = {
    {QD_KIND_STANDARD, build_standard_response, is_standard_response, make_standard_pref},
    {QD_KIND_MENU, build_menu_response, is_menu_response, make_menu_pref},
    {QD_KIND_LAUNCH_URL, build_launchURL_response, is_launchURL_response, make_launchURL_pref},
    {QD_KIND_KEYSTROKES, build_keystroke_response, is_keystroke_response, make_keystroke_pref},
    {QD_KIND_MORE_CLICKS, build_moreclicks_response, is_moreclicks_response, make_moreclicks_pref},
    {QD_KIND_LAUNCH_FILE, build_launchfile_response, is_launchfile_response, make_launchfile_pref},
    {QD_KIND_PASTE_TEXT, build_pastetext_response, is_pastetext_response, make_pastetext_pref},
};

// An unknown kind gives null, and convert_entry then appends nothing.
const kind_row *find_kind(std::string_view key) {
    for (const auto &row : kind_table)
        if (key == row.key)
            return &row;
    return nullptr;
}

// Label, flags and response are looked up one by one, first in the entry and then in the fallback.
// A user entry holding just a new label therefore keeps the default's flags and response. Menu
// items come without a fallback and have to carry all three themselves. Either argument may be
// null.
void convert_entry(response_cursor *c, const Value *entry, const Value *fallback, bool allow_menu) {
    const Dictionary *e = entry ? entry->as<Dictionary>() : nullptr;
    if (entry && !e)
        pref_message("Quilldeck Background: Invalid Button Response - Not a Dictionary\n");
    const Dictionary *f = fallback ? fallback->as<Dictionary>() : nullptr;

    // A value of the wrong type in the entry counts as absent there; the fallback may have it.
    auto pick = [&](const char *key, Value::Kind kind, const char *wrong_type) -> const Value * {
        // A key that is present but unusable is reported; an absent one is normal and stays
        // silent. A dictionary has to hold exactly one entry, because its key names the response
        // kind.
        if (e && e->find(key)) {
            if (const Value *v = entry_value(e, key, kind);
                v && (kind != Value::Kind::Dictionary || is_single_entry_dictionary(*v)))
                return v;
            pref_message(wrong_type);
        }
        // The fallback has to pass the same checks, but is not reported.
        const Value *v = entry_value(f, key, kind);
        return v && (kind != Value::Kind::Dictionary || is_single_entry_dictionary(*v)) ? v
                                                                                        : nullptr;
    };
    const Value *label = pick(QD_ENTRY_LABEL, Value::Kind::String,
                              "Quilldeck Background: Invalid Button Label - Not a CFString\n");
    const Value *flags = pick(QD_ENTRY_FLAGS, Value::Kind::String,
                              "Quilldeck Background: Invalid Response Flags - Not a CFString\n");
    const Value *response =
        pick(QD_ENTRY_RESPONSE, Value::Kind::Dictionary,
             "Quilldeck Background: Invalid Response - Not a Dictionary with one entry\n");
    // An incomplete entry appends no block at all. build_menu_response relies on this to tell
    // usable items from others.
    if (!label || !flags || !response)
        return;

    // Has to happen before the build call, since the builders copy the name out of the header.
    set_header_name(c->header, *label->as<std::string>());
    c->header.flags = response_flag_value(*flags->as<std::string>()).value_or(QD_FLAG_NONE);

    const Dictionary &kind_dict = *response->as<Dictionary>();
    // pick has made sure that there is exactly one entry, so index 0 is valid.
    const kind_row *kind = find_kind(kind_dict.key_at(0));
    if (!kind)
        return;
    // Menus are recognised by their build function. Since menu items arrive with allow_menu false,
    // the recursion between this function and build_menu_response ends after one level.
    if (!allow_menu && kind->build == build_menu_response) {
        pref_message("Quilldeck Background: Invalid Menu Response - a menu item cannot be a "
                     "menu\n");
        return;
    }
    kind->build(c, kind_dict.value_at(0));
}

// ---------------------------------------------------------------------------------------
// Write side

// The parts of the cursor's current block a reader uses: a valid transfer block with a full
// header and room for its actions. Dataspaces are checked by the readers that use them.
bool check_block(const uint8_t *input, uint32_t remaining, qd_response_block_view *view) {
    // Each check makes the next access possible: the minimum length comes before validation, the
    // header size before the header copy, and the room for the actions before the pointers into
    // them.
    if (!input || remaining < QD_TRANSFER_MIN_LENGTH)
        return false;
    uint32_t payload_length = 0;
    const uint8_t *payload = QDTransferValidate(input, remaining, &payload_length);
    if (!payload || payload_length < QD_RESPONSE_HEADER_SIZE)
        return false;
    std::memcpy(&view->header, payload, QD_RESPONSE_HEADER_SIZE);
    const uint32_t actions_length = uint32_t{view->header.num_actions} * QD_ACT_ITEM_SIZE;
    // Subtracting is safe because the payload was found to be at least a header long; what the
    // actions leave over is the dataspace area, which may be empty.
    if (payload_length - QD_RESPONSE_HEADER_SIZE < actions_length)
        return false;
    view->actions = payload + QD_RESPONSE_HEADER_SIZE;
    view->dataspaces = view->actions + actions_length;
    view->dataspaces_length = payload_length - QD_RESPONSE_HEADER_SIZE - actions_length;
    return true;
}

// On the write pass several recognise functions look at the same block in turn, so its checked
// view is remembered in the cursor. This holds as long as the bytes do not change, which
// blocks_fixed promises; without that promise every call checks anew.
bool read_current_block(const response_cursor *c, qd_response_block_view *view) {
    if (!c->blocks_fixed)
        return check_block(c->input, c->input_remaining, view);
    // The position and the remaining length together identify the block. Moving the cursor is
    // enough to make the stored view stale, so consume_block need not reset it.
    if (c->input != c->checked_input || c->input_remaining != c->checked_remaining) {
        // Cleared first, so that a block that fails its checks does not leave the previous block's
        // pointers behind.
        c->checked_view = {};
        c->checked_readable = check_block(c->input, c->input_remaining, &c->checked_view);
        c->checked_input = c->input;
        c->checked_remaining = c->input_remaining;
    }
    *view = c->checked_view;
    return c->checked_readable;
}

// Steps the cursor over its current block; a block whose length cannot be trusted ends the set.
void consume_block(response_cursor *c) {
    // Setting the remaining length to 0 makes later reads fail, which is how the end of the set is
    // signalled.
    if (!c->input || c->input_remaining < sizeof(uint32_t)) {
        c->input_remaining = 0;
        return;
    }
    const uint32_t length = QDTransferBlockLength(c->input);
    // A length below the minimum could leave the cursor standing still, and one beyond the
    // remaining bytes would carry it past the set.
    if (length < QD_TRANSFER_MIN_LENGTH || length > c->input_remaining) {
        c->input_remaining = 0;
        return;
    }
    c->input += length;
    c->input_remaining -= length;
}

uint16_t action_ch12(const act_item &a) {
    return act_item_ch12(a);
}

// The first match in table order wins. Inside a menu the menu kind is skipped, so items are not
// nested. Null means that no kind fits, which fill_entry handles as a standard response.
const kind_row *recognise_kind(const response_cursor *c, bool allow_menu) {
    for (const auto &row : kind_table) {
        if (!allow_menu && row.build == build_menu_response)
            continue;
        if (row.recognise(c))
            return &row;
    }
    return nullptr;
}

// Writes the block under the cursor into entry and moves the cursor past it, including the item
// blocks of a menu. The header has to belong to that block already. With a null default_entry, as
// for menu items, nothing counts as equal to a default and the fields are written in full.
void fill_entry(response_cursor *c, Dictionary &entry, const Dictionary *default_entry,
                bool allow_menu) {
    // Label and flags from the header; each is left out where it equals the default's.
    const std::string_view raw_name(c->header.name_str,
                                    strnlen(c->header.name_str, sizeof c->header.name_str));
    // The name is measured within its field, so a missing NUL cannot lead the read beyond it. A
    // name that does not decode is left out.
    auto label = qd::cf::decode_text(raw_name, qd::cf::system_encoding());
    const auto default_label =
        default_entry ? default_entry->find_as<std::string>(QD_ENTRY_LABEL) : std::nullopt;
    // Removing matters as much as setting: the entry may come with an old value or an empty
    // placeholder under this key, which would otherwise end up in the file.
    if (label && !(default_label && *default_label == *label))
        entry.set(QD_ENTRY_LABEL, std::move(*label));
    else
        entry.remove(QD_ENTRY_LABEL);

    const char *flag_name = response_flag_name(c->header.flags);
    const auto default_flags =
        default_entry ? default_entry->find_as<std::string>(QD_ENTRY_FLAGS) : std::nullopt;
    if (flag_name && !(default_flags && *default_flags == flag_name))
        entry.set(QD_ENTRY_FLAGS, flag_name);
    else
        entry.remove(QD_ENTRY_FLAGS);

    // The kind has to be settled before make runs, because make consumes the block that the
    // recognise functions look at.
    const kind_row *kind = recognise_kind(c, allow_menu);
    const char *kind_key = kind ? kind->key : QD_KIND_STANDARD;
    // Without a matching kind make_standard_pref still runs: it consumes the block and answers
    // "Click".
    std::optional<Value> value = kind ? kind->make(c) : make_standard_pref(c);

    const Dictionary *default_response =
        default_entry ? default_entry->find_as<Dictionary>(QD_ENTRY_RESPONSE) : nullptr;
    // Both the kind and its value have to agree. The same string under two different kinds is a
    // different response.
    const bool equals_default = value && default_response && default_response->size() == 1 &&
                                default_response->key_at(0) == kind_key &&
                                tqd_CFEqual(default_response->value_at(0), *value);
    // A value that could not be made is left out just like one that equals the default.
    if (value && !equals_default)
        entry.set(QD_ENTRY_RESPONSE, Dictionary{{kind_key, std::move(*value)}});
    else
        entry.remove(QD_ENTRY_RESPONSE);

    // Menu items pass through here too and set the flag for the same node. The call for the button
    // itself finishes last, after its items, so its result is the one that stays.
    if (pref_item_info *info = get_object_info(c->node)) {
        if (entry.empty())
            info->flags &= ~PREF_FLAG_KEPT;
        else
            info->flags |= PREF_FLAG_KEPT;
    }
}

// The dataspace of a launch or paste response, checked as the value makers need it.
struct dataspace_messages {
    // One text for each way the data can be unusable: no readable dataspace, a wrong length, or
    // contents that give no value.
    const char *invalid;
    const char *mismatched;
    const char *nothing;
};

// Returns a view of the first dataspace's data inside the response set, so callers have to copy it
// before the set goes away.
std::optional<std::string_view> take_dataspace(response_cursor *c,
                                               const dataspace_messages &messages) {
    qd_response_block_view view{};
    const bool readable = read_current_block(c, &view);
    // Done before the checks, so that a bad dataspace still leaves the cursor on the next block
    // and a menu can go on with its next item.
    consume_block(c); // the pointers stay valid: they point into the response set
    uint32_t ds_payload_length = 0;
    const uint8_t *ds_payload =
        readable && view.header.num_dataspaces >= 1
            ? QDTransferValidate(view.dataspaces, view.dataspaces_length, &ds_payload_length)
            : nullptr;
    if (!ds_payload || ds_payload_length < sizeof(qd_dataspace_header)) {
        pref_message(messages.invalid);
        return std::nullopt;
    }
    qd_dataspace_header ds;
    std::memcpy(&ds, ds_payload, sizeof ds);
    // The stated length has to match what follows the dataspace header exactly, neither shorter
    // nor longer. The check above keeps the subtraction from wrapping.
    if (ds.ds_length != ds_payload_length - sizeof ds) {
        pref_message(messages.mismatched);
        return std::nullopt;
    }
    return std::string_view(reinterpret_cast<const char *>(ds_payload + sizeof ds), ds.ds_length);
}

// A NUL-terminated string in a dataspace, as UTF-8; nothing when it has no NUL or does not
// decode.
std::optional<Value> make_text_pref(response_cursor *c, const dataspace_messages &messages,
                                    Encoding encoding) {
    // The text ends at the first NUL and bytes after it are ignored. No NUL and a failed decoding
    // share one message.
    auto data = take_dataspace(c, messages);
    if (!data)
        return std::nullopt;
    const size_t nul = data->find('\0');
    if (nul != std::string_view::npos)
        if (auto text = qd::cf::decode_text(data->substr(0, nul), encoding))
            return Value(std::move(*text));
    pref_message(messages.nothing);
    return std::nullopt;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Read side, public

void read_a_button_data(pref_node *node) {
    if (!setup_arrays(node))
        return;
    pref_item_info *info = get_object_info(node);
    // A tree-only node keeps its loaded values but adds nothing to the request.
    if (info->flags & PREF_FLAG_TREE_ONLY)
        return;
    // The request belongs to the parent node, whose handler has to have stored its work data
    // before its children run. Without it the button is skipped.
    auto *work =
        node->parent ? static_cast<buttons_work_data *>(node->parent->info.work_data) : nullptr;
    if (!work || !work->request)
        return;

    // The cursor lives on the stack and the node points to it for the length of this call; the
    // pointer is cleared at the end so that it does not outlast the cursor.
    response_cursor cursor;
    cursor.header.button_id = button_id_for_key(info->key);
    cursor.header.mods = 0;
    cursor.header.menu_index = 0;
    cursor.output = work->request;
    cursor.node = node;
    info->work_data = &cursor;

    const Value *first_default = info->default_count > 0 ? &info->default_values[0] : nullptr;
    // Without user entries, or while defaults are being restored, the default goes in as the entry
    // itself. If there is no default either, convert_entry finds no label and appends nothing.
    if (info->user_count == 0 || restoring_defaults()) {
        get_resp_data(&cursor, first_default, nullptr);
    } else {
        // Each user entry is completed from the first default, and user_index names the entry
        // being converted. It returns to 0 afterwards.
        for (int32_t i = 0; i < info->user_count; ++i) {
            info->user_index = i;
            get_resp_data(&cursor, &info->user_values[static_cast<size_t>(i)], first_default);
        }
        info->user_index = 0;
    }
    info->work_data = nullptr;
}

// Entry point for a button's own response, where a menu is allowed.
void get_resp_data(response_cursor *cursor, const Value *entry, const Value *fallback) {
    convert_entry(cursor, entry, fallback, true);
}

// The name has to match a row exactly, case included. "DoNothing" still goes through
// append_actlist, with a count of 0, which differs from leaving the button out of the request.
void build_standard_response(response_cursor *c, const Value &value) {
    const auto name = value.as<std::string>();
    if (!name) {
        pref_message("Quilldeck Background: Invalid Simple Response - Not a CFString\n");
        return;
    }
    for (const auto &row : stdresp_table) {
        if (*name == row.name) {
            append_actlist(c, row.list, row.count);
            return;
        }
    }
    pref_message("Quilldeck Background: Couldn't find standard response\n");
}

// Works in two passes over the items: a dry run to find those that produce a block, then the
// menu's own block with their number, then the items themselves. Of three items whose second is
// invalid, the first gets position 1, the third gets position 2, and the announced count is 2.
void build_menu_response(response_cursor *c, const Value &value) {
    const Array *items = value.as<Array>();
    if (!items) {
        pref_message("Quilldeck Background: Invalid Menu Response - Not a CFArray\n");
        return;
    }
    // Converting an item overwrites the name, the flags and the position in the header, so the
    // menu's own values are kept aside.
    const qd_response_block_header saved = c->header;

    // A menu announces its item count before the items, so first find out which items make a
    // block at all (reporting those that do not), and number only those.
    std::vector<const Value *> usable;
    for (const Value &item : *items) {
        if (usable.size() == QD_MAX_MENU_ITEMS) {
            pref_message("Quilldeck Background: Invalid Menu Response - more than 255 items\n");
            break;
        }
        // A transfer block without memory: the item's blocks are not stored, and a change of its
        // offset shows that there would have been one.
        qdtransfer_block measure{};
        QDTransferStart(&measure, nullptr, 0);
        // Working on a copy leaves the real cursor's header and output alone during the dry run.
        response_cursor probe = *c;
        probe.output = &measure;
        probe.header.menu_index = static_cast<int16_t>(usable.size() + 1);
        const uint32_t empty = measure.offset;
        convert_entry(&probe, &item, nullptr, false);
        if (measure.offset != empty)
            usable.push_back(&item);
    }

    // A preset button's menu block is sent with an empty name.
    const char *base_name = preset(c) ? "" : saved.name_str;
    qd_append_block(c->output, [&](void *buffer, uint32_t capacity) {
        return build_menu_response_block(buffer, capacity, saved.mods, saved.button_id, preset(c),
                                         static_cast<uint16_t>(usable.size()), base_name);
    });
    pref_messages_muted muted; // each item reported its problems above
    // Has to take the same items in the same order as the dry run, or the positions would no
    // longer fit the announced count.
    for (size_t i = 0; i < usable.size(); ++i) {
        c->header.menu_index = static_cast<int16_t>(i + 1);
        convert_entry(c, usable[i], nullptr, false);
    }
    // The caller may use this cursor for its next user entry, which has to start again with menu
    // position 0.
    c->header = saved;
}

void build_launchURL_response(response_cursor *c, const Value &value) {
    // What the system encoding lacks is percent-encoded: the address still leads there.
    static const text_dataspace_kind kind = {
        launch_url_actlist,
        [](std::string_view url) -> qd::cf::Result<std::string> {
            return qd::cf::url_to_system_encoding(url);
        },
        "Quilldeck Background: Invalid Launch URL Response - Not a CFString\n",
        "Quilldeck Background: Cannot allocate buffer for URL response block\n",
        "Quilldeck Background: Cannot convert URL string to C string\n"};
    build_text_dataspace_response(c, value, kind);
}

void build_pastetext_response(response_cursor *c, const Value &value) {
    static const text_dataspace_kind kind = {
        paste_text_actlist,
        [](std::string_view text) { return qd::cf::encode_text(text, Encoding::UTF8); },
        "Quilldeck Background: Invalid Text Response - Not a string\n",
        "Quilldeck Background: Cannot allocate buffer for Paste Text response block\n",
        "Quilldeck Background: Cannot convert Paste Text string to UTF8\n"};
    build_text_dataspace_response(c, value, kind);
}

// The alias bytes are passed on unchanged and without a NUL, since they are not text and may
// contain zeros.
void build_launchfile_response(response_cursor *c, const Value &value) {
    const auto alias = value.as<Data>();
    if (!alias) {
        pref_message("Quilldeck Background: Invalid Launch File Response - Not a CFData\n");
        return;
    }
    append_dataspace_response(
        c, launch_file_actlist, std::string(alias->begin(), alias->end()),
        "Quilldeck Background: Cannot allocate buffer for Launch File response block\n");
}

// Builds the block straight in the free space behind the request and claims that space at the very
// end. Any early return therefore leaves the request as it was.
void build_keystroke_response(response_cursor *c, const Value &value) {
    const Array *strokes = value.as<Array>();
    // The action count in a block header has 16 bits, so a longer list could not be announced.
    if (!strokes || strokes->size() > UINT16_MAX) {
        pref_message("Quilldeck Background: Invalid Keystroke Response - Not an array\n");
        return;
    }
    uint32_t available = 0;
    void *tail = QDTransferAvailSpace(c->output, &available);
    qdtransfer_block block{};
    QDTransferStart(&block, tail, available);
    // No keystrokes at all is the empty keystroke response: its one marker action.
    const bool empty = strokes->empty();
    add_response_block_header(&block, c->header.mods, c->header.button_id, menu_position(c),
                              c->header.name_str, preset(c) ? QD_FLAG_GLOBAL : QD_FLAG_NONE,
                              QD_NO_SHORTCUT, empty ? 1 : static_cast<uint16_t>(strokes->size()),
                              0);
    // The marker keeps an empty list distinct from a block without actions, which reads as
    // "DoNothing". The header above already counts it as one action.
    if (empty) {
        const act_item marker = act_item_make(QD_ACT_KEYSTROKE, QD_SEQ_RELEASE, QD_NO_KEYSTROKE);
        QDTransferAdd(&block, &marker, sizeof marker);
    }
    for (const Value &stroke : *strokes) {
        const auto text = stroke.as<std::string>();
        if (!text) {
            pref_message("Quilldeck Background: Invalid Keystroke Response - Not a string\n");
            return;
        }
        // One bad keystroke gives up the whole response, so the user does not get half a sequence.
        const auto parsed = extract_keystroke(*text);
        if (!parsed) {
            pref_message("Quilldeck Background: Invalid Keystroke Response - Not a keystroke: \n");
            return;
        }
        act_item action{};
        action.mods = parsed->modifiers;
        // The key code travels in the ch12 field, where make_keystroke_pref reads it back.
        act_item_set_ch12(action, parsed->key_code);
        action.act_seq = QD_SEQ_RELEASE;
        action.act = QD_ACT_KEYSTROKE;
        QDTransferAdd(&block, &action, sizeof action);
    }
    // Only a block whose every keystroke converted becomes part of the request.
    QDTransferTakeSpace(c->output, QDTransferEnd(&block));
}

// Puts a click together from its parts. A missing "Double" or "Drag" counts as false, and a
// missing or unknown "ClickID" gives the left button.
void build_moreclicks_response(response_cursor *c, const Value &value) {
    const Dictionary *clicks = value.as<Dictionary>();
    if (!clicks) {
        pref_message("Quilldeck Background: Invalid More Clicks Response - Not a Dictionary\n");
        return;
    }
    uint8_t mods = 0;
    // Names are taken up to the first one not allowed: "Shift+Hard+Cmd" yields Shift alone.
    if (const auto text = clicks->find_as<std::string>("Modifiers"))
        mods = extract_modifiers(*text, false, QD_BOTH_EXCLUSIONS).modifiers;
    const bool *drag = clicks->find_as<bool>("Drag");
    const bool *twice = clicks->find_as<bool>("Double");
    const bool is_drag = drag && *drag;
    const bool is_double = twice && *twice;

    moreclicks_row click = {nullptr, QD_ACT_LEFT_DOWN, QD_ACT_LEFT_UP, 0};
    if (const auto id = clicks->find_as<std::string>("ClickID"))
        for (const auto &row : moreclicks_table)
            if (*id == row.click_id)
                click = row;

    // A drag differs from a click in the sequence value of its last action and nowhere else, and
    // make_moreclicks_pref tells the two apart by it.
    const uint8_t last_up = is_drag ? QD_SEQ_LATCH_RELEASE : QD_SEQ_RELEASE;
    act_item actions[4];
    uint16_t count = 0;
    // A double click is four actions: down, up, down, up. The first up carries QD_SEQ_PRESS, so
    // the release value appears once, at the end. "Double" with "Drag" gives three times
    // QD_SEQ_PRESS and then QD_SEQ_LATCH_RELEASE.
    if (is_double) {
        actions[count++] = act_item_make(click.down, QD_SEQ_PRESS, click.button, mods);
        actions[count++] = act_item_make(click.up, QD_SEQ_PRESS, click.button, mods);
    }
    actions[count++] = act_item_make(click.down, QD_SEQ_PRESS, click.button, mods);
    actions[count++] = act_item_make(click.up, last_up, click.button, mods);
    act_item_link(actions, count);
    append_actlist(c, actions, count);
}

// ---------------------------------------------------------------------------------------
// Write side, public

namespace {
// A button whose block cannot be found keeps what the user's file has, so that a response set
// the driver could not give whole never erases settings.
void keep_button_as_it_was(pref_item_info *info) {
    // Without a user value there is nothing to preserve, so the flag is cleared.
    if (info->user_value)
        info->flags |= PREF_FLAG_KEPT;
    else
        info->flags &= ~PREF_FLAG_KEPT;
}

// Fills in the index of work's response set (see buttons_work_data), checking each block once.
void index_button_blocks(buttons_work_data &work) {
    // Set before the walk, so a set with a broken block is not walked again for every button.
    work.indexed = true;
    const uint8_t *position = work.set;
    uint32_t remaining = work.set_length;
    // Blocks are numbered from 1, which leaves 0 in broken_block to mean that none was bad. The
    // walk stops at a bad block, since the start of the next one depends on its length; buttons
    // found before it remain usable.
    for (int number = 1; remaining > 0; ++number) {
        uint32_t payload_length = 0;
        const uint8_t *payload = remaining >= QD_TRANSFER_MIN_LENGTH
                                     ? QDTransferValidate(position, remaining, &payload_length)
                                     : nullptr;
        if (!payload || payload_length < QD_RESPONSE_HEADER_SIZE) {
            work.broken_block = number;
            return;
        }
        // The first payload byte is the button. Offsets are stored plus one, so that 0 can mean
        // "not seen": the block at offset 0 is stored as 1. A button's first block is kept and
        // later ones with the same id, such as menu items, do not replace it.
        uint32_t &first = work.first_block[payload[0]];
        if (first == 0)
            first = static_cast<uint32_t>(position - work.set) + 1;
        const uint32_t length = QDTransferBlockLength(position);
        position += length;
        remaining -= length;
    }
}

// The block of a button in a response set, or null (reported).
const uint8_t *find_button_block(buttons_work_data &work, uint8_t button, uint32_t *remaining_out) {
    // The index is built at the first lookup and shared by the buttons below the same parent.
    if (!work.indexed)
        index_button_blocks(work);
    // A stored 41 means offset 40. The remaining length runs to the end of the set, beyond this
    // one block, because the item blocks of a menu follow it.
    if (const uint32_t first = work.first_block[button]) {
        *remaining_out = work.set_length - (first - 1);
        return work.set + (first - 1);
    }
    // A broken block is mentioned when it may explain why this button is missing; buttons that
    // were found report nothing.
    if (work.broken_block)
        pref_messagef("QDBackGroundApp - write_a_button_data(): Response Block #%d: "
                      "<invalid>\n",
                      work.broken_block);
    pref_message("QDBackGroundApp - write_a_button_data(): Block not found\n");
    return nullptr;
}

// The entry a button's answer from the driver is written into. The keys the driver knows
// nothing of come along as they are; the label, flags and response only keep their places,
// since the answer sets or removes each of them: what it replaces is not copied first.
Dictionary entry_to_refill(const Value &element) {
    // An element that is not a dictionary gives an empty entry.
    Dictionary entry;
    if (const Dictionary *old = element.as<Dictionary>())
        for (const auto &field : *old) {
            const std::string &key = field.key;
            const bool refilled =
                key == QD_ENTRY_LABEL || key == QD_ENTRY_FLAGS || key == QD_ENTRY_RESPONSE;
            entry.set(key, refilled ? Value() : field.value);
        }
    return entry;
}
} // namespace

// Replaces the button's user entry by what the driver reports, keeping what differs from the
// default. The entry is then stored, or deleted when nothing is left of it.
void write_a_button_data(pref_node *node) {
    pref_item_info *info = get_object_info(node);
    if (!info)
        return;
    auto *work =
        node->parent ? static_cast<buttons_work_data *>(node->parent->info.work_data) : nullptr;
    uint32_t remaining = 0;
    const uint8_t *position =
        work && work->set ? find_button_block(*work, button_id_for_key(info->key), &remaining)
                          : nullptr;
    if (!position) {
        keep_button_as_it_was(info);
        return;
    }

    response_cursor cursor;
    // The header lies behind the block's 4-byte length. It is copied because the position need not
    // be aligned, and indexing has checked that it is complete.
    std::memcpy(&cursor.header, position + sizeof(uint32_t), QD_RESPONSE_HEADER_SIZE);
    cursor.input = position;
    cursor.input_remaining = remaining;
    cursor.blocks_fixed = true; // the walk's own copy of the set
    cursor.node = node;
    info->work_data = &cursor;

    // Read before the node is changed, since it decides at the end whether there is something to
    // delete.
    const bool had_user_value = (info->flags & PREF_FLAG_USER_VALUE) != 0;
    // Without a usable user entry the node starts from an empty dictionary and empty arrays, so
    // that nothing old is merged in.
    if (!had_user_value || info->user_count == 0 || info->user_values.empty()) {
        info->user_value = Dictionary{};
        info->user_values.clear();
        info->user_keys.clear();
    }
    info->user_values.resize(1); // its one element is refilled below
    info->user_keys.resize(1);
    info->user_count = 1;
    info->user_index = 0;
    info->flags |= PREF_FLAG_ELEMENT_MODE;
    Value &element = info->user_values[0];
    const Dictionary *default_entry = info->default_value && info->default_count > 0
                                          ? std::as_const(info->default_values[0]).as<Dictionary>()
                                          : nullptr;

    // Filled outside the node and moved back afterwards, so default and user values can be
    // compared while the new entry takes shape.
    Dictionary entry = entry_to_refill(element);
    put_resp_data(&cursor, entry, default_entry);
    element = std::move(entry);

    // An empty entry means that label, flags and response were all left out and no other keys were
    // carried over. It is then removed from the user's values if it was there; if it was not,
    // nothing needs to be done.
    if (!element.as<Dictionary>()->empty()) {
        // The button is written with one modifier key only; other entries the file held all
        // meant the same modifiers and are dropped with it.
        info->user_keys[0] = QD_NO_MODIFIERS_KEY;
        info->user_value = Dictionary{};
        put_pref(node);
        put_top_pref(node);
    } else if (had_user_value) {
        del_pref(node);
        del_top_pref(node);
    }
    info->work_data = nullptr;
}

// Counterpart of get_resp_data for a button's own response, with menus allowed.
void put_resp_data(response_cursor *cursor, Dictionary &entry, const Dictionary *default_entry) {
    fill_entry(cursor, entry, default_entry, true);
}

// The action count and the action codes always have to agree; the mask adds further fields. With a
// mask of 0 the same action matches whatever modifiers, sequence or ch12 value it carries. The
// equal count also keeps the index inside the block.
bool check_response(const response_cursor *c, uint16_t count, const act_item *list, uint8_t mask) {
    qd_response_block_view view{};
    if (!read_current_block(c, &view) || view.header.num_actions != count)
        return false;
    for (uint16_t i = 0; i < count; ++i) {
        const act_item a = qd_response_block_action(view, i);
        const act_item &want = list[i];
        if (a.act != want.act)
            return false;
        if ((mask & QD_MATCH_MODS) && a.mods != want.mods)
            return false;
        if ((mask & QD_MATCH_ACT_SEQ) && a.act_seq != want.act_seq)
            return false;
        if ((mask & QD_MATCH_CH12) && action_ch12(a) != action_ch12(want))
            return false;
        if ((mask & QD_MATCH_EXTRA_INFO) && a.extra_info != want.extra_info)
            return false;
    }
    return true;
}

namespace {
// Shared by the recognise and the make function, so both settle on the same row.
const stdresp_row *matching_standard_row(const response_cursor *c) {
    for (const auto &row : stdresp_table)
        if (check_response(c, row.count, row.list, row.mask))
            return &row;
    return nullptr;
}
} // namespace

bool is_standard_response(const response_cursor *c) {
    return matching_standard_row(c) != nullptr;
}
bool is_menu_response(const response_cursor *c) {
    // The mask is 0 because the action's ch12 field holds the number of items, which varies from
    // menu to menu.
    return check_response(c, 1, menu_action, 0);
}
bool is_launchURL_response(const response_cursor *c) {
    // The URL itself sits in the dataspace, so the one action is enough to tell the kind. The file
    // and text kinds below work the same way.
    return check_response(c, 1, launch_url_actlist, 0);
}
bool is_launchfile_response(const response_cursor *c) {
    return check_response(c, 1, launch_file_actlist, 0);
}
bool is_pastetext_response(const response_cursor *c) {
    return check_response(c, 1, paste_text_actlist, 0);
}

// At least one action is required, since the loop would accept an empty block. The marker of an
// empty keystroke list passes as well, having the same action code.
bool is_keystroke_response(const response_cursor *c) {
    qd_response_block_view view{};
    if (!read_current_block(c, &view) || view.header.num_actions < 1)
        return false;
    for (uint16_t i = 0; i < view.header.num_actions; ++i)
        if (qd_response_block_action(view, i).act != QD_ACT_KEYSTROKE)
            return false;
    return true;
}

bool is_moreclicks_response(const response_cursor *c) {
    qd_response_block_view view{};
    if (!read_current_block(c, &view))
        return false;
    const uint16_t n = view.header.num_actions;
    // Accepts a single or a double click; it also keeps n within the four-element array below.
    if (n != 2 && n != 4)
        return false;
    act_item a[4];
    for (uint16_t i = 0; i < n; ++i)
        a[i] = qd_response_block_action(view, i);
    // The last action may end a click or a drag, so both sequence values are accepted.
    auto is_up_seq = [](uint8_t seq) {
        return seq == QD_SEQ_RELEASE || seq == QD_SEQ_LATCH_RELEASE;
    };
    if (n == 2) {
        if (a[0].act_seq != QD_SEQ_PRESS || !is_up_seq(a[1].act_seq))
            return false;
    } else {
        // A double click has to repeat the same down and up. A left click followed by a right
        // click is refused here.
        if (a[0].act_seq != QD_SEQ_PRESS || a[1].act_seq != QD_SEQ_PRESS ||
            a[2].act_seq != QD_SEQ_PRESS || !is_up_seq(a[3].act_seq) || a[0].act != a[2].act ||
            a[1].act != a[3].act)
            return false;
    }
    // After the checks above the first two actions stand for the whole pattern.
    const int16_t down = a[0].act, up = a[1].act;
    if ((down == QD_ACT_LEFT_DOWN && up == QD_ACT_LEFT_UP) ||
        (down == QD_ACT_RIGHT_DOWN && up == QD_ACT_RIGHT_UP) ||
        (down == QD_ACT_MIDDLE_DOWN && up == QD_ACT_MIDDLE_UP))
        return true;
    if (down != QD_ACT_OTHER_DOWN || up != QD_ACT_OTHER_UP)
        return false;
    // The other-button codes cover several buttons, but the file has names for 4 and 5 only. All
    // actions have to name the same one.
    const uint16_t button = action_ch12(a[0]);
    if (button != 4 && button != 5)
        return false;
    for (uint16_t i = 1; i < n; ++i)
        if (action_ch12(a[i]) != button)
            return false;
    return true;
}

std::optional<Value> make_standard_pref(response_cursor *c) {
    // Looked up before the block is consumed, since afterwards the cursor stands on the next one.
    const stdresp_row *row = matching_standard_row(c);
    consume_block(c);
    if (!row) {
        pref_message("Quilldeck Background: Cannot make standard prefs - no matching response");
        return Value("Click");
    }
    return Value(row->name);
}

// Reads the menu's own block and then its items, which follow it in the set. If the block
// announces 5 items but the third is not found in its place, the menu is written with two.
std::optional<Value> make_menu_pref(response_cursor *c) {
    qd_response_block_view base{};
    const bool readable = read_current_block(c, &base) && base.header.num_actions >= 1;
    consume_block(c);
    if (!readable)
        return std::nullopt;
    // The base block has been consumed, but its view still points into the set, so the count can
    // be read from its action.
    const uint16_t count = action_ch12(qd_response_block_action(base, 0));
    const qd_response_block_header saved = c->header;
    Array items;
    for (uint16_t i = 1; i <= count; ++i) {
        qd_response_block_view item{};
        // Only this menu's own item blocks, in order; anything else ends the menu.
        if (!read_current_block(c, &item) || item.header.button_id != saved.button_id ||
            item.header.mods != saved.mods || item.header.menu_index != i)
            break;
        // fill_entry takes the label and flags from the cursor's header, so the item's header has
        // to be in place first.
        c->header = item.header;
        Dictionary entry;
        fill_entry(c, entry, nullptr, false); // consumes the item block
        items.push_back(std::move(entry));
    }
    // fill_entry goes on with the button itself after this, so its own header has to be back.
    c->header = saved;
    return Value(std::move(items));
}

std::optional<Value> make_launchURL_pref(response_cursor *c) {
    static const dataspace_messages messages = {
        "Quilldeck Background: Cannot make Launch URL prefs - invalid dataspace block",
        "Quilldeck Background: Cannot make Launch URL prefs - mismatched dataspace length",
        "Quilldeck Background: Cannot make Launch URL prefs - no string"};
    return make_text_pref(c, messages, qd::cf::system_encoding());
}

std::optional<Value> make_pastetext_pref(response_cursor *c) {
    static const dataspace_messages messages = {
        "Quilldeck Background: Cannot make paste text prefs - invalid dataspace block",
        "Quilldeck Background: Cannot make paste text prefs - mismatched dataspace length",
        "Quilldeck Background: Cannot make paste text prefs - no string"};
    return make_text_pref(c, messages, Encoding::UTF8);
}

std::optional<Value> make_launchfile_pref(response_cursor *c) {
    static const dataspace_messages messages = {
        "Quilldeck Background: Cannot make launch file prefs - invalid dataspace block",
        "Quilldeck Background: Cannot make launch file prefs - mismatched dataspace length",
        "Quilldeck Background: Cannot make launch file prefs - no CFData"};
    auto data = take_dataspace(c, messages);
    if (!data)
        return std::nullopt;
    // Reported in the same way as a missing string, so the response is left out of the entry.
    if (data->empty()) { // an alias without bytes refers to nothing
        pref_message(messages.nothing);
        return std::nullopt;
    }
    return Value(Data(data->begin(), data->end()));
}

std::optional<Value> make_keystroke_pref(response_cursor *c) {
    qd_response_block_view view{};
    const bool readable = read_current_block(c, &view);
    // Consumed before the outcome is known, so that a failure also leaves the cursor on the next
    // block.
    consume_block(c);
    if (!readable) {
        pref_message("Quilldeck Background: Cannot make keystroke prefs - no array");
        return std::nullopt;
    }
    Array strokes;
    // The empty keystroke response is written as no keystrokes, and read back as itself.
    if (view.header.num_actions == 1 &&
        action_ch12(qd_response_block_action(view, 0)) == QD_NO_KEYSTROKE)
        return Value(std::move(strokes));
    for (uint16_t i = 0; i < view.header.num_actions; ++i) {
        const act_item a = qd_response_block_action(view, i);
        // The ch12 field is the key code: Cmd with code 12 gives "Cmd+Q". A code above 127 has no
        // string and gives up the whole list, so no shortened sequence reaches the file.
        auto text = build_keystroke(static_cast<uint8_t>(a.mods & 0xFF), action_ch12(a));
        if (!text) {
            pref_message("Quilldeck Background: Cannot make keystroke prefs - no string");
            return std::nullopt;
        }
        strokes.push_back(std::move(*text));
    }
    return Value(std::move(strokes));
}

// The reverse of build_moreclicks_response. Modifiers and button are taken from the first action,
// the drag from the last.
std::optional<Value> make_moreclicks_pref(response_cursor *c) {
    qd_response_block_view view{};
    const bool readable = read_current_block(c, &view) && view.header.num_actions >= 1;
    consume_block(c);
    if (!readable) {
        pref_message("Quilldeck Background: Cannot make more clicks prefs - no dictionary");
        return std::nullopt;
    }
    const uint16_t n = view.header.num_actions;
    const act_item first = qd_response_block_action(view, 0);
    const act_item last = qd_response_block_action(view, static_cast<uint16_t>(n - 1));
    Dictionary clicks;
    const auto mods = static_cast<uint8_t>(first.mods & 0xFF);
    if (mods != 0) {
        // Nothing comes back when none of the set bits has an allowed name, as with "Hard" alone.
        // The value is then given up, so the click is not stored without its modifiers.
        auto text = prepend_modifiers(mods, QD_BOTH_EXCLUSIONS, std::nullopt);
        if (!text) {
            pref_message(
                "Quilldeck Background: Cannot make more clicks prefs - no modifiers string");
            return std::nullopt;
        }
        clicks.set("Modifiers", std::move(*text));
    }
    const char *click_id = nullptr;
    switch (first.act) {
    case QD_ACT_LEFT_DOWN:
        click_id = "Click";
        break;
    case QD_ACT_RIGHT_DOWN:
        click_id = "RightClick";
        break;
    case QD_ACT_MIDDLE_DOWN:
        click_id = "MiddleClick";
        break;
    case QD_ACT_OTHER_DOWN:
        click_id = action_ch12(first) == 4   ? "Button4Click"
                   : action_ch12(first) == 5 ? "Button5Click"
                                             : nullptr;
        break;
    default:
        break;
    }
    // Without a name the key is left out, which the read pass takes as a left click.
    if (click_id)
        clicks.set("ClickID", click_id);
    // Both values are written even when false. Four actions mean a double click, matching the
    // count the build function produces.
    clicks.set("Double", n == 4);
    clicks.set("Drag", last.act_seq == QD_SEQ_LATCH_RELEASE);
    return Value(std::move(clicks));
}
