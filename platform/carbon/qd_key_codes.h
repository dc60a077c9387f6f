// Virtual key codes (the keyboard map's numbering, that of the Apple extended keyboard with
// the US layout) and the Qt keys they are. One table holds the translation both ways; the key
// map is fed from it with the key events of our own windows.
#pragma once

#include <QtCore/qnamespace.h>

#include <cstdint>
#include <optional>
#include <span>

namespace qd::carbon {

struct KeyCodeRow {
    std::uint16_t code;
    Qt::Key key;     // what Qt reports for the key with no modifier held
    Qt::Key shifted; // what Qt reports with Shift held, where that differs; else key
    bool keypad;     // the key is on the numeric keypad (Qt::KeypadModifier)
};

// Every key code that has a Qt key, ascending by code; a code appears at most once.
std::span<const KeyCodeRow> key_code_table();

// The virtual key code of a Qt key event's key. A keypad key that has no keypad row (Home,
// arrows with Num Lock off) is the main keyboard's key of that name.
std::optional<std::uint16_t> key_code_for_qt_key(int key, bool keypad);
// The Qt key of a virtual key code (its unshifted form), or nullopt for a code Qt has no key
// for (the right-hand modifiers, Fn, codes no keyboard sends).
std::optional<KeyCodeRow> qt_key_for_key_code(std::uint16_t code);

} // namespace qd::carbon
