#include "qd_keycodes.h"

#include "qd_records.h"

#include <algorithm>
#include <array>
#include <linux/input-event-codes.h>

namespace qd::driverlink {

namespace {

// The extended keyboard's keys by their place on a PC keyboard where they differ: Help is
// Insert, Clear is Num Lock, the keys right of F12 are F13-F15; Fn and power have no key code
// an X server can carry.
constexpr std::array<LinuxKeyRow, 119> kTable{{
    {0, KEY_A},           {1, KEY_S},          {2, KEY_D},           {3, KEY_F},
    {4, KEY_H},           {5, KEY_G},          {6, KEY_Z},           {7, KEY_X},
    {8, KEY_C},           {9, KEY_V},          {10, KEY_102ND},      {11, KEY_B},
    {12, KEY_Q},          {13, KEY_W},         {14, KEY_E},          {15, KEY_R},
    {16, KEY_Y},          {17, KEY_T},         {18, KEY_1},          {19, KEY_2},
    {20, KEY_3},          {21, KEY_4},         {22, KEY_6},          {23, KEY_5},
    {24, KEY_EQUAL},      {25, KEY_9},         {26, KEY_7},          {27, KEY_MINUS},
    {28, KEY_8},          {29, KEY_0},         {30, KEY_RIGHTBRACE}, {31, KEY_O},
    {32, KEY_U},          {33, KEY_LEFTBRACE}, {34, KEY_I},          {35, KEY_P},
    {36, KEY_ENTER},      {37, KEY_L},         {38, KEY_J},          {39, KEY_APOSTROPHE},
    {40, KEY_K},          {41, KEY_SEMICOLON}, {42, KEY_BACKSLASH},  {43, KEY_COMMA},
    {44, KEY_SLASH},      {45, KEY_N},         {46, KEY_M},          {47, KEY_DOT},
    {48, KEY_TAB},        {49, KEY_SPACE},     {50, KEY_GRAVE},      {51, KEY_BACKSPACE},
    {53, KEY_ESC},        {54, KEY_RIGHTMETA}, {55, KEY_LEFTMETA},   {56, KEY_LEFTSHIFT},
    {57, KEY_CAPSLOCK},   {58, KEY_LEFTALT},   {59, KEY_LEFTCTRL},   {60, KEY_RIGHTSHIFT},
    {61, KEY_RIGHTALT},   {62, KEY_RIGHTCTRL}, {64, KEY_F17},        {65, KEY_KPDOT},
    {67, KEY_KPASTERISK}, {69, KEY_KPPLUS},    {71, KEY_NUMLOCK},    {72, KEY_VOLUMEUP},
    {73, KEY_VOLUMEDOWN}, {74, KEY_MUTE},      {75, KEY_KPSLASH},    {76, KEY_KPENTER},
    {78, KEY_KPMINUS},    {79, KEY_F18},       {80, KEY_F19},        {81, KEY_KPEQUAL},
    {82, KEY_KP0},        {83, KEY_KP1},       {84, KEY_KP2},        {85, KEY_KP3},
    {86, KEY_KP4},        {87, KEY_KP5},       {88, KEY_KP6},        {89, KEY_KP7},
    {90, KEY_F20},        {91, KEY_KP8},       {92, KEY_KP9},        {93, KEY_YEN},
    {94, KEY_RO},         {95, KEY_KPJPCOMMA}, {96, KEY_F5},         {97, KEY_F6},
    {98, KEY_F7},         {99, KEY_F3},        {100, KEY_F8},        {101, KEY_F9},
    {102, KEY_MUHENKAN},  {103, KEY_F11},      {104, KEY_HENKAN},    {105, KEY_F13},
    {106, KEY_F16},       {107, KEY_F14},      {109, KEY_F10},       {110, KEY_COMPOSE},
    {111, KEY_F12},       {113, KEY_F15},      {114, KEY_INSERT},    {115, KEY_HOME},
    {116, KEY_PAGEUP},    {117, KEY_DELETE},   {118, KEY_F4},        {119, KEY_END},
    {120, KEY_F2},        {121, KEY_PAGEDOWN}, {122, KEY_F1},        {123, KEY_LEFT},
    {124, KEY_RIGHT},     {125, KEY_DOWN},     {126, KEY_UP},
}};

constexpr bool well_formed() {
    for (size_t i = 0; i < kTable.size(); ++i) {
        if (i > 0 && kTable[i - 1].virtual_code >= kTable[i].virtual_code)
            return false;
        if (kTable[i].virtual_code > 127 || x_key_for_linux(kTable[i].linux_code) > 255)
            return false;
    }
    return true;
}
static_assert(well_formed(), "one row per virtual code below 128, each an X key code too");

constexpr std::array<ModifierKey, 4> kModifiers{{
    {QD_MOD_SHIFT, 56},
    {QD_MOD_CTRL, 59},
    {QD_MOD_OPTION, 58},
    {QD_MOD_CMD, 55},
}};

} // namespace

std::span<const LinuxKeyRow> linux_key_table() {
    return kTable;
}

std::optional<uint16_t> linux_key_for_virtual(uint16_t virtual_code) {
    const auto it = std::lower_bound(
        kTable.begin(), kTable.end(), virtual_code,
        [](const LinuxKeyRow &row, uint16_t code) { return row.virtual_code < code; });
    if (it == kTable.end() || it->virtual_code != virtual_code)
        return std::nullopt;
    return it->linux_code;
}

std::optional<uint16_t> virtual_key_for_linux(uint16_t linux_code) {
    const auto it = std::find_if(kTable.begin(), kTable.end(), [&](const LinuxKeyRow &row) {
        return row.linux_code == linux_code;
    });
    if (it == kTable.end())
        return std::nullopt;
    return it->virtual_code;
}

std::span<const ModifierKey> modifier_keys() {
    return kModifiers;
}

} // namespace qd::driverlink
