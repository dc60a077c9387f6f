// Response entries to blocks and back, on a button dictionary of its own (no driver: the
// blocks the read side builds are handed straight to the write side, which is what the driver
// gives back for them).
#include "qd_pref_responses.h"

#include "pref_test_print.h"
#include "qd_pref_keystrokes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using qd::cf::Array;
using qd::cf::Data;
using qd::cf::Dictionary;
using qd::cf::Value;

namespace {

// Builds one response entry in the shape the preferences use: a label, a flag name, and a
// "Response" dictionary whose single key is the kind. The read side insists on that single key, so
// the value for the kind goes one level deeper instead of beside the label.
Dictionary entry(const char *label, const char *flags, const char *kind, Value value) {
    return Dictionary{{QD_ENTRY_LABEL, label},
                      {QD_ENTRY_FLAGS, flags},
                      {QD_ENTRY_RESPONSE, Dictionary{{kind, std::move(value)}}}};
}

struct Block {
    // One parsed block with its own copies of the actions and text, so it stays usable after the
    // byte vector it was read from is gone. parse_set is often given a temporary.
    qd_response_block_header header{};
    std::vector<act_item> actions;
    std::vector<std::string> dataspaces;
};

// Splits a response set into its blocks; fails the test on an invalid one.
std::vector<Block> parse_set(const std::vector<uint8_t> &set) {
    std::vector<Block> blocks;
    qdtransfer_walker walker;
    QDTransferWalkStart(&walker, set.data(), static_cast<uint32_t>(set.size()));
    uint32_t length = 0;
    // The walk hands out one payload at a time and ends on null. Null alone does not tell the end
    // of the set from a block that stops the walk, which is why the remaining length is compared
    // with zero after the loop.
    while (const uint8_t *payload = QDTransferWalkNext(&walker, &length)) {
        qd_response_block_view view{};
        // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
        // function that returns a vector.
        EXPECT_TRUE(qd_read_response_block(payload, length, &view));
        Block b;
        b.header = view.header;
        for (uint16_t i = 0; i < view.header.num_actions; ++i)
            b.actions.push_back(qd_response_block_action(view, i));
        // Just the first dataspace is kept, enough for the kinds tested here. The string is built
        // from pointer and length, since alias data may hold zero bytes and the terminating zero
        // of a text has to stay visible to the comparison.
        qd_dataspace_view ds{};
        if (view.header.num_dataspaces && qd_response_block_dataspace(view, 0, &ds))
            b.dataspaces.emplace_back(reinterpret_cast<const char *>(ds.data), ds.ds_length);
        blocks.push_back(std::move(b));
    }
    EXPECT_EQ(walker.remaining, 0u);
    return blocks;
}

// The expected fields of one action. The meaning of ch12 depends on act: the key code for 0x200,
// the item count for the menu action 0x2000, and the button number 4 or 5 for the shared click
// codes 64 and 128.
struct Step {
    int act;
    int act_seq;
    int ch12;
    int mods = 0;
};

void expect_actions(const Block &block, const std::vector<Step> &steps) {
    // The sizes must agree before the loop indexes both lists. A failed ASSERT leaves this helper
    // but not the calling test, which goes on with its next check.
    ASSERT_EQ(block.actions.size(), steps.size());
    for (size_t i = 0; i < steps.size(); ++i) {
        const act_item &a = block.actions[i];
        EXPECT_EQ(a.act, steps[i].act) << "action " << i;
        EXPECT_EQ(a.act_seq, steps[i].act_seq) << "action " << i;
        EXPECT_EQ(act_item_ch12(a), steps[i].ch12) << "action " << i;
        EXPECT_EQ(a.mods, steps[i].mods) << "action " << i;
        EXPECT_EQ(a.extra_info, 0u);
    }
}

// A "ButtonData" node with every button, as the tree has it, over a default and a user
// button dictionary.
class ButtonsTest : public ::testing::Test {
protected:
    // Builds the tree once per test, with the button nodes in the order of but_key_table. Tests
    // rely on that order: shrinking the children to one leaves LeftButton, to two adds
    // RightButton. The root owns the nodes, so buttons is a plain pointer that is valid as long as
    // root is.
    void SetUp() override {
        root = create_tree_object(PREF_TYPE_DICTIONARY, "QDPrefData", nullptr, nullptr, 0);
        buttons = add_tree_child(root.get(), create_tree_object(PREF_TYPE_DICTIONARY, "ButtonData",
                                                                nullptr, nullptr, 0));
        for (const auto &row : but_key_table)
            add_tree_child(buttons, create_tree_object(PREF_TYPE_DICTIONARY, row.key,
                                                       write_a_button_data, read_a_button_data, 0));
        // The callbacks get at the shared work data through this pointer. It is set once because
        // work stays in place in the fixture; the passes below change its contents, not its
        // address.
        buttons->info.work_data = &work;
    }

    // Loads both layers at the root. The user value and PREF_FLAG_USER_VALUE have to change
    // together, so both are reset first and set again only when a user dictionary is given. No
    // value stands for no user layer, which differs from an empty dictionary.
    void set_files(const Dictionary &defaults, std::optional<Dictionary> user) {
        root->info.default_value = Dictionary{{"ButtonData", defaults}};
        root->info.user_value.reset();
        root->info.flags = 0;
        if (user) {
            root->info.user_value = Dictionary{{"ButtonData", *user}};
            root->info.flags = PREF_FLAG_USER_VALUE;
        }
    }

    // The read pass over the buttons: the blocks they build, back to back.
    std::vector<uint8_t> read_blocks() {
        std::vector<uint8_t> buffer(1 << 20);
        qdtransfer_block request{};
        QDTransferStart(&request, buffer.data(), static_cast<uint32_t>(buffer.size()));
        // The pass starts from blank work data, so no set left from a write can be taken for
        // input. The request then tells the button callbacks where to append their blocks.
        work = {};
        work.request = &request;
        if (get_pref(buttons))
            call_children(buttons, false);
        const uint32_t length = QDTransferEnd(&request);
        // The request is a local object, so the pointer to it must be dropped before this function
        // returns.
        work = {};
        uint32_t payload_length = 0;
        // The outer wrapper made by QDTransferStart and QDTransferEnd is checked and stripped,
        // leaving the button blocks back to back, the form the write side walks. When no button
        // built a block, the payload is valid but has length zero and the result is an empty
        // vector.
        const uint8_t *payload = QDTransferValidate(buffer.data(), length, &payload_length);
        EXPECT_NE(payload, nullptr);
        return payload ? std::vector<uint8_t>(payload, payload + payload_length)
                       : std::vector<uint8_t>();
    }

