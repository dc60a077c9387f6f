// The translation between Qt keys and virtual key codes, both ways, and the keyboard map fed by
// key events.
#include "qd_key_codes.h"
#include "qd_keymap.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

namespace qd::carbon {
namespace {

// Walks all 128 codes and takes each row back through its plain and its shifted Qt key, with the
// row's own keypad flag. Codes without a row are skipped, so the count at the end matters: a row
// with a code of 128 or more, or two rows sharing one code, would leave it short of the table's
// size.
TEST(KeyCodes, EveryCodeWithAQtKeyComesBackFromIt) {
    int named = 0;
    for (std::uint16_t code = 0; code < 128; ++code) {
        const auto row = qt_key_for_key_code(code);
        if (!row)
            continue;
        ++named;
        EXPECT_EQ(row->code, code);
        EXPECT_EQ(key_code_for_qt_key(row->key, row->keypad), code) << code;
        EXPECT_EQ(key_code_for_qt_key(row->shifted, row->keypad), code) << code;
    }
    EXPECT_EQ(named, static_cast<int>(key_code_table().size()));
    EXPECT_FALSE(qt_key_for_key_code(128));
    EXPECT_FALSE(qt_key_for_key_code(kVK_RightShift));
}

TEST(KeyCodes, EveryQtKeyOfTheTableNamesOneCode) {
    // The keypad flag is part of the map's key, so one Qt key may stand for two codes if one of
    // them is on the keypad. emplace keeps the first code seen; a row whose plain and shifted keys
    // are equal meets its own entry again, which passes because the code matches.
    std::map<std::pair<int, bool>, std::uint16_t> seen;
    for (const KeyCodeRow &row : key_code_table()) {
        for (int key : {int(row.key), int(row.shifted)}) {
            const auto [it, fresh] = seen.emplace(std::pair{key, row.keypad}, row.code);
            EXPECT_TRUE(fresh || it->second == row.code)
                << "Qt key 0x" << std::hex << key << " is codes " << std::dec << it->second
                << " and " << row.code;
        }
    }
}

TEST(KeyCodes, KeysAsQtReportsThem) {
    struct Case {
        int key;
        bool keypad;
        // Code 0 is a real key (Key_A), so having no code has to be an empty optional and cannot
        // be zero.
        std::optional<std::uint16_t> code;
    };
    const Case cases[] = {
        {Qt::Key_A, false, 0},
        {Qt::Key_Q, false, 12},
        {Qt::Key_Exclam, false, 18},
        {Qt::Key_1, true, 83},
        {Qt::Key_Enter, true, 76},
        {Qt::Key_Home, true, 115},
        {Qt::Key_Backtab, false, 48},
        {Qt::Key_Backspace, false, 51},
        {Qt::Key_Delete, false, 117},
        {Qt::Key_Meta, false, kVK_Command},
        {Qt::Key_Alt, false, kVK_Option},
        {Qt::Key_Control, false, kVK_Control},
        {Qt::Key_Print, false, 105},
        {Qt::Key_unknown, false, std::nullopt},
        {Qt::Key_Launch0, false, std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(key_code_for_qt_key(c.key, c.keypad), c.code) << std::hex << c.key;
}

class PostedKeys : public ::testing::Test {
protected:
    // The keyboard state outlives a test. A press that ended unread still shows in one reading, so
    // a reading is made and dropped after the release to keep it out of the test's first one.
    void SetUp() override {
        release_posted_keys();
        read();
    }
    void TearDown() override { release_posted_keys(); }
    static KeyMap read() {
        KeyMap keys{};
        GetKeys(keys);
        return keys;
    }
};

// Read twice while held: a reading does not use up a key that is still down.
TEST_F(PostedKeys, AKeyIsDownFromItsPressToItsRelease) {
    post_key_event(Qt::Key_S, Qt::NoModifier, true);
    EXPECT_TRUE(key_map_has(read(), 1));
    EXPECT_TRUE(key_map_has(read(), 1));
    post_key_event(Qt::Key_S, Qt::NoModifier, false);
    EXPECT_FALSE(key_map_has(read(), 1));
}

// A press and release that both fall between two readings would be lost to code that polls, so the
// press is kept for one reading.
TEST_F(PostedKeys, APressOverBeforeAnyReadingIsSeenOnce) {
    post_key_event(Qt::Key_S, Qt::NoModifier, true);
    post_key_event(Qt::Key_S, Qt::NoModifier, false);
    EXPECT_TRUE(key_map_has(read(), 1));
    EXPECT_FALSE(key_map_has(read(), 1));
}

// Four readings give down, up, down, up. The second press is held back by one reading, since two
// downs in a row would look like a single long press.
TEST_F(PostedKeys, APressAgainBetweenTwoReadingsReadsUpThenDown) {
    post_key_event(Qt::Key_S, Qt::NoModifier, true);
    post_key_event(Qt::Key_S, Qt::NoModifier, false);
    EXPECT_TRUE(key_map_has(read(), 1));
    post_key_event(Qt::Key_S, Qt::NoModifier, true);
    post_key_event(Qt::Key_S, Qt::NoModifier, false);
    EXPECT_FALSE(key_map_has(read(), 1));
    EXPECT_TRUE(key_map_has(read(), 1));
    EXPECT_FALSE(key_map_has(read(), 1));
}

TEST_F(PostedKeys, AnEventsModifiersAreTheModifierKeysHeld) {
    post_key_event(Qt::Key_W, Qt::ControlModifier | Qt::MetaModifier, true);
    KeyMap keys = read();
    EXPECT_TRUE(key_map_has(keys, kVK_Control));
    EXPECT_TRUE(key_map_has(keys, kVK_Command));
    EXPECT_FALSE(key_map_has(keys, kVK_Shift));
    // The modifiers go up because this event carries none; no release of Control or Meta is
    // posted. W was already seen down by the first reading, so nothing is owed and code 13 reads
    // up at once.
    post_key_event(Qt::Key_W, Qt::NoModifier, false);
    keys = read();
    EXPECT_FALSE(key_map_has(keys, kVK_Control));
    EXPECT_FALSE(key_map_has(keys, 13));
    // A window that loses the keyboard lets go of what it saw held.
    post_key_event(Qt::Key_Shift, Qt::NoModifier, true);
    // Takes the press first, so that the last reading tests the release and not a press still
    // waiting to be seen.
    read();
    release_posted_keys();
    EXPECT_FALSE(key_map_has(read(), kVK_Shift));
}

TEST_F(PostedKeys, AScriptedMapStandsInstead) {
    post_key_event(Qt::Key_S, Qt::NoModifier, true);
    KeyMap scripted{};
    key_map_set(scripted, 2, true);
    set_scripted_key_map(scripted);
    const KeyMap keys = read();
    // TearDown releases posted keys and nothing more, so the test takes its script away itself.
    set_scripted_key_map(std::nullopt);
    EXPECT_TRUE(key_map_has(keys, 2));
    EXPECT_FALSE(key_map_has(keys, 1));
}

} // namespace
} // namespace qd::carbon
