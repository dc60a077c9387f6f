// What the simulated TavrenholmMouseDriver answers on its user client: method selectors,
// event codes, interest-message types and its own error results. The request codes are the
// clients' own (QD_REQ_* of qd_records.h), so that both sides cannot drift apart.
#pragma once

#include "qd_records.h"

#include <cstdint>

namespace qd::driver {

// Scalar methods of the user client.
enum Selector : uint32_t {
    kSelectorNewSharedMemory = 0,     // in: size → out: memory id
    kSelectorReleaseSharedMemory = 1, // in: memory id
    kSelectorTransfer = 4,            // in: input id, output id → out: reply length
};
// Structure method 0 of the ADB-ID32 service takes exactly this many bytes.
inline constexpr uint32_t kADBID32FirmwareInputSize = 4;

// Largest shared area a client may ask for, and how many a client may hold at once.
inline constexpr uint32_t kMaxAreaSize = 16u * 1024 * 1024;
inline constexpr uint32_t kMaxAreasPerClient = 16;

// Negative reply results of the driver. Chosen away from the client-side codes
// (-10, -50, -100..-103, -1000) so that a log tells who complained.
inline constexpr int16_t kErrMalformed = -20;      // truncated or inconsistent request data
inline constexpr int16_t kErrUnknownRequest = -21; // request code the driver does not know
inline constexpr int16_t kErrBadIndex =
    -22; // no such button, menu index, data item or application set
inline constexpr int16_t kErrBadLength = -23;    // length does not match the item or the data space
inline constexpr int16_t kErrNotFound = -24;     // unused data space, unknown set, no menu pending
inline constexpr int16_t kErrNoSpace = -25;      // no free data-space number, queue or device slot
inline constexpr int16_t kErrNotPermitted = -26; // refused claim, or another user's request
// An attached device that no plug-in personality matches: the driver leaves it alone.
inline constexpr int16_t kErrNoPersonality = -27;

// One table of what the driver's results mean, for every program that shows them to a user
// (qddriverctl) or writes them to a log (the daemon). Null for a code that is not the driver's.
const char *driver_error_text(int code);

// Events of the agent, queued (with data) or announced directly.
enum EventCode : int16_t {
    kEventLaunchFile = 1,
    kEventLaunchURL = 2,
    kEventCaptureURL = 3,
    kEventUpdateMice = 5,
    kEventHomePage = 6,
    kEventChord = 7,
    kEventPasteText = 9,
    kEventLowBatteryTimes = 10,
    kEventLowBatteryAlert = 11,
    kEventApplicationMenu = 12,
    kEventPopupMenu = 13,
    kMessageUserAccepted = 14,  // argument: the accepted user ID
    kMessageAnnounceAgain = 15, // argument: the user ID that left
    kEventHorizontalScrolling = 16,
    kEventMediaFirst = 17, // 17..24: previous, next, play/pause, volume up, volume down,
    kEventMediaLast = 24,  //          rewind, fast forward, released
    kMessageEventsQueued = 0xFFF,
};

inline constexpr uint32_t kInterestMessageBase = 0xF9488000u;
inline constexpr uint32_t interest_message_type(uint32_t code) {
    return kInterestMessageBase + (code & 0x3FFF);
}

// Low-battery record flags (global item 91).
inline constexpr uint16_t kLowBatSupplyTime = 0x0004;
inline constexpr uint16_t kLowBatShowAlert = 0x0008;

} // namespace qd::driver