    // The write pass over the buttons against a response set. Returns the user's "ButtonData".
    std::optional<Value> write_blocks(const std::vector<uint8_t> &set) {
        // Refresh the nodes as the section handler does before a write.
        buttons->info.flags |= PREF_FLAG_TREE_ONLY;
        if (get_pref(buttons))
            call_children(buttons, false);
        // The flag covers the refresh alone and has to be down again before the write pass. There
        // is no request in work during the refresh, so blocks would have nowhere to go.
        buttons->info.flags &= ~PREF_FLAG_TREE_ONLY;
        work = {};
        // Only a pointer to the caller's bytes is stored, so the vector must outlive the pass;
        // work is cleared again afterwards to drop that pointer.
        work.set = set.data();
        work.set_length = static_cast<uint32_t>(set.size());
        // Capture starts after the refresh, so messages holds what the write pass printed and
        // nothing from the read callbacks. Several tests compare it as a whole string.
        testing::internal::CaptureStderr();
        call_children(buttons, true);
        messages = testing::internal::GetCapturedStderr();
        work = {};
        // The user layer can be absent after a write, so it is tested before it is dereferenced.
        // The result separates "no ButtonData stored" from a stored dictionary.
        if (!root->info.user_value)
            return std::nullopt;
        const Value *stored = root->info.user_value->as<Dictionary>()->find("ButtonData");
        return stored ? std::optional<Value>(*stored) : std::nullopt;
    }

    // Read then write one button's entry without any default to compare with.
    std::optional<Value> round_trip(const char *button, const Dictionary &e) {
        set_files(Dictionary{}, Dictionary{{button, Dictionary{{QD_NO_MODIFIERS_KEY, e}}}});
        const std::vector<uint8_t> set = read_blocks();
        // The user layer is emptied between the two passes. Otherwise the original entry would
        // still be there, and the comparison would pass even if the write had stored nothing.
        set_files(Dictionary{}, Dictionary{});
        return write_blocks(set);
    }

