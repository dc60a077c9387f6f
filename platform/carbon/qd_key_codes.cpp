/*
 * Translates between Qt keys and virtual key codes with one constant table sorted by code. From
 * code to key it is a binary search, which relies on that order; from key to code it is a linear
 * scan over both the plain and the shifted key. The keypad flag separates keys that Qt gives the
 * same name, such as the two 1 keys. The order is checked while compiling, so a misplaced or
 * repeated row stops the build.
 */
#include "qd_key_codes.h"

#include "qd_keymap.h"

#include <algorithm>
#include <array>

namespace qd::carbon {

namespace {

// Qt::Key_unknown stands for "Shift changes nothing" and is replaced by the key itself, so a
// finished row has a usable shifted key.
constexpr KeyCodeRow row(std::uint16_t code, Qt::Key key, Qt::Key shifted = Qt::Key_unknown,
                         bool keypad = false) {
    return {code, key, shifted == Qt::Key_unknown ? key : shifted, keypad};
}
// Names the key twice because the keypad flag comes after the shifted key in row's parameters.
constexpr KeyCodeRow pad(std::uint16_t code, Qt::Key key) {
    return row(code, key, key, true);
}

// Keys of PC keyboards without a key of their own here (Print, Scroll Lock, Pause, Insert)
// are the keys in their place on the extended keyboard (F13, F14, F15, Help).
constexpr std::array kTable{
    row(0, Qt::Key_A),
    row(1, Qt::Key_S),
    row(2, Qt::Key_D),
    row(3, Qt::Key_F),
    row(4, Qt::Key_H),
    row(5, Qt::Key_G),
    row(6, Qt::Key_Z),
    row(7, Qt::Key_X),
    row(8, Qt::Key_C),
    row(9, Qt::Key_V),
    row(10, Qt::Key_section, Qt::Key_plusminus),
    row(11, Qt::Key_B),
    row(12, Qt::Key_Q),
    row(13, Qt::Key_W),
    row(14, Qt::Key_E),
    row(15, Qt::Key_R),
    row(16, Qt::Key_Y),
    row(17, Qt::Key_T),
    row(18, Qt::Key_1, Qt::Key_Exclam),
    row(19, Qt::Key_2, Qt::Key_At),
    row(20, Qt::Key_3, Qt::Key_NumberSign),
    row(21, Qt::Key_4, Qt::Key_Dollar),
    row(22, Qt::Key_6, Qt::Key_AsciiCircum),
    row(23, Qt::Key_5, Qt::Key_Percent),
    row(24, Qt::Key_Equal, Qt::Key_Plus),
    row(25, Qt::Key_9, Qt::Key_ParenLeft),
    row(26, Qt::Key_7, Qt::Key_Ampersand),
    row(27, Qt::Key_Minus, Qt::Key_Underscore),
    row(28, Qt::Key_8, Qt::Key_Asterisk),
    row(29, Qt::Key_0, Qt::Key_ParenRight),
    row(30, Qt::Key_BracketRight, Qt::Key_BraceRight),
    row(31, Qt::Key_O),
    row(32, Qt::Key_U),
    row(33, Qt::Key_BracketLeft, Qt::Key_BraceLeft),
    row(34, Qt::Key_I),
    row(35, Qt::Key_P),
    row(36, Qt::Key_Return),
    row(37, Qt::Key_L),
    row(38, Qt::Key_J),
    row(39, Qt::Key_Apostrophe, Qt::Key_QuoteDbl),
    row(40, Qt::Key_K),
    row(41, Qt::Key_Semicolon, Qt::Key_Colon),
    row(42, Qt::Key_Backslash, Qt::Key_Bar),
    row(43, Qt::Key_Comma, Qt::Key_Less),
    row(44, Qt::Key_Slash, Qt::Key_Question),
    row(45, Qt::Key_N),
    row(46, Qt::Key_M),
    row(47, Qt::Key_Period, Qt::Key_Greater),
    row(48, Qt::Key_Tab, Qt::Key_Backtab),
    row(49, Qt::Key_Space),
    row(50, Qt::Key_QuoteLeft, Qt::Key_AsciiTilde),
    row(51, Qt::Key_Backspace),
    row(53, Qt::Key_Escape),
    row(kVK_Command, Qt::Key_Meta),
    row(kVK_Shift, Qt::Key_Shift),
    row(kVK_CapsLock, Qt::Key_CapsLock),
    row(kVK_Option, Qt::Key_Alt),
    row(kVK_Control, Qt::Key_Control),
    row(kVK_RightOption, Qt::Key_AltGr),
    row(64, Qt::Key_F17),
    pad(65, Qt::Key_Period),
    pad(67, Qt::Key_Asterisk),
    pad(69, Qt::Key_Plus),
    row(71, Qt::Key_Clear),
    row(72, Qt::Key_VolumeUp),
    row(73, Qt::Key_VolumeDown),
    row(74, Qt::Key_VolumeMute),
    pad(75, Qt::Key_Slash),
    row(76, Qt::Key_Enter),
    pad(78, Qt::Key_Minus),
    row(79, Qt::Key_F18),
    row(80, Qt::Key_F19),
    pad(81, Qt::Key_Equal),
    pad(82, Qt::Key_0),
    pad(83, Qt::Key_1),
    pad(84, Qt::Key_2),
    pad(85, Qt::Key_3),
    pad(86, Qt::Key_4),
    pad(87, Qt::Key_5),
    pad(88, Qt::Key_6),
    pad(89, Qt::Key_7),
    row(90, Qt::Key_F20),
    pad(91, Qt::Key_8),
    pad(92, Qt::Key_9),
    row(93, Qt::Key_yen),
    pad(95, Qt::Key_Comma),
    row(96, Qt::Key_F5),
    row(97, Qt::Key_F6),
    row(98, Qt::Key_F7),
    row(99, Qt::Key_F3),
    row(100, Qt::Key_F8),
    row(101, Qt::Key_F9),
    row(102, Qt::Key_Eisu_toggle),
    row(103, Qt::Key_F11),
    row(104, Qt::Key_Kana_Lock),
    row(105, Qt::Key_F13, Qt::Key_Print),
    row(106, Qt::Key_F16),
    row(107, Qt::Key_F14, Qt::Key_ScrollLock),
    row(109, Qt::Key_F10),
    row(110, Qt::Key_Menu),
    row(111, Qt::Key_F12),
    row(113, Qt::Key_F15, Qt::Key_Pause),
    row(114, Qt::Key_Help, Qt::Key_Insert),
    row(115, Qt::Key_Home),
    row(116, Qt::Key_PageUp),
    row(117, Qt::Key_Delete),
    row(118, Qt::Key_F4),
    row(119, Qt::Key_End),
    row(120, Qt::Key_F2),
    row(121, Qt::Key_PageDown),
    row(122, Qt::Key_F1),
    row(123, Qt::Key_Left),
    row(124, Qt::Key_Right),
    row(125, Qt::Key_Down),
    row(126, Qt::Key_Up),
};

// Comparing neighbours with >= rejects duplicates as well as wrong order, which the binary search
// in qt_key_for_key_code depends on. With the order proven, looking at the last row is enough to
// bound every code below 128, the number of bits in a KeyMap.
constexpr bool ascending_codes() {
    for (std::size_t i = 1; i < kTable.size(); ++i)
        if (kTable[i - 1].code >= kTable[i].code)
            return false;
    return kTable.back().code < 128;
}
static_assert(ascending_codes(), "one row per key code, in order, below 128");

// The keypad flag must match exactly: Key_1 is code 83 with it and 18 without. Matching either
// column lets Key_Exclam find 18 as well, since Qt reports the shifted symbol while Shift is held.
// If several rows matched, the lowest code would win. The pointer refers to the constant table and
// stays valid.
const KeyCodeRow *find_key(int key, bool keypad) {
    const auto it = std::find_if(kTable.begin(), kTable.end(), [&](const KeyCodeRow &r) {
        return r.keypad == keypad && (r.key == key || r.shifted == key);
    });
    return it == kTable.end() ? nullptr : &*it;
}

} // namespace

// The span views the constant table itself, so it may be kept for as long as the program runs.
std::span<const KeyCodeRow> key_code_table() {
    return kTable;
}

std::optional<std::uint16_t> key_code_for_qt_key(int key, bool keypad) {
    const KeyCodeRow *found = find_key(key, keypad);
    // Only a keypad key falls back. Home with the keypad flag has no such row and becomes 115; a
    // main keyboard key is never answered with a keypad code.
    if (found == nullptr && keypad)
        found = find_key(key, false);
    if (found == nullptr)
        return std::nullopt;
    return found->code;
}

std::optional<KeyCodeRow> qt_key_for_key_code(std::uint16_t code) {
    const auto it =
        std::lower_bound(kTable.begin(), kTable.end(), code,
                         [](const KeyCodeRow &r, std::uint16_t c) { return r.code < c; });
    // lower_bound gives the first row not below the code, which may be a different one: 52 has no
    // row and lands on 53, so the codes must be compared. For 127 it gives the end, which must be
    // tested before the row is read.
    if (it == kTable.end() || it->code != code)
        return std::nullopt;
    return *it;
}

} // namespace qd::carbon
