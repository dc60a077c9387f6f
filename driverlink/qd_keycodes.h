// The system's virtual key codes (what a keystroke action carries in ch12, 0-127) as Linux
// input key codes, both ways. The driver writes them to its virtual device; the agent posts
// them through XTest, where an X key code is the Linux code plus 8. One table, here, for both.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace qd::driverlink {

struct LinuxKeyRow {
    uint16_t virtual_code;
    uint16_t linux_code; // KEY_*
};

// Every virtual key code that has a Linux key, ascending; each Linux code appears once.
std::span<const LinuxKeyRow> linux_key_table();

std::optional<uint16_t> linux_key_for_virtual(uint16_t virtual_code);
std::optional<uint16_t> virtual_key_for_linux(uint16_t linux_code);

// The X key code of a Linux key code (the evdev rules every X server on Linux uses).
constexpr uint16_t x_key_for_linux(uint16_t linux_code) {
    return static_cast<uint16_t>(linux_code + 8);
}

// The virtual key codes of the modifier keys, in the order of the modifier bits (Shift, Ctrl,
// Option, Cmd): what a keystroke or click with those bits holds down.
struct ModifierKey {
    uint16_t bit;
    uint16_t virtual_code;
};
std::span<const ModifierKey> modifier_keys();

} // namespace qd::driverlink