    // What the last write pass printed ("Block not found" for every button without a block).
    std::string messages;
    buttons_work_data work;
    pref_tree root;
    pref_node *buttons = nullptr;
};

struct KindCase {
    const char *name;
    Dictionary entry;
    // Covers the first block only. For a menu that is the base block with the item count; its
    // items are checked through the round trip instead.
    std::vector<Step> first_block;
};

TEST_F(ButtonsTest, EveryKindReadsAsItsBlocksAndWritesBackTheSameEntry) {
    // Starts and ends with a zero byte, so a copy that treated the alias as text would lose bytes
    // and fail the round trip.
    const Data alias = {0x00, 0x01, 0xFE, 0x42, 0x00};
    // A click is a pair of actions, and act_seq of the last one tells the variant: 2 for a click,
    // 8 for a drag. A double click repeats the pair with act_seq 1 on the first release, giving 1,
    // 1, 1, 2. Entries must already have the form the write side produces, since they are compared
    // exactly. So modifiers are in table order, "Double" and "Drag" are spelled out, and
    // "Modifiers" is left out where there are none, as for button 4.
    const KindCase cases[] = {
        {"Click", entry("Click", "None", QD_KIND_STANDARD, "Click"), {{1, 1, 0}, {2, 2, 0}}},
        {"RightClick",
         entry("Right", "None", QD_KIND_STANDARD, "RightClick"),
         {{4, 1, 0}, {8, 2, 0}}},
        {"DoubleClick",
         entry("Dbl", "None", QD_KIND_STANDARD, "DoubleClick"),
         {{1, 1, 0}, {2, 1, 0}, {1, 1, 0}, {2, 2, 0}}},
        {"Drag", entry("Drag", "None", QD_KIND_STANDARD, "Drag"), {{1, 1, 0}, {2, 8, 0}}},
        {"ApplicationMenu",
         entry("Apps", "None", QD_KIND_STANDARD, "ApplicationMenu"),
         {{0x7200, 1, 1}}},
        {"MouseScroll",
         entry("Scroll", "None", QD_KIND_STANDARD, "MouseScroll"),
         {{0x3000, 1, 4}, {0x3000, 8, 4}}},
        {"ScrollUp",
         entry("Up", "None", QD_KIND_STANDARD, "ScrollUp"),
         {{0x3000, 1, 8}, {0x3000, 2, 8}}},
        {"ScrollDown",
         entry("Down", "None", QD_KIND_STANDARD, "ScrollDown"),
         {{0x3000, 1, 9}, {0x3000, 2, 9}}},
        {"HomePage", entry("Home", "None", QD_KIND_STANDARD, "HomePage"), {{0x5200, 1, 0}}},
        {"ToggleHorzScroll",
         entry("Horz", "None", QD_KIND_STANDARD, "ToggleHorzScroll"),
         {{0x3000, 1, 0x10}}},
        {"DoNothing", entry("Nothing", "None", QD_KIND_STANDARD, "DoNothing"), {}},
        {"LaunchURL",
         entry("Web", "None", QD_KIND_LAUNCH_URL, "http://example.com/a b"),
         {{0x7F00, 2, 0}}},
        {"PasteText", entry("Sig", "None", QD_KIND_PASTE_TEXT, "Grüße\nfrom me"), {{0x7700, 2, 0}}},
        {"LaunchFile", entry("File", "None", QD_KIND_LAUNCH_FILE, alias), {{0x7E00, 2, 0}}},
        {"Keystrokes",
         entry("Keys", "None", QD_KIND_KEYSTROKES, Array{"Shift+Cmd+Q", "F5", "Option+Page Down"}),
         {{0x200, 2, 12, 0x09}, {0x200, 2, 96, 0}, {0x200, 2, 121, 0x04}}},
        // The pane's empty keystroke response: no keystrokes, one marker action.
        {"NoKeystrokes",
         entry("None yet", "None", QD_KIND_KEYSTROKES, Array{}),
         {{0x200, 2, 0xFFFF, 0}}},
        {"MoreClicks",
         entry("Middle", "None", QD_KIND_MORE_CLICKS,
               Dictionary{{"Modifiers", "Shift+Option"},
                          {"ClickID", "MiddleClick"},
                          {"Double", false},
                          {"Drag", true}}),
         {{16, 1, 0, 0x05}, {32, 8, 0, 0x05}}},
        {"MoreClicksButton4",
         entry("B4", "None", QD_KIND_MORE_CLICKS,
               Dictionary{{"ClickID", "Button4Click"}, {"Double", true}, {"Drag", false}}),
         {{64, 1, 4}, {128, 1, 4}, {64, 1, 4}, {128, 2, 4}}},
        {"Menu",
         entry("Menu", "None", QD_KIND_MENU,
               Array{entry("One", "None", QD_KIND_STANDARD, "HomePage"),
                     entry("Two", "None", QD_KIND_LAUNCH_URL, "http://two.example/")}),
         {{0x2000, 1, 2}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set_files(Dictionary{},
                  Dictionary{{"B3Button", Dictionary{{QD_NO_MODIFIERS_KEY, c.entry}}}});
        const std::vector<Block> blocks = parse_set(read_blocks());
        // Stops before blocks[0] is read if the entry built nothing. "DoNothing" still passes,
        // because it builds a block with zero actions rather than no block.
        ASSERT_FALSE(blocks.empty());
        EXPECT_EQ(blocks[0].header.button_id, QD_BUTTON_B3);
        EXPECT_EQ(blocks[0].header.flags, QD_FLAG_NONE);
        EXPECT_EQ(blocks[0].header.short_cut, QD_NO_SHORTCUT);
        EXPECT_STREQ(blocks[0].header.name_str,
                     c.entry.find_as<std::string>(QD_ENTRY_LABEL)->c_str());
        expect_actions(blocks[0], c.first_block);

        // The round trip replaces both layers, so it has to come after the checks on the blocks
        // built from the first set_files call.
        EXPECT_EQ(round_trip("B3Button", c.entry),
                  Value(Dictionary{{"B3Button", Dictionary{{QD_NO_MODIFIERS_KEY, c.entry}}}}));
    }
}

TEST_F(ButtonsTest, DataspacesCarryTheTextWithItsNulAndTheAliasExactly) {
    set_files(
        Dictionary{},
        Dictionary{{"LeftButton", Dictionary{{"a", entry("u", "None", QD_KIND_LAUNCH_URL, "abc")}}},
                   {"RightButton", Dictionary{{"a", entry("p", "None", QD_KIND_PASTE_TEXT, "é")}}},
                   {"B3Button",
                    Dictionary{{"a", entry("f", "None", QD_KIND_LAUNCH_FILE, Data{1, 0, 2})}}}});
    // Blocks come out in the order of the button table, not by kind or label, which is why index 0
    // is the URL, 1 the text and 2 the alias.
    const std::vector<Block> blocks = parse_set(read_blocks());
    ASSERT_EQ(blocks.size(), 3u);
    // The length 4 counts the terminating zero, which a plain "abc" literal would drop. The
    // accented letter below takes two bytes in UTF-8 plus the zero, 3 in all, while the alias
    // keeps its 3 bytes with no zero added.
    EXPECT_EQ(blocks[0].dataspaces, std::vector<std::string>{std::string("abc\0", 4)});
    EXPECT_EQ(blocks[1].dataspaces, std::vector<std::string>{std::string("\xC3\xA9\0", 3)})
        << "paste text travels as UTF-8";
    EXPECT_EQ(blocks[2].dataspaces, std::vector<std::string>{std::string("\1\0\2", 3)});
}

TEST_F(ButtonsTest, UrlTravelsInTheSystemEncoding) {
    set_files(
        Dictionary{},
        Dictionary{{"LeftButton", Dictionary{{"a", entry("u", "None", QD_KIND_LAUNCH_URL, "é")}}},
                   // What the system encoding lacks is percent-encoded: the address survives.
                   {"RightButton", Dictionary{{"a", entry("u", "None", QD_KIND_LAUNCH_URL,
                                                          "http://\xE6\x97\xA5/é")}}}});
    const std::vector<Block> blocks = parse_set(read_blocks());
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0].dataspaces, std::vector<std::string>{std::string("\x8E\0", 2)});
    EXPECT_EQ(blocks[1].dataspaces,
              std::vector<std::string>{std::string("http://%E6%97%A5/\x8E\0", 19)});
}

TEST_F(ButtonsTest, MoreClicksButton5DoubleDragBuildsFourActions) {
    const Dictionary e =
        entry("B5", "None", QD_KIND_MORE_CLICKS,
              Dictionary{{"ClickID", "Button5Click"}, {"Double", true}, {"Drag", true}});
    set_files(Dictionary{}, Dictionary{{"LeftButton", Dictionary{{QD_NO_MODIFIERS_KEY, e}}}});
    const std::vector<Block> blocks = parse_set(read_blocks());
    ASSERT_EQ(blocks.size(), 1u);
    // Buttons 4 and 5 share the codes 64 and 128, so only ch12 tells them apart. With "Double" and
    // "Drag" both set, the first pair stays a plain press and release, and the drag shows in the
    // last action alone.
    expect_actions(blocks[0], {{64, 1, 5}, {128, 1, 5}, {64, 1, 5}, {128, 8, 5}});
}

TEST_F(ButtonsTest, MoreClicksDefaultsAndCanonicalModifierOrder) {
    // Nothing but modifiers: a left click; CapsLock and Hard are no click modifiers.
    const Dictionary e = entry("x", "None", QD_KIND_MORE_CLICKS,
                               Dictionary{{"Modifiers", "Cmd+Shift"}, {"ClickID", "Nope"}});
    set_files(Dictionary{}, Dictionary{{"LeftButton", Dictionary{{QD_NO_MODIFIERS_KEY, e}}}});
    const std::vector<Block> blocks = parse_set(read_blocks());
    ASSERT_EQ(blocks.size(), 1u);
    // "Cmd+Shift" becomes 0x08 + 0x01 = 0x09 on both actions. The unknown "ClickID" falls back to
    // the left button, codes 1 and 2, and the absent "Double" and "Drag" count as false.
    expect_actions(blocks[0], {{1, 1, 0, 0x09}, {2, 2, 0, 0x09}});

    const auto written = round_trip("LeftButton", e);
    ASSERT_TRUE(written);
    const Dictionary *button = written->as<Dictionary>()->find_as<Dictionary>("LeftButton");
    ASSERT_NE(button, nullptr);
    // What comes back is rebuilt from the actions, not kept from the input: the names are in table
    // order, the click has its real name, and the two booleans are now present. The modifiers keep
    // this from being written as a standard click.
    EXPECT_EQ(*button->find_as<Dictionary>(QD_NO_MODIFIERS_KEY)->find(QD_ENTRY_RESPONSE),
              Value(Dictionary{{QD_KIND_MORE_CLICKS, Dictionary{{"Modifiers", "Shift+Cmd"},
                                                                {"ClickID", "Click"},
                                                                {"Double", false},
                                                                {"Drag", false}}}}));
}

TEST_F(ButtonsTest, PlainClicksSetUpAsMoreClicksAreWrittenAsStandardResponses) {
    // The actions do not record which kind of entry they came from. A right click without
    // modifiers, double or drag matches the standard response, and that form wins over the more
    // general one.
    const Dictionary e = entry("c", "None", QD_KIND_MORE_CLICKS,
                               Dictionary{{"ClickID", "RightClick"}, {"Double", false}});
    const auto written = round_trip("LeftButton", e);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written->as<Dictionary>()
                   ->find_as<Dictionary>("LeftButton")
                   ->find_as<Dictionary>(QD_NO_MODIFIERS_KEY)
                   ->find(QD_ENTRY_RESPONSE),
              Value(Dictionary{{QD_KIND_STANDARD, "RightClick"}}));
}

