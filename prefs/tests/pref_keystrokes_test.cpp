/*
 * Checks the conversion of modifier and keystroke text to bit masks and key codes, and back again.
 * The extract functions peel modifier names off the front of the text, then look up what is left
 * as a key name; the prepend and build functions go the other way and write names in a set order.
 * The bits are Shift 0x01, Ctrl 0x02, Option 0x04, Cmd 0x08, CapsLock 0x10 and Hard 0x80. The loop
 * over the key codes joins both directions, so a change to the name table or the bit order must
 * suit reading and writing alike.
 */
#include "qd_pref_keystrokes.h"

#include <gtest/gtest.h>

#include <set>

namespace {

struct ExtractCase {
    const char *text;
    // Names ruled out here stop the scan as any unknown word would: with MODIFIERS_NO_CLICKS,
    // "Shift+CapsLock+No..." gives 0x01 and the remainder starts at "CapsLock".
    uint32_t exclusions;
    uint8_t modifiers;
    // No value means the modifier names used up the text; an empty string means the text was empty
    // or ended in a plus, as in "Shift+Option+Ctrl+".
    std::optional<std::string> remainder;
};

TEST(ExtractModifiersTest, TableOfCases) {
    const ExtractCase cases[] = {
        {"Shift+whatever", 0, 0x01, "whatever"},
        {"No Mods Here", 0, 0x00, "No Mods Here"},
        {"Shift+Cmd+Ctrl", 0, 0x0B, std::nullopt},
        {"Shift+Option+Ctrl+", 0, 0x07, ""},
        {"Shift+CapsLock+No Buttons Allowed", MODIFIERS_NO_CLICKS, 0x01,
         "CapsLock+No Buttons Allowed"},
        {"Option+Hard+No Keyboard Allowed", MODIFIERS_NO_KEYSTROKES, 0x04,
         "Hard+No Keyboard Allowed"},
        {"Option+Hard", 0, 0x84, std::nullopt},
        {"shift+CMD+capslock", 0, 0x19, std::nullopt},
        {"Option+Shift+Ctrl+another whatever", 0, 0x07, "another whatever"},
        {"Cmd+Num +", 0, 0x08, "Num +"},
        {"Cmd+a+Shift", 0, 0x08, "a+Shift"}, // modifiers only count at the front
        {"", 0, 0x00, ""},
        {"+Shift", 0, 0x00, "+Shift"},
        {"Hard+CapsLock", MODIFIERS_NO_KEYSTROKES | MODIFIERS_NO_CLICKS, 0x00, "Hard+CapsLock"},
    };
    for (const auto &c : cases) {
        const extracted_modifiers got = extract_modifiers(c.text, true, c.exclusions);
        EXPECT_EQ(got.modifiers, c.modifiers) << c.text;
        EXPECT_EQ(got.remainder, c.remainder) << c.text;
    }
}

TEST(ExtractModifiersTest, RemainderOnlyWhenAskedFor) {
    const extracted_modifiers got = extract_modifiers("Ctrl+x", false, 0);
    EXPECT_EQ(got.modifiers, 0x02);
    EXPECT_FALSE(got.remainder);
}

struct PrependCase {
    uint8_t modifiers;
    uint32_t exclusions;
    // An empty remainder still gets its joining plus, so 0x06 with "" gives "Ctrl+Option+", while
    // no remainder leaves the last name bare.
    std::optional<std::string_view> remainder;
    std::optional<std::string> expected;
};

// The names do not follow the bit values: Cmd (0x08) is written before Ctrl (0x02) and Option
// (0x04).
TEST(PrependModifiersTest, TableOfCases) {
    const PrependCase cases[] = {
        {0x00, 0, std::nullopt, std::nullopt},
        {0x00, 0, "Q", "Q"},
        {0x09, 0, "Q", "Shift+Cmd+Q"},
        {0x9F, 0, std::nullopt, "Shift+Cmd+Ctrl+Option+CapsLock+Hard"},
        {0x9F, MODIFIERS_NO_KEYSTROKES | MODIFIERS_NO_CLICKS, std::nullopt,
         "Shift+Cmd+Ctrl+Option"},
        {0x80, MODIFIERS_NO_KEYSTROKES, std::nullopt, std::nullopt},
        {0x10, MODIFIERS_NO_CLICKS, "x", "x"},
        {0x06, 0, "", "Ctrl+Option+"},
        {0x40, 0, std::nullopt, std::nullopt}, // a bit without a name
    };
    for (const auto &c : cases)
        EXPECT_EQ(prepend_modifiers(c.modifiers, c.exclusions, c.remainder), c.expected)
            << int(c.modifiers);
}

struct KeystrokeCase {
    const char *text;
    std::optional<std::pair<uint8_t, uint8_t>> parsed; // modifiers, key code
};

TEST(ExtractKeystrokeTest, TableOfCases) {
    const KeystrokeCase cases[] = {
        {"cmd+shift+q", std::pair<uint8_t, uint8_t>{0x09, 12}},
        {"Cmd+Shift+Q", std::pair<uint8_t, uint8_t>{0x09, 12}},
        {"F5", std::pair<uint8_t, uint8_t>{0x00, 96}},
        {"Option+Page Down", std::pair<uint8_t, uint8_t>{0x04, 121}},
        {"Ctrl+Shift+A", std::pair<uint8_t, uint8_t>{0x03, 0}},
        {"Cmd+Num +", std::pair<uint8_t, uint8_t>{0x08, 69}},
        {"Cmd+#10", std::pair<uint8_t, uint8_t>{0x08, 10}},
        {"\\", std::pair<uint8_t, uint8_t>{0x00, 42}},
        {"Cmd+Caps Lock", std::pair<uint8_t, uint8_t>{0x08, 57}},
        {"CapsLock+A", std::pair<uint8_t, uint8_t>{0x10, 0}},
        // Modifier names alone leave no key name, although they are key names too.
        {"Shift", std::nullopt},
        {"Option", std::nullopt},
        {"Ctrl", std::nullopt},
        {"Hard+A", std::nullopt}, // no "Hard" in a keystroke
        {"Cmd+", std::nullopt},
        {"Cmd+Q+W", std::nullopt},
        {"Cmd+NoSuchKey", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases) {
        const auto got = extract_keystroke(c.text);
        // This must stop the test on a mismatch, because c.parsed is dereferenced below whenever
        // got holds a value.
        ASSERT_EQ(got.has_value(), c.parsed.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(got->modifiers, c.parsed->first) << c.text;
            EXPECT_EQ(got->key_code, c.parsed->second) << c.text;
        }
    }
}

TEST(BuildKeystrokeTest, WritesModifiersInTableOrder) {
    EXPECT_EQ(build_keystroke(0x09, 12), "Shift+Cmd+Q");
    EXPECT_EQ(build_keystroke(0x03, 0), "Shift+Ctrl+A");
    EXPECT_EQ(build_keystroke(0x80, 96), "F5") << "no Hard in a keystroke";
    EXPECT_EQ(build_keystroke(0, 127), "#127");
    // Codes from 128 up have no text at all, whereas 127 falls back to the "#" form.
    EXPECT_EQ(build_keystroke(0, 128), std::nullopt);
}

TEST(BuildKeystrokeTest, EveryKeyCodeButTheModifierKeysReadsBackAsItself) {
    for (unsigned code = 0; code < QD_KEY_CODE_COUNT; ++code) {
        const auto text = build_keystroke(0x0F, code);
        ASSERT_TRUE(text);
        const auto parsed = extract_keystroke(*text);
        // Caps Lock, code 57, is not in this group: the key name has a space and the modifier name
        // "CapsLock" has none.
        if (code == 56 || code == 58 || code == 59) {
            // "Shift", "Option" and "Ctrl" are taken as modifiers and leave no key name.
            EXPECT_FALSE(parsed) << *text;
            continue;
        }
        ASSERT_TRUE(parsed) << *text;
        EXPECT_EQ(parsed->key_code, code) << *text;
        EXPECT_EQ(parsed->modifiers, 0x0F) << *text;
    }
}

TEST(KeyNamesTest, NamesAreDistinctWithoutRegardToCase) {
    // Parsing ignores case, so two names differing only in case could not both read back as their
    // own code.
    std::set<std::string> seen;
    for (const char *name : keystroke_strings) {
        std::string lower(name);
        for (char &c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_TRUE(seen.insert(lower).second) << name;
    }
    EXPECT_STREQ(keystroke_strings[12], "Q");
    EXPECT_STREQ(keystroke_strings[56], "Shift");
    EXPECT_STREQ(keystroke_strings[126], "Up Arrow");
}

} // namespace
