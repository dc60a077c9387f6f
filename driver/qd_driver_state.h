// Everything the simulated driver keeps, and the decoder of its requests. No sockets here:
// the server hands in a copied request block and sends back the reply block this builds,
// so the decoder can be tested and fuzzed on its own.
#pragma once

#include "qd_driver_output.h"
#include "qd_driver_personalities.h"
#include "qd_driver_protocol.h"
#include "qd_driver_seat.h"
#include "qd_records.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qd::driver {

using Bytes = std::vector<uint8_t>;

struct StoredResponse {
    action_list_info info{};
    bool named = false;
    std::vector<act_item> actions; // ch12 of a data action names a driver data space
    // Data spaces that SetResponseData allocated for this response; they go when the
    // response is replaced.
    std::vector<uint16_t> owned_spaces;
};

// Responses are addressed by (button, modifiers, menu index), packed in this order so
// that a map iterates by button, then modifiers, then menu position.
using ResponseKey = uint32_t;
inline ResponseKey response_key(uint8_t button, uint8_t mods, int menu_index) {
    return (uint32_t(button) << 24) | (uint32_t(mods) << 16) | uint32_t(uint16_t(menu_index));
}
inline uint8_t key_button(ResponseKey k) {
    return uint8_t(k >> 24);
}
inline uint8_t key_mods(ResponseKey k) {
    return uint8_t(k >> 16);
}
inline int key_menu_index(ResponseKey k) {
    return int16_t(k & 0xFFFF);
}

using ResponseTable = std::map<ResponseKey, StoredResponse>;
using SpaceTable = std::map<uint16_t, Bytes>;
using ItemTable = std::map<int, Bytes>;

struct ApplicationSet {
    std::string label;
    std::string app_name;
    ResponseTable responses; // every button but the presets
    ItemTable items;         // application items 8, 17, 72
    SpaceTable spaces;       // data spaces 1..255
};

struct QueuedEvent {
    int16_t code;
    Bytes data;
};

// A device the plug-ins took. Its unique id and wheel come from the agent's descriptors
// whenever they are needed, so a device attached before the agent sent them shows up
// properly once it has.
struct AttachedDevice {
    HardwareIdentity identity;
    std::string personality; // "<plug-in>/<personality>" that matched it
};

struct CacheSlot {
    Bytes bytes;
    std::string label, app_name; // the set being edited when the slot was written
};

// The pop-up menu a button press prepared for CheckMenuSize / GetMenuNames.
struct PendingMenu {
    uint8_t button;
    uint8_t mods;
    int items; // N; the names list holds N + 1 names
    std::vector<std::string> names;
};

// Who sent a request: the server fills this from the connection's peer credentials.
struct RequestContext {
    uint32_t client_id = 0;
    int64_t uid = 0;
    uint32_t reply_capacity = UINT32_MAX; // the output area's size
    // Root or the daemon's own user: may make every request, whoever is active.
    bool trusted = false;
};

// Who has seat0's active session (the server asks logind's state file each time).
using SeatSource = std::function<SeatState()>;

// Sink for what the driver does outside its replies.
struct DriverOutput {
    // An interest message to every subscribed client.
    std::function<void(uint32_t message_type, uint64_t argument)> interest;
    // One line of the log of performed actions.
    std::function<void(const std::string &line)> log;
    // What a played action does to the desktop: clicks, keys, scrolling, motion.
    std::function<void(const OutputEvent &event)> play;
};

class DriverState {
public:
    explicit DriverState(DriverOutput output = {});

    // Decodes one request block (at most capacity bytes at block) and returns the complete
    // reply block. Malformed blocks get a reply with a negative result; nothing here can
    // fail otherwise.
    Bytes process_request(const uint8_t *block, uint32_t capacity, const RequestContext &context);
    // The same, writing the reply block into out: a caller that keeps out between requests
    // has the common ones answered without an allocation.
    void process_request(const uint8_t *block, uint32_t capacity, const RequestContext &context,
                         Bytes &out);

    // What GetMouseInfo reports; the daemon's options change it for mismatch tests.
    void set_driver_version(uint16_t version, uint8_t revision);

    // Where a claim of a user other than root learns who is on the console; without a
    // source the driver behaves as on a machine without logind.
    void set_seat_source(SeatSource source) { seat_source_ = std::move(source); }

    // Whether a subscriber of this user is told the interest message (qd_driver_access.cpp):
    // the handshake's messages go to everyone, events only to the active user and to root
    // or the daemon's own user (trusted).
    bool interest_permitted(uint32_t message_type, int64_t uid, bool trusted) const;