TEST_F(ButtonsTest, KeystrokeIsWrittenBackInTableOrder) {
    // The text is parsed to modifiers 0x09 and key code 12, and just those numbers are in the
    // block. Spelling and order of the input are lost, so the result has the case and order of the
    // name tables.
    const auto written =
        round_trip("LeftButton", entry("k", "None", QD_KIND_KEYSTROKES, Array{"cmd+shift+q"}));
    ASSERT_TRUE(written);
    EXPECT_EQ(*written->as<Dictionary>()
                   ->find_as<Dictionary>("LeftButton")
                   ->find_as<Dictionary>(QD_NO_MODIFIERS_KEY)
                   ->find(QD_ENTRY_RESPONSE),
              Value(Dictionary{{QD_KIND_KEYSTROKES, Array{"Shift+Cmd+Q"}}}));
}

TEST_F(ButtonsTest, PresetButtonBlocksCarryTheGlobalFlagAndAnUnnamedMenuBase) {
    const Dictionary menu = entry("Presets", "IsPreset", QD_KIND_MENU,
                                  Array{entry("A", "Global", QD_KIND_STANDARD, "HomePage"),
                                        entry("B", "Global", QD_KIND_LAUNCH_URL, "http://b/"),
                                        entry("C", "Global", QD_KIND_PASTE_TEXT, "c")});
    set_files(Dictionary{}, Dictionary{{"PresetButton2", Dictionary{{QD_NO_MODIFIERS_KEY, menu}}}});
    const std::vector<Block> blocks = parse_set(read_blocks());
    // One base block and three items. The count has to be right before the loop below indexes up
    // to 3.
    ASSERT_EQ(blocks.size(), 4u);
    EXPECT_EQ(blocks[0].header.button_id, 19);
    EXPECT_EQ(blocks[0].header.flags, QD_FLAG_IS_PRESET);
    EXPECT_STREQ(blocks[0].header.name_str, "");
    expect_actions(blocks[0], {{0x2000, 1, 3}});
    for (int i = 1; i <= 3; ++i) {
        // Items are numbered from 1 in array order and carry the button id of their menu. Index 0
        // belongs to a response that is not a menu item, as in the base block.
        EXPECT_EQ(blocks[i].header.menu_index, i);
        EXPECT_EQ(blocks[i].header.flags, QD_FLAG_GLOBAL);
        EXPECT_EQ(blocks[i].header.button_id, 19);
    }
    // The base block has no name, so the label comes back empty.
    Dictionary expected = menu;
    // Only the base label is replaced in the copy, so the comparison still requires the three
    // items to keep their names.
    expected.set(QD_ENTRY_LABEL, "");
    EXPECT_EQ(round_trip("PresetButton2", menu),
              Value(Dictionary{{"PresetButton2", Dictionary{{QD_NO_MODIFIERS_KEY, expected}}}}));
}

TEST_F(ButtonsTest, LabelIsCutTo31Bytes) {
    // The header name has room for 31 bytes and a terminating zero, so 40 characters lose their
    // last 9. The entry is shortened and sent, not refused.
    const std::string label(40, 'x');
    set_files(Dictionary{},
              Dictionary{{"LeftButton", Dictionary{{"a", entry(label.c_str(), "None",
                                                               QD_KIND_STANDARD, "Click")}}}});
    const std::vector<Block> blocks = parse_set(read_blocks());
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(std::string(blocks[0].header.name_str), std::string(31, 'x'));
}

TEST_F(ButtonsTest, MissingKeysComeFromTheDefaultEntryAndEveryUserEntryIsSent) {
    const Dictionary def = entry("Default click", "None", QD_KIND_STANDARD, "Click");
    // The first user entry lacks a label and the second a response. The sole default entry is
    // under QD_NO_MODIFIERS_KEY, and the "Shift" entry still comes out with its click, so a gap is
    // filled even where the defaults have no entry of the same name.
    set_files(
        Dictionary{{"LeftButton", Dictionary{{QD_NO_MODIFIERS_KEY, def}}}},
        Dictionary{{"LeftButton", Dictionary{{"No modifiers",
                                              Dictionary{{QD_ENTRY_RESPONSE,
                                                          Dictionary{{QD_KIND_STANDARD, "Drag"}}}}},
                                             {"Shift", Dictionary{{QD_ENTRY_LABEL, "Mine"}}}}}});
    const std::vector<Block> blocks = parse_set(read_blocks());
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_STREQ(blocks[0].header.name_str, "Default click");
    expect_actions(blocks[0], {{1, 1, 0}, {2, 8, 0}});
    EXPECT_EQ(blocks[1].header.mods, 0) << "every entry is the response for modifiers 0";
    EXPECT_STREQ(blocks[1].header.name_str, "Mine");
    expect_actions(blocks[1], {{1, 1, 0}, {2, 2, 0}});
}

TEST_F(ButtonsTest, RestoringDefaultsSendsTheDefaultEntryOnly) {
    set_files(Dictionary{{"LeftButton",
                          Dictionary{{"x", entry("d", "None", QD_KIND_STANDARD, "Click")}}}},
              Dictionary{
                  {"LeftButton", Dictionary{{"x", entry("u", "None", QD_KIND_STANDARD, "Drag")}}}});
    // This object has to be alive while read_blocks runs. The user layer stays loaded with a drag
    // named "u", so finding "d" shows that it was passed over, not that it was absent.
    restoring_defaults_scope scope;
    const std::vector<Block> blocks = parse_set(read_blocks());
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_STREQ(blocks[0].header.name_str, "d");
}

TEST_F(ButtonsTest, EntryEqualToTheDefaultDisappearsWithItsButtonKey) {
    const Dictionary def = entry("Click", "None", QD_KIND_STANDARD, "Click");
    const Dictionary renamed = entry("Renamed", "None", QD_KIND_STANDARD, "Click");
    const Dictionary mine = entry("Mine", "None", QD_KIND_STANDARD, "Drag");
    const Dictionary defaults = {{"LeftButton", Dictionary{{QD_NO_MODIFIERS_KEY, def}}},
                                 {"RightButton", Dictionary{{QD_NO_MODIFIERS_KEY, def}}}};
    // The driver holds the default on the left button and a renamed click on the right one.
    set_files(Dictionary{{"LeftButton", Dictionary{{QD_NO_MODIFIERS_KEY, def}}},
                         {"RightButton", Dictionary{{QD_NO_MODIFIERS_KEY, renamed}}}},
              std::nullopt);
    const std::vector<uint8_t> set = read_blocks();

    set_files(defaults, Dictionary{{"LeftButton", Dictionary{{QD_NO_MODIFIERS_KEY, mine}}},
                                   {"RightButton", Dictionary{{QD_NO_MODIFIERS_KEY, mine}}}});
    // Keeps the write pass to the two buttons under test.
    buttons->children.resize(2);
    EXPECT_EQ(
        write_blocks(set),
        Value(Dictionary{{"RightButton", Dictionary{{QD_NO_MODIFIERS_KEY,
                                                     Dictionary{{QD_ENTRY_LABEL, "Renamed"}}}}}}))
        << "only the label differs from the default";
}

