#include "qd_physical_keys.h"

#include "qd_key_codes.h"
#include "qd_keymap.h"

#include <QKeyEvent>

#include <linux/input-event-codes.h>

#include <algorithm>
#include <array>
#include <map>

namespace {

// XKB keycodes are the kernel's key codes moved up by 8.
constexpr std::uint32_t kXkbOffset = 8;

struct PlaceRow {
    std::uint16_t evdev;
    std::uint16_t keyCode;
};

// Every key of a PC keyboard at the place of the extended keyboard's key there; keys without
// a key of their own on it (Print, Scroll Lock, Pause, Insert, Num Lock) are the keys in their
// place (F13, F14, F15, Help, Clear), as the Qt-key table has them. A right-hand modifier is
// the modifier (keystrokes record modifiers, not which hand); the right Alt, AltGr on many
// layouts, is Option, the key that chooses a key's other characters there. Ascending by evdev
// code. Should share one table with the driver's key codes once the driver has one.
constexpr std::array kPlaces{
    PlaceRow{KEY_ESC, 53},
    PlaceRow{KEY_1, 18},
    PlaceRow{KEY_2, 19},
    PlaceRow{KEY_3, 20},
    PlaceRow{KEY_4, 21},
    PlaceRow{KEY_5, 23},
    PlaceRow{KEY_6, 22},
    PlaceRow{KEY_7, 26},
    PlaceRow{KEY_8, 28},
    PlaceRow{KEY_9, 25},
    PlaceRow{KEY_0, 29},
    PlaceRow{KEY_MINUS, 27},
    PlaceRow{KEY_EQUAL, 24},
    PlaceRow{KEY_BACKSPACE, 51},
    PlaceRow{KEY_TAB, 48},
    PlaceRow{KEY_Q, 12},
    PlaceRow{KEY_W, 13},
    PlaceRow{KEY_E, 14},
    PlaceRow{KEY_R, 15},
    PlaceRow{KEY_T, 17},
    PlaceRow{KEY_Y, 16},
    PlaceRow{KEY_U, 32},
    PlaceRow{KEY_I, 34},
    PlaceRow{KEY_O, 31},
    PlaceRow{KEY_P, 35},
    PlaceRow{KEY_LEFTBRACE, 33},
    PlaceRow{KEY_RIGHTBRACE, 30},
    PlaceRow{KEY_ENTER, 36},
    PlaceRow{KEY_LEFTCTRL, qd::carbon::kVK_Control},
    PlaceRow{KEY_A, 0},
    PlaceRow{KEY_S, 1},
    PlaceRow{KEY_D, 2},
    PlaceRow{KEY_F, 3},
    PlaceRow{KEY_G, 5},
    PlaceRow{KEY_H, 4},
    PlaceRow{KEY_J, 38},
    PlaceRow{KEY_K, 40},
    PlaceRow{KEY_L, 37},
    PlaceRow{KEY_SEMICOLON, 41},
    PlaceRow{KEY_APOSTROPHE, 39},
    PlaceRow{KEY_GRAVE, 50},
    PlaceRow{KEY_LEFTSHIFT, qd::carbon::kVK_Shift},
    PlaceRow{KEY_BACKSLASH, 42},
    PlaceRow{KEY_Z, 6},
    PlaceRow{KEY_X, 7},
    PlaceRow{KEY_C, 8},
    PlaceRow{KEY_V, 9},
    PlaceRow{KEY_B, 11},
    PlaceRow{KEY_N, 45},
    PlaceRow{KEY_M, 46},
    PlaceRow{KEY_COMMA, 43},
    PlaceRow{KEY_DOT, 47},
    PlaceRow{KEY_SLASH, 44},
    PlaceRow{KEY_RIGHTSHIFT, qd::carbon::kVK_Shift},
    PlaceRow{KEY_KPASTERISK, 67},
    PlaceRow{KEY_LEFTALT, qd::carbon::kVK_Option},
    PlaceRow{KEY_SPACE, 49},
    PlaceRow{KEY_CAPSLOCK, qd::carbon::kVK_CapsLock},
    PlaceRow{KEY_F1, 122},
    PlaceRow{KEY_F2, 120},
    PlaceRow{KEY_F3, 99},
    PlaceRow{KEY_F4, 118},
    PlaceRow{KEY_F5, 96},
    PlaceRow{KEY_F6, 97},
    PlaceRow{KEY_F7, 98},
    PlaceRow{KEY_F8, 100},
    PlaceRow{KEY_F9, 101},
    PlaceRow{KEY_F10, 109},
    PlaceRow{KEY_NUMLOCK, 71},
    PlaceRow{KEY_SCROLLLOCK, 107},
    PlaceRow{KEY_KP7, 89},
    PlaceRow{KEY_KP8, 91},
    PlaceRow{KEY_KP9, 92},
    PlaceRow{KEY_KPMINUS, 78},
    PlaceRow{KEY_KP4, 86},
    PlaceRow{KEY_KP5, 87},
    PlaceRow{KEY_KP6, 88},
    PlaceRow{KEY_KPPLUS, 69},
    PlaceRow{KEY_KP1, 83},
    PlaceRow{KEY_KP2, 84},
    PlaceRow{KEY_KP3, 85},
    PlaceRow{KEY_KP0, 82},
    PlaceRow{KEY_KPDOT, 65},
    PlaceRow{KEY_102ND, 10},
    PlaceRow{KEY_F11, 103},
    PlaceRow{KEY_F12, 111},
    PlaceRow{KEY_RO, 94},
    PlaceRow{KEY_HENKAN, 104},
    PlaceRow{KEY_MUHENKAN, 102},
    PlaceRow{KEY_KPJPCOMMA, 95},
    PlaceRow{KEY_KPENTER, 76},
    PlaceRow{KEY_RIGHTCTRL, qd::carbon::kVK_Control},
    PlaceRow{KEY_KPSLASH, 75},
    PlaceRow{KEY_SYSRQ, 105},
    PlaceRow{KEY_RIGHTALT, qd::carbon::kVK_Option},
    PlaceRow{KEY_HOME, 115},
    PlaceRow{KEY_UP, 126},
    PlaceRow{KEY_PAGEUP, 116},
    PlaceRow{KEY_LEFT, 123},
    PlaceRow{KEY_RIGHT, 124},
    PlaceRow{KEY_END, 119},
    PlaceRow{KEY_DOWN, 125},
    PlaceRow{KEY_PAGEDOWN, 121},
    PlaceRow{KEY_INSERT, 114},
    PlaceRow{KEY_DELETE, 117},
    PlaceRow{KEY_MUTE, 74},
    PlaceRow{KEY_VOLUMEDOWN, 73},
    PlaceRow{KEY_VOLUMEUP, 72},
    PlaceRow{KEY_KPEQUAL, 81},
    PlaceRow{KEY_PAUSE, 113},
    PlaceRow{KEY_KPCOMMA, 95},
    PlaceRow{KEY_YEN, 93},
    PlaceRow{KEY_LEFTMETA, qd::carbon::kVK_Command},
    PlaceRow{KEY_RIGHTMETA, qd::carbon::kVK_Command},
    PlaceRow{KEY_COMPOSE, 110},
    PlaceRow{KEY_F13, 105},
    PlaceRow{KEY_F14, 107},
    PlaceRow{KEY_F15, 113},
    PlaceRow{KEY_F16, 106},
    PlaceRow{KEY_F17, 64},
    PlaceRow{KEY_F18, 79},
    PlaceRow{KEY_F19, 80},
    PlaceRow{KEY_F20, 90},
};

constexpr bool ascending_places() {
    for (std::size_t i = 1; i < kPlaces.size(); ++i)
        if (kPlaces[i - 1].evdev >= kPlaces[i].evdev)
            return false;
    return true;
}
static_assert(ascending_places(), "one row per evdev code, in order");

std::map<std::uint16_t, QString> &learnedNames() {
    static std::map<std::uint16_t, QString> names;
    return names;
}

} // namespace

