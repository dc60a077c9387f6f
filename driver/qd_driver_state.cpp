#include "qd_driver_state.h"

#include "qd_transfer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <set>

namespace qd::driver {

namespace {

// Bounds-checked reading of request data.
class Reader {
public:
    Reader(const uint8_t *data, uint32_t length) : data_(data), length_(length) {}
    template <typename T> bool get(T &value) {
        if (length_ - offset_ < sizeof(T))
            return false;
        std::memcpy(&value, data_ + offset_, sizeof(T));
        offset_ += sizeof(T);
        return true;
    }
    const uint8_t *here() const { return data_ + offset_; }
    uint32_t remaining() const { return length_ - offset_; }
    void skip(uint32_t n) { offset_ += std::min(n, remaining()); }

private:
    const uint8_t *data_;
    uint32_t length_;
    uint32_t offset_ = 0;
};

template <typename T> void put(Bytes &out, const T &value) {
    const auto *p = reinterpret_cast<const uint8_t *>(&value);
    out.insert(out.end(), p, p + sizeof(T));
}

// Appends a complete transfer block around payload.
void append_block(Bytes &out, const Bytes &payload) {
    size_t start = out.size();
    out.resize(start + payload.size() + QD_TRANSFER_MIN_LENGTH);
    qdtransfer_block cursor;
    QDTransferStart(&cursor, out.data() + start, static_cast<uint32_t>(out.size() - start));
    QDTransferAdd(&cursor, payload.data(), static_cast<uint32_t>(payload.size()));
    QDTransferEnd(&cursor);
}

bool uses_data_space(int16_t act) {
    return act == QD_ACT_LAUNCH_URL || act == QD_ACT_LAUNCH_FILE || act == QD_ACT_PASTE_TEXT;
}

// The single pop-up menu action of a menu response, or null.
const act_item *menu_action(const StoredResponse &response) {
    for (const act_item &item : response.actions)
        if (item.act == QD_ACT_POPUP_MENU)
            return &item;
    return nullptr;
}

// Splits data made of NUL-terminated strings; false unless it is exactly `count` strings.
bool split_strings(const uint8_t *d, uint32_t n, size_t count, std::vector<std::string> &out) {
    out.clear();
    if (n == 0 || d[n - 1] != 0)
        return false;
    const char *p = reinterpret_cast<const char *>(d);
    const char *end = p + n;
    while (p < end) {
        size_t len = strnlen(p, end - p);
        out.emplace_back(p, len);
        p += len + 1;
    }
    return out.size() == count;
}

std::string action_text(const act_item &item) {
    char buf[96];
    uint16_t ch12 = act_item_ch12(item);
    switch (item.act) {
    case QD_ACT_LEFT_DOWN:
        return "left button down";
    case QD_ACT_LEFT_UP:
        return "left button up";
    case QD_ACT_RIGHT_DOWN:
        return "right button down";
    case QD_ACT_RIGHT_UP:
        return "right button up";
    case QD_ACT_MIDDLE_DOWN:
        return "middle button down";
    case QD_ACT_MIDDLE_UP:
        return "middle button up";
    case QD_ACT_OTHER_DOWN:
        std::snprintf(buf, sizeof buf, "button %u down", ch12);
        return buf;
    case QD_ACT_OTHER_UP:
        std::snprintf(buf, sizeof buf, "button %u up", ch12);
        return buf;
    case QD_ACT_KEYSTROKE:
        std::snprintf(buf, sizeof buf, "keystroke key=%u mods=0x%x", ch12, item.mods);
        return buf;
    default:
        std::snprintf(buf, sizeof buf, "action 0x%04x ch12=0x%x", uint16_t(item.act), ch12);
        return buf;
    }
}

// How the device a descriptor describes presents itself; nothing when its id texts are not
// hexadecimal numbers.
std::optional<HardwareIdentity> descriptor_identity(const qd_device_descriptor &desc) {
    auto hex = [](const char *field, size_t size) -> std::optional<uint32_t> {
        std::string text(field, strnlen(field, size));
        if (text.empty() || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return std::nullopt;
        unsigned long long value = std::stoull(text, nullptr, 16);
        if (value > UINT32_MAX)
            return std::nullopt;
        return static_cast<uint32_t>(value);
    };
    auto vendor = hex(desc.vendor_id, sizeof desc.vendor_id);
    auto product = hex(desc.product_id, sizeof desc.product_id);
    if (!vendor || !product)
        return std::nullopt;
    HardwareIdentity device;
    device.bluetooth_id_source = desc.bluetooth_id_source;
    device.vendor = *vendor;
    device.product = *product;
    device.interface_number = device.bluetooth() ? 0 : desc.interface_number;
    return device;
}

} // namespace

DriverState::DriverState(DriverOutput output) : output_(std::move(output)) {
    sets_.push_back(ApplicationSet{"Default", "", {}, {}, {}});
    for (int index = 0; index < 128; ++index) {
        int length = qd_data_item_length(QD_DATA_GLOBAL, index);
        if (length > 0)
            global_items_[index] = Bytes(length, 0);
    }
    qd_active_user_record none{-1, QD_ACTIVE_USER_CLEAR, 0};
    auto &record = global_items_[QD_GDATA_ACTIVE_USER];
    std::memcpy(record.data(), &none, sizeof none);
}

void DriverState::set_driver_version(uint16_t version, uint8_t revision) {
    driver_version_ = version;
    driver_revision_ = revision;
}

// ---------------------------------------------------------------------------------------
// Request decoding

Bytes DriverState::process_request(const uint8_t *block, uint32_t capacity,
                                   const RequestContext &context) {
    Reply reply;
    uint32_t length = 0, code = 0;
    const uint8_t *data = QDTransferValidateWithRequest(block, capacity, &length, &code);
    if (!data) {
        reply.result = kErrMalformed;
    } else {
        dispatch(code, data, length, context, reply);
    }
    Bytes out(reply.data.size() + 8);
    qdtransfer_block cursor;
    QDTransferStartWithResult(&cursor, out.data(), static_cast<uint32_t>(out.size()));
    QDTransferAdd(&cursor, reply.data.data(), static_cast<uint32_t>(reply.data.size()));
    out.resize(QDTransferEndWithResult(&cursor, reply.result));
    return out;
}

void DriverState::dispatch(uint32_t code, const uint8_t *d, uint32_t n, const RequestContext &ctx,
                           Reply &r) {
    auto no_data = [&] {
        if (n != 0)
            r.result = kErrMalformed;
        return n == 0;
    };
    switch (code) {
    case QD_REQ_INITIALIZE_DRIVER: {
        Reader in(d, n);
        int16_t count;
        if (!in.get(count) || count < 0 ||
            in.remaining() != uint32_t(count) * sizeof(qd_device_descriptor)) {
            r.result = kErrMalformed;
            return;
        }
        descriptors_.resize(count);
        if (count > 0)
            std::memcpy(descriptors_.data(), in.here(), in.remaining());
        log("device descriptors: " + std::to_string(count));
        r.result = count;
        return;
    }
    case QD_REQ_ACCESS_DATA:
        return access_space(d, n, r);
    case QD_REQ_ACCESS_GLOBAL_DATA:
        return access_data_item(true, d, n, ctx, r);
    case QD_REQ_ACCESS_APP_DATA:
        return access_data_item(false, d, n, ctx, r);
    case QD_REQ_ALLOCATE_SPACE:
        return allocate_space(d, n, r);
    case QD_REQ_DEALLOCATE_SPACE:
        return deallocate_space(d, n, r);
    case QD_REQ_GET_DATA_SIZE:
        return space_size(d, n, r);
    case QD_REQ_GET_ACTION_LIST:
        return get_action_list(d, n, false, false, r);
    case QD_REQ_GET_ACTION_LIST_SIZE:
        return get_action_list(d, n, false, true, r);
    case QD_REQ_GET_MENU_ACTION_LIST:
        return get_action_list(d, n, true, false, r);
    case QD_REQ_GET_MENU_ACTION_LIST_SIZE:
        return get_action_list(d, n, true, true, r);
    case QD_REQ_GET_ACTION_NAME:
        return get_action_name(d, n, r);
    case QD_REQ_SET_ACTION_LIST:
        return set_action_list(d, n, false, r);
    case QD_REQ_SET_MENU_ACTION_LIST:
        return set_action_list(d, n, true, r);
    case QD_REQ_SET_ACTION_NAME:
        return set_action_name(d, n, r);
    case QD_REQ_GET_MOUSE_INFO: {
        if (!no_data())
            return;
        mouse_version_info info{};
        info.info_size = sizeof info;
        info.driver_version = driver_version_;
        info.driver_revision = driver_revision_;
        info.num_mice = static_cast<int8_t>(devices_.size());
        for (size_t i = 0; i < devices_.size(); ++i) {
            const qd_device_descriptor *desc = descriptor_for(devices_[i].identity);
            info.mice[i].unique_id = desc ? desc->unique_id : 0;
            info.mice[i].device_flags = desc && desc->has_wheel ? QD_DEVICE_HAS_SCROLL_WHEEL : 0;
        }
        put(r.data, info);
        r.result = 1;
        return;
    }
    case QD_REQ_DO_SWITCH_APP:
        return switch_app(d, n, r);
    case QD_REQ_CURRENT_EDIT_APP:
        return current_edit_app(d, n, r);
    case QD_REQ_GET_APP_NAME:
        return get_app_name(d, n, false, r);
    case QD_REQ_QUERY_EDIT_APP:
        if (no_data())
            get_app_name(d, n, true, r);
        return;
    case QD_REQ_DELETE_APP_NAME:
        return delete_app_name(d, n, r);
    case QD_REQ_IN_CONTROL_PANEL:
        if (n != 1) {
            r.result = kErrMalformed;
            return;
        }
        in_control_panel_ = d[0] != 0;
        r.result = 1;
        return;
    case QD_REQ_ACCESS_CACHE_DATA:
        return access_cache(d, n, r);
    case QD_REQ_GET_SINGLE_RESPONSE:
    case QD_REQ_GET_FULL_RESPONSE:
    case QD_REQ_GET_RESPONSES:
        return get_response_blocks(code, d, n, r);
    case QD_REQ_SET_RESPONSE_DATA:
        return set_response_data(d, n, r);
    case QD_REQ_GET_NEXT_BACKGROUND_EVENT:
        if (no_data())
            next_event(ctx, r);
        return;
    case QD_REQ_CLEAR_ALL_MENU_LISTS:
        if (no_data()) {
            menu_.reset();
            r.result = 1;
        }
        return;
    case QD_REQ_CHECK_MENU_SIZE:
        if (no_data())
            check_menu_size(r);
        return;
    case QD_REQ_GET_MENU_NAMES:
        return get_menu_names(d, n, r);
    case QD_REQ_EXECUTE_MENU_ITEMS:
        return execute_menu_item(d, n, r);
    default:
        r.result = kErrUnknownRequest;
        return;
    }
}

// ---------------------------------------------------------------------------------------
// Data items

void DriverState::access_data_item(bool global, const uint8_t *d, uint32_t n,
                                   const RequestContext &ctx, Reply &r) {
    Reader in(d, n);
    uint32_t length;
    uint16_t index;
    uint8_t direction, zero;
    if (!in.get(length) || !in.get(index) || !in.get(direction) || !in.get(zero)) {
        r.result = kErrMalformed;
        return;
    }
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
    if (item.size() != length)
        item.assign(length, 0);
    if (direction == 2) {
        if (in.remaining() != 0) {
            r.result = kErrMalformed;
            return;
        }
        r.data = item;
        r.result = static_cast<int16_t>(length);
        return;
    }
    if (in.remaining() != length) {
        r.result = kErrMalformed;
        return;
    }
    Bytes value(in.here(), in.here() + length);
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
    if (record.action == QD_ACTIVE_USER_SET) {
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
            active_uid_ = -1;
            active_client_ = 0;
            log("active user " + std::to_string(record.uid) + " withdrawn");
            announce(kMessageAnnounceAgain, static_cast<uint32_t>(record.uid));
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
    int64_t uid = active_uid_;
    active_uid_ = -1;
    active_client_ = 0;
    qd_active_user_record none{-1, QD_ACTIVE_USER_CLEAR, 0};
    std::memcpy(global_items_[QD_GDATA_ACTIVE_USER].data(), &none, sizeof none);
    log("active user " + std::to_string(uid) + " disconnected");
    announce(kMessageAnnounceAgain, static_cast<uint32_t>(uid));
}

void DriverState::set_item_bits(int index, size_t offset, uint16_t bits, bool on) {
    Bytes &item = global_items_[index];
    uint16_t word;
    std::memcpy(&word, item.data() + offset, sizeof word);
    word = on ? (word | bits) : (word & ~bits);
    std::memcpy(item.data() + offset, &word, sizeof word);
}

// ---------------------------------------------------------------------------------------
// Data spaces

SpaceTable &DriverState::spaces_for(int index, size_t set) {
    return index >= kFirstGlobalSpace ? global_spaces_ : sets_[set].spaces;
}

const Bytes *DriverState::find_space(int index, size_t set) const {
    const SpaceTable &table = index >= kFirstGlobalSpace ? global_spaces_ : sets_[set].spaces;
    auto it = table.find(static_cast<uint16_t>(index));
    return it == table.end() ? nullptr : &it->second;
}

int DriverState::new_space_number(bool global, size_t set) const {
    const SpaceTable &table = global ? global_spaces_ : sets_[set].spaces;
    // Application-set spaces start at 1 so that a zero ch12 never names live data.
    for (int i = global ? kFirstGlobalSpace : 1; i <= (global ? kLastGlobalSpace : 255); ++i)
        if (!table.count(static_cast<uint16_t>(i)))
            return i;
    return kErrNoSpace;
}

void DriverState::allocate_space(const uint8_t *d, uint32_t n, Reply &r) {
    Reader in(d, n);
    int16_t index, size;
    uint32_t zero;
    if (!in.get(index) || !in.get(size) || !in.get(zero) || in.remaining() != 0) {
        r.result = kErrMalformed;
        return;
    }
    if (size < 0) {
        r.result = kErrBadLength;
        return;
    }
    int number = index;
    if (index == -1 || index == -2)
        number = new_space_number(index == -2, edit_set_);
    else if (index < 0 || index > kLastGlobalSpace)
        number = kErrBadIndex;
    if (number < 0) {
        r.result = static_cast<int16_t>(number);
        return;
    }
    // An explicit number that is already in use is resized, as the legacy loader expects.
    spaces_for(number, edit_set_)[static_cast<uint16_t>(number)] = Bytes(size, 0);
    r.result = static_cast<int16_t>(number);
}

void DriverState::deallocate_space(const uint8_t *d, uint32_t n, Reply &r) {
    Reader in(d, n);
    int16_t index, zero16;
    uint32_t zero;
    if (!in.get(index) || !in.get(zero16) || !in.get(zero) || in.remaining() != 0) {
        r.result = kErrMalformed;
        return;
    }
    if (index == -1) {
        // "All" means the spaces of the set being edited; global ones go one by one.
        r.result = static_cast<int16_t>(sets_[edit_set_].spaces.size());
        sets_[edit_set_].spaces.clear();
        return;
    }
    if (index < 0 || index > kLastGlobalSpace) {
        r.result = kErrBadIndex;
        return;
    }
    r.result = spaces_for(index, edit_set_).erase(static_cast<uint16_t>(index)) ? 1 : kErrNotFound;
}

void DriverState::space_size(const uint8_t *d, uint32_t n, Reply &r) {
    Reader in(d, n);
    int16_t index, zero16;
    uint32_t zero;
    if (!in.get(index) || !in.get(zero16) || !in.get(zero) || in.remaining() != 0) {
        r.result = kErrMalformed;
        return;
    }
    const Bytes *space = index >= 0 ? find_space(index, edit_set_) : nullptr;
    r.result = space ? static_cast<int16_t>(space->size()) : kErrNotFound;
}

void DriverState::access_space(const uint8_t *d, uint32_t n, Reply &r) {
    Reader in(d, n);
    int16_t index;
    uint16_t length;
    uint32_t get;
    if (!in.get(index) || !in.get(length) || !in.get(get)) {
        r.result = kErrMalformed;
        return;
    }
    Bytes *space = nullptr;
    if (index >= 0 && index <= kLastGlobalSpace) {
        SpaceTable &table = spaces_for(index, edit_set_);
        auto it = table.find(static_cast<uint16_t>(index));
        if (it != table.end())
            space = &it->second;
    }
    if (!space) {
        r.result = kErrNotFound;
        return;
    }
    if (length > space->size()) {
        r.result = kErrBadLength;
        return;
    }
    if (get) {
        if (in.remaining() != 0) {
            r.result = kErrMalformed;
            return;
        }
        r.data.assign(space->begin(), space->begin() + length);
    } else {
        if (in.remaining() != length) {
            r.result = kErrMalformed;
            return;
        }
        std::memcpy(space->data(), in.here(), length);
    }
    r.result = static_cast<int16_t>(length);
}

// ---------------------------------------------------------------------------------------
// Action lists and names

ResponseTable &DriverState::responses_for(uint8_t button, size_t set) {
    return qd_is_preset_button(button) ? global_responses_ : sets_[set].responses;
}
const ResponseTable &DriverState::responses_for(uint8_t button, size_t set) const {
    return qd_is_preset_button(button) ? global_responses_ : sets_[set].responses;
}

namespace {
// Reads a response key; false unless the button and menu index are ones the driver keeps.
bool read_key(Reader &in, qd_response_key &key) {
    return in.get(key) && key.button < QD_BUTTON_COUNT && key.menu_index >= 0 &&
           key.menu_index <= kMaxMenuIndex;
}
} // namespace

void DriverState::get_action_list(const uint8_t *d, uint32_t n, bool menu, bool size_only,
                                  Reply &r) {
    Reader in(d, n);
    qd_response_key key;
    if (n != sizeof key) {
        r.result = kErrMalformed;
        return;
    }
    if (!read_key(in, key)) {
        r.result = kErrBadIndex;
        return;
    }
    int menu_index = menu ? key.menu_index : 0;
    const ResponseTable &table = responses_for(key.button, edit_set_);
    auto it = table.find(response_key(key.button, key.modifiers, menu_index));
    size_t count = it == table.end() ? 0 : it->second.actions.size();
    r.result = static_cast<int16_t>(count);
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
    if (n < sizeof key + sizeof count) {
        r.result = kErrMalformed;
        return;
    }
    bool key_ok = read_key(in, key);
    if (!in.get(count) || in.remaining() != uint32_t(count) * sizeof(act_item)) {
        r.result = kErrMalformed;
        return;
    }
    if (!key_ok || (!menu && key.menu_index != 0)) {
        r.result = kErrBadIndex;
        return;
    }
    if (count > kMaxActions) {
        r.result = kErrBadLength;
        return;
    }
    StoredResponse &response = responses_for(
        key.button, edit_set_)[response_key(key.button, key.modifiers, menu ? key.menu_index : 0)];
    response.actions.resize(count);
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
    if (n != sizeof key) {
        r.result = kErrMalformed;
        return;
    }
    if (!read_key(in, key)) {
        r.result = kErrBadIndex;
        return;
    }
    const ResponseTable &table = responses_for(key.button, edit_set_);
    auto it = table.find(response_key(key.button, key.modifiers, key.menu_index));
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
    if (n != sizeof key + sizeof info) {
        r.result = kErrMalformed;
        return;
    }
    if (!read_key(in, key)) {
        r.result = kErrBadIndex;
        return;
    }
    in.get(info);
    info.name_str[sizeof info.name_str - 1] = 0;
    info.pad = 0;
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
    StoredResponse empty;
    empty.info.short_cut = QD_NO_SHORTCUT;
    const StoredResponse &src = response ? *response : empty;

    Bytes payload;
    payload.push_back(key_button(key));
    payload.push_back(key_mods(key));
    put(payload, static_cast<int16_t>(key_menu_index(key)));
    action_list_info info = src.info;
    if (!src.named) {
        info = action_list_info{};
        info.short_cut = QD_NO_SHORTCUT;
    }
    put(payload, info);
    // Data actions get their data space back as a dataspace block, numbered from 0 in the
    // order of the actions.
    std::vector<act_item> actions = src.actions;
    std::vector<Bytes> spaces;
    for (act_item &item : actions) {
        item.next = 0;
        if (!uses_data_space(item.act))
            continue;
        const Bytes *space = find_space(act_item_ch12(item), set);
        spaces.push_back(space ? *space : Bytes());
        act_item_set_ch12(item, static_cast<uint16_t>(spaces.size() - 1));
    }
    put(payload, static_cast<uint16_t>(actions.size()));
    put(payload, static_cast<uint16_t>(spaces.size()));
    for (const act_item &item : actions)
        put(payload, item);
    for (size_t i = 0; i < spaces.size(); ++i) {
        Bytes ds;
        put(ds, static_cast<uint16_t>(i));
        size_t length = std::min<size_t>(spaces[i].size(), 0xFFFF);
        put(ds, static_cast<uint16_t>(length));
        ds.insert(ds.end(), spaces[i].begin(), spaces[i].begin() + length);
        append_block(payload, ds);
    }
    append_block(out, payload);
}

void DriverState::append_full_response(Bytes &out, uint8_t button, uint8_t mods, size_t set) const {
    const ResponseTable &table = responses_for(button, set);
    auto base = table.find(response_key(button, mods, 0));
    const StoredResponse *response = base == table.end() ? nullptr : &base->second;
    append_response_block(out, response_key(button, mods, 0), response, set);
    const act_item *menu = response ? menu_action(*response) : nullptr;
    int items = menu ? std::min<int>(act_item_ch12(*menu), kMaxMenuIndex) : 0;
    for (int i = 1; i <= items; ++i) {
        auto item = table.find(response_key(button, mods, i));
        append_response_block(out, response_key(button, mods, i),
                              item == table.end() ? nullptr : &item->second, set);
    }
}

void DriverState::get_response_blocks(uint32_t code, const uint8_t *d, uint32_t n, Reply &r) {
    Reader in(d, n);
    if (code == QD_REQ_GET_RESPONSES) {
        uint8_t first, last, mods, zero;
        uint32_t all_mods;
        if (n != 8 || !in.get(first) || !in.get(last) || !in.get(mods) || !in.get(zero) ||
            !in.get(all_mods)) {
            r.result = kErrMalformed;
            return;
        }
        // Callers ask for ranges past the last button; only real buttons are reported.
        int top = std::min<int>(last, QD_BUTTON_COUNT - 1);
        for (int button = first; button <= top; ++button) {
            std::set<uint8_t> keys;
            for (const auto &[key, response] : responses_for(button, edit_set_))
                if (key_button(key) == button && key_menu_index(key) == 0 &&
                    (all_mods || key_mods(key) == mods))
                    keys.insert(key_mods(key));
            for (uint8_t m : keys)
                append_full_response(r.data, static_cast<uint8_t>(button), m, edit_set_);
        }
        r.result = 0;
        return;
    }
    qd_response_key key;
    if (n != sizeof key) {
        r.result = kErrMalformed;
        return;
    }
    if (!read_key(in, key) || (code == QD_REQ_GET_FULL_RESPONSE && key.menu_index != 0)) {
        r.result = kErrBadIndex;
        return;
    }
    if (code == QD_REQ_GET_FULL_RESPONSE) {
        append_full_response(r.data, key.button, key.modifiers, edit_set_);
    } else {
        const ResponseTable &table = responses_for(key.button, edit_set_);
        ResponseKey k = response_key(key.button, key.modifiers, key.menu_index);
        auto it = table.find(k);
        append_response_block(r.data, k, it == table.end() ? nullptr : &it->second, edit_set_);
    }
    r.result = 0;
}

namespace {

struct ParsedResponse {
    qd_response_key key;
    action_list_info info;
    std::vector<act_item> actions;
    std::map<uint16_t, Bytes> spaces; // by ds_index
};

// Checks one response block completely; false on anything out of shape.
bool parse_response_block(const uint8_t *p, uint32_t n, ParsedResponse &out) {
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
        out.key.menu_index > kMaxMenuIndex || num_actions > kMaxActions)
        return false;
    if (n - kHeader < uint32_t(num_actions) * sizeof(act_item))
        return false;
    out.actions.resize(num_actions);
    if (num_actions)
        std::memcpy(out.actions.data(), p + kHeader, num_actions * sizeof(act_item));
    uint32_t offset = kHeader + num_actions * uint32_t(sizeof(act_item));
    for (uint16_t i = 0; i < num_spaces; ++i) {
        uint32_t length = 0;
        const uint8_t *ds = QDTransferValidate(p + offset, n - offset, &length);
        if (!ds || length < 4)
            return false;
        offset += QDTransferBlockLength(p + offset);
        uint16_t index, ds_length;
        std::memcpy(&index, ds, 2);
        std::memcpy(&ds_length, ds + 2, 2);
        if (ds_length != length - 4 || out.spaces.count(index))
            return false;
        out.spaces[index] = Bytes(ds + 4, ds + length);
    }
    if (offset != n)
        return false; // nothing may follow the last dataspace block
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

bool DriverState::space_referenced(const ResponseTable &table, uint16_t index) const {
    for (const auto &entry : table)
        for (const act_item &item : entry.second.actions)
            if (uses_data_space(item.act) && act_item_ch12(item) == index)
                return true;
    return false;
}

void DriverState::release_owned_spaces(StoredResponse &response, size_t set, ResponseTable &table) {
    std::vector<uint16_t> owned = std::move(response.owned_spaces);
    response.actions.clear();
    for (uint16_t index : owned) {
        // A per-item caller may have copied the list elsewhere; keep what is still used.
        if (space_referenced(table, index) ||
            (index < kFirstGlobalSpace && &table != &sets_[set].responses &&
             space_referenced(sets_[set].responses, index)) ||
            (index >= kFirstGlobalSpace && &table != &global_responses_ &&
             space_referenced(global_responses_, index)))
            continue;
        spaces_for(index, set).erase(index);
    }
}

void DriverState::set_response_data(const uint8_t *d, uint32_t n, Reply &r) {
    // Check the whole set before touching anything, so a bad block changes nothing.
    std::vector<ParsedResponse> parsed;
    size_t global_needed = 0, local_needed = 0;
    // Every byte must belong to a valid block: trailing bytes are as bad as a broken block.
    for (uint32_t offset = 0; offset < n;) {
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
    size_t global_free = (kLastGlobalSpace - kFirstGlobalSpace + 1) - global_spaces_.size();
    size_t local_free = 255 - sets_[edit_set_].spaces.size();
    // Spaces the replaced responses own come back before the new ones are taken.
    for (const ParsedResponse &p : parsed) {
        const ResponseTable &table = responses_for(p.key.button, edit_set_);
        for (const auto &[key, stored] : table) {
            bool replaced = key_button(key) == p.key.button && key_mods(key) == p.key.modifiers &&
                            (p.key.menu_index == 0 || key_menu_index(key) == p.key.menu_index);
            if (replaced)
                for (uint16_t index : stored.owned_spaces)
                    ++(index >= kFirstGlobalSpace ? global_free : local_free);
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
            bool replaced =
                key_button(it->first) == p.key.button && key_mods(it->first) == p.key.modifiers &&
                (p.key.menu_index == 0 || key_menu_index(it->first) == p.key.menu_index);
            if (!replaced) {
                ++it;
                continue;
            }
            StoredResponse old = std::move(it->second);
            it = table.erase(it);
            release_owned_spaces(old, edit_set_, table);
        }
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
            spaces_for(number, edit_set_)[static_cast<uint16_t>(number)] = std::move(bytes);
            number_of[ds_index] = static_cast<uint16_t>(number);
            stored.owned_spaces.push_back(static_cast<uint16_t>(number));
        }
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
    for (size_t i = 0; i < sets_.size(); ++i)
        if (sets_[i].label == label)
            return i;
    return std::nullopt;
}

void DriverState::switch_app(const uint8_t *d, uint32_t n, Reply &r) {
    Reader in(d, n);
    uint32_t length;
    if (!in.get(length) || in.remaining() != length || length == 0 || in.here()[length - 1] != 0) {
        r.result = kErrMalformed;
        return;
    }
    std::string name(reinterpret_cast<const char *>(in.here()),
                     strnlen(reinterpret_cast<const char *>(in.here()), length));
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
    if (sets_.size() >= kMaxApplicationSets) {
        r.result = kErrNoSpace;
        return;
    }
    sets_.push_back(ApplicationSet{label, name, {}, {}, {}});
    edit_set_ = sets_.size() - 1;
    log("new application set " + label + " (" + name + ")");
    r.result = 1;
}

void DriverState::get_app_name(const uint8_t *d, uint32_t n, bool edited, Reply &r) {
    size_t index = edit_set_;
    if (!edited) {
        Reader in(d, n);
        int16_t requested;
        if (n != 2 || !in.get(requested)) {
            r.result = kErrMalformed;
            return;
        }
        if (requested < 0 || size_t(requested) >= sets_.size()) {
            r.result = kErrBadIndex;
            return;
        }
        index = static_cast<size_t>(requested);
    }
    const ApplicationSet &set = sets_[index];
    r.data.insert(r.data.end(), set.label.begin(), set.label.end());
    r.data.push_back(0);
    r.data.insert(r.data.end(), set.app_name.begin(), set.app_name.end());
    r.data.push_back(0);
    r.result = 1;
}

void DriverState::remove_set(size_t index) {
    sets_.erase(sets_.begin() + static_cast<std::ptrdiff_t>(index));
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
    for (size_t i = 1; i < sets_.size(); ++i)
        if (sets_[i].app_name == parts[0]) {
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
    if (!in.get(length) || !in.get(index) || !in.get(direction) || !in.get(zero)) {
        r.result = kErrMalformed;
        return;
    }
    if (index < 0 || index >= kCacheSlots) {
        r.result = kErrBadIndex;
        return;
    }
    if (direction == 2) {
        if (in.remaining() != 0) {
            r.result = kErrMalformed;
            return;
        }
        auto it = cache_.find(index);
        const Bytes empty;
        const Bytes &bytes = it == cache_.end() ? empty : it->second.bytes;
        uint32_t count = static_cast<uint32_t>(std::min<size_t>(length, bytes.size()));
        r.data.assign(bytes.begin(), bytes.begin() + count);
        put(r.data, count);
        r.result = 1;
        return;
    }
    if (in.remaining() != length) {
        r.result = kErrMalformed;
        return;
    }
    uint32_t accepted = static_cast<uint32_t>(std::min<size_t>(length, kMaxCacheBytes));
    CacheSlot &slot = cache_[index];
    slot.bytes.assign(in.here(), in.here() + accepted);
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
    put(r.data, static_cast<uint16_t>(menu_->names.size()));
    put(r.data, static_cast<uint16_t>(menu_->button));
    r.result = 1;
}

void DriverState::get_menu_names(const uint8_t *d, uint32_t n, Reply &r) {
    Reader in(d, n);
    int16_t capacity;
    if (n != 2 || !in.get(capacity)) {
        r.result = kErrMalformed;
        return;
    }
    if (!menu_) {
        r.result = kErrNotFound;
        return;
    }
    if (capacity < 0 || size_t(capacity) < menu_->names.size()) {
        r.result = kErrBadLength;
        return;
    }
    for (const std::string &name : menu_->names) {
        char field[32] = {};
        std::memcpy(field, name.data(), std::min<size_t>(name.size(), 31));
        r.data.insert(r.data.end(), field, field + sizeof field);
    }
    put(r.data, static_cast<uint32_t>(menu_->button));
    put(r.data, static_cast<uint32_t>(menu_->mods));
    r.result = static_cast<int16_t>(menu_->names.size());
}

void DriverState::execute_menu_item(const uint8_t *d, uint32_t n, Reply &r) {
    Reader in(d, n);
    int16_t item;
    if (n != 2 || !in.get(item)) {
        r.result = kErrMalformed;
        return;
    }
    if (!menu_) {
        r.result = kErrNotFound;
        return;
    }
    if (item < 1 || item > menu_->items) {
        r.result = kErrBadIndex;
        return;
    }
    const ResponseTable &table = responses_for(menu_->button, play_set_);
    auto it = table.find(response_key(menu_->button, menu_->mods, item));
    log("menu item " + std::to_string(item) + " of button " + std::to_string(menu_->button));
    if (it != table.end()) {
        StoredResponse response = it->second; // playing may replace the menu
        play_response(response, menu_->button, menu_->mods, play_set_, true);
    }
    r.result = 1;
}

void DriverState::queue_event(int16_t code, Bytes data) {
    if (events_.size() >= kMaxEvents) {
        log("event queue full, event " + std::to_string(code) + " dropped");
        return;
    }
    log("queued event " + std::to_string(code) + " (" + std::to_string(data.size()) + " bytes)");
    events_.push_back(QueuedEvent{code, std::move(data)});
    announce(kMessageEventsQueued);
}

void DriverState::announce(int code, uint64_t argument) {
    if (output_.interest)
        output_.interest(interest_message_type(static_cast<uint32_t>(code)), argument);
}

void DriverState::log(const std::string &line) {
    if (output_.log)
        output_.log(line);
}

// ---------------------------------------------------------------------------------------
// Playback

const StoredResponse *DriverState::lookup_for_play(uint8_t button, uint8_t mods) const {
    const ResponseTable &table = responses_for(button, play_set_);
    auto it = table.find(response_key(button, mods, 0));
    if (it == table.end() && mods != 0)
        it = table.find(response_key(button, 0, 0)); // unassigned combinations act plainly
    return it == table.end() ? nullptr : &it->second;
}

void DriverState::perform(const act_item &item, uint8_t button, uint8_t mods, size_t set) {
    uint16_t ch12 = act_item_ch12(item);
    switch (item.act) {
    case QD_ACT_SCROLL:
        if (ch12 == QD_SCROLL_TOGGLE_HORIZONTAL) {
            toggle_horizontal_scrolling();
        } else {
            log(ch12 == QD_SCROLL_UP     ? "scroll up"
                : ch12 == QD_SCROLL_DOWN ? "scroll down"
                : ch12 == QD_SCROLL_MOUSE_SCROLL
                    ? (item.act_seq == QD_SEQ_LATCH_RELEASE ? "mouse scroll off"
                                                            : "mouse scroll on")
                    : "scroll control " + std::to_string(ch12));
        }
        return;
    case QD_ACT_POPUP_MENU: {
        const ResponseTable &table = responses_for(button, set);
        PendingMenu menu{button, mods, std::min<int>(ch12, kMaxMenuIndex), {}};
        for (int i = 1; i <= menu.items; ++i) {
            auto it = table.find(response_key(button, mods, i));
            menu.names.push_back(it != table.end() && it->second.named ? it->second.info.name_str
                                                                       : "");
        }
        // One name more than the menu shows: the title of the menu response.
        auto base = table.find(response_key(button, mods, 0));
        menu.names.push_back(base != table.end() && base->second.named ? base->second.info.name_str
                                                                       : "");
        menu_ = std::move(menu);
        set_item_bits(QD_GDATA_MENU_REQUEST, 0, QD_MENU_REQUEST_OPEN, true);
        log("pop-up menu of button " + std::to_string(button));
        queue_event(kEventPopupMenu, {});
        return;
    }
    case QD_ACT_APP_MENU:
        set_item_bits(QD_GDATA_MENU_REQUEST, 0, QD_MENU_REQUEST_OPEN, true);
        log("application menu");
        queue_event(kEventApplicationMenu, {});
        return;
    case QD_ACT_HOME_PAGE:
        log("home page");
        queue_event(kEventHomePage, {});
        return;
    case QD_ACT_LAUNCH_URL:
    case QD_ACT_LAUNCH_FILE:
    case QD_ACT_PASTE_TEXT: {
        const Bytes *space = find_space(ch12, set);
        const char *what = item.act == QD_ACT_LAUNCH_URL    ? "launch URL"
                           : item.act == QD_ACT_LAUNCH_FILE ? "launch file"
                                                            : "paste text";
        if (!space || space->empty()) {
            log(std::string(what) + ": data space " + std::to_string(ch12) + " is empty");
            return;
        }
        log(std::string(what) + " from data space " + std::to_string(ch12));
        queue_event(item.act == QD_ACT_LAUNCH_URL    ? kEventLaunchURL
                    : item.act == QD_ACT_LAUNCH_FILE ? kEventLaunchFile
                                                     : kEventPasteText,
                    *space);
        return;
    }
    default:
        log(action_text(item));
        return;
    }
}

void DriverState::play_response(const StoredResponse &response, uint8_t button, uint8_t mods,
                                size_t set, bool with_latched) {
    for (uint8_t seq : {QD_SEQ_PRESS, QD_SEQ_RELEASE, QD_SEQ_LATCH_RELEASE}) {
        if (seq == QD_SEQ_LATCH_RELEASE && !with_latched)
            break;
        for (const act_item &item : response.actions)
            if (item.act_seq == seq)
                perform(item, button, mods, set);
    }
}

int DriverState::press_button(uint8_t button, uint8_t mods) {
    if (button >= QD_BUTTON_COUNT)
        return kErrBadIndex;
    log("press " + std::string(qd_button_name(button)) +
        (mods ? " mods=0x" +
                    [&] {
                        char b[8];
                        std::snprintf(b, sizeof b, "%x", mods);
                        return std::string(b);
                    }()
              : std::string()));
    // A latched response lets go on the next press instead of starting again.
    auto latched = latched_.find(button);
    if (latched != latched_.end()) {
        std::vector<act_item> steps = std::move(latched->second);
        latched_.erase(latched);
        for (const act_item &item : steps)
            perform(item, button, mods, play_set_);
        swallow_release_[button] = true;
        return 0;
    }
    const StoredResponse *response = lookup_for_play(button, mods);
    if (!response || response->actions.empty()) {
        log("no response");
        return 0;
    }
    StoredResponse copy = *response; // performing may change the tables
    for (const act_item &item : copy.actions)
        if (item.act_seq == QD_SEQ_PRESS)
            perform(item, button, mods, play_set_);
    return 0;
}

int DriverState::release_button(uint8_t button, uint8_t mods) {
    if (button >= QD_BUTTON_COUNT)
        return kErrBadIndex;
    log("release " + std::string(qd_button_name(button)));
    if (swallow_release_.erase(button))
        return 0;
    const StoredResponse *response = lookup_for_play(button, mods);
    if (!response)
        return 0;
    StoredResponse copy = *response;
    std::vector<act_item> latch;
    for (const act_item &item : copy.actions) {
        if (item.act_seq == QD_SEQ_RELEASE)
            perform(item, button, mods, play_set_);
        else if (item.act_seq == QD_SEQ_LATCH_RELEASE)
            latch.push_back(item);
    }
    if (!latch.empty()) {
        log("latched");
        latched_[button] = std::move(latch);
    }
    return 0;
}

int DriverState::press_chord(bool back) {
    uint8_t button = back ? QD_BUTTON_BACK_CHORD : QD_BUTTON_CHORD;
    announce(kEventChord);
    press_button(button, 0);
    return release_button(button, 0);
}

int DriverState::toggle_horizontal_scrolling() {
    Bytes &item = global_items_[QD_GDATA_SCROLL_FLAGS];
    uint16_t flags;
    std::memcpy(&flags, item.data(), sizeof flags);
    flags ^= QD_SCROLL_FLAG_HORIZONTAL;
    std::memcpy(item.data(), &flags, sizeof flags);
    log(std::string("horizontal scrolling ") +
        ((flags & QD_SCROLL_FLAG_HORIZONTAL) ? "on" : "off"));
    announce(kEventHorizontalScrolling);
    return 0;
}

int DriverState::raise_media(int code) {
    if (code < kEventMediaFirst || code > kEventMediaLast)
        return kErrBadIndex;
    log("media event " + std::to_string(code));
    announce(code);
    return 0;
}

int DriverState::raise_capture_url(uint8_t preset_button) {
    if (!qd_is_preset_button(preset_button))
        return kErrBadIndex;
    Bytes data;
    put(data, static_cast<uint16_t>(preset_button));
    queue_event(kEventCaptureURL, std::move(data));
    return 0;
}

int DriverState::raise_low_battery(uint32_t unique_id, uint16_t flag) {
    if (flag != kLowBatSupplyTime && flag != kLowBatShowAlert)
        return kErrBadIndex;
    Bytes &record = global_items_[QD_GDATA_LOBAT_TIMES];
    int16_t count;
    std::memcpy(&count, record.data(), 2);
    count = std::clamp<int16_t>(count, 0, QD_MAX_MICE);
    int entry = -1;
    for (int i = 0; i < count; ++i) {
        uint16_t id;
        std::memcpy(&id, record.data() + 4 + 12 * i, 2);
        if (id == uint16_t(unique_id))
            entry = i;
    }
    if (entry < 0) {
        if (count >= QD_MAX_MICE)
            return kErrNoSpace;
        entry = count++;
        std::memcpy(record.data(), &count, 2);
        uint16_t id = static_cast<uint16_t>(unique_id);
        std::memcpy(record.data() + 4 + 12 * entry, &id, 2);
    }
    uint8_t *e = record.data() + 4 + 12 * entry;
    if (flag == kLowBatShowAlert) {
        int32_t now = static_cast<int32_t>(std::time(nullptr));
        std::memcpy(e + 4, &now, 4);
    }
    uint16_t flags;
    std::memcpy(&flags, e + 8, 2);
    flags |= flag;
    std::memcpy(e + 8, &flags, 2);
    log("low battery on device " + std::to_string(unique_id));
    announce(flag == kLowBatShowAlert ? kEventLowBatteryAlert : kEventLowBatteryTimes);
    return 0;
}

void DriverState::set_personalities(std::vector<Personality> personalities) {
    personalities_ = std::move(personalities);
}

const qd_device_descriptor *DriverState::descriptor_for(const HardwareIdentity &device) const {
    for (const qd_device_descriptor &desc : descriptors_) {
        auto known = descriptor_identity(desc);
        if (known && *known == device)
            return &desc;
    }
    return nullptr;
}

int DriverState::attach_device(const HardwareIdentity &device) {
    const Personality *personality = match_personality(personalities_, device);
    if (!personality) {
        log("no plug-in personality matches " + describe(device) + "; device left alone");
        return kErrNoPersonality;
    }
    if (devices_.size() >= size_t(QD_MAX_MICE))
        return kErrNoSpace;
    devices_.push_back(AttachedDevice{device, personality->plugin + "/" + personality->name});
    log("device " + describe(device) + " attached to " + devices_.back().personality);
    announce(kEventUpdateMice);
    return 0;
}

int DriverState::attach_device(uint32_t unique_id) {
    for (const qd_device_descriptor &desc : descriptors_)
        if (desc.unique_id == unique_id) {
            auto device = descriptor_identity(desc);
            return device ? attach_device(*device) : kErrNotFound;
        }
    return kErrNotFound;
}

int DriverState::detach_device(uint32_t unique_id) {
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
        const qd_device_descriptor *desc = descriptor_for(it->identity);
        if ((desc ? desc->unique_id : 0) == unique_id) {
            log("device " + describe(it->identity) + " detached");
            devices_.erase(it);
            announce(kEventUpdateMice);
            return 0;
        }
    }
    return kErrNotFound;
}

// ---------------------------------------------------------------------------------------
// Invariants

std::string DriverState::check_consistency() const {
    if (sets_.empty() || sets_[0].label != "Default")
        return "default set missing";
    if (edit_set_ >= sets_.size() || play_set_ >= sets_.size())
        return "set index out of range";
    if (sets_.size() > kMaxApplicationSets)
        return "too many sets";
    for (const auto &[index, item] : global_items_)
        if (int(item.size()) != qd_data_item_length(QD_DATA_GLOBAL, index))
            return "global item " + std::to_string(index) + " has the wrong length";
    for (const auto &[index, space] : global_spaces_)
        if (index < kFirstGlobalSpace || index > kLastGlobalSpace || space.size() > 0xFFFF)
            return "global space " + std::to_string(index) + " out of range";
    for (const auto &[key, response] : global_responses_)
        if (!qd_is_preset_button(key_button(key)))
            return "non-preset response stored globally";
    for (const ApplicationSet &set : sets_) {
        for (const auto &[index, item] : set.items)
            if (int(item.size()) != qd_data_item_length(QD_DATA_APPLICATION, index))
                return "application item " + std::to_string(index) + " has the wrong length";
        for (const auto &[index, space] : set.spaces)
            if (index >= kFirstGlobalSpace)
                return "application space " + std::to_string(index) + " out of range";
        for (const auto &[key, response] : set.responses) {
            if (qd_is_preset_button(key_button(key)) || key_button(key) >= QD_BUTTON_COUNT)
                return "preset or unknown button stored in a set";
            if (key_menu_index(key) < 0 || key_menu_index(key) > kMaxMenuIndex ||
                response.actions.size() > kMaxActions)
                return "response out of range";
        }
    }
    if (events_.size() > kMaxEvents || devices_.size() > size_t(QD_MAX_MICE))
        return "queue or device list overflow";
    for (const auto &[slot, cache] : cache_)
        if (slot < 0 || slot >= kCacheSlots || cache.bytes.size() > kMaxCacheBytes)
            return "cache slot out of range";
    return {};
}

} // namespace qd::driver