TEST_F(ButtonsTest, ZeroActionsAreWrittenAsDoNothing) {
    std::vector<uint8_t> set(256);
    // Null is passed as the action list because the count beside it is 0. The buffer is then cut
    // to the returned length, since the write pass would take the zero bytes behind the block for
    // another one.
    const uint32_t length = build_actlist_response_block(set.data(), 256, 0, QD_BUTTON_LEFT, 0,
                                                         false, nullptr, 0, "Nothing here");
    set.resize(length);
    set_files(Dictionary{}, Dictionary{});
    const auto written = write_blocks(set);
    EXPECT_EQ(written,
              Value(Dictionary{
                  {"LeftButton",
                   Dictionary{{QD_NO_MODIFIERS_KEY,
                               entry("Nothing here", "None", QD_KIND_STANDARD, "DoNothing")}}}}));
}

// ---------------------------------------------------------------------------------------
// Failure messages

struct ReadFailureCase {
    const char *kind;
    Value value;
    const char *message;
};

TEST_F(ButtonsTest, ReadSideFailuresPrintTheirMessageAndBuildNothing) {
    const ReadFailureCase cases[] = {
        {QD_KIND_MENU, "x", "Quilldeck Background: Invalid Menu Response - Not a CFArray\n"},
        {QD_KIND_STANDARD, 3, "Quilldeck Background: Invalid Simple Response - Not a CFString\n"},
        {QD_KIND_STANDARD, "click", "Quilldeck Background: Couldn't find standard response\n"},
        {QD_KIND_LAUNCH_URL, Data{1},
         "Quilldeck Background: Invalid Launch URL Response - Not a CFString\n"},
        {QD_KIND_LAUNCH_URL, std::string(70000, 'u'),
         "Quilldeck Background: Cannot allocate buffer for URL response block\n"},
        {QD_KIND_PASTE_TEXT, Array{},
         "Quilldeck Background: Invalid Text Response - Not a string\n"},
        {QD_KIND_PASTE_TEXT, std::string("bad \xFF utf-8"),
         "Quilldeck Background: Cannot convert Paste Text string to UTF8\n"},
        {QD_KIND_PASTE_TEXT, std::string(70000, 'p'),
         "Quilldeck Background: Cannot allocate buffer for Paste Text response block\n"},
        {QD_KIND_LAUNCH_FILE, "alias",
         "Quilldeck Background: Invalid Launch File Response - Not a CFData\n"},
        {QD_KIND_LAUNCH_FILE, Data(70000, 1),
         "Quilldeck Background: Cannot allocate buffer for Launch File response block\n"},
        {QD_KIND_MORE_CLICKS, Array{},
         "Quilldeck Background: Invalid More Clicks Response - Not a Dictionary\n"},
        {QD_KIND_KEYSTROKES, "Cmd+Q",
         "Quilldeck Background: Invalid Keystroke Response - Not an array\n"},
        {QD_KIND_KEYSTROKES, Array{"Cmd+Q", 5},
         "Quilldeck Background: Invalid Keystroke Response - Not a string\n"},
        {QD_KIND_KEYSTROKES, Array{"Cmd+Q", "Cmd+Nope", "F5"},
         "Quilldeck Background: Invalid Keystroke Response - Not a keystroke: \n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        set_files(
            Dictionary{},
            Dictionary{{"LeftButton", Dictionary{{"x", entry("n", "None", c.kind, c.value)}}}});
        testing::internal::CaptureStderr();
        const std::vector<uint8_t> set = read_blocks();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_TRUE(set.empty()) << "no block for that button";
    }
}

TEST_F(ButtonsTest, UnknownKindAndMalformedEntriesAreSkippedOrFallBack) {
    const Dictionary def = entry("Default", "None", QD_KIND_STANDARD, "Click");
    // Three ways to be malformed, with different results. An unknown kind builds no block, even
    // though a default exists. A "Response" with two keys is replaced by the default's click while
    // the user's label "Two" stays. An entry that is not a dictionary gives way to the default
    // entry as a whole.
    set_files(
        Dictionary{{"LeftButton", Dictionary{{"x", def}}},
                   {"RightButton", Dictionary{{"x", def}}},
                   {"B3Button", Dictionary{{"x", def}}}},
        Dictionary{{"LeftButton", Dictionary{{"x", entry("n", "None", "Teleport", "now")}}},
                   {"RightButton",
                    Dictionary{{"x", Dictionary{{QD_ENTRY_LABEL, "Two"},
                                                {QD_ENTRY_RESPONSE,
                                                 Dictionary{{QD_KIND_STANDARD, "Drag"},
                                                            {QD_KIND_STANDARD + std::string("2"),
                                                             "Click"}}}}}}},
                   {"B3Button", Dictionary{{"x", Array{1, 2}}}}});
    testing::internal::CaptureStderr();
    const std::vector<Block> blocks = parse_set(read_blocks());
    const std::string messages = testing::internal::GetCapturedStderr();
    ASSERT_EQ(blocks.size(), 2u) << "an unknown kind builds nothing";
    EXPECT_EQ(blocks[0].header.button_id, QD_BUTTON_RIGHT);
    EXPECT_STREQ(blocks[0].header.name_str, "Two");
    // A two-entry "Response" gives way to the default's.
    expect_actions(blocks[0], {{1, 1, 0}, {2, 2, 0}});
    EXPECT_EQ(blocks[1].header.button_id, QD_BUTTON_B3);
    EXPECT_STREQ(blocks[1].header.name_str, "Default");
    // These are searched for rather than compared whole, as more than one button reports here and
    // the test does not depend on the order of the messages.
    EXPECT_NE(messages.find("Invalid Response - Not a Dictionary with one entry"),
              std::string::npos);
    EXPECT_NE(messages.find("Invalid Button Response - Not a Dictionary"), std::string::npos);
}

TEST_F(ButtonsTest, MenuItemsThatBuildNothingAreLeftOutOfTheCount) {
    // Of three items only the middle one can be built: "Nope" is no key name, and a menu inside a
    // menu is refused.
    const Dictionary menu = entry("M", "None", QD_KIND_MENU,
                                  Array{entry("bad", "None", QD_KIND_KEYSTROKES, Array{"Nope"}),
                                        entry("ok", "None", QD_KIND_STANDARD, "HomePage"),
                                        entry("inner", "None", QD_KIND_MENU, Array{})});
    set_files(Dictionary{}, Dictionary{{"LeftButton", Dictionary{{"x", menu}}}});
    testing::internal::CaptureStderr();
    const std::vector<Block> blocks = parse_set(read_blocks());
    const std::string messages = testing::internal::GetCapturedStderr();
    ASSERT_EQ(blocks.size(), 2u);
    expect_actions(blocks[0], {{0x2000, 1, 1}});
    // The item is second in the array but numbered 1. Indexes count the items that were built, so
    // they stay without gaps and agree with the count of 1 in the base block.
    EXPECT_EQ(blocks[1].header.menu_index, 1);
    EXPECT_STREQ(blocks[1].header.name_str, "ok");
    EXPECT_EQ(messages, "Quilldeck Background: Invalid Keystroke Response - Not a keystroke: \n"
                        "Quilldeck Background: Invalid Menu Response - a menu item cannot be a "
                        "menu\n")
        << "each problem is reported once";
}

