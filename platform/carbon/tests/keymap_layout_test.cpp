// The characters of keys in the display's layout, read by their place: a German layout on an X
// server of the test's own.
#include "qd_keymap.h"
#include "qd_xvfb.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace qd::carbon {
namespace {

TEST(KeyMapLayout, TheKeysOfTheDisplaysLayoutByTheirPlace) {
    // Before the first reading: the connection is opened once.
    qd::test::Xvfb xvfb;
    ASSERT_TRUE(xvfb.running()) << xvfb.error();
    ASSERT_EQ(std::system(("setxkbmap -display " + xvfb.display() + " de").c_str()), 0);
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    struct Case {
        std::uint32_t scan; // the kernel's key code + 8
        const char *text;
    };
    const Case cases[] = {
        {39 + 8, "ö"}, // US ";"
        {12 + 8, "ß"}, // US "-"
        {8 + 8, "7"},  // Shift gives "/" there, but the key's own is 7
        {21 + 8, "z"}, // Z and Y change places
        {44 + 8, "y"}, {30 + 8, "a"}, {57 + 8, " "}, {59 + 8, ""}, // F1: no character
        {3, ""},                                                   // below the keycodes
        {300, ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(layout_key_text(c.scan), c.text) << "scan code " << c.scan;
}

} // namespace
} // namespace qd::carbon
