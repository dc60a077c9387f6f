/*
 * Checks the record helpers and lookup tables that the driver interface shares: the byte layout
 * and linking of action items, the limit on mouse entries, and the tables that map flags, buttons,
 * modifiers and data items to names, bits or lengths. The tests are independent of each other and
 * need no driver. Most walk a table of inputs and expected results, including values just outside
 * the accepted range.
 */
#include "qd_records.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(ActItem, Ch12IsLowByteFirstAndActIsHostOrder) {
    act_item item{};
    act_item_set_ch12(item, 0x0105);
    item.act = QD_ACT_LAUNCH_URL;
    // The item is copied to raw bytes because its two fields follow different rules. For 0x0105,
    // ch12 must be stored as 05 then 01 whatever the host, so it is checked byte by byte; act is
    // read back as a native int16_t, so that check holds for either byte order.
    unsigned char raw[sizeof item];
    std::memcpy(raw, &item, sizeof item);
    EXPECT_EQ(raw[2], 0x05);
    EXPECT_EQ(raw[3], 0x01);
    int16_t act;
    std::memcpy(&act, raw + 6, 2);
    EXPECT_EQ(act, 0x7F00);
    EXPECT_EQ(act_item_ch12(item), 0x0105);
}

TEST(ActItem, LinkingWalksTheArrayAndEndsAtTheLastItem) {
    act_item items[3]{};
    // Linking must set the end of the list as well as the links between neighbours, since the
    // count comes from following the links and not from the array size.
    act_item_link(items, 3);
    EXPECT_EQ(act_item_next(&items[0]), &items[1]);
    EXPECT_EQ(act_item_next(&items[1]), &items[2]);
    EXPECT_EQ(act_item_next(&items[2]), nullptr);
    EXPECT_EQ(act_item_count(items), 3u);
    EXPECT_EQ(act_item_count(nullptr), 0u);

    // Relinking a shorter prefix ends the list earlier.
    act_item_link(items, 1);
    EXPECT_EQ(act_item_count(items), 1u);
}

TEST(MouseVersionInfo, OnlySevenEntriesAreEverExamined) {
    struct Case {
        int8_t num_mice;
        int expected;
    } cases[] = {{0, 0}, {3, 3}, {7, 7}, {8, 7}, {127, 7}, {-1, 0}};
    // The count is the stored number clamped to 0..7: 8 and 127 give 7, and -1 gives 0, so a bad
    // count cannot send a reader past the seventh entry.
    for (const auto &c : cases) {
        mouse_version_info info{};
        info.num_mice = c.num_mice;
        EXPECT_EQ(mouse_version_info_count(info), c.expected) << int(c.num_mice);
    }
}

TEST(ResponseFlags, IsPresetCombinesReprogramUrlGlobalAndConditional) {
    EXPECT_EQ(QD_FLAG_IS_PRESET, QD_FLAG_REPROGRAM_URL | QD_FLAG_GLOBAL | QD_FLAG_CONDITIONAL);
    const char *names[] = {"None",     "Default",      "Conditional", "Global",
                           "StartPan", "ReprogramURL", "IsPreset"};
    // The last value is the combination checked above: 0x8000 | 0x0004 | 0x0002 = 0x8006.
    uint32_t values[] = {0x0000, 0x0001, 0x0002, 0x0004, 0x1000, 0x8000, 0x8006};
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_STREQ(qd_response_flag_names[i].name, names[i]);
        EXPECT_EQ(qd_response_flag_names[i].value, values[i]);
    }
}

TEST(Buttons, NamesAndIdsRoundTrip) {
    struct Case {
        int id;
        const char *name;
    } cases[] = {{0, "LeftButton"},     {1, "RightButton"},   {2, "B3Button"},
                 {3, "B4Button"},       {4, "ChordButton"},   {5, "BackChordButton"},
                 {6, "ButtonID_6"},     {16, "ButtonID_16"},  {17, "WheelButton"},
                 {18, "PresetButton1"}, {23, "PresetButton6"}};
    // Each pair is checked in both directions. Ids 6 and 16 have names made from the number, while
    // 17 and 18 to 23 have names of their own.
    for (const auto &c : cases) {
        EXPECT_STREQ(qd_button_name(c.id), c.name);
        EXPECT_EQ(qd_button_id(c.name), c.id);
    }
    // Failure has a different mark in each direction: a null name for an id outside 0..23, and -1
    // for an unknown or null name, because 0 is a real button id.
    EXPECT_EQ(qd_button_name(24), nullptr);
    EXPECT_EQ(qd_button_name(-1), nullptr);
    EXPECT_EQ(qd_button_id("NoSuchButton"), -1);
    EXPECT_EQ(qd_button_id(nullptr), -1);
    EXPECT_TRUE(qd_is_preset_button(18));
    EXPECT_TRUE(qd_is_preset_button(23));
    EXPECT_FALSE(qd_is_preset_button(17));
    EXPECT_FALSE(qd_is_preset_button(24));
}

TEST(Modifiers, NamesAndBits) {
    const char *names[] = {"Shift", "Ctrl", "Option", "Cmd", "CapsLock", "Hard"};
    uint32_t bits[] = {0x01, 0x02, 0x04, 0x08, 0x10, 0x80};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_STREQ(qd_modifier_names[i].name, names[i]);
        EXPECT_EQ(qd_modifier_names[i].value, bits[i]);
    }
}

TEST(DataItems, EveryItemHasItsExactLengthAndOthersHaveNone) {
    struct Case {
        qd_data_item_kind kind;
        int index;
        int length;
    } cases[] = {
        {QD_DATA_GLOBAL, 2, 5},
        {QD_DATA_GLOBAL, 9, 4},
        {QD_DATA_GLOBAL, 13, 2},
        {QD_DATA_GLOBAL, 16, 4},
        {QD_DATA_GLOBAL, 37, 12},
        {QD_DATA_GLOBAL, 73, 2},
        {QD_DATA_GLOBAL, 90, 4},
        {QD_DATA_GLOBAL, 91, 88},
        {QD_DATA_GLOBAL, 93, 132},
        {QD_DATA_GLOBAL, 97, 132},
        {QD_DATA_GLOBAL, 98, 8},
        {QD_DATA_APPLICATION, 8, 2},
        {QD_DATA_APPLICATION, 17, 434},
        {QD_DATA_APPLICATION, 72, 4},
        // Indices of the other kind, or of no kind, are not data items.
        {QD_DATA_GLOBAL, 72, -1},
        {QD_DATA_APPLICATION, 2, -1},
        {QD_DATA_GLOBAL, 0, -1},
        {QD_DATA_GLOBAL, 99, -1},
    };
    // A length belongs to the pair of kind and index, not to the index alone: 72 gives 4 for an
    // application item but -1 for a global one. The message prints both, so a failing row can be
    // found.
    for (const auto &c : cases)
        EXPECT_EQ(qd_data_item_length(c.kind, c.index), c.length) << c.kind << "/" << c.index;
}

} // namespace
