// The request handlers: data items, data spaces, action lists and names, response blocks,
// application sets, the cache, and the event and menu requests.
#include "qd_driver_state.h"

#include "qd_driver_state_detail.h"
#include "qd_transfer.h"

#include <algorithm>
#include <cstring>
#include <span>

namespace qd::driver {

using namespace detail;

// ---------------------------------------------------------------------------------------
// Data items

void DriverState::access_data_item(bool global, const uint8_t *d, uint32_t n,
                                   const RequestContext &ctx, Reply &r) {
    // The header names length, item, direction and a zero field; what follows depends on the
    // direction. read_fields leaves the payload in the reader, and when it fails the error is
    // already in r, so the handler just returns.
    Reader in(d, n);
    uint32_t length;
    uint16_t index;
    uint8_t direction, zero;
    if (!read_fields(in, r, length, index, direction, zero))
        return;
    // The item table decides both whether the index exists and how long the item is. Both checks
    // come before the index is used, so a refused request creates no item.
    int expected = qd_data_item_length(global ? QD_DATA_GLOBAL : QD_DATA_APPLICATION, index);
    if (expected < 0) {
        r.result = kErrBadIndex;
        return;
    }
    if (length != uint32_t(expected)) {
        r.result = kErrBadLength;
        return;
    }
    ItemTable &items = global ? global_items_ : sets_[edit_set_].items;
    Bytes &item = items[index];
    // An item whose stored size does not match yet gets its initial value first, on writes as well
    // as reads. write_active_user depends on this: it copies into the stored bytes and does not
    // resize them.
    if (item.size() != length)
        item = initial_item(global, index, length);
    // Direction 2 reads the item and must carry no payload. Any other value is handled as a write,
    // which must carry exactly the announced length.
    if (direction == 2) {
        if (!read_all(in, r))
            return;
        r.data = item;
        r.result = static_cast<int16_t>(length);
        return;
    }
    if (in.remaining() != length) {
        r.result = kErrMalformed;
        return;
    }
    Bytes value(in.here(), in.here() + length);
    // This item is not stored as sent. write_active_user decides whether the claim holds, writes
    // the record itself and sets the result.
    if (global && index == QD_GDATA_ACTIVE_USER)
        return write_active_user(value, ctx, r);
    item = std::move(value);
    r.result = static_cast<int16_t>(length);
}

void DriverState::write_active_user(const Bytes &bytes, const RequestContext &ctx, Reply &r) {
    qd_active_user_record record;
    std::memcpy(&record, bytes.data(), sizeof record);
    // Only root may speak for another user.
    if (ctx.uid != 0 && ctx.uid != record.uid) {
        log("refused active-user claim for uid " + std::to_string(record.uid) + " from uid " +
            std::to_string(ctx.uid));
        r.result = kErrNotPermitted;
        return;
    }
    if (const char *why = record.action == QD_ACTIVE_USER_SET && ctx.uid != 0
                              ? claim_refusal(record.uid)
                              : nullptr) {
        log("refused active-user claim of uid " + std::to_string(record.uid) + ": " + why);
        r.result = kErrNotPermitted;
        return;
    }
    if (record.action == QD_ACTIVE_USER_SET) {
        // The next user finds the driver as it was built, not the last one's settings; the
        // same user claiming again (its agent reconnecting) keeps its own.
        if (record.uid != settings_uid_ && settings_uid_ >= 0)
            reset_user_settings();
        settings_uid_ = record.uid;
        active_uid_ = record.uid;
        active_client_ = ctx.client_id;
        log("active user " + std::to_string(record.uid));
        announce(kMessageUserAccepted, static_cast<uint32_t>(record.uid));
    } else if (record.action == QD_ACTIVE_USER_CLEAR) {
        // Another session of the same user may withdraw only its own claim: honouring it
        // would make the console session announce again, and the two would take turns.
        if (active_uid_ == record.uid && ctx.client_id != active_client_) {
            log("kept active user " + std::to_string(record.uid) +
                ": withdrawn by a connection that did not claim it");
        } else if (active_uid_ == record.uid) {
            log("active user " + std::to_string(record.uid) + " withdrawn");
            end_active_user();
        }
    } else {
        r.result = kErrMalformed;
        return;
    }
    qd_active_user_record stored{static_cast<int32_t>(active_uid_),
                                 active_uid_ >= 0 ? QD_ACTIVE_USER_SET : QD_ACTIVE_USER_CLEAR, 0};
    std::memcpy(global_items_[QD_GDATA_ACTIVE_USER].data(), &stored, sizeof stored);
    r.result = QD_GDATA_ACTIVE_USER_LEN;
}

void DriverState::client_gone(uint32_t client_id) {
    if (client_id == 0 || client_id != active_client_ || active_uid_ < 0)
        return;
    log("active user " + std::to_string(active_uid_) + " disconnected");
    end_active_user();
}

void DriverState::end_active_user() {
    const int64_t uid = active_uid_;
    active_uid_ = -1;
    active_client_ = 0;
    qd_active_user_record none{-1, QD_ACTIVE_USER_CLEAR, 0};
    std::memcpy(global_items_[QD_GDATA_ACTIVE_USER].data(), &none, sizeof none);
    // What was queued for that user is not for whoever comes next.
    events_.clear();
    announce(kMessageAnnounceAgain, static_cast<uint32_t>(uid));
}

// ---------------------------------------------------------------------------------------
// Data spaces

void DriverState::allocate_space(const uint8_t *d, uint32_t n, Reply &r) {
    Reader in(d, n);
    int16_t index, size;
    uint32_t zero;
    if (!read_all(in, r, index, size, zero))
        return;
    // A size of 0 is allowed and gives a space that exists but holds no bytes.
    if (size < 0) {
        r.result = kErrBadLength;
        return;
    }
    // Index -1 asks for a new number in the edited set and -2 for a new global one; 0 to
    // QD_LAST_GLOBAL_SPACE names the space directly. The variable also carries errors: a negative
    // value, from the range check or from new_space_number, becomes the reply result.
    int number = index;
    if (index == -1 || index == -2)
        number = new_space_number(index == -2, edit_set_);
    else if (index < 0 || index > QD_LAST_GLOBAL_SPACE)
        number = kErrBadIndex;
    if (number < 0) {
        r.result = static_cast<int16_t>(number);
        return;
    }
    // An explicit number that is already in use is resized, as the legacy loader expects.
    spaces_for(number, edit_set_)[static_cast<uint16_t>(number)] = Bytes(size, 0);
    // A caller that passed -1 or -2 learns here which number it got and needs it for every later
    // request on the space.
    r.result = static_cast<int16_t>(number);
}

void DriverState::deallocate_space(const uint8_t *d, uint32_t n, Reply &r) {
    Reader in(d, n);
    int16_t index, zero16;
    uint32_t zero;
    if (!read_all(in, r, index, zero16, zero))
        return;
    // The result for "all" is the number of spaces dropped, so it is taken before the table is
    // cleared. It can be 0, which is no error. Actions that name these spaces are left as they
    // are; append_response_block copes with a space that is gone.
    if (index == -1) {
        // "All" means the spaces of the set being edited; global ones go one by one.
        r.result = static_cast<int16_t>(sets_[edit_set_].spaces.size());
        sets_[edit_set_].spaces.clear();
        return;
    }
    if (index < 0 || index > QD_LAST_GLOBAL_SPACE) {
        r.result = kErrBadIndex;
        return;
    }
    // The result is 1 when a space was removed and kErrNotFound when the number was valid but
    // unused.
    r.result = spaces_for(index, edit_set_).erase(static_cast<uint16_t>(index)) ? 1 : kErrNotFound;
}

void DriverState::space_size(const uint8_t *d, uint32_t n, Reply &r) {
    Reader in(d, n);
    int16_t index, zero16;
    uint32_t zero;
    if (!read_all(in, r, index, zero16, zero))
        return;
    // A result of 0 means an existing empty space; a missing one gives kErrNotFound. A negative
    // index counts as missing here, whereas deallocate_space answers kErrBadIndex for one below
    // -1.
    const Bytes *space = index >= 0 ? find_space(index, edit_set_) : nullptr;
    r.result = space ? static_cast<int16_t>(space->size()) : kErrNotFound;
}

void DriverState::access_space(const uint8_t *d, uint32_t n, Reply &r) {
    Reader in(d, n);
    int16_t index;
    uint16_t length;
    uint32_t get;
    if (!read_fields(in, r, index, length, get))
        return;
    // Looked up with find and not with the index operator, so that asking for an unused number
    // does not create a space. A number out of range gets the same answer as an unused one.
    Bytes *space = nullptr;
    if (index >= 0 && index <= QD_LAST_GLOBAL_SPACE) {
        SpaceTable &table = spaces_for(index, edit_set_);
        auto it = table.find(static_cast<uint16_t>(index));
        if (it != table.end())
            space = &it->second;
    }
    if (!space) {
        r.result = kErrNotFound;
        return;
    }
    // The length may be shorter than the space. With a space of 10 bytes and a length of 4, a read
    // returns bytes 0 to 3, and a write replaces those and leaves bytes 4 to 9 alone. Only
    // allocate_space changes the size.
    if (length > space->size()) {
        r.result = kErrBadLength;
        return;
    }
    // Any nonzero value reads, and then nothing may follow the header. A write must carry exactly
    // the announced number of bytes.
    if (get) {
        if (!read_all(in, r))
            return;
        r.data.assign(space->begin(), space->begin() + length);
    } else {
        if (in.remaining() != length) {
            r.result = kErrMalformed;
            return;
        }
        if (length > 0) // an empty space has no storage to copy into
            std::memcpy(space->data(), in.here(), length);
    }
    r.result = static_cast<int16_t>(length);
}

// ---------------------------------------------------------------------------------------
// Action lists and names

namespace {
// Whether a response key names a button and menu index the driver keeps.
bool key_in_range(const qd_response_key &key) {
    // Menu index 0 is the button's own response; 1 to QD_MAX_MENU_INDEX are the entries of its
    // menu. The index is signed, so both ends need a test. Modifiers are accepted as they come.
    return key.button < QD_BUTTON_COUNT && key.menu_index >= 0 &&
           key.menu_index <= QD_MAX_MENU_INDEX;
}

// Reads a request that opens with a response key and the given fields after it: malformed
// when the sizes are wrong, a bad index when the key is out of range.
template <typename... Fields>
bool read_key_request(Reader &in, DriverState::Reply &r, qd_response_key &key, Fields &...fields) {
    // On false the error is already in r, so callers only have to return.
    if (!read_all(in, r, key, fields...))
        return false;
    if (key_in_range(key))
        return true;
    r.result = kErrBadIndex;
    return false;
}
} // namespace

void DriverState::get_action_list(const uint8_t *d, uint32_t n, bool menu, bool size_only,
                                  Reply &r) {
    Reader in(d, n);
    qd_response_key key;
    if (!read_key_request(in, r, key))
        return;
    // Without menu, the index sent by the client is ignored and the button's own list is read.
    // set_action_list is stricter and refuses a nonzero index in that case.
    int menu_index = menu ? key.menu_index : 0;
    const ResponseTable &table = responses_for(key.button, edit_set_);
    // A key with nothing stored is reported as an empty list and not as an error. The lookup must
    // not insert, or a mere query would add a response that get_response_blocks then reports.
    auto it = table.find(response_key(key.button, key.modifiers, menu_index));
    size_t count = it == table.end() ? 0 : it->second.actions.size();
    r.result = static_cast<int16_t>(count);
    // The count is in the result either way. The full form repeats it as a 16-bit value ahead of
    // the items. The iterator is used only inside the loop, which does not run when nothing was
    // found.
    if (size_only)
        return;
    put(r.data, static_cast<uint16_t>(count));
    for (size_t i = 0; i < count; ++i) {
        act_item item = it->second.actions[i];
        item.next = 0; // means nothing on the wire
        put(r.data, item);
    }
}

void DriverState::set_action_list(const uint8_t *d, uint32_t n, bool menu, Reply &r) {
    Reader in(d, n);
    qd_response_key key;
    uint16_t count;
    if (!read_fields(in, r, key, count))
        return;
    // The count is widened to 32 bits before the multiplication, and the payload must match to the
    // byte. The copy further down depends on this, because it takes in.remaining() as its size.
    if (in.remaining() != uint32_t(count) * sizeof(act_item)) {
        r.result = kErrMalformed;
        return;
    }
    if (!key_in_range(key) || (!menu && key.menu_index != 0)) {
        r.result = kErrBadIndex;
        return;
    }
    if (count > QD_MAX_ACTIONS) {
        r.result = kErrBadLength;
        return;
    }
    // The index operator creates the response if the key is new, so this comes after every check:
    // a refused request leaves no empty entry behind. The name of an existing response stays,
    // since lists and names are set separately.
    StoredResponse &response = responses_for(
        key.button, edit_set_)[response_key(key.button, key.modifiers, menu ? key.menu_index : 0)];
    response.actions.resize(count);
    // Fills the resized list exactly, because the remaining bytes were checked to be count times
    // the item size. An empty list may have no storage, hence the test.
    if (count > 0)
        std::memcpy(response.actions.data(), in.here(), in.remaining());
    for (act_item &item : response.actions)
        item.next = 0;
    // The list now belongs to whoever set it; spaces it references are the caller's.
    response.owned_spaces.clear();
    r.result = static_cast<int16_t>(count);
}

void DriverState::get_action_name(const uint8_t *d, uint32_t n, Reply &r) {
    Reader in(d, n);
    qd_response_key key;
    if (!read_key_request(in, r, key))
        return;
    const ResponseTable &table = responses_for(key.button, edit_set_);
    auto it = table.find(response_key(key.button, key.modifiers, key.menu_index));
    // The info for a key without a name is all zero except for the shortcut, which says there is
    // none. The result tells the two cases apart: 1 for a stored name, 0 for this default.
    action_list_info info{};
    info.short_cut = QD_NO_SHORTCUT;
    bool named = it != table.end() && it->second.named;
    if (named)
        info = it->second.info;
    put(r.data, info);
    r.result = named ? 1 : 0;
}

void DriverState::set_action_name(const uint8_t *d, uint32_t n, Reply &r) {
    Reader in(d, n);
    qd_response_key key;
    action_list_info info;
    if (!read_key_request(in, r, key, info))
        return;
    // The client may have filled the whole field, so the last byte is forced to zero and later
    // readers can rely on a terminated string. The padding is cleared so that its stray bytes do
    // not come back in replies.
    info.name_str[sizeof info.name_str - 1] = 0;
    info.pad = 0;
    // A name may arrive before its action list: the entry is then created with no actions, and
    // set_action_list fills it later without touching the name.
    StoredResponse &response = responses_for(
        key.button, edit_set_)[response_key(key.button, key.modifiers, key.menu_index)];
    response.info = info;
    response.named = true;
    r.result = 1;
}

// ---------------------------------------------------------------------------------------
// Response blocks

void DriverState::append_response_block(Bytes &out, ResponseKey key, const StoredResponse *response,
                                        size_t set) const {
    // Writes the layout that parse_response_block reads, with the dataspace blocks nested inside
    // the response block. A null response gives a block with the key, no actions and no shortcut,
    // so the client still gets an answer for that key.
    const size_t block = open_block(out);
    out.push_back(key_button(key));
    out.push_back(key_mods(key));
    put(out, static_cast<int16_t>(key_menu_index(key)));
    action_list_info info{};
    info.short_cut = QD_NO_SHORTCUT;
    if (response && response->named)
        info = response->info;
    put(out, info);
    const std::span<const act_item> actions =
        response ? std::span<const act_item>(response->actions) : std::span<const act_item>();
    // Counts data actions and not distinct spaces. Two actions that share space 5 are sent as two
    // dataspace blocks, 0 and 1, with the same contents.
    const auto spaces = static_cast<uint16_t>(std::count_if(
        actions.begin(), actions.end(), [](const act_item &a) { return uses_data_space(a.act); }));
    put(out, static_cast<uint16_t>(actions.size()));
    put(out, spaces);
    // Data actions get their data space back as a dataspace block, numbered from 0 in the
    // order of the actions.
    uint16_t numbered = 0;
    for (act_item item : actions) {
        item.next = 0;
        // With data actions on spaces 7 and 3, in that order, the items go out numbered 0 and 1.
        // Only the copy is renumbered, because the second loop still needs the real numbers 7 and
        // 3 to find the contents. Both loops must visit the actions in the same order.
        if (uses_data_space(item.act))
            act_item_set_ch12(item, numbered++);
        put(out, item);
    }
    numbered = 0;
    for (const act_item &item : actions) {
        if (!uses_data_space(item.act))
            continue;
        // A client can deallocate a space that an action still names. The action then gets an
        // empty dataspace block, which keeps the number of blocks equal to the count already
        // written. The cap is what the 16-bit length field can hold.
        const Bytes *space = find_space(act_item_ch12(item), set);
        const size_t length = space ? std::min<size_t>(space->size(), 0xFFFF) : 0;
        const size_t dataspace = open_block(out);
        put(out, numbered++);
        put(out, static_cast<uint16_t>(length));
        if (length > 0)
            out.insert(out.end(), space->begin(), space->begin() + static_cast<ptrdiff_t>(length));
        close_block(out, dataspace);
    }
    close_block(out, block);
}

void DriverState::append_full_response(Bytes &out, uint8_t button, uint8_t mods, size_t set) const {
    const ResponseTable &table = responses_for(button, set);
    auto base = table.find(response_key(button, mods, 0));
    const StoredResponse *response = base == table.end() ? nullptr : &base->second;
    append_response_block(out, response_key(button, mods, 0), response, set);
    // The action that opens a menu carries the number of its entries. Each entry from 1 to that
    // number gets a block, stored or not: a menu of 3 with only entry 2 stored gives four blocks,
    // the button's own included. The cap keeps a large count within the valid menu indexes.
    const act_item *menu = response ? menu_action(*response) : nullptr;
    int items = menu ? std::min<int>(act_item_ch12(*menu), QD_MAX_MENU_INDEX) : 0;
    for (int i = 1; i <= items; ++i) {
        auto item = table.find(response_key(button, mods, i));
        append_response_block(out, response_key(button, mods, i),
                              item == table.end() ? nullptr : &item->second, set);
    }
}

void DriverState::get_response_blocks(uint32_t code, const uint8_t *d, uint32_t n, Reply &r) {
    Reader in(d, n);
    // This request names a range of buttons and has its own layout; the other codes handled here
    // open with a response key.
    if (code == QD_REQ_GET_RESPONSES) {
        uint8_t first, last, mods, zero;
        uint32_t all_mods;
        if (!read_all(in, r, first, last, mods, zero, all_mods))
            return;
        // Callers ask for ranges past the last button; only real buttons are reported.
        int top = std::min<int>(last, QD_BUTTON_COUNT - 1);
        // A first button beyond the last real one runs no pass and gives an empty reply with
        // result 0, not an error.
        for (int button = first; button <= top; ++button) {
            // The table is ordered by button, then modifiers: each base response of this
            // button comes once, in ascending order of its modifiers.
            const ResponseTable &table = responses_for(static_cast<uint8_t>(button), edit_set_);
            // Starts at the lowest possible key of the button and stops at the next button, since
            // one table can hold several. Menu entries are skipped because append_full_response
            // writes them behind their base response; an entry without a base response is
            // therefore not reported.
            for (auto it = table.lower_bound(response_key(static_cast<uint8_t>(button), 0, 0));
                 it != table.end() && key_button(it->first) == button; ++it)
                if (key_menu_index(it->first) == 0 && (all_mods || key_mods(it->first) == mods))
                    append_full_response(r.data, static_cast<uint8_t>(button), key_mods(it->first),
                                         edit_set_);
        }
        r.result = 0;
        return;
    }
    qd_response_key key;
    if (!read_key_request(in, r, key))
        return;
    // A full response starts from the button's own entry, so a key that names a menu entry is
    // refused.
    if (code == QD_REQ_GET_FULL_RESPONSE && key.menu_index != 0) {
        r.result = kErrBadIndex;
        return;
    }
    if (code == QD_REQ_GET_FULL_RESPONSE) {
        append_full_response(r.data, key.button, key.modifiers, edit_set_);
    } else {
        // The remaining request returns the one block of the given key, which may be a menu entry.
        // If nothing is stored, that block is empty.
        const ResponseTable &table = responses_for(key.button, edit_set_);
        ResponseKey k = response_key(key.button, key.modifiers, key.menu_index);
        auto it = table.find(k);
        append_response_block(r.data, k, it == table.end() ? nullptr : &it->second, edit_set_);
    }
    r.result = 0;
}

namespace {

// One response block after its checks. Its data actions still carry the ds_index numbers of the
// block; set_response_data turns them into driver space numbers.
struct ParsedResponse {
    qd_response_key key;
    action_list_info info;
    std::vector<act_item> actions;
    std::map<uint16_t, Bytes> spaces; // by ds_index
};

// Checks one response block completely; false on anything out of shape.
bool parse_response_block(const uint8_t *p, uint32_t n, ParsedResponse &out) {
    // Button at 0, modifiers at 1, menu index at 2, the info from 4, the action count at 40 and
    // the space count at 42, which makes 44 bytes before the first action.
    constexpr uint32_t kHeader = 44;
    if (n < kHeader)
        return false;
    out.key.button = p[0];
    out.key.modifiers = p[1];
    std::memcpy(&out.key.menu_index, p + 2, 2);
    std::memcpy(&out.info, p + 4, sizeof out.info);
    uint16_t num_actions, num_spaces;
    std::memcpy(&num_actions, p + 40, 2);
    std::memcpy(&num_spaces, p + 42, 2);
    if (out.key.button >= QD_BUTTON_COUNT || out.key.menu_index < 0 ||
        out.key.menu_index > QD_MAX_MENU_INDEX || num_actions > QD_MAX_ACTIONS)
        return false;
    // The subtraction cannot wrap because n is at least the header size by now.
    if (n - kHeader < uint32_t(num_actions) * sizeof(act_item))
        return false;
    out.actions.resize(num_actions);
    if (num_actions)
        std::memcpy(out.actions.data(), p + kHeader, num_actions * sizeof(act_item));
    uint32_t offset = kHeader + num_actions * uint32_t(sizeof(act_item));
    // Each dataspace block is validated against the bytes that are left. Its contents start with a
    // 16-bit index and a 16-bit length, hence the minimum of 4.
    for (uint16_t i = 0; i < num_spaces; ++i) {
        uint32_t length = 0;
        const uint8_t *ds = QDTransferValidate(p + offset, n - offset, &length);
        if (!ds || length < 4)
            return false;
        // Moves past the whole block, whereas length covers only its contents. The size is read
        // only after the block has been validated.
        offset += QDTransferBlockLength(p + offset);
        uint16_t index, ds_length;
        std::memcpy(&index, ds, 2);
        std::memcpy(&ds_length, ds + 2, 2);
        // The inner length must agree with the block: contents of 14 bytes must announce 10. A
        // repeated index is refused, since the actions could not tell which of the two they mean.
        if (ds_length != length - 4 || out.spaces.count(index))
            return false;
        out.spaces[index] = Bytes(ds + 4, ds + length);
    }
    if (offset != n)
        return false; // nothing may follow the last dataspace block
    // Each data action must name a dataspace of this block; set_response_data relies on that when
    // it renumbers. The reverse is not required: a dataspace that no action names is accepted and
    // still takes a number. Two actions may name the same one and then share it.
    for (act_item &item : out.actions) {
        item.next = 0;
        if (uses_data_space(item.act) && !out.spaces.count(act_item_ch12(item)))
            return false;
    }
    out.info.name_str[sizeof out.info.name_str - 1] = 0;
    out.info.pad = 0;
    return true;
}

} // namespace

// Walks every action of every response in the table. Only data actions count, because in others
// the same field has another use, such as the size of a menu.
bool DriverState::space_referenced(const ResponseTable &table, uint16_t index) const {
    for (const auto &entry : table)
        for (const act_item &item : entry.second.actions)
            if (uses_data_space(item.act) && act_item_ch12(item) == index)
                return true;
    return false;
}

// Frees the spaces that the driver allocated for a response which is being replaced. Both lists
// are emptied first: the response's own actions must not count as users of its spaces, and a
// second call finds nothing left to free.
void DriverState::release_owned_spaces(StoredResponse &response, size_t set, ResponseTable &table) {
    std::vector<uint16_t> owned = std::move(response.owned_spaces);
    response.actions.clear();
    // Besides the given table, the one that normally uses this kind of number is searched: the
    // set's own responses for application spaces, the global responses for global ones. The
    // pointer comparison avoids searching the same table twice.
    for (uint16_t index : owned) {
        // A per-item caller may have copied the list elsewhere; keep what is still used.
        if (space_referenced(table, index) ||
            (index < QD_FIRST_GLOBAL_SPACE && &table != &sets_[set].responses &&
             space_referenced(sets_[set].responses, index)) ||
            (index >= QD_FIRST_GLOBAL_SPACE && &table != &global_responses_ &&
             space_referenced(global_responses_, index)))
            continue;
        spaces_for(index, set).erase(index);
    }
}

void DriverState::set_response_data(const uint8_t *d, uint32_t n, Reply &r) {
    // Check the whole set before touching anything, so a bad block changes nothing.
    std::vector<ParsedResponse> parsed;
    // Counted separately because spaces of preset buttons come from the global range and the
    // others from the edited set; room in one does not help the other.
    size_t global_needed = 0, local_needed = 0;
    // Every byte must belong to a valid block: trailing bytes are as bad as a broken block.
    for (uint32_t offset = 0; offset < n;) {
        // An empty request does not enter this loop. It changes nothing and is answered with 0
        // blocks.
        uint32_t length = 0;
        const uint8_t *block = QDTransferValidate(d + offset, n - offset, &length);
        ParsedResponse response;
        if (!block || !parse_response_block(block, length, response)) {
            r.result = kErrMalformed;
            return;
        }
        offset += QDTransferBlockLength(d + offset);
        (qd_is_preset_button(response.key.button) ? global_needed : local_needed) +=
            response.spaces.size();
        parsed.push_back(std::move(response));
    }
    size_t global_free = (QD_LAST_GLOBAL_SPACE - QD_FIRST_GLOBAL_SPACE + 1) - global_spaces_.size();
    size_t local_free =
        (QD_LAST_APP_SPACE - QD_FIRST_APP_SPACE + 1) - sets_[edit_set_].spaces.size();
    // Spaces the replaced responses own come back before the new ones are taken.
    for (const ParsedResponse &p : parsed) {
        // Uses the same rule for what is replaced as the storing loop below, and the two must be
        // changed together. With 3 numbers free and a replaced response that owns 2, a request for
        // 5 spaces passes the check that follows and one for 6 is refused.
        const ResponseTable &table = responses_for(p.key.button, edit_set_);
        for (const auto &[key, stored] : table) {
            bool replaced = key_button(key) == p.key.button && key_mods(key) == p.key.modifiers &&
                            (p.key.menu_index == 0 || key_menu_index(key) == p.key.menu_index);
            if (replaced)
                for (uint16_t index : stored.owned_spaces)
                    ++(index >= QD_FIRST_GLOBAL_SPACE ? global_free : local_free);
        }
    }
    if (global_needed > global_free || local_needed > local_free) {
        r.result = kErrNoSpace;
        return;
    }

    for (ParsedResponse &p : parsed) {
        ResponseTable &table = responses_for(p.key.button, edit_set_);
        // A button's own response replaces its whole menu; an item replaces itself.
        for (auto it = table.begin(); it != table.end();) {
            // A block for button 2 with menu index 0 removes that button's own response and all
            // its menu entries under the same modifiers; a block for entry 3 removes only entry 3.
            // The base block must therefore come before its entries in a request, or it would wipe
            // them again. append_full_response writes them in that order.
            bool replaced =
                key_button(it->first) == p.key.button && key_mods(it->first) == p.key.modifiers &&
                (p.key.menu_index == 0 || key_menu_index(it->first) == p.key.menu_index);
            if (!replaced) {
                ++it;
                continue;
            }
            // Moved out because erasing destroys the entry, while its list of owned spaces is
            // still needed. The entry must be gone from the table before the release looks for
            // remaining users, and the release comes before new numbers are taken so that they can
            // be reused.
            StoredResponse old = std::move(it->second);
            it = table.erase(it);
            release_owned_spaces(old, edit_set_, table);
        }
        // A response set this way counts as named even if its name is empty, so get_action_name
        // answers 1 for it from now on.
        StoredResponse stored;
        stored.info = p.info;
        stored.named = true;
        stored.actions = std::move(p.actions);
        bool global = qd_is_preset_button(p.key.button);
        std::map<uint16_t, uint16_t> number_of; // ds_index -> driver space
        for (auto &[ds_index, bytes] : p.spaces) {
            int number = new_space_number(global, edit_set_);
            if (number < 0) { // cannot happen after the count above; stay safe anyway
                r.result = kErrNoSpace;
                return;
            }
            // Stored before the next number is asked for, so that the number already counts as
            // taken.
            spaces_for(number, edit_set_)[static_cast<uint16_t>(number)] = std::move(bytes);
            number_of[ds_index] = static_cast<uint16_t>(number);
            // The driver chose these spaces itself, so it also frees them when the response is
            // replaced. Spaces that a client allocated are not on this list.
            stored.owned_spaces.push_back(static_cast<uint16_t>(number));
        }
        // If ds_index 0 and 1 became spaces 12 and 15, actions that carry 0 and 1 now carry 12 and
        // 15. The lookup finds an entry for each of them because parse_response_block refused
        // actions without a dataspace.
        for (act_item &item : stored.actions)
            if (uses_data_space(item.act))
                act_item_set_ch12(item, number_of[act_item_ch12(item)]);
        table[response_key(p.key.button, p.key.modifiers, p.key.menu_index)] = std::move(stored);
    }
    r.result = static_cast<int16_t>(std::min<size_t>(parsed.size(), INT16_MAX));
}

// ---------------------------------------------------------------------------------------
// Application sets

std::optional<size_t> DriverState::find_set_by_label(const std::string &label) const {
    // Searches from set 0 on, so the first of several equal labels wins. The position is the set
    // number that clients see.
    for (size_t i = 0; i < sets_.size(); ++i)
        if (sets_[i].label == label)
            return i;
    return std::nullopt;
}

void DriverState::switch_app(const uint8_t *d, uint32_t n, Reply &r) {
    Reader in(d, n);
    uint32_t length;
    // The order matters: the length is compared with the remaining bytes and with zero before it
    // is used to look at the last byte, which must be the terminator.
    if (!in.get(length) || in.remaining() != length || length == 0 || in.here()[length - 1] != 0) {
        r.result = kErrMalformed;
        return;
    }
    // The name ends at its first zero byte; anything between that and the final one is ignored.
    std::string name(reinterpret_cast<const char *>(in.here()),
                     strnlen(reinterpret_cast<const char *>(in.here()), length));
    // Set 0 is the fallback for programs without a set of their own, so the search starts at 1.
    // Only the set in play changes here; the edited set stays, and a client can edit one set while
    // another is played.
    size_t chosen = 0;
    for (size_t i = 1; i < sets_.size(); ++i)
        if (sets_[i].app_name == name) {
            chosen = i;
            break;
        }
    if (chosen != play_set_)
        log("application set " + sets_[chosen].label + " for " + name);
    play_set_ = chosen;
    r.result = static_cast<int16_t>(chosen);
}

void DriverState::current_edit_app(const uint8_t *d, uint32_t n, Reply &r) {
    std::vector<std::string> parts;
    if (!split_strings(d, n, 2, parts)) {
        r.result = kErrMalformed;
        return;
    }
    const std::string &label = parts[0], &name = parts[1];
    if (label.size() > 31 || name.size() > 127) {
        r.result = kErrBadLength;
        return;
    }
    if (label.empty() && name.empty()) {
        edit_set_ = 0;
        r.result = 1;
        return;
    }
    if (auto found = find_set_by_label(label)) {
        edit_set_ = *found;
        if (!name.empty())
            sets_[*found].app_name = name;
        r.result = 1;
        return;
    }
    if (sets_.size() >= QD_MAX_APPLICATION_SETS) {
        r.result = kErrNoSpace;
        return;
    }
    // A new set starts as the default set plays, its data spaces with it since its responses
    // name them: every button keeps working with the application in front, and what the
    // user then changes is the difference. The legacy items stay the old files' business.
    const ApplicationSet &defaults = sets_.front();
    ApplicationSet set{label, name, defaults.responses, {}, defaults.spaces};
    if (auto scrolling = defaults.items.find(QD_ADATA_SCROLL_SETTINGS);
        scrolling != defaults.items.end())
        set.items.insert(*scrolling);
    sets_.push_back(std::move(set));
    edit_set_ = sets_.size() - 1;
    log("new application set " + label + " (" + name + ")");
    r.result = 1;
}

void DriverState::get_app_name(const uint8_t *d, uint32_t n, bool edited, Reply &r) {
    // The request data matters only when the client asks for a set by number; for the edited set
    // it is not looked at.
    size_t index = edit_set_;
    if (!edited) {
        Reader in(d, n);
        int16_t requested;
        if (!read_all(in, r, requested))
            return;
        if (requested < 0 || size_t(requested) >= sets_.size()) {
            r.result = kErrBadIndex;
            return;
        }
        index = static_cast<size_t>(requested);
    }
    const ApplicationSet &set = sets_[index];
    // Both strings keep their terminator so that the client can split them even if one is empty: a
    // set labelled Games without an application gives Games followed by two zero bytes.
    r.data.insert(r.data.end(), set.label.begin(), set.label.end());
    r.data.push_back(0);
    r.data.insert(r.data.end(), set.app_name.begin(), set.app_name.end());
    r.data.push_back(0);
    r.result = 1;
}

void DriverState::remove_set(size_t index) {
    sets_.erase(sets_.begin() + static_cast<std::ptrdiff_t>(index));
    // Later sets move down by one, and positions must follow. If set 2 is removed, position 4
    // becomes 3, position 1 stays and position 2 falls back to set 0. The caller must not pass 0,
    // since the fallback has to remain.
    auto adjust = [&](size_t &current) {
        if (current == index)
            current = 0;
        else if (current > index)
            --current;
    };
    adjust(edit_set_);
    adjust(play_set_);
}

void DriverState::delete_app_name(const uint8_t *d, uint32_t n, Reply &r) {
    std::vector<std::string> parts;
    if (!split_strings(d, n, 1, parts)) {
        r.result = kErrMalformed;
        return;
    }
    // Starts at 1 so that set 0 cannot be deleted, even if its application name matches. Only the
    // first match goes.
    for (size_t i = 1; i < sets_.size(); ++i)
        if (sets_[i].app_name == parts[0]) {
            // Logged first, because the label is gone once the set is removed.
            log("application set " + sets_[i].label + " deleted");
            remove_set(i);
            r.result = 1;
            return;
        }
    r.result = kErrNotFound;
}

void DriverState::access_cache(const uint8_t *d, uint32_t n, Reply &r) {
    Reader in(d, n);
    uint32_t length;
    int16_t index;
    uint8_t direction, zero;
    if (!read_fields(in, r, length, index, direction, zero))
        return;
    if (index < 0 || index >= QD_CACHE_SLOTS) {
        r.result = kErrBadIndex;
        return;
    }
    if (direction == 2) {
        if (!read_all(in, r))
            return;
        // A slot that was not written yet reads as empty, with a count of 0 and result 1, and the
        // read does not create it.
        auto it = cache_.find(index);
        const Bytes empty;
        const Bytes &bytes = it == cache_.end() ? empty : it->second.bytes;
        uint32_t count = static_cast<uint32_t>(std::min<size_t>(length, bytes.size()));
        r.data.assign(bytes.begin(), bytes.begin() + count);
        // The count comes after the bytes, not before them. It is the smaller of the requested
        // length and what the slot holds.
        put(r.data, count);
        r.result = 1;
        return;
    }
    if (in.remaining() != length) {
        r.result = kErrMalformed;
        return;
    }
    // Data beyond the limit is cut off and not refused; the accepted count in the reply is how the
    // client learns of it.
    uint32_t accepted = static_cast<uint32_t>(std::min<size_t>(length, QD_MAX_CACHE_BYTES));
    CacheSlot &slot = cache_[index];
    slot.bytes.assign(in.here(), in.here() + accepted);
    // Copies of the edited set's label and application name at the time of writing. Renaming or
    // deleting that set later does not change them.
    slot.label = sets_[edit_set_].label;
    slot.app_name = sets_[edit_set_].app_name;
    put(r.data, accepted);
    r.result = 1;
}

// ---------------------------------------------------------------------------------------
// Events and menus

void DriverState::next_event(const RequestContext &ctx, Reply &r) {
    if (events_.empty()) {
        r.result = 0;
        return;
    }
    const QueuedEvent &event = events_.front();
    // A reply that will not fit is asked for again after the client grew its area, so the
    // event must still be there then.
    uint64_t block_length = uint64_t(event.data.size()) + 8;
    // Code and data are copied before the event is removed, since the reference ends with it. The
    // comparison is strict: 24 bytes of data make 32, so a capacity of 32 keeps the event in the
    // queue and 33 removes it.
    r.result = event.code;
    r.data = event.data;
    if (block_length < ctx.reply_capacity)
        events_.pop_front();
}

void DriverState::check_menu_size(Reply &r) {
    if (!menu_) {
        r.result = kErrNotFound;
        return;
    }
    // Tells a client how many names to make room for before it calls get_menu_names.
    put(r.data, static_cast<uint16_t>(menu_->names.size()));
    put(r.data, static_cast<uint16_t>(menu_->button));
    r.result = 1;
}

void DriverState::get_menu_names(const uint8_t *d, uint32_t n, Reply &r) {
    Reader in(d, n);
    int16_t capacity;
    if (!read_all(in, r, capacity))
        return;
    if (!menu_) {
        r.result = kErrNotFound;
        return;
    }
    // Capacity is a number of names, not of bytes. Too little room is refused as a whole, so a
    // client does not show a shortened menu as if it were complete.
    if (capacity < 0 || size_t(capacity) < menu_->names.size()) {
        r.result = kErrBadLength;
        return;
    }
    // Each name fills a field of 32 bytes padded with zeros. At most 31 characters are copied, so
    // even a 40-character name ends in a zero byte.
    for (const std::string &name : menu_->names) {
        char field[32] = {};
        std::memcpy(field, name.data(), std::min<size_t>(name.size(), 31));
        r.data.insert(r.data.end(), field, field + sizeof field);
    }
    // Button and modifiers follow the last name, so they start at 32 times the number of names.
    put(r.data, static_cast<uint32_t>(menu_->button));
    put(r.data, static_cast<uint32_t>(menu_->mods));
    r.result = static_cast<int16_t>(menu_->names.size());
}

void DriverState::execute_menu_item(const uint8_t *d, uint32_t n, Reply &r) {
    Reader in(d, n);
    int16_t item;
    if (!read_all(in, r, item))
        return;
    if (!menu_) {
        r.result = kErrNotFound;
        return;
    }
    // Entries count from 1, because menu index 0 is the button's own response.
    if (item < 1 || item > menu_->items) {
        r.result = kErrBadIndex;
        return;
    }
    // Looks in the set in play and not in the edited one, so an open settings window does not
    // change what a menu does.
    const ResponseTable &table = responses_for(menu_->button, play_set_);
    auto it = table.find(response_key(menu_->button, menu_->mods, item));
    log("menu item " + std::to_string(item) + " of button " + std::to_string(menu_->button));
    // An entry without a stored response does nothing and is still answered with success.
    if (it != table.end()) {
        StoredResponse response = it->second; // playing may replace the menu
        play_response(response, menu_->button, menu_->mods, play_set_, true);
    }
    r.result = 1;
}

} // namespace qd::driver
