// The control channel's commands. qddriverctl (and the tests) turn words into one typed
// request here; the daemon receives only the typed request, so the grammar, its help and
// its range checks live on the client side, and the daemon checks only what it stores.
#pragma once

#include "qd_driver_personalities.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qd::driver::control {

// One struct per command. They travel as their bytes, so they hold only fixed-size fields
// (no bool, no enums: the daemon checks every value it is sent) and no padding (explicit
// zero fields instead), so that nothing of the sender's memory travels with them; a command
// without arguments travels as its index alone.
struct Ping {};
struct Stop {};
struct Dump {};
struct Log {};
struct Follow {};
struct Clients {};
struct Personalities {};
struct ToggleHorizontal {};
struct AttachById {
    uint32_t unique_id;
};
struct AttachHardware {
    HardwareIdentity device;
};
struct Detach {
    uint32_t unique_id;
};
enum : uint8_t { kButtonPress = 1, kButtonRelease = 2, kButtonClick = 3 };
struct Button {
    uint8_t phase; // kButtonPress, kButtonRelease or kButtonClick
    uint8_t button;
    uint8_t mods;
};
struct Chord {
    uint8_t back; // 0 or 1
};
struct LowBattery {
    uint32_t unique_id;
    uint16_t flag; // kLowBatSupplyTime or kLowBatShowAlert
    uint16_t zero;
};
struct Media {
    int32_t code; // kEventMediaFirst..kEventMediaLast
};
struct Capture {
    uint8_t preset_button;
};
struct DriverVersion {
    uint16_t version;
    uint8_t revision;
    uint8_t zero;
};
struct FaultTransferError {
    int64_t output;
};
struct FaultBadChecksum {};
struct FaultDataLength {
    int32_t delta;
};
struct FaultClear {};
enum : uint8_t { kScrollWheel = 0, kScrollRing = 1 };
struct Scroll {
    uint8_t control; // kScrollWheel or kScrollRing
    uint8_t forward; // wheel: 1 up, 0 down; ring: 1 clockwise, 0 counter-clockwise
};

struct Devices {};
inline constexpr size_t kExplainAppCapacity = 64;
struct Explain {
    uint8_t button;
    uint8_t mods;
    uint8_t has_app;    // 0 or 1
    uint8_t app_length; // bytes of app used, at most kExplainAppCapacity; the rest zero
    char app[kExplainAppCapacity];
};

using Request =
    std::variant<Ping, Stop, Dump, Log, Follow, Clients, Personalities, ToggleHorizontal,
                 AttachById, AttachHardware, Detach, Button, Chord, LowBattery, Media, Capture,
                 DriverVersion, FaultTransferError, FaultBadChecksum, FaultDataLength, FaultClear,
                 Scroll, Devices, Explain>;

// The control frame's body: the alternative's index (u32) and then its bytes.
std::vector<uint8_t> encode(const Request &request);
// Nothing when the body is not exactly one request.
std::optional<Request> decode(const uint8_t *body, size_t length);

// What is wrong with a command line: the first line a user reads, and the usage of the
// command concerned (empty when the command itself is unknown).
struct UsageError {
    std::string message;
    std::string usage;
};

// args[0] is the command. "start" and "help" are qddriverctl's own and are not parsed here.
std::variant<Request, UsageError> parse(const std::vector<std::string> &args);

// The complete help: every command, button name, modifier name and media name.
std::string help_text();
// The one-line usage of a command ("qddriverctl click <button> [modifiers]"), or empty.
std::string command_usage(const std::string &command);

} // namespace qd::driver::control