std::optional<std::uint16_t> qd_key_code_for_scan_code(std::uint32_t nativeScanCode) {
    if (nativeScanCode < kXkbOffset)
        return std::nullopt;
    const std::uint32_t evdev = nativeScanCode - kXkbOffset;
    const auto *it =
        std::lower_bound(kPlaces.begin(), kPlaces.end(), evdev,
                         [](const PlaceRow &row, std::uint32_t code) { return row.evdev < code; });
    if (it == kPlaces.end() || it->evdev != evdev)
        return std::nullopt;
    return it->keyCode;
}

std::optional<std::uint16_t> qd_physical_key_code(const QKeyEvent &event) {
    if (event.nativeScanCode() != 0)
        return qd_key_code_for_scan_code(event.nativeScanCode());
    return qd::carbon::key_code_for_qt_key(event.key(),
                                           event.modifiers().testFlag(Qt::KeypadModifier));
}

namespace {

// A key's own character as its key shows it: one printable letter or sign, capital.
QString keyName(const QString &text) {
    if (text.size() != 1 || !text.front().isPrint() || text.front().isSpace())
        return {};
    return QString(text.front().toUpper()); // ß stays one letter
}

} // namespace

QString qd_layout_key_name(std::uint16_t keyCode) {
    if (const auto it = learnedNames().find(keyCode); it != learnedNames().end())
        return it->second;
    // Not typed yet: the display's layout says what the key at its place gives.
    for (const PlaceRow &row : kPlaces) {
        if (row.keyCode != keyCode)
            continue;
        const QString name =
            keyName(QString::fromStdString(qd::carbon::layout_key_text(row.evdev + kXkbOffset)));
        if (!name.isEmpty())
            return name;
    }
    return {};
}

void qd_learn_layout_key_name(const QKeyEvent &event) {
    if (event.type() != QEvent::KeyPress || event.nativeScanCode() == 0)
        return;
    const auto code = qd_key_code_for_scan_code(event.nativeScanCode());
    const QString name = keyName(event.text());
    if (!code || name.isEmpty())
        return;
    // Shift gives a letter's capital, which is what its key shows; any other character under
    // a modifier is not the key's own.
    const Qt::KeyboardModifiers held = event.modifiers() & ~Qt::KeypadModifier;
    if (held == Qt::NoModifier || (held == Qt::ShiftModifier && event.text().front().isLetter()))
        learnedNames()[*code] = name;
}

void qd_forget_layout_key_names() {
    learnedNames().clear();
}