// Hand-made blocks for the write side.
std::vector<uint8_t> transfer_block(const std::vector<uint8_t> &payload) {
    // The 16 spare bytes hold what the transfer functions put around the payload. The vector is
    // cut to the final length afterwards, so blocks can be joined end to end without padding.
    std::vector<uint8_t> out(payload.size() + 16);
    qdtransfer_block b{};
    QDTransferStart(&b, out.data(), static_cast<uint32_t>(out.size()));
    QDTransferAdd(&b, payload.data(), static_cast<uint32_t>(payload.size()));
    out.resize(QDTransferEnd(&b));
    return out;
}

// The declared length is separate from the data so that a test can make them disagree:
// dataspace(9, ...) with 4 bytes gives a block whose wrapper is valid but whose header contradicts
// its size.
std::vector<uint8_t> dataspace(uint16_t ds_length, const std::string &data) {
    std::vector<uint8_t> payload(4);
    const qd_dataspace_header h{0, ds_length};
    std::memcpy(payload.data(), &h, 4);
    payload.insert(payload.end(), data.begin(), data.end());
    return transfer_block(payload);
}

// Lays out header, actions and dataspaces in that order and wraps them as one block. The
// dataspaces must already be wrapped blocks, and num_ds is passed on as given, not counted from
// the bytes.
std::vector<uint8_t> response(uint8_t button, const std::vector<act_item> &actions,
                              const std::vector<uint8_t> &dataspaces = {}, uint16_t num_ds = 0) {
    std::vector<uint8_t> payload(QD_RESPONSE_HEADER_SIZE);
    qd_response_block_header h{};
    h.button_id = button;
    h.short_cut = QD_NO_SHORTCUT;
    h.num_actions = static_cast<uint16_t>(actions.size());
    h.num_dataspaces = num_ds;
    std::strcpy(h.name_str, "n");
    // Copies sizeof h bytes into a vector of QD_RESPONSE_HEADER_SIZE bytes, so the constant must
    // match the size of the struct.
    std::memcpy(payload.data(), &h, sizeof h);
    for (act_item a : actions) {
        // The loop works on a copy, so the caller's action is not changed. The link has no meaning
        // once the actions lie one after another in a block.
        a.next = 0;
        const auto *p = reinterpret_cast<const uint8_t *>(&a);
        payload.insert(payload.end(), p, p + sizeof a);
    }
    payload.insert(payload.end(), dataspaces.begin(), dataspaces.end());
    return transfer_block(payload);
}

struct WriteFailureCase {
    const char *name;
    std::vector<uint8_t> set;
    const char *message;
};