    // A client connection went away: a user it made active is withdrawn.
    void client_gone(uint32_t client_id);

    // What the plug-ins match attached devices against (read by the daemon at start).
    void set_personalities(std::vector<Personality> personalities);
    const std::vector<Personality> &personalities() const { return personalities_; }

    // Simulated hardware. Each returns 0 or a negative DriverError. A device is driven only
    // when a personality matches it (kErrNoPersonality otherwise).
    int attach_device(const HardwareIdentity &device);
    // The device the agent's descriptor with this unique id describes (kErrNotFound when
    // there is none).
    int attach_device(uint32_t unique_id);
    int detach_device(uint32_t unique_id);
    int press_button(uint8_t button, uint8_t mods);
    int release_button(uint8_t button, uint8_t mods);
    int press_chord(bool back);
    int raise_low_battery(uint32_t unique_id, uint16_t flag);
    int raise_media(int code);
    int raise_capture_url(uint8_t preset_button);
    int toggle_horizontal_scrolling();
    // One step of the wheel (forward = up) or the ring (forward = clockwise), played with the
    // scrolling settings of the set in front.
    int scroll(bool ring, bool forward);

    // Real hardware (qd_driver_hardware.cpp). Whether pressing the button with these
    // modifiers plays anything (else the device's own event passes through).
    bool claims(uint8_t button, uint8_t mods) const;
    // Pointer motion of a device, accelerated with the table of its class.
    void move_pointer(const HardwareIdentity &device, int32_t dx, int32_t dy);
    // The chording time in milliseconds; 0: chording is off.
    uint32_t chording_time_ms() const;
    // A device that went away (detached as `detach` does); kErrNotFound when not attached.
    int detach_hardware(const HardwareIdentity &device);
    // What the button would do in the set of that application (the default set without
    // one) with those modifiers, in words, one step a line; plays nothing.
    std::vector<std::string> explain(uint8_t button, uint8_t mods,
                                     const std::optional<std::string> &app) const;

    // The whole state as an XML property list.
    std::string dump_plist() const;

    // Checks the invariants the decoder must keep whatever it is fed; returns an empty
    // string when they hold, else what is wrong.
    std::string check_consistency() const;

    // Read access for tests and the dump.
    const std::vector<ApplicationSet> &sets() const { return sets_; }
    const ResponseTable &global_responses() const { return global_responses_; }
    const SpaceTable &global_spaces() const { return global_spaces_; }
    const std::deque<QueuedEvent> &events() const { return events_; }
    const std::vector<AttachedDevice> &devices() const { return devices_; }
    int64_t active_uid() const { return active_uid_; }
    size_t edit_set() const { return edit_set_; }
    size_t play_set() const { return play_set_; }
    uint32_t adbid32_calls() const { return adbid32_calls_; }
    void record_adbid32_call() { ++adbid32_calls_; }

    // What a request handler builds: the result scalar and the reply's data.
    struct Reply {
        int16_t result = 0;
        Bytes data;
    };

private:
    // Whether the connection's user may make this request (qd_driver_access.cpp).
    bool request_permitted(uint32_t code, const uint8_t *data, uint32_t length,
                           const RequestContext &context) const;
    void dispatch(uint32_t code, const uint8_t *data, uint32_t length, const RequestContext &ctx,
                  Reply &reply);

    // Requests, grouped by what they touch.
    void access_data_item(bool global, const uint8_t *d, uint32_t n, const RequestContext &ctx,
                          Reply &r);
    void write_active_user(const Bytes &record, const RequestContext &ctx, Reply &r);
    // Why this user other than root may not make itself active now, or null when it may
    // (qd_driver_access.cpp).
    const char *claim_refusal(int64_t uid) const;
    // Brings every part that holds a user's settings or events back to its built-in state.
    void reset_user_settings();
    // The active user leaves (withdrawn, or its connection gone).
    void end_active_user();
    void allocate_space(const uint8_t *d, uint32_t n, Reply &r);
    void deallocate_space(const uint8_t *d, uint32_t n, Reply &r);
    void access_space(const uint8_t *d, uint32_t n, Reply &r);
    void space_size(const uint8_t *d, uint32_t n, Reply &r);
    void get_action_list(const uint8_t *d, uint32_t n, bool menu, bool size_only, Reply &r);
    void set_action_list(const uint8_t *d, uint32_t n, bool menu, Reply &r);
    void get_action_name(const uint8_t *d, uint32_t n, Reply &r);
    void set_action_name(const uint8_t *d, uint32_t n, Reply &r);
    void get_response_blocks(uint32_t code, const uint8_t *d, uint32_t n, Reply &r);
    void set_response_data(const uint8_t *d, uint32_t n, Reply &r);
    void switch_app(const uint8_t *d, uint32_t n, Reply &r);
    void current_edit_app(const uint8_t *d, uint32_t n, Reply &r);
    void get_app_name(const uint8_t *d, uint32_t n, bool edited, Reply &r);
    void delete_app_name(const uint8_t *d, uint32_t n, Reply &r);
    void access_cache(const uint8_t *d, uint32_t n, Reply &r);
    void next_event(const RequestContext &ctx, Reply &r);
    void check_menu_size(Reply &r);
    void get_menu_names(const uint8_t *d, uint32_t n, Reply &r);
    void execute_menu_item(const uint8_t *d, uint32_t n, Reply &r);

