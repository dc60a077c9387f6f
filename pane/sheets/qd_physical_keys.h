// The key a key event came from, whatever the keyboard layout: the keystroke editor records
// physical keys, as the driver plays them back. Linux platforms report a key's place as its
// native scan code, the XKB keycode: the kernel's (evdev) key code + 8.
#pragma once

#include <QString>

#include <cstdint>
#include <optional>

class QKeyEvent;

// The virtual key code of the key at that place; nothing for a key with no virtual key code.
std::optional<std::uint16_t> qd_key_code_for_scan_code(std::uint32_t nativeScanCode);

// The virtual key code of the event's key: by its place when the platform reports one, else
// (no scan code, as for synthesised events) by the Qt key it reports, read as the US layout.
std::optional<std::uint16_t> qd_physical_key_code(const QKeyEvent &event);

// What the user's layout prints on the key: learned from the key events of this session (a
// key's own character, without Shift or another modifier choosing another one), else what the
// X display's layout gives at its place; empty without either, and for keys without a
// character of their own. Main thread only.
QString qd_layout_key_name(std::uint16_t keyCode);
void qd_learn_layout_key_name(const QKeyEvent &event);
void qd_forget_layout_key_names(); // for tests
