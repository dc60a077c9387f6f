// Playing buttons and the simulated hardware: presses, chords, media keys, low battery,
// devices coming and going.
#include "qd_driver_state.h"

#include "qd_driver_state_detail.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace qd::driver {

using namespace detail;

namespace {

// Text for the log only. What ch12 holds depends on the action: a button number for the "other"
// buttons, a key for a keystroke. Unlisted actions fall to the default and are shown as raw
// numbers.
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
        // Only bare hexadecimal digits pass, so "7a3d" gives 31293 while "0x7a3d", a sign or a
        // blank is refused. The test has to come before stoull, which would accept those forms and
        // throws on text without digits.
        if (text.empty() || text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return std::nullopt;
        unsigned long long value = std::stoull(text, nullptr, 16);
        // More than eight significant digits do not fit: "100000000" is 2 to the power of 32 and
        // is refused, not cut to 0.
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
    // Identities are compared field by field, so the interface number, which means nothing for
    // Bluetooth, is set to 0 to keep it from spoiling the comparison.
    device.interface_number = device.bluetooth() ? 0 : desc.interface_number;
    return device;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Playback

const StoredResponse *DriverState::lookup_for_play(uint8_t button, uint8_t mods) const {
    return lookup_in_set(button, mods, play_set_);
}

const StoredResponse *DriverState::lookup_in_set(uint8_t button, uint8_t mods, size_t set) const {
    const ResponseTable &table = responses_for(button, set);
    auto it = table.find(response_key(button, mods, 0));
    if (it == table.end() && mods != 0)
        it = table.find(response_key(button, 0, 0)); // unassigned combinations act plainly
    return it == table.end() ? nullptr : &it->second;
}

std::string DriverState::step_text(const act_item &item, uint8_t button, size_t set) const {
    const uint16_t ch12 = act_item_ch12(item);
    switch (item.act) {
    case QD_ACT_SCROLL:
        return ch12 == QD_SCROLL_UP                  ? "scroll up"
               : ch12 == QD_SCROLL_DOWN              ? "scroll down"
               : ch12 == QD_SCROLL_TOGGLE_HORIZONTAL ? "toggle horizontal scrolling"
               : ch12 == QD_SCROLL_MOUSE_SCROLL
                   ? (item.act_seq == QD_SEQ_LATCH_RELEASE ? "mouse scroll off" : "mouse scroll on")
                   : "scroll control " + std::to_string(ch12);
    case QD_ACT_POPUP_MENU:
        return "pop-up menu of button " + std::to_string(button);
    case QD_ACT_APP_MENU:
        return "application menu";
    case QD_ACT_HOME_PAGE:
        return "home page";
    case QD_ACT_LAUNCH_URL:
    case QD_ACT_LAUNCH_FILE:
    case QD_ACT_PASTE_TEXT: {
        const Bytes *space = find_space(ch12, set);
        const char *what = item.act == QD_ACT_LAUNCH_URL    ? "launch URL"
                           : item.act == QD_ACT_LAUNCH_FILE ? "launch file"
                                                            : "paste text";
        if (!space || space->empty())
            return std::string(what) + ": data space " + std::to_string(ch12) + " is empty";
        return std::string(what) + " from data space " + std::to_string(ch12);
    }
    default:
        return action_text(item);
    }
}

void DriverState::play_step(const act_item &item) {
    if (!output_.play)
        return;
    const uint16_t ch12 = act_item_ch12(item);
    auto button = [&](uint16_t number, bool down) {
        output_.play(OutputEvent::button(number, down, item.mods));
    };
    switch (item.act) {
    case QD_ACT_LEFT_DOWN:
        return button(1, true);
    case QD_ACT_LEFT_UP:
        return button(1, false);
    case QD_ACT_RIGHT_DOWN:
        return button(2, true);
    case QD_ACT_RIGHT_UP:
        return button(2, false);
    case QD_ACT_MIDDLE_DOWN:
        return button(3, true);
    case QD_ACT_MIDDLE_UP:
        return button(3, false);
    case QD_ACT_OTHER_DOWN:
        return button(ch12, true);
    case QD_ACT_OTHER_UP:
        return button(ch12, false);
    case QD_ACT_KEYSTROKE:
        // A keystroke step is the whole stroke: down and up with its modifiers held.
        output_.play(OutputEvent::key(ch12, true, item.mods));
        output_.play(OutputEvent::key(ch12, false, item.mods));
        return;
    case QD_ACT_SCROLL:
        if (ch12 == QD_SCROLL_UP || ch12 == QD_SCROLL_DOWN)
            output_.play(OutputEvent::scroll(0, ch12 == QD_SCROLL_UP ? 1 : -1));
        return;
    default:
        return;
    }
}

void DriverState::perform(const act_item &item, uint8_t button, uint8_t mods, size_t set) {
    const uint16_t ch12 = act_item_ch12(item);
    if (item.act == QD_ACT_SCROLL && ch12 == QD_SCROLL_TOGGLE_HORIZONTAL) {
        toggle_horizontal_scrolling();
        return;
    }
    log(step_text(item, button, set));
    switch (item.act) {
    case QD_ACT_SCROLL:
        if (ch12 == QD_SCROLL_MOUSE_SCROLL) {
            mouse_scroll_ = item.act_seq != QD_SEQ_LATCH_RELEASE;
            scroll_rest_x_ = scroll_rest_y_ = 0;
        }
        play_step(item);
        return;
    case QD_ACT_POPUP_MENU: {
        const ResponseTable &table = responses_for(button, set);
        PendingMenu menu{button, mods, std::min<int>(ch12, QD_MAX_MENU_INDEX), {}};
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
        queue_event(kEventPopupMenu, {});
        return;
    }
    case QD_ACT_APP_MENU:
        set_item_bits(QD_GDATA_MENU_REQUEST, 0, QD_MENU_REQUEST_OPEN, true);
        queue_event(kEventApplicationMenu, {});
        return;
    case QD_ACT_HOME_PAGE:
        queue_event(kEventHomePage, {});
        return;
    case QD_ACT_LAUNCH_URL:
    case QD_ACT_LAUNCH_FILE:
    case QD_ACT_PASTE_TEXT:
        if (const Bytes *space = find_space(ch12, set); space && !space->empty())
            queue_event(item.act == QD_ACT_LAUNCH_URL    ? kEventLaunchURL
                        : item.act == QD_ACT_LAUNCH_FILE ? kEventLaunchFile
                                                         : kEventPasteText,
                        *space);
        return;
    default:
        play_step(item);
        return;
    }
}

// Plays a whole response at once. Going through the steps once per phase puts press steps before
// release steps however they are stored: a stored release, press plays as press, release. Without
// with_latched the latch-release steps are left out.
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

// Plays the press steps only; the release and latch-release steps belong to release_button. A
// button without a response is logged and still returns 0, because only an unknown button number
// is an error.
int DriverState::press_button(uint8_t button, uint8_t mods) {
    if (button >= QD_BUTTON_COUNT)
        return kErrBadIndex;
    log("press " + std::string(qd_button_name(button)) +
        (mods ? " mods=0x" +
                    [&] {
                        char b[8];
                        // Modifiers are one byte, so at most two hexadecimal digits and the
                        // closing zero go into the buffer.
                        std::snprintf(b, sizeof b, "%x", mods);
                        return std::string(b);
                    }()
              : std::string()));
    // A latched response lets go on the next press instead of starting again.
    auto latched = latched_.find(button);
    if (latched != latched_.end()) {
        // The steps are taken out and the entry erased before any of them runs. The button no
        // longer counts as latched by then, and nothing that perform changes can touch the list
        // being walked.
        std::vector<act_item> steps = std::move(latched->second);
        latched_.erase(latched);
        for (const act_item &item : steps)
            perform(item, button, mods, play_set_);
        // The release that follows this press must do nothing. Otherwise it would play the release
        // steps and latch the response again.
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

// The response is looked up afresh with the modifiers given here, not those of the press. For a
// latching response the cycle is: press plays the press steps, release plays the release steps and
// latches, the next press plays the latch-release steps, and its release is swallowed.
int DriverState::release_button(uint8_t button, uint8_t mods) {
    if (button >= QD_BUTTON_COUNT)
        return kErrBadIndex;
    log("release " + std::string(qd_button_name(button)));
    // erase removes the mark and tells whether there was one, so one swallowing press cancels just
    // one release.
    if (swallow_release_.erase(button))
        return 0;
    const StoredResponse *response = lookup_for_play(button, mods);
    if (!response)
        return 0;
    StoredResponse copy = *response;
    // Latch-release steps are collected here and kept as copies until the next press. They run
    // then even if the response has been changed in the meantime.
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

// A chord is a full press and release of its own button number without modifiers. A response that
// latches therefore switches on with one call and off with the next. The press result is not
// needed, since the release checks the same button number and returns the same error.
int DriverState::press_chord(bool back) {
    uint8_t button = back ? QD_BUTTON_BACK_CHORD : QD_BUTTON_CHORD;
    announce(kEventChord);
    press_button(button, 0);
    return release_button(button, 0);
}

int DriverState::toggle_horizontal_scrolling() {
    Bytes &item = global_items_[QD_GDATA_SCROLL_FLAGS];
    uint16_t flags;
    // The flags are the first two bytes of the item, which has to hold at least that much. They
    // are copied out and back because the bytes need not be aligned for a 16-bit access.
    std::memcpy(&flags, item.data(), sizeof flags);
    flags ^= QD_SCROLL_FLAG_HORIZONTAL;
    std::memcpy(item.data(), &flags, sizeof flags);
    log(std::string("horizontal scrolling ") +
        ((flags & QD_SCROLL_FLAG_HORIZONTAL) ? "on" : "off"));
    announce(kEventHorizontalScrolling);
    return 0;
}

int DriverState::scroll(bool ring, bool forward) {
    const ApplicationSet &set = sets_[play_set_];
    uint8_t speed = 0;
    uint16_t flags = 0;
    if (const auto found = set.items.find(QD_ADATA_SCROLL_SETTINGS);
        found != set.items.end() && found->second.size() == QD_ADATA_SCROLL_SETTINGS_LEN) {
        speed = found->second[0];
        std::memcpy(&flags, found->second.data() + 2, sizeof flags);
    }
    // A ring turned clockwise scrolls up only when the set says so.
    const bool up = ring ? forward == ((flags & QD_SCROLL_SET_CLOCKWISE_IS_UP) != 0) : forward;
    uint16_t global_flags = 0;
    if (const Bytes &item = global_items_[QD_GDATA_SCROLL_FLAGS]; item.size() >= 2)
        std::memcpy(&global_flags, item.data(), sizeof global_flags);
    const bool horizontal = !ring && (global_flags & QD_SCROLL_FLAG_HORIZONTAL);
    log(std::string(ring ? "ring " : "wheel ") +
        (ring ? (forward ? "clockwise" : "counterclockwise") : (forward ? "up" : "down")) +
        ": scroll " + (horizontal ? (up ? "left" : "right") : (up ? "up" : "down")) + " at speed " +
        std::to_string(speed) + " in set " + set.label);
    // The speed is lines a step; a set that never said scrolls one.
    const int32_t steps = std::max<int32_t>(1, speed) * (up ? 1 : -1);
    if (output_.play)
        output_.play(horizontal ? OutputEvent::scroll(-steps, 0) : OutputEvent::scroll(0, steps));
    return 0;
}

int DriverState::raise_media(int code) {
    if (code < kEventMediaFirst || code > kEventMediaLast)
        return kErrBadIndex;
    log("media event " + std::to_string(code));
    announce(code);
    return 0;
}

// The event's data is the button number as a 16-bit value. Buttons other than presets are refused
// before anything is queued.
int DriverState::raise_capture_url(uint8_t preset_button) {
    if (!qd_is_preset_button(preset_button))
        return kErrBadIndex;
    Bytes data;
    put(data, static_cast<uint16_t>(preset_button));
    queue_event(kEventCaptureURL, std::move(data));
    return 0;
}

// Updates a table inside one global data item: a 16-bit count at offset 0, then entries of 12
// bytes from offset 4, each with the device id at 0, a time at 4 and flags at 8. Entry 2 thus
// starts at 4 + 24 = 28. Exactly one of the two flags is accepted per call.
int DriverState::raise_low_battery(uint32_t unique_id, uint16_t flag) {
    if (flag != kLowBatSupplyTime && flag != kLowBatShowAlert)
        return kErrBadIndex;
    Bytes &record = global_items_[QD_GDATA_LOBAT_TIMES];
    int16_t count;
    std::memcpy(&count, record.data(), 2);
    // The count comes from stored bytes, so it is forced into 0 to QD_MAX_MICE before it bounds
    // the loop; -3 would count as 0.
    count = std::clamp<int16_t>(count, 0, QD_MAX_MICE);
    int entry = -1;
    for (int i = 0; i < count; ++i) {
        uint16_t id;
        std::memcpy(&id, record.data() + 4 + 12 * i, 2);
        // Only the low 16 bits of an id are stored and compared, so devices 5 and 65541 share an
        // entry.
        if (id == uint16_t(unique_id))
            entry = i;
    }
    if (entry < 0) {
        if (count >= QD_MAX_MICE)
            return kErrNoSpace;
        // The new entry takes the old count as its index. With two entries present it becomes
        // entry 2, and a count of 3 is written back.
        entry = count++;
        std::memcpy(record.data(), &count, 2);
        uint16_t id = static_cast<uint16_t>(unique_id);
        std::memcpy(record.data() + 4 + 12 * entry, &id, 2);
    }
    uint8_t *e = record.data() + 4 + 12 * entry;
    // Only an alert records the time; asking for the supply time leaves the stored one as it is.
    if (flag == kLowBatShowAlert) {
        int32_t now = static_cast<int32_t>(std::time(nullptr));
        std::memcpy(e + 4, &now, 4);
    }
    uint16_t flags;
    std::memcpy(&flags, e + 8, 2);
    // The new flag is added to those already set, so an earlier request of the other kind is kept.
    flags |= flag;
    std::memcpy(e + 8, &flags, 2);
    log("low battery on device " + std::to_string(unique_id));
    announce(flag == kLowBatShowAlert ? kEventLowBatteryAlert : kEventLowBatteryTimes);
    return 0;
}

// Replaces the whole list. Devices already attached keep the personality they were given, since
// they hold its name as text and no pointer into the list.
void DriverState::set_personalities(std::vector<Personality> personalities) {
    personalities_ = std::move(personalities);
}

// Descriptors whose id texts are not readable as numbers are passed over. The result is the first
// equal one or null, and it points into descriptors_, so it must not be kept across a change of
// that list.
const qd_device_descriptor *DriverState::descriptor_for(const HardwareIdentity &device) const {
    for (const qd_device_descriptor &desc : descriptors_) {
        auto known = descriptor_identity(desc);
        if (known && *known == device)
            return &desc;
    }
    return nullptr;
}

int DriverState::attach_device(const HardwareIdentity &device) {
    // The personality is checked before the room, so a device that nothing matches gets
    // kErrNoPersonality even when the list is full.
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

// The first descriptor with this id decides. If its vendor or product text is not a number, the
// search does not go on and the device counts as not found.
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
        // A device without a descriptor counts as id 0, so detaching 0 removes the first such
        // device.
        if ((desc ? desc->unique_id : 0) == unique_id) {
            // Logged before the erase, which ends the life of the entry and the iterator; the
            // method returns without going on with the loop for the same reason.
            log("device " + describe(it->identity) + " detached");
            devices_.erase(it);
            announce(kEventUpdateMice);
            return 0;
        }
    }
    return kErrNotFound;
}

} // namespace qd::driver
