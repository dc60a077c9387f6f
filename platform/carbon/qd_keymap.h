// The keyboard map: which keys are down at this moment, 128 bits indexed by virtual key code
// (byte code / 8, bit code % 8). The modifier keys are read from the X server when there is a
// display; every key is also known from the key events our own windows receive, which a
// window posts here (qd_key_codes.h translates them). A scripted map replaces both in tests.
#pragma once

#include <QtCore/qnamespace.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace qd::carbon {

using KeyMap = std::array<std::uint8_t, 16>;

// Virtual key codes of the modifier keys.
enum : std::uint16_t {
    kVK_Command = 0x37,
    kVK_Shift = 0x38,
    kVK_CapsLock = 0x39,
    kVK_Option = 0x3A,
    kVK_Control = 0x3B,
    kVK_RightShift = 0x3C,
    kVK_RightOption = 0x3D,
    kVK_RightControl = 0x3E,
    kVK_RightCommand = 0x36,
};

void GetKeys(KeyMap &keys);

inline bool key_map_has(const KeyMap &keys, std::uint16_t code) {
    return code < 128 && (keys[code / 8] >> (code % 8) & 1) != 0;
}
inline void key_map_set(KeyMap &keys, std::uint16_t code, bool down) {
    if (code >= 128)
        return;
    const auto bit = static_cast<std::uint8_t>(1u << (code % 8));
    keys[code / 8] = static_cast<std::uint8_t>(down ? keys[code / 8] | bit : keys[code / 8] & ~bit);
}

// What the key at that place (a native scan code: the X keycode) gives without a modifier
// in the display's current layout, as UTF-8; empty without a display or a character.
std::string layout_key_text(std::uint32_t scan_code);

// From now on GetKeys answers keys (nullopt: the display again).
void set_scripted_key_map(std::optional<KeyMap> keys);

// A key event of one of our windows (auto-repeats are not posted). GetKeys answers the states
// the events made one per reading, oldest first, then the present one: a reader polling the
// map sees every press in order, with the modifiers held at that moment, however quickly the
// events came. The event's modifiers are taken as the state of the
// modifier keys, which may have gone down while another window had the keyboard.
void post_key_event(int qt_key, Qt::KeyboardModifiers modifiers, bool down);
// The same for a key known by its virtual key code (nothing: a key without one, which only
// brings the modifiers up to date).
void post_key_code_event(std::optional<std::uint16_t> code, Qt::KeyboardModifiers modifiers,
                         bool down);
// Our window lost the keyboard: the keys it saw go up (their releases go elsewhere).
void release_posted_keys();

} // namespace qd::carbon