TEST_F(ButtonsTest, WriteSideFailuresPrintTheirMessageAndStoreNoResponse) {
    std::vector<uint8_t> corrupt_ds = dataspace(4, "abc");
    // The byte is changed before the dataspace goes into a response, so the outer checksum is
    // computed over the damaged bytes and holds. The response is found and read as usual, and only
    // the inner dataspace is refused.
    corrupt_ds.back() ^= 0x5A; // checksum no longer matches
    const act_item url = act_item_make(QD_ACT_LAUNCH_URL, 2, 0);
    const act_item paste = act_item_make(QD_ACT_PASTE_TEXT, 2, 0);
    const act_item file = act_item_make(QD_ACT_LAUNCH_FILE, 2, 0);
    // Each kind checks its dataspace in steps: the wrapper, then the declared length against the
    // real one (9 against 4), then the content. "abc" with length 3 passes the length check but
    // has no terminating zero. For keystrokes, 200 is not below 128, and that discards the valid
    // code 12 beside it. The last case has CapsLock alone, which has no name among the click
    // modifiers.
    const WriteFailureCase cases[] = {
        {"url invalid", response(0, {url}, corrupt_ds, 1),
         "Quilldeck Background: Cannot make Launch URL prefs - invalid dataspace block"},
        {"url no dataspace", response(0, {url}),
         "Quilldeck Background: Cannot make Launch URL prefs - invalid dataspace block"},
        {"url mismatch", response(0, {url}, dataspace(9, std::string("abc\0", 4)), 1),
         "Quilldeck Background: Cannot make Launch URL prefs - mismatched dataspace length"},
        {"url no nul", response(0, {url}, dataspace(3, "abc"), 1),
         "Quilldeck Background: Cannot make Launch URL prefs - no string"},
        {"paste invalid", response(0, {paste}, corrupt_ds, 1),
         "Quilldeck Background: Cannot make paste text prefs - invalid dataspace block"},
        {"paste mismatch", response(0, {paste}, dataspace(1, std::string("abc\0", 4)), 1),
         "Quilldeck Background: Cannot make paste text prefs - mismatched dataspace length"},
        {"paste bad utf-8", response(0, {paste}, dataspace(3, std::string("\xFF\xFE\0", 3)), 1),
         "Quilldeck Background: Cannot make paste text prefs - no string"},
        {"file invalid", response(0, {file}, corrupt_ds, 1),
         "Quilldeck Background: Cannot make launch file prefs - invalid dataspace block"},
        {"file mismatch", response(0, {file}, dataspace(2, "abc"), 1),
         "Quilldeck Background: Cannot make launch file prefs - mismatched dataspace length"},
        {"file empty", response(0, {file}, dataspace(0, ""), 1),
         "Quilldeck Background: Cannot make launch file prefs - no CFData"},
        {"key code",
         response(
             0, {act_item_make(QD_ACT_KEYSTROKE, 2, 12), act_item_make(QD_ACT_KEYSTROKE, 2, 200)}),
         "Quilldeck Background: Cannot make keystroke prefs - no string"},
        {"capslock click",
         response(0, {act_item_make(16, 1, 0, 0x10), act_item_make(32, 2, 0, 0x10)}),
         "Quilldeck Background: Cannot make more clicks prefs - no modifiers string"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set_files(Dictionary{}, Dictionary{});
        // The messages are compared as a whole, and each further button would add its own "Block
        // not found".
        buttons->children.resize(1); // LeftButton only
        const auto written = write_blocks(c.set);
        EXPECT_EQ(messages, c.message);
        ASSERT_TRUE(written);
        const Dictionary *e = written->as<Dictionary>()
                                  ->find_as<Dictionary>("LeftButton")
                                  ->find_as<Dictionary>(QD_NO_MODIFIERS_KEY);
        ASSERT_NE(e, nullptr);
        // A failed response is left out, while the label from the header is still stored. The
        // user's entry is thus written in part, not dropped.
        EXPECT_FALSE(e->contains(QD_ENTRY_RESPONSE));
        EXPECT_TRUE(e->contains(QD_ENTRY_LABEL)) << "the rest of the entry is still written";
    }
}

TEST_F(ButtonsTest, UnrecognisedActionsAreWrittenAsAClickWithAMessage) {
    buttons->children.resize(1);
    set_files(Dictionary{}, Dictionary{});
    // Unlike a damaged dataspace, an unknown action code does store a response: the standard click
    // serves as the last resort, and the message is the only sign that it was not recognised.
    const auto written = write_blocks(response(0, {act_item_make(0x1234, 1, 0)}));
    EXPECT_EQ(messages, "Quilldeck Background: Cannot make standard prefs - no matching response");
    EXPECT_EQ(*written->as<Dictionary>()
                   ->find_as<Dictionary>("LeftButton")
                   ->find_as<Dictionary>(QD_NO_MODIFIERS_KEY)
                   ->find(QD_ENTRY_RESPONSE),
              Value(Dictionary{{QD_KIND_STANDARD, "Click"}}));
}

TEST_F(ButtonsTest, InvalidOrMissingBlocksLeaveTheButtonAsItWas) {
    buttons->children.resize(2); // LeftButton, RightButton
    const Dictionary mine = entry("Mine", "None", QD_KIND_STANDARD, "Drag");
    const Dictionary user = {{"LeftButton", Dictionary{{QD_NO_MODIFIERS_KEY, mine}}},
                             {"RightButton", Dictionary{{QD_NO_MODIFIERS_KEY, mine}}}};
    // A good block for button id 5, which neither remaining node has, followed by a damaged one
    // for id 1, the right button. The search passes the first and reports the second by its
    // position, 2.
    std::vector<uint8_t> set = response(5, {act_item_make(1, 1, 0), act_item_make(2, 2, 0)});
    std::vector<uint8_t> broken = response(1, {});
    broken[8] ^= 0xFF; // inside the header: the checksum no longer matches
    set.insert(set.end(), broken.begin(), broken.end());

    set_files(Dictionary{}, user);
    const auto written = write_blocks(set);
    // Both lines appear twice because each button searches the set from its start. The right
    // button is not found although the damaged block was made for it: a block that fails its
    // checksum is not matched by id.
    EXPECT_EQ(messages, "QDBackGroundApp - write_a_button_data(): Response Block #2: <invalid>\n"
                        "QDBackGroundApp - write_a_button_data(): Block not found\n"
                        "QDBackGroundApp - write_a_button_data(): Response Block #2: <invalid>\n"
                        "QDBackGroundApp - write_a_button_data(): Block not found\n");
    EXPECT_EQ(written, Value(user)) << "an unreadable set never erases the user's settings";

    // Loads the user layer afresh so that the second half does not depend on the first. This time
    // the set is sound and simply has no block for these buttons, so the "<invalid>" lines are
    // gone but the result is the same.
    set_files(Dictionary{}, user);
    EXPECT_EQ(write_blocks(response(5, {})), Value(user));
    EXPECT_EQ(messages, "QDBackGroundApp - write_a_button_data(): Block not found\n"
                        "QDBackGroundApp - write_a_button_data(): Block not found\n");
}

TEST_F(ButtonsTest, MenuReadBackStopsAtBlocksThatAreNotItsItems) {
    buttons->children.resize(2);
    std::vector<uint8_t> set(512);
    // The base block announces 3 items, but a single one follows before the block of another
    // button.
    uint32_t length = build_menu_response_block(set.data(), 512, 0, QD_BUTTON_LEFT, false, 3, "M");
    set.resize(length);
    std::vector<uint8_t> item(256);
    item.resize(build_actlist_response_block(item.data(), 256, 0, QD_BUTTON_LEFT, 1, false,
                                             home_page_actlist, 1, "one"));
    std::vector<uint8_t> other =
        response(QD_BUTTON_RIGHT, {act_item_make(1, 1, 0), act_item_make(2, 2, 0)});
    set.insert(set.end(), item.begin(), item.end());
    set.insert(set.end(), other.begin(), other.end());

    set_files(Dictionary{}, Dictionary{});
    const auto written = write_blocks(set);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written->as<Dictionary>()
                   ->find_as<Dictionary>("LeftButton")
                   ->find_as<Dictionary>(QD_NO_MODIFIERS_KEY)
                   ->find(QD_ENTRY_RESPONSE),
              Value(Dictionary{
                  {QD_KIND_MENU, Array{entry("one", "None", QD_KIND_STANDARD, "HomePage")}}}));
    // The right button's block ended the menu but was not used up by it, so that button's own
    // search still finds it.
    EXPECT_TRUE(written->as<Dictionary>()->contains("RightButton"));
}

// ---------------------------------------------------------------------------------------
// Recognisers

struct RecogniseCase {
    const char *name;
    std::vector<act_item> actions;
    bool moreclicks;
    bool keystroke;
};

TEST(RecogniserTest, MoreClicksPatterns) {
    // A click pattern has two or four actions: a press with act_seq 1, then a release whose code
    // is twice the press code, with act_seq 2 or 8 on the last. In a double click the first
    // release has act_seq 1 and both pairs use the same button. For 64 and 128 the number in ch12
    // must be 4 or 5 and equal throughout. A keystroke response needs 0x200 in each action, so one
    // click among the keys rules it out.
    const RecogniseCase cases[] = {
        {"click", {act_item_make(1, 1, 0), act_item_make(2, 2, 0)}, true, false},
        {"drag", {act_item_make(4, 1, 0), act_item_make(8, 8, 0)}, true, false},
        {"middle double",
         {act_item_make(16, 1, 0), act_item_make(32, 1, 0), act_item_make(16, 1, 0),
          act_item_make(32, 2, 0)},
         true,
         false},
        {"button 5", {act_item_make(64, 1, 5), act_item_make(128, 2, 5)}, true, false},
        {"button 6", {act_item_make(64, 1, 6), act_item_make(128, 2, 6)}, false, false},
        {"mixed buttons", {act_item_make(64, 1, 4), act_item_make(128, 2, 5)}, false, false},
        {"wrong up", {act_item_make(1, 1, 0), act_item_make(8, 2, 0)}, false, false},
        {"up first", {act_item_make(1, 2, 0), act_item_make(2, 2, 0)}, false, false},
        {"latched press", {act_item_make(1, 1, 0), act_item_make(2, 1, 0)}, false, false},
        {"three",
         {act_item_make(1, 1, 0), act_item_make(2, 1, 0), act_item_make(1, 2, 0)},
         false,
         false},
        {"double mismatch",
         {act_item_make(1, 1, 0), act_item_make(2, 1, 0), act_item_make(4, 1, 0),
          act_item_make(2, 2, 0)},
         false,
         false},
        {"keys", {act_item_make(0x200, 2, 1), act_item_make(0x200, 2, 2)}, false, true},
        {"keys and click", {act_item_make(0x200, 2, 1), act_item_make(2, 2, 0)}, false, false},
    };
    for (const auto &c : cases) {
        const std::vector<uint8_t> block = response(0, c.actions);
        response_cursor cursor;
        cursor.input = block.data();
        cursor.input_remaining = static_cast<uint32_t>(block.size());
        // Asking does not move the cursor, so the second recogniser sees the same block as the
        // first. The "keys" case depends on this: one refuses the block and the other then accepts
        // it.
        EXPECT_EQ(is_moreclicks_response(&cursor), c.moreclicks) << c.name;
        EXPECT_EQ(is_keystroke_response(&cursor), c.keystroke) << c.name;
    }
}

