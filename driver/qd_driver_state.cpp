#include "qd_driver_state.h"

#include "qd_driver_state_detail.h"
#include "qd_transfer.h"

#include <cstring>

namespace qd::driver {

using namespace detail;

namespace detail {

// Starts from a zero-filled item of the asked length and lays defaults over it for two kinds of
// item. The length must equal the structure's size exactly, so a copy cannot run past the item; on
// a mismatch the item stays all zero.
Bytes initial_item(bool global, int index, size_t length) {
    Bytes item(length, 0);
    if (global && index >= QD_GDATA_ACCEL_TABLE_TBALL2 && index <= QD_GDATA_ACCEL_TABLE_TBALL8 &&
        length == sizeof(accel_table)) {
        // Input speeds in counts per sample; the base row rises from 1.0 to 4.5, and each
        // row scales its gain above 1.0 by a fifth of its number.
        static constexpr uint16_t speeds[QD_ACCEL_COLUMNS] = {2,  4,  6,  9,  12, 16,
                                                              20, 26, 32, 40, 50, 64};
        accel_table table{};
        for (int column = 0; column < QD_ACCEL_COLUMNS; ++column) {
            table.speeds[column] = speeds[column];
            // Gain is in tenths above 1.0 and multiplies before dividing, so the integer steps
            // stay fine. In the last column it is 35: row index 4 gets 10 + 35 * 5 / 5 = 45, or
            // 4.5, while row index 0 gets 10 + 35 * 1 / 5 = 17, or 1.7.
            const int gain = 35 * column / (QD_ACCEL_COLUMNS - 1);
            for (int row = 0; row < QD_ACCEL_LEVELS; ++row)
                table.factors[row][column] = static_cast<uint8_t>(10 + gain * (row + 1) / 5);
        }
        std::memcpy(item.data(), &table, sizeof table);
    } else if (!global && index == QD_ADATA_SCROLL_SETTINGS && length == sizeof(scroll_settings)) {
        const scroll_settings scroll{3, 0, QD_SCROLL_CLOCKWISE_IS_UP};
        std::memcpy(item.data(), &scroll, sizeof scroll);
    }
    return item;
}

} // namespace detail

DriverState::DriverState(DriverOutput output) : output_(std::move(output)) {
    reset_user_settings();
}

void DriverState::reset_user_settings() {
    sets_.assign(1, ApplicationSet{"Default", "", {}, {}, {}});
    edit_set_ = play_set_ = 0;
    in_control_panel_ = false;
    global_responses_.clear();
    global_spaces_.clear();
    cache_.clear();
    events_.clear();
    menu_.reset();
    latched_.clear();
    swallow_release_.clear();
    // Item 98 says who is active: it outlives whose settings are loaded.
    qd_active_user_record none{-1, QD_ACTIVE_USER_CLEAR, 0};
    Bytes handshake(reinterpret_cast<const uint8_t *>(&none),
                    reinterpret_cast<const uint8_t *>(&none) + sizeof none);
    if (auto it = global_items_.find(QD_GDATA_ACTIVE_USER); it != global_items_.end())
        handshake = std::move(it->second);
    global_items_.clear();
    for (int index = 0; index < 128; ++index) {
        int length = qd_data_item_length(QD_DATA_GLOBAL, index);
        if (length > 0)
            global_items_[index] = initial_item(true, index, size_t(length));
    }
    global_items_[QD_GDATA_ACTIVE_USER] = std::move(handshake);
}

void DriverState::set_driver_version(uint16_t version, uint8_t revision) {
    driver_version_ = version;
    driver_revision_ = revision;
}

// ---------------------------------------------------------------------------------------
// Request decoding

Bytes DriverState::process_request(const uint8_t *block, uint32_t capacity,
                                   const RequestContext &context) {
    Bytes out;
    process_request(block, capacity, context, out);
    return out;
}

void DriverState::process_request(const uint8_t *block, uint32_t capacity,
                                  const RequestContext &context, Bytes &out) {
    Reply &reply = reply_;
    reply.result = 0;
    reply.data.clear();
    uint32_t length = 0, code = 0;
    const uint8_t *data = QDTransferValidateWithRequest(block, capacity, &length, &code);
    if (!data) {
        reply.result = kErrMalformed;
    } else if (!request_permitted(code, data, length, context)) {
        log("refused request " + std::to_string(code) + " from uid " + std::to_string(context.uid) +
            ": not the active user");
        reply.result = kErrNotPermitted;
    } else {
        dispatch(code, data, length, context, reply);
    }
    out.resize(reply.data.size() + 8);
    qdtransfer_block cursor;
    QDTransferStartWithResult(&cursor, out.data(), static_cast<uint32_t>(out.size()));
    QDTransferAdd(&cursor, reply.data.data(), static_cast<uint32_t>(reply.data.size()));
    out.resize(QDTransferEndWithResult(&cursor, reply.result));
}

void DriverState::dispatch(uint32_t code, const uint8_t *d, uint32_t n, const RequestContext &ctx,
                           Reply &r) {
    Reader in(d, n);
    // For requests that carry no body. When it returns false the case ends at once and leaves the
    // reply as read_all left it.
    auto no_data = [&] { return read_all(in, r); };
    switch (code) {
    case QD_REQ_INITIALIZE_DRIVER: {
        int16_t count;
        // The sign test precedes the multiplication, since a negative count would turn into a huge
        // unsigned one. The body must hold exactly count descriptors, and all this is checked
        // before the resize, so a bad request leaves the old list intact.
        if (!in.get(count) || count < 0 ||
            in.remaining() != uint32_t(count) * sizeof(qd_device_descriptor)) {
            r.result = kErrMalformed;
            return;
        }
        descriptors_.resize(count);
        // A count of 0 empties the list; the copy is then skipped because an empty vector's data()
        // may be null.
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
        // The first flag picks the menu list over the ordinary one, the second asks for the size
        // instead of the list.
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
            // A device without a matching descriptor is still listed, with id 0 and no flags.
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
    case QD_REQ_IN_CONTROL_PANEL: {
        uint8_t in_panel;
        if (!read_all(in, r, in_panel))
            return;
        in_control_panel_ = in_panel != 0;
        r.result = 1;
        return;
    }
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
// Storage

void DriverState::set_item_bits(int index, size_t offset, uint16_t bits, bool on) {
    // Reads and writes the word through memcpy because the item is plain bytes and offset need not
    // be aligned. The caller must make sure that offset and the byte after it lie inside the item.
    // Bits outside the mask are kept: clearing 0x0004 in 0x0005 leaves 0x0001.
    Bytes &item = global_items_[index];
    uint16_t word;
    std::memcpy(&word, item.data() + offset, sizeof word);
    word = on ? (word | bits) : (word & ~bits);
    std::memcpy(item.data() + offset, &word, sizeof word);
}

// From QD_FIRST_GLOBAL_SPACE upwards the index alone decides and set is ignored; below it, set
// must be a valid position in sets_.
SpaceTable &DriverState::spaces_for(int index, size_t set) {
    return index >= QD_FIRST_GLOBAL_SPACE ? global_spaces_ : sets_[set].spaces;
}

// Looks up without creating an entry, and returns null when the space does not exist. The pointer
// leads into the table itself, so it should not be kept across changes to that table.
const Bytes *DriverState::find_space(int index, size_t set) const {
    const SpaceTable &table = index >= QD_FIRST_GLOBAL_SPACE ? global_spaces_ : sets_[set].spaces;
    auto it = table.find(static_cast<uint16_t>(index));
    return it == table.end() ? nullptr : &it->second;
}

int DriverState::new_space_number(bool global, size_t set) const {
    const SpaceTable &table = global ? global_spaces_ : sets_[set].spaces;
    // Application-set spaces start at 1 so that a zero ch12 never names live data.
    const int first = global ? QD_FIRST_GLOBAL_SPACE : QD_FIRST_APP_SPACE;
    const int last = global ? QD_LAST_GLOBAL_SPACE : QD_LAST_APP_SPACE;
    // Takes the lowest free number, so a freed one is reused: with 1, 2 and 4 taken in a set, the
    // answer is 3. When the range is full an error code comes back in place of a number, which the
    // caller must tell apart.
    for (int i = first; i <= last; ++i)
        if (!table.count(static_cast<uint16_t>(i)))
            return i;
    return kErrNoSpace;
}

// Preset buttons share one table across the sets, so set matters for other buttons alone.
ResponseTable &DriverState::responses_for(uint8_t button, size_t set) {
    return qd_is_preset_button(button) ? global_responses_ : sets_[set].responses;
}
const ResponseTable &DriverState::responses_for(uint8_t button, size_t set) const {
    return qd_is_preset_button(button) ? global_responses_ : sets_[set].responses;
}

// ---------------------------------------------------------------------------------------
// What the driver does outside its replies

void DriverState::queue_event(int16_t code, Bytes data) {
    // When the queue is full the new event is the one lost; those already waiting keep their
    // place, and no announcement is made.
    if (events_.size() >= QD_MAX_EVENTS) {
        log("event queue full, event " + std::to_string(code) + " dropped");
        return;
    }
    // Logged before the push, because the move there takes the bytes that size() counts.
    log("queued event " + std::to_string(code) + " (" + std::to_string(data.size()) + " bytes)");
    events_.push_back(QueuedEvent{code, std::move(data)});
    // Announced after the push, so that whoever reacts finds the event already queued.
    announce(kMessageEventsQueued);
}

// Does nothing when no interest callback is set, so the state can run without a listener; log
// treats its own callback the same way.
void DriverState::announce(int code, uint64_t argument) {
    if (output_.interest)
        output_.interest(interest_message_type(static_cast<uint32_t>(code)), argument);
}

void DriverState::log(const std::string &line) {
    if (output_.log)
        output_.log(line);
}

} // namespace qd::driver