    // The descriptor of an attached device, or null when the agent sent none for it.
    const qd_device_descriptor *descriptor_for(const HardwareIdentity &device) const;

    // Storage helpers.
    ResponseTable &responses_for(uint8_t button, size_t set);
    const ResponseTable &responses_for(uint8_t button, size_t set) const;
    SpaceTable &spaces_for(int index, size_t set);
    const Bytes *find_space(int index, size_t set) const;
    int new_space_number(bool global, size_t set) const;
    bool space_referenced(const ResponseTable &table, uint16_t index) const;
    void release_owned_spaces(StoredResponse &response, size_t set, ResponseTable &table);
    void append_response_block(Bytes &out, ResponseKey key, const StoredResponse *response,
                               size_t set) const;
    void append_full_response(Bytes &out, uint8_t button, uint8_t mods, size_t set) const;
    std::optional<size_t> find_set_by_label(const std::string &label) const;
    void remove_set(size_t index);

    // Playback.
    const StoredResponse *lookup_for_play(uint8_t button, uint8_t mods) const;
    void perform(const act_item &item, uint8_t button, uint8_t mods, size_t set);
    // The log's words for a step (toggle-horizontal names what it does, not the outcome).
    std::string step_text(const act_item &item, uint8_t button, size_t set) const;
    // The events a click, keystroke or scroll step plays.
    void play_step(const act_item &item);
    const StoredResponse *lookup_in_set(uint8_t button, uint8_t mods, size_t set) const;
    void play_response(const StoredResponse &response, uint8_t button, uint8_t mods, size_t set,
                       bool with_latched);
    void queue_event(int16_t code, Bytes data);
    void announce(int code, uint64_t argument = 0);
    void log(const std::string &line);
    void set_item_bits(int index, size_t offset, uint16_t bits, bool on);

    DriverOutput output_;
    // What the request being decoded answers; its data's storage is kept for the next one.
    Reply reply_;
    uint16_t driver_version_ = QD_DRIVER_INTERFACE_VERSION;
    uint8_t driver_revision_ = QD_DRIVER_INTERFACE_REVISION;

    // A user's settings and events, from sets_ down to swallow_release_:
    // reset_user_settings() brings each of them back to its built-in state.
    std::vector<ApplicationSet> sets_; // [0] is the default set
    size_t edit_set_ = 0;              // CurrentEditApp
    size_t play_set_ = 0;              // QDDoSwitchApp
    bool in_control_panel_ = false;
    ResponseTable global_responses_; // preset buttons 18..23
    ItemTable global_items_;         // item 98, the handshake, is nobody's and stays
    SpaceTable global_spaces_;       // 256..319
    std::map<int, CacheSlot> cache_;
    std::deque<QueuedEvent> events_;
    std::optional<PendingMenu> menu_;
    std::map<uint8_t, std::vector<act_item>> latched_; // steps waiting for the next press
    std::map<uint8_t, bool> swallow_release_;
    bool mouse_scroll_ = false; // motion scrolls while a latched mouse-scroll response holds
    int32_t scroll_rest_x_ = 0, scroll_rest_y_ = 0;
    int32_t accel_rest_x_ = 0, accel_rest_y_ = 0; // tenths of a unit left over

    int64_t active_uid_ = -1;
    uint32_t active_client_ = 0;
    // Whose settings the parts above hold: the last user made active (-1: nobody's yet).
    int64_t settings_uid_ = -1;
    SeatSource seat_source_;

    // The machine's: hardware and what the plug-ins drive, whoever is active.
    std::vector<Personality> personalities_;
    std::vector<qd_device_descriptor> descriptors_;
    std::vector<AttachedDevice> devices_;
    uint32_t adbid32_calls_ = 0;
};

} // namespace qd::driver