TEST(RecogniserTest, InvalidBlocksAreRefusedAndStillConsumed) {
    std::vector<uint8_t> block = response(0, {act_item_make(1, 1, 0), act_item_make(2, 2, 0)});
    std::vector<uint8_t> set = block;
    // Damages the first of two equal blocks; the second is appended afterwards and stays intact.
    set[6] ^= 1;
    set.insert(set.end(), block.begin(), block.end());
    response_cursor cursor;
    cursor.input = set.data();
    cursor.input_remaining = static_cast<uint32_t>(set.size());
    // A refused block stays under the cursor. It is the make function below that moves past it,
    // even when it has nothing to return. Without that step, a caller going through several blocks
    // would never get beyond a damaged one.
    EXPECT_FALSE(is_standard_response(&cursor));
    EXPECT_FALSE(is_moreclicks_response(&cursor));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(make_moreclicks_pref(&cursor));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Quilldeck Background: Cannot make more clicks prefs - no dictionary");
    EXPECT_EQ(cursor.input_remaining, block.size());
    EXPECT_TRUE(is_standard_response(&cursor));

    // The cursor reads the bytes of set in place and checks the block again on each call, so a
    // block accepted a moment ago is refused after this change.
    set[block.size() + 6] ^= 1;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(make_keystroke_pref(&cursor));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Quilldeck Background: Cannot make keystroke prefs - no array");
    EXPECT_EQ(cursor.input_remaining, 0u);
}

// A write pass checks each block of its own copy once; the answers are the ones every
// recogniser gets from a block checked afresh, good blocks and broken ones alike.
TEST(RecogniserTest, FixedBlocksGiveTheAnswersOfFreshChecks) {
    const std::vector<uint8_t> good = response(0, {act_item_make(1, 1, 0), act_item_make(2, 2, 0)});
    std::vector<uint8_t> set = good;
    set.insert(set.end(), good.begin(), good.end());
    set[good.size() + 6] ^= 1;
    set.insert(set.end(), good.begin(), good.end());
    // Runs the same questions over a good, a damaged and a good block. It takes the flag as its
    // parameter, so the two runs differ in nothing else.
    const auto answers = [&](bool fixed) {
        response_cursor cursor;
        cursor.input = set.data();
        cursor.input_remaining = static_cast<uint32_t>(set.size());
        // Setting this promises that the bytes do not change while the cursor is in use, as
        // earlier answers about a block may then be kept. The vector is complete before the first
        // run, so that holds here.
        cursor.blocks_fixed = fixed;
        std::vector<bool> out;
        // Four rounds over three blocks: the last one asks past the end. Each round adds four
        // answers, so round n starts at index 4n, which gives the indexes 0, 4, 8 and 12 used
        // below.
        for (int block = 0; block < 4; ++block) {
            out.push_back(is_standard_response(&cursor));
            out.push_back(is_moreclicks_response(&cursor));
            // The first question again, after another recogniser has looked at the block, to show
            // that a kept answer is the same one.
            out.push_back(is_standard_response(&cursor));
            // The damaged block and the round past the end may print messages; they are captured
            // and dropped because only the answers matter here.
            testing::internal::CaptureStderr();
            out.push_back(make_moreclicks_pref(&cursor).has_value()); // consumes the block
            testing::internal::GetCapturedStderr();
        }
        // The fourth round calls the make function with nothing left, and the length has to stay
        // at zero instead of wrapping around.
        EXPECT_EQ(cursor.input_remaining, 0u);
        return out;
    };
    // The freshly checked answers are compared with known values first. Two runs that were wrong
    // in the same way would otherwise count as equal.
    const std::vector<bool> fresh = answers(false);
    EXPECT_EQ(fresh[0], true);
    EXPECT_EQ(fresh[4], false); // the broken block
    EXPECT_EQ(fresh[8], true);
    EXPECT_EQ(fresh[12], false); // past the end
    EXPECT_EQ(answers(true), fresh);
}

TEST(ButtonKeyTableTest, KeysMapToButtonIds) {
    EXPECT_EQ(button_id_for_key("LeftButton"), 0);
    EXPECT_EQ(button_id_for_key("WheelButton"), 17);
    EXPECT_EQ(button_id_for_key("PresetButton1"), 18);
    EXPECT_EQ(button_id_for_key("ButtonID_16"), 16);
    EXPECT_EQ(button_id_for_key("GlobalButtonData"), QD_NO_BUTTON);
    // Table position and button id are different numbers: row 6 has id 18 and row 12 has id 17.
    // The order of the rows decides the order of the blocks, so code must not use one for the
    // other.
    EXPECT_STREQ(but_key_table[6].key, "PresetButton1");
    EXPECT_STREQ(but_key_table[12].key, "WheelButton");
    // Looks up each row's id to see that it leads back to the row's own key, which also rules out
    // two rows sharing an id.
    for (const auto &row : but_key_table)
        EXPECT_STREQ(qd_button_name(row.button_id), row.key);
}

TEST(ResponseFlagsTest, NamesMatchWholeValues) {
    EXPECT_STREQ(response_flag_name(0x8006), "IsPreset");
    EXPECT_STREQ(response_flag_name(0x0004), "Global");
    // 0x0005 includes the bit of "Global" (0x0004) but has no name, since a value is looked up
    // whole and not split into bits. The names on the way back are matched with regard to case.
    EXPECT_EQ(response_flag_name(0x0005), nullptr);
    EXPECT_EQ(response_flag_value("StartPan"), 0x1000);
    EXPECT_EQ(response_flag_value("global"), std::nullopt);
}

TEST(CFEqualTest, DeepEquality) {
    // The order of keys in a dictionary does not matter, and 1 equals 1 whatever the width of the
    // integer. Below, the order in an array does matter, and a number equals neither a boolean nor
    // a string.
    EXPECT_TRUE(tqd_CFEqual(Dictionary{{"a", Array{1, "x"}}, {"b", true}},
                            Dictionary{{"b", true}, {"a", Array{int16_t{1}, "x"}}}));
    EXPECT_FALSE(tqd_CFEqual(Array{1, 2}, Array{2, 1}));
    EXPECT_FALSE(tqd_CFEqual(Value(1), Value(true)));
    // The second dictionary has all the keys of the first and one more, so comparing the keys of
    // the first alone would wrongly find them equal.
    EXPECT_FALSE(tqd_CFEqual(Dictionary{{"a", 1}}, Dictionary{{"a", 1}, {"b", 2}}));
    EXPECT_FALSE(tqd_CFEqual(Value("1"), Value(1)));
}

} // namespace
