// The virtual key code table, checked both ways and against a real X server's key map.
#include "qd_keycodes.h"

#include "qd_records.h"
#include "qd_xvfb.h"

// GoogleTest before Xlib, whose macros (None, Bool) would break it.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <linux/input-event-codes.h>
#include <set>

namespace qd::driverlink {
namespace {

TEST(KeyCodes, EveryRowMapsBackToItselfAndNoLinuxKeyIsUsedTwice) {
    std::set<uint16_t> linux_codes;
    for (const LinuxKeyRow &row : linux_key_table()) {
        EXPECT_TRUE(linux_codes.insert(row.linux_code).second) << "Linux key " << row.linux_code;
        EXPECT_EQ(linux_key_for_virtual(row.virtual_code), row.linux_code);
        EXPECT_EQ(virtual_key_for_linux(row.linux_code), row.virtual_code);
    }
    // Codes without a key of their own, and what no keyboard sends.
    for (uint16_t code : {52, 63, 66, 68, 70, 77, 108, 112, 127, 128, 500})
        EXPECT_FALSE(linux_key_for_virtual(code)) << code;
    EXPECT_FALSE(virtual_key_for_linux(BTN_LEFT));
    EXPECT_FALSE(virtual_key_for_linux(KEY_RESERVED));
}

TEST(KeyCodes, ModifierBitsHoldTheirKeys) {
    for (const ModifierKey &m : modifier_keys())
        ASSERT_TRUE(linux_key_for_virtual(m.virtual_code)) << m.bit;
    EXPECT_EQ(linux_key_for_virtual(modifier_keys()[0].virtual_code), KEY_LEFTSHIFT);
    EXPECT_EQ(modifier_keys()[0].bit, QD_MOD_SHIFT);
    EXPECT_EQ(linux_key_for_virtual(modifier_keys()[1].virtual_code), KEY_LEFTCTRL);
    EXPECT_EQ(linux_key_for_virtual(modifier_keys()[2].virtual_code), KEY_LEFTALT);
    EXPECT_EQ(linux_key_for_virtual(modifier_keys()[3].virtual_code), KEY_LEFTMETA);
}

// The X server's own key map says which key symbol each X key code (Linux + 8) is.
TEST(KeyCodes, XKeyCodesAreTheServersKeysForTheVirtualCodes) {
    test::Xvfb xvfb;
    if (!xvfb.running())
        GTEST_SKIP() << xvfb.error();
    Display *display = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(display, nullptr);
    struct Case {
        uint16_t virtual_code;
        KeySym sym;
    };
    const Case cases[] = {
        {0, XK_a},          {8, XK_c},          {9, XK_v},          {12, XK_q},
        {18, XK_1},         {29, XK_0},         {24, XK_equal},     {27, XK_minus},
        {36, XK_Return},    {48, XK_Tab},       {49, XK_space},     {50, XK_grave},
        {51, XK_BackSpace}, {53, XK_Escape},    {56, XK_Shift_L},   {59, XK_Control_L},
        {58, XK_Alt_L},     {55, XK_Super_L},   {57, XK_Caps_Lock}, {60, XK_Shift_R},
        {76, XK_KP_Enter},  {82, XK_KP_Insert}, {122, XK_F1},       {111, XK_F12},
        {96, XK_F5},        {115, XK_Home},     {117, XK_Delete},   {114, XK_Insert},
        {121, XK_Next},     {123, XK_Left},     {126, XK_Up},       {67, XK_KP_Multiply},
    };
    for (const Case &c : cases) {
        auto linux_code = linux_key_for_virtual(c.virtual_code);
        ASSERT_TRUE(linux_code) << c.virtual_code;
        const KeySym sym = XkbKeycodeToKeysym(display, x_key_for_linux(*linux_code), 0, 0);
        EXPECT_EQ(sym, c.sym) << "virtual " << c.virtual_code << " is "
                              << (sym ? XKeysymToString(sym) : "nothing");
    }
    XCloseDisplay(display);
}

} // namespace
} // namespace qd::driverlink
