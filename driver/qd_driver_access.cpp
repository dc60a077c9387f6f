// Who may make which request. One daemon serves every user of the machine, so what reads or
// changes the settings in force (responses, data items, data spaces, application sets) or
// takes their events is for the user in force and root; anyone may take part in the
// active-user handshake and ask which driver this is. README.md lists the decision per code
// and per interest message.
#include "qd_driver_state.h"

#include <cstring>

namespace qd::driver {

namespace {

// Requests any connection may make; every other known request is the active user's.
bool open_to_anyone(uint32_t code, const uint8_t *data, uint32_t length) {
    switch (code) {
    case QD_REQ_GET_MOUSE_INFO:
        return true; // version check of every agent and pane; device ids, nothing of a user
    case QD_REQ_ACCESS_GLOBAL_DATA: {
        // u32 length, u16 item index: item 98 is the handshake (its writes have rules of
        // their own); every other global item is a setting.
        uint16_t index = 0;
        if (length < sizeof(uint32_t) + sizeof index)
            return true; // malformed: the decoder answers that, and touches nothing
        std::memcpy(&index, data + sizeof(uint32_t), sizeof index);
        return index == QD_GDATA_ACTIVE_USER;
    }
    default:
        // Codes the driver does not know change nothing; they get their own answer.
        return code == 22 || code > QD_REQ_EXECUTE_MENU_ITEMS;
    }
}

} // namespace

bool DriverState::request_permitted(uint32_t code, const uint8_t *data, uint32_t length,
                                    const RequestContext &context) const {
    if (context.trusted || open_to_anyone(code, data, length))
        return true;
    return active_uid_ >= 0 && context.uid == active_uid_;
}

const char *DriverState::claim_refusal(int64_t uid) const {
    const SeatState seat = seat_source_ ? seat_source_() : SeatState{};
    // logind knows who is on the console: that user may take over from anyone.
    if (seat.logind)
        return seat.active_uid && int64_t(*seat.active_uid) == uid
                   ? nullptr
                   : "not the user of seat0's active session";
    // Nothing tells who is: the first to come keeps the driver until it withdraws or its
    // connection closes, and the agent going off the console withdraws before the next
    // one's claim (or that one claims again when message 15 asks it to).
    return active_uid_ < 0 || active_uid_ == uid
               ? nullptr
               : "another user is active, and without logind nothing says who is on the console";
}

bool DriverState::interest_permitted(uint32_t message_type, int64_t uid, bool trusted) const {
    // Every agent needs the handshake to learn whether it is the one in force; what else
    // happens (a button queued an event, which media key or chord was pressed, a device
    // came or went) is the active user's business.
    if (message_type == interest_message_type(kMessageUserAccepted) ||
        message_type == interest_message_type(kMessageAnnounceAgain))
        return true;
    return trusted || (active_uid_ >= 0 && uid == active_uid_);
}

} // namespace qd::driver
