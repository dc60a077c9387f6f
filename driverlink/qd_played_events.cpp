#include "qd_played_events.h"

namespace qd::driverlink {

// Bits 0-3 kind, 4 down, 8-15 modifiers, 16-31 code, 32-47 dx, 48-63 dy.
uint64_t pack_played_event(const PlayedEvent &event) {
    return uint64_t(event.kind) | (uint64_t(event.down) << 4) | (uint64_t(event.mods) << 8) |
           (uint64_t(event.code) << 16) | (uint64_t(uint16_t(event.dx)) << 32) |
           (uint64_t(uint16_t(event.dy)) << 48);
}

std::optional<PlayedEvent> unpack_played_event(uint64_t argument) {
    const unsigned kind = argument & 0xF;
    if (kind < unsigned(PlayedEvent::Kind::button) || kind > unsigned(PlayedEvent::Kind::motion) ||
        (argument & 0xE0) != 0)
        return std::nullopt;
    PlayedEvent event;
    event.kind = PlayedEvent::Kind(kind);
    event.down = (argument >> 4) & 1;
    event.mods = uint8_t(argument >> 8);
    event.code = uint16_t(argument >> 16);
    event.dx = int16_t(uint16_t(argument >> 32));
    event.dy = int16_t(uint16_t(argument >> 48));
    return event;
}

} // namespace qd::driverlink
