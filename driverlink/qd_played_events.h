// What the driver plays, handed to the active user's agent where the driver has no virtual
// device of its own (no uinput): one interest message per event, its argument the event
// packed into 64 bits. The agent plays it through XTest on its display. Keys travel as Linux
// key codes (an X key code is that plus 8), buttons by their X numbers.
#pragma once

#include <cstdint>
#include <optional>

namespace qd::driverlink {

// The interest message's code (below 0x4000, unused by the driver's events).
inline constexpr int16_t kPlayedEventCode = 0x100;

struct PlayedEvent {
    enum class Kind : uint8_t { button = 1, key = 2, scroll = 3, motion = 4 };
    Kind kind = Kind::motion;
    bool down = false;
    uint8_t mods = 0;  // modifier bits held around a button or key
    uint16_t code = 0; // X button number (1 left, 2 middle, 3 right, 8, 9, ...) or Linux key code
    int16_t dx = 0, dy = 0; // motion; scroll steps (dx right, dy up)
    friend bool operator==(const PlayedEvent &, const PlayedEvent &) = default;
};

uint64_t pack_played_event(const PlayedEvent &event);
// Nothing for an argument that is no event.
std::optional<PlayedEvent> unpack_played_event(uint64_t argument);

} // namespace qd::driverlink
