// Legacy preference files, the clean button state, the default preset menus and their repair,
// and easy launch, each against a real simulated driver. The legacy files are built here by a
// writer that follows the formats field by field.
#include "legacy_file_writer.h"
#include "qd_driver_api.h"
#include "qd_driver_test_daemon.h"
#include "qd_legacy_prefs.h"
#include "qd_pref_messages.h"
#include "qd_test_env.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace qd::prefs_test;

// ---------------------------------------------------------------------------------------
// Fixture: a fresh HOME with a Preferences folder, a driver, and list 128 of a strings table

std::optional<std::string> preset_strings(int list, int index) {
    // Only indexes 4 to 6 of this one list have text. The default presets take their names from 4
    // and 5 and the web address from 6, so the expectations below depend on these exact strings.
    if (list != kQDAlertAndPresetStringList)
        return std::nullopt;
    switch (index) {
    case 4:
        return "Home Page";
    case 5:
        return "Tavrenholm on the Web";
    case 6:
        return "http://www.tavrenholm.example/";
    }
    return std::nullopt;
}

// Diagnostic lines in order of arrival. The list sits at namespace scope because the sink is a
// plain function with no fixture object to reach, which is why SetUp has to empty it for each
// test.
std::vector<std::string> g_diag_lines;
void collect_diag_line(const char *text, uint32_t) {
    g_diag_lines.emplace_back(text);
}

// Gives each test its own home folder and driver, with the string loader and the diagnostic sink
// hooked in. The static helpers read state back from the driver itself, so a test checks what was
// really stored and not what the code under test believes it sent.
class LegacyPrefsTest : public ::testing::Test {
protected:
    // The daemon has to be running before ConnectToDriver can reach it. A failed ASSERT here makes
    // the test framework skip the test body, though TearDown still runs.
    void SetUp() override {
        ASSERT_TRUE(daemon_.running()) << daemon_.error();
        fs::create_directories(prefs_);
        set_preset_string_loader(preset_strings);
        g_diag_lines.clear();
        set_pref_diag_sink(collect_diag_line);
        ASSERT_TRUE(ConnectToDriver());
    }
    // The sink and the loader outlive the fixture object, so both are unhooked here and the next
    // test starts without them.
    void TearDown() override {
        DisconnectFromDriver();
        set_pref_diag_sink(nullptr);
        set_preset_string_loader(nullptr);
    }

    void write_pref(const char *file, const std::string &bytes) {
        qd::test::write_file(prefs_ + "/" + file, bytes);
    }
    bool exists(const char *file) const { return fs::exists(prefs_ + "/" + file); }

    // What the driver holds, through the same per-item calls.
    static std::vector<act_item> list(uint8_t button, int16_t item = 0) {
        // Item 0 means the button's own action list; 1 and up mean the items of its menu. A zero
        // or negative size gives an empty vector, so an empty list and a failed size query look
        // alike to the caller.
        const int16_t n =
            item ? GetMenuActionListSize(0, button, item) : GetActionListSize(0, button);
        std::vector<act_item> out(n > 0 ? n : 0);
        if (n > 0)
            item ? GetMenuActionList(0, button, item, out.data())
                 : GetActionList(0, button, out.data());
        return out;
    }
    static action_list_info item_name(uint8_t button, int16_t item = 0) {
        // The record starts zeroed and the call's result is not checked. Item 0 asks for the name
        // of the button itself, as in list().
        action_list_info info{};
        GetActionName(0, button, item, &info);
        return info;
    }
    static std::string space(int16_t index) { return data_space_bytes(index); }
    static std::string global_item(uint8_t index, uint32_t length) {
        // The buffer is filled with NULs first and the result of the read is dropped, so callers
        // compare contents only. The length is the caller's and must match the item being read.
        std::string bytes(length, '\0');
        QDAccessGlobalData(index, QD_DATA_READ, bytes.data(), length);
        return bytes;
    }
    static std::string app_item(uint8_t index, uint32_t length) {
        std::string bytes(length, '\0');
        QDAccessAppData(index, QD_DATA_READ, bytes.data(), length);
        return bytes;
    }
    static int16_t new_space(const std::string &bytes, int16_t where = QD_ALLOC_GLOBAL_SPACE) {
        const int16_t index = AllocateSpace(static_cast<int16_t>(bytes.size()), where);
        EXPECT_GE(index, 0);
        QDAccessData(index, static_cast<uint16_t>(bytes.size()), 0,
                     const_cast<char *>(bytes.data()), bytes.size());
        return index;
    }
    // A preset menu of the given items (each one action and a name) on a button.
    static void make_menu(uint8_t button,
                          const std::vector<std::pair<act_item, std::string>> &items,
                          uint16_t count) {
        // The count goes into the menu action as given and is not tied to the number of items.
        // That lets a test store a count of 65535 over six items, or a count of 1 over none.
        act_item menu = preset_menu_action(count);
        SetActionList(0, button, &menu);
        for (std::size_t i = 0; i < items.size(); ++i) {
            act_item a = items[i].first;
            // Menu items are numbered from 1, so items[0] becomes item 1. Number 0 would address
            // the button itself.
            SetMenuActionList(0, button, static_cast<int16_t>(i + 1), &a);
            const action_list_info n = name(items[i].second);
            SetActionName(0, button, static_cast<int16_t>(i + 1), &n);
        }
    }
    static uint16_t menu_count(uint8_t button) {
        // The item count is carried in the ch12 field of the button's single menu action. 0xFFFF
        // is returned when the button has no such menu, so a stored count of 65535 reads the same
        // as no menu.
        const auto l = list(button);
        return l.size() == 1 && is_preset_menu_action(l[0]) ? act_item_ch12(l[0]) : 0xFFFF;
    }
    static std::vector<std::string> menu_names(uint8_t button) {
        std::vector<std::string> names;
        // The test against 0xFFFF is what ends the loop for a button without a menu: an int16_t
        // can never exceed 65535, so the first condition alone would stay true.
        for (int16_t i = 1; i <= menu_count(button) && menu_count(button) != 0xFFFF; ++i)
            names.emplace_back(item_name(button, i).name_str);
        return names;
    }
    static bool has_line(const std::string &text) {
        // The whole line has to match, so expected texts must include the prefix, the button
        // number and any indentation.
        return std::find(g_diag_lines.begin(), g_diag_lines.end(), text) != g_diag_lines.end();
    }

    // Declaration order matters: prefs_ is built from root_.home(), so root_ has to be constructed
    // first.
    qd::test::ScratchRoot root_;
    qd::driver::TestDriverDaemon daemon_;
    const std::string prefs_ = root_.home() + "/Library/Preferences";
};

// ---------------------------------------------------------------------------------------
// Clean state and default presets

TEST_F(LegacyPrefsTest, CleanStateResetsEveryButtonAndSetsUpTheDefaultPresets) {
    // Put something on a button that the clean state leaves empty, and allocate a space, so that
    // the reset has both to clear.
    act_item key = act_item_make(QD_ACT_KEYSTROKE, QD_SEQ_PRESS, 12);
    SetActionList(0, 7, &key);
    const int16_t stale = new_space("stale");
    // Global spaces are numbered from 256 up and application spaces below that; the repair tests
    // rely on the same split.
    ASSERT_GE(stale, 256);

    // One call does both jobs checked here: it resets the ordinary buttons and then leaves a
    // default menu on each of the six preset buttons.
    cleanup_driver_buttons();

    const auto left = list(QD_BUTTON_LEFT);
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].act, QD_ACT_LEFT_DOWN);
    EXPECT_EQ(left[1].act, QD_ACT_LEFT_UP);
    EXPECT_STREQ(item_name(QD_BUTTON_B3).name_str, "Click");
    EXPECT_EQ(list(QD_BUTTON_B4)[0].act, QD_ACT_RIGHT_DOWN);
    EXPECT_STREQ(item_name(QD_BUTTON_RIGHT).name_str, "Right-Click");
    // These buttons end with no actions but still with a name, and button 7 is among them, so its
    // keystroke from above must be gone.
    for (uint8_t b : {4, 5, 7, 16, 17}) {
        EXPECT_TRUE(list(b).empty()) << int(b);
        EXPECT_STREQ(item_name(b).name_str, "Do Nothing") << int(b);
        EXPECT_EQ(item_name(b).flags, 0) << int(b);
        EXPECT_EQ(item_name(b).short_cut, 0xFF) << int(b);
    }
    // Only the old contents are ruled out. The web items below allocate global spaces, so the
    // number itself may be in use again.
    EXPECT_NE(space(stale), "stale");

    // Every preset button: a menu of one default item.
    for (uint8_t b = QD_BUTTON_PRESET1; b <= QD_BUTTON_PRESET6; ++b) {
        EXPECT_EQ(menu_count(b), 1) << int(b);
        EXPECT_STREQ(item_name(b).name_str, "") << int(b);
        // The two flags sit on different levels: the preset mark belongs to the button's own name
        // record, the global mark to the menu item's.
        EXPECT_EQ(item_name(b).flags, QD_FLAG_IS_PRESET) << int(b);
        EXPECT_EQ(item_name(b, 1).flags, QD_FLAG_GLOBAL) << int(b);
        EXPECT_EQ(item_name(b, 1).short_cut, 0xFF) << int(b);
    }
    // The first preset is the exception: its item is a home page action, while the five after it
    // launch an address held in a data space.
    const auto home = list(QD_BUTTON_PRESET1, 1);
    ASSERT_EQ(home.size(), 1u);
    EXPECT_EQ(home[0].act, QD_ACT_HOME_PAGE);
    EXPECT_EQ(home[0].act_seq, QD_SEQ_RELEASE);
    EXPECT_STREQ(item_name(QD_BUTTON_PRESET1, 1).name_str, "Home Page");
    std::vector<uint16_t> spaces;
    for (uint8_t b = 19; b <= 23; ++b) {
        const auto web = list(b, 1);
        ASSERT_EQ(web.size(), 1u);
        EXPECT_EQ(web[0].act, QD_ACT_LAUNCH_URL);
        // The address has 30 characters and is stored with its NUL, hence 31 bytes. Without that
        // terminator the repair would treat the space as truncated.
        EXPECT_EQ(space(act_item_ch12(web[0])), std::string("http://www.tavrenholm.example/", 31));
        EXPECT_STREQ(item_name(b, 1).name_str, "Tavrenholm on the Web");
        spaces.push_back(act_item_ch12(web[0]));
    }
    // Each web item has a global space of its own.
    std::sort(spaces.begin(), spaces.end());
    // After sorting, equal numbers would be neighbours, so finding no adjacent pair shows that all
    // five are distinct. A shared space would make the repair reject the later item.
    EXPECT_EQ(std::adjacent_find(spaces.begin(), spaces.end()), spaces.end());
}

TEST_F(LegacyPrefsTest, DefaultPresetWithoutItsAddressLeavesTheItemAlone) {
    // With no loader there is neither a name nor an address. The web preset on button 20 still
    // gets its menu of one, but item 1 stays empty; the home page preset on 18 needs no address
    // and gets its action with an empty name.
    set_preset_string_loader(nullptr);
    setup_default_preset_menu(20);
    EXPECT_EQ(menu_count(20), 1);
    EXPECT_TRUE(list(20, 1).empty());
    setup_default_preset_menu(18);
    EXPECT_EQ(list(18, 1).at(0).act, QD_ACT_HOME_PAGE);
    EXPECT_STREQ(item_name(18, 1).name_str, "");
}

// ---------------------------------------------------------------------------------------
// Reading the legacy files

TEST_F(LegacyPrefsTest, HeaderlessFileIsReadAsTwentySixButtons) {
    // The headerless layout has 26 buttons, 0 to 25. Filling the first, a preset and the last
    // spreads the data over the whole table, so a wrong button count would shift what is read
    // after it.
    std::vector<legacy_button> buttons(26);
    buttons[0] = {
        {act_item_make(QD_ACT_KEYSTROKE, QD_SEQ_PRESS, 3), act_item_make(QD_ACT_KEYSTROKE, 2, 3)},
        {name("Copy")}};
    // A preset carries two names in the file: the first is the button's own, the second that of
    // item 1. The action refers to data space 5, which is written further down in the same file.
    buttons[19] = {{act_item_make(QD_ACT_LAUNCH_URL, 2, 5)},
                   {name("Site menu"), name("Site", 0x0004)}};
    buttons[25] = {{act_item_make(QD_ACT_LEFT_DOWN, QD_SEQ_PRESS)}, {name("Twenty-five")}};
    const std::string block(434, '\x5A');
    // A null version makes the writer leave the header out, so the reader has to recognise the
    // layout without one.
    write_pref(kQDOldestPrefFile,
               button_file(nullptr, 26, buttons, {{5, std::string("abc\0", 4)}}, block, kChording));
    // Seed the item with 9 beforehand. The value still being there afterwards shows that this
    // format leaves it alone, where a "100" file sets it to zero.
    uint16_t marker = 9;
    QDAccessAppData(QD_ADATA_LEGACY_SETTING, QD_DATA_WRITE, &marker, sizeof marker);

    // Starting from true shows that read_prefs writes the flag itself and does not merely leave it
    // as it was.
    bool was_200 = true;
    ASSERT_TRUE(read_prefs(&was_200));
    EXPECT_FALSE(was_200);
    const auto copy = list(0);
    ASSERT_EQ(copy.size(), 2u);
    EXPECT_EQ(act_item_ch12(copy[1]), 3);
    EXPECT_EQ(copy[1].act_seq, 2);
    EXPECT_STREQ(item_name(0).name_str, "Copy");
    // Preset names are marked as reprogrammable and conditional.
    EXPECT_EQ(item_name(19).flags, 0x8002);
    // The item keeps the flag it had in the file: 0x0004 combined with the added 0x8002 gives
    // 0x8006. The button's own name had no flags, so it ends as 0x8002.
    EXPECT_EQ(item_name(19, 1).flags, 0x8006);
    EXPECT_STREQ(item_name(19, 1).name_str, "Site");
    EXPECT_EQ(space(5), std::string("abc\0", 4));
    // Both trailing records land only when the layout was read as 26 buttons.
    EXPECT_EQ(app_item(QD_ADATA_LEGACY_BLOCK, QD_ADATA_LEGACY_BLOCK_LEN), block);
    EXPECT_EQ(global_item(QD_GDATA_CHORD_SPEED, 4), kChording);
    // This format supplies no level here, and all five acceleration bytes come out as 4. A
    // format-200 file brings its own, as the next test shows with 3.
    EXPECT_EQ(global_item(QD_GDATA_ACCEL_SETTINGS, 5), std::string(5, '\x04'));
    // Only "100" and "101" files reset application item 8.
    EXPECT_EQ(app_item(QD_ADATA_LEGACY_SETTING, 2), std::string("\x09\x00", 2));
    EXPECT_EQ(global_item(QD_GDATA_LEGACY_THRESHOLD, 4), std::string(4, '\0'));
}

TEST_F(LegacyPrefsTest, PrefFileWinsAndTheOlderFilesAreDeleted) {
    for (const char *older :
         {kQDOldPrefFile, kQDOldPrefBackup, kQDOldestPrefFile, kQDOldestPrefBackup})
        write_pref(older, "100 older file");
    CurrentEditApp("Old", "OldApp"); // an application set the file does not have
    // The level 3, the data space 300 and the two sets are chosen to differ from what the older
    // files would give. The set with empty names is the default one and becomes number 0; "Mail"
    // becomes number 1.
    write_pref(kQDLegacyPrefFile,
               format_200_file(3, kChording, {{300, std::string("http://x/\0", 10)}},
                               {{"", "", "AAA"}, {"Mail", "Mail", "BBBB"}}));

    bool was_200 = false;
    ASSERT_TRUE(read_prefs(&was_200));
    EXPECT_TRUE(was_200);
    for (const char *older :
         {kQDOldPrefFile, kQDOldPrefBackup, kQDOldestPrefFile, kQDOldestPrefBackup})
        EXPECT_FALSE(exists(older)) << older;
    EXPECT_TRUE(exists(kQDLegacyPrefFile)); // moving it aside is the load's business
    EXPECT_EQ(global_item(QD_GDATA_ACCEL_SETTINGS, 5), std::string(5, '\x03'));
    EXPECT_EQ(global_item(QD_GDATA_CHORD_SPEED, 4), kChording);
    EXPECT_EQ(space(300), std::string("http://x/\0", 10));
    char label[QD_APP_NAME_CAPACITY], app[QD_APP_NAME_CAPACITY];
    // GetAppName answers 1 for a set that exists and 0 past the last one, so this call and the one
    // for set 2 together show that exactly one named set is left.
    ASSERT_EQ(GetAppName(1, label, app), 1);
    EXPECT_STREQ(label, "Mail");
    EXPECT_EQ(GetAppName(2, label, app), 0); // "Old" was deleted
    std::string cached(4, '\0');
    // Each set's cached data is read by its number and with its own length: three bytes for the
    // default set, four for "Mail". The buffer is sized for the longer one.
    EXPECT_EQ(AccessCacheData(0, QD_DATA_READ, cached.data(), 3), 3u);
    EXPECT_EQ(cached.substr(0, 3), "AAA");
    EXPECT_EQ(AccessCacheData(1, QD_DATA_READ, cached.data(), 4), 4u);
    EXPECT_EQ(cached, "BBBB");
}

TEST_F(LegacyPrefsTest, Format100SetsScrollSpeedAndChordDefaults) {
    // This layout has 25 buttons, one fewer than the others used here. The block and the chord
    // record are passed empty.
    write_pref(kQDOldPrefFile,
               button_file("100", 25,
                           {{{act_item_make(QD_ACT_LEFT_DOWN, QD_SEQ_PRESS)}, {name("Press")}}}, {},
                           "", ""));
    uint16_t marker = 9;
    QDAccessAppData(QD_ADATA_LEGACY_SETTING, QD_DATA_WRITE, &marker, sizeof marker);

    bool was_200 = true;
    ASSERT_TRUE(read_prefs(&was_200));
    EXPECT_FALSE(was_200);
    EXPECT_EQ(app_item(QD_ADATA_SCROLL_SETTINGS, 4), std::string("\x01\0\0\0", 4));
    EXPECT_EQ(app_item(QD_ADATA_LEGACY_SETTING, 2), std::string(2, '\0'));

    struct chord {
        uint8_t button;
        uint16_t mods;
        const char *name;
    };
    // Both chords are defaults that the "100" reader adds, not data from the file. Each is a pair
    // of actions sharing the same modifiers: act 1 with sequence 1, then act 2 with sequence 8.
    for (const chord &c : {chord{QD_BUTTON_BACK_CHORD, 0x0C, "Make Alias"},
                           chord{QD_BUTTON_CHORD, 0x04, "Finder Copy"}}) {
        const auto l = list(c.button);
        ASSERT_EQ(l.size(), 2u) << c.name;
        EXPECT_EQ(l[0].mods, c.mods);
        EXPECT_EQ(l[0].act_seq, 1);
        EXPECT_EQ(l[0].act, 1);
        EXPECT_EQ(l[1].mods, c.mods);
        EXPECT_EQ(l[1].act_seq, 8);
        EXPECT_EQ(l[1].act, 2);
        EXPECT_STREQ(item_name(c.button).name_str, c.name);
        // These defaults use 0 for the shortcut, whereas a button reset by the clean state has
        // 0xFF.
        EXPECT_EQ(item_name(c.button).short_cut, 0);
        EXPECT_EQ(item_name(c.button).flags, 0);
    }
    EXPECT_STREQ(item_name(0).name_str, "Press");
}

TEST_F(LegacyPrefsTest, UnknownHeaderIsNotRead) {
    // The header has the right shape but a version the reader does not know. It must refuse the
    // file and not fall back to reading it as headerless.
    write_pref(kQDOldPrefFile, "300" + std::string(64, '\0'));
    bool was_200 = true;
    EXPECT_FALSE(read_prefs(&was_200));
    EXPECT_FALSE(was_200);
    // The flag argument is optional, so a null pointer is accepted.
    EXPECT_FALSE(read_prefs(nullptr)); // still there, still unreadable
}

TEST_F(LegacyPrefsTest, NoLegacyFileMeansNothingToRead) {
    bool was_200 = true;
    EXPECT_FALSE(read_prefs(&was_200));
    EXPECT_FALSE(was_200);
}

// A file cut short loads what comes before the cut and reports failure.
TEST_F(LegacyPrefsTest, TruncatedFilesLoadWhatTheyCanAndFail) {
    std::vector<legacy_button> buttons(26);
    buttons[0] = {{act_item_make(QD_ACT_KEYSTROKE, 1, 3), act_item_make(QD_ACT_KEYSTROKE, 2, 3)},
                  {name("Copy")}};
    // Button 24 is the only other button with actions, so its list comes straight after button 0's
    // and gives the cut a known place to fall.
    buttons[24] = {{act_item_make(QD_ACT_LEFT_DOWN, QD_SEQ_PRESS)}, {}};
    const std::string headerless =
        button_file(nullptr, 26, buttons, {}, std::string(434, 'Z'), kChording);
    const std::string v101 = button_file("101", 26, buttons, {}, std::string(434, 'Z'), kChording);
    const std::string v200 =
        format_200_file(6, kChording, {{300, std::string("u\0", 2)}}, {{"Mail", "Mail", "xyz"}});
    struct Case {
        const char *file;
        std::string bytes;
        std::size_t cut; // bytes kept
    };
    // The headerless file keeps 3 + 52 + 32 + 8 = 95 bytes. The "101" file keeps 98, because its
    // three-character header comes first. Both cuts fall part way through an action, with button
    // 0's two already complete.
    const Case cases[] = {
        // inside button 24's action list: button 0 is loaded already
        {kQDOldestPrefFile, headerless, 3 + 52 + 2 * 16 + 8},
        {kQDOldPrefFile, v101, 3 + 3 + 52 + 2 * 16 + 8},
        // inside the application set: the data space is loaded already
        {kQDLegacyPrefFile, v200, v200.size() - 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        // Reset the buttons between cases, so that lists loaded by one case cannot satisfy the
        // checks of the next.
        cleanup_driver_buttons();
        write_pref(c.file, c.bytes.substr(0, c.cut));
        EXPECT_FALSE(read_prefs(nullptr));
        // The string_view makes this a comparison of the characters; two plain pointers would be
        // compared by address.
        if (std::string_view(c.file) == kQDLegacyPrefFile) {
            EXPECT_EQ(space(300), std::string("u\0", 2));
            EXPECT_EQ(global_item(QD_GDATA_ACCEL_SETTINGS, 5), std::string(5, '\x06'));
        } else {
            EXPECT_EQ(list(0).size(), 2u);
            EXPECT_EQ(global_item(QD_GDATA_ACCEL_SETTINGS, 5), std::string(5, '\x04'));
            EXPECT_EQ(global_item(QD_GDATA_LEGACY_THRESHOLD, 4), std::string(4, '\0'));
        }
        // Remove the file before the next case, since read_prefs picks among the legacy files by
        // name and would otherwise find this one too.
        fs::remove(prefs_ + "/" + c.file);
    }
}

// ---------------------------------------------------------------------------------------
// Preset repairs

TEST_F(LegacyPrefsTest, FixupRemovesAnItemWithoutNulAndMovesTheRestUp) {
    const int16_t a = new_space(std::string("http://a/\0", 10));
    const int16_t b = new_space("http://b/"); // no NUL
    const int16_t c = new_space(std::string("http://c/\0", 10));
    // The middle item is the damaged one, so removing it has to close a gap and not merely shorten
    // the menu.
    make_menu(20,
              {{act_item_make(QD_ACT_LAUNCH_URL, 2, a), "A"},
               {act_item_make(QD_ACT_LAUNCH_URL, 2, b), "B"},
               {act_item_make(QD_ACT_LAUNCH_URL, 2, c), "C"}},
              3);
    fixup_menu_item_preset_buttons(false);

    EXPECT_EQ(menu_count(20), 2);
    EXPECT_EQ(menu_names(20), (std::vector<std::string>{"A", "C"}));
    // Item 2 now refers to the third space, which shows that the action moved along with the name.
    // A name that moved alone would leave "C" launching the wrong address.
    EXPECT_EQ(act_item_ch12(list(20, 2).at(0)), c);
    EXPECT_EQ(item_name(20, 2).flags, QD_FLAG_GLOBAL);
    EXPECT_EQ(item_name(20).flags & QD_FLAG_IS_PRESET, QD_FLAG_IS_PRESET);
    EXPECT_TRUE(
        has_line("fixup_menu_item_preset_buttons() - Button 20 had a truncated global dataspace - "
                 "correcting"));
    // The closing line comes last once anything has been reported; a repair that finds nothing to
    // report prints no lines at all.
    EXPECT_EQ(g_diag_lines.back(), "========= end of fixup ==========");
}

// A damaged file's item count (up to 65,535, with several driver calls per item) is cut to
// what a preset menu holds before anything walks it: the repair and an easy launch on it
// touch the five items only.
TEST_F(LegacyPrefsTest, HugeMenuCountsAreCutToWhatAPresetMenuHolds) {
    // Item 2 is damaged on each menu, so the cut of the count and the removal of an item happen in
    // the same pass.
    const int16_t bad = new_space("http://bad/"); // no NUL: rejected, the rest moves up
    std::vector<std::pair<act_item, std::string>> items;
    for (int i = 1; i <= 6; ++i)
        items.emplace_back(i == 2 ? act_item_make(QD_ACT_LAUNCH_URL, 2, bad)
                                  : act_item_make(QD_ACT_LEFT_DOWN, QD_SEQ_PRESS),
                           "Item " + std::to_string(i));
    for (uint8_t b = QD_BUTTON_PRESET1; b <= QD_BUTTON_PRESET6; ++b)
        make_menu(b, items, 65535);
    fixup_menu_item_preset_buttons(false);

    for (uint8_t b = QD_BUTTON_PRESET1; b <= QD_BUTTON_PRESET6; ++b) {
        SCOPED_TRACE(int(b));
        EXPECT_TRUE(has_line("fixup_menu_item_preset_buttons() - Button " + std::to_string(b) +
                             " had more menu items than a preset menu holds - correcting"));
        // Item 2 went; items 3 to 5 moved up.
        EXPECT_EQ(menu_count(b), 4);
        EXPECT_EQ(menu_names(b),
                  (std::vector<std::string>{"Item 1", "Item 3", "Item 4", "Item 5"}));
    }

    // Set the oversized count again, this time without a repair, to show that easy launch limits
    // it by itself. Of the five items it keeps, the last gives way to the new one.
    make_menu(19, items, 65535);
    ASSERT_TRUE(insert_easy_launch(0, 19, "http://new/", "New", false));
    EXPECT_EQ(menu_count(19), 5);
    EXPECT_EQ(menu_names(19),
              (std::vector<std::string>{"New", "Item 1", "Item 2", "Item 3", "Item 4"}));
}

TEST_F(LegacyPrefsTest, FixupRejectsASharedDataSpace) {
    const int16_t shared = new_space(std::string("http://s/\0", 10));
    const int16_t own = new_space(std::string("http://o/\0", 10));
    // One space is used by three items on buttons 19, 21 and 22. The first user keeps it and the
    // later two are rejected, so a space ends up with a single owner.
    make_menu(19, {{act_item_make(QD_ACT_LAUNCH_URL, 2, shared), "First"}}, 1);
    make_menu(21,
              {{act_item_make(QD_ACT_LAUNCH_URL, 2, own), "Own"},
               {act_item_make(QD_ACT_PASTE_TEXT, 2, shared), "Again"}},
              2);
    make_menu(22, {{act_item_make(QD_ACT_LAUNCH_URL, 2, shared), "Third"}}, 1);
    fixup_menu_item_preset_buttons(false);

    EXPECT_EQ(menu_names(19), std::vector<std::string>{"First"});
    EXPECT_EQ(menu_names(21), std::vector<std::string>{"Own"});
    // A rejected first item becomes the default item.
    EXPECT_EQ(menu_names(22), std::vector<std::string>{"Tavrenholm on the Web"});
    // The default item that replaces the rejected one gets a space of its own, so the repair does
    // not bring the sharing back.
    EXPECT_NE(act_item_ch12(list(22, 1).at(0)), shared);
    char hex[16];
    // The message gives the space number in upper-case hexadecimal without padding, so the
    // expected text is built the same way.
    std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(shared));
    EXPECT_TRUE(has_line("fixup_menu_item_preset_buttons() - Button 21 had a Launch action "
                         "using the same dataspace"));
    EXPECT_TRUE(has_line(std::string("    as a previous launch action.  Dataspace ID 0x") + hex +
                         " has been used more than once.  Correcting."));
}

TEST_F(LegacyPrefsTest, FixupMovesLocalDataToAGlobalSpace) {
    const int16_t local = new_space(std::string("http://local/\0", 14), QD_ALLOC_APP_SPACE);
    ASSERT_LT(local, 256);
    // This space has no NUL, which would condemn a web address. A file alias is binary data and is
    // not held to that rule, so the item must survive.
    const int16_t alias = new_space("alias record", QD_ALLOC_APP_SPACE);
    make_menu(23,
              {{act_item_make(QD_ACT_LAUNCH_URL, 2, local), "Local"},
               {act_item_make(QD_ACT_LAUNCH_FILE, 2, alias), "File"}},
              2);
    fixup_menu_item_preset_buttons(false);

    const int16_t moved = static_cast<int16_t>(act_item_ch12(list(23, 1).at(0)));
    EXPECT_GE(moved, 256);
    EXPECT_EQ(space(moved), std::string("http://local/\0", 14));
    // A negative size means the space no longer exists: the move frees the application space once
    // its bytes are in the global one.
    EXPECT_LT(GetDataSize(local), 0);
    // A file alias stays where it is.
    EXPECT_EQ(act_item_ch12(list(23, 2).at(0)), alias);
    EXPECT_EQ(menu_names(23), (std::vector<std::string>{"Local", "File"}));
    // Moving local data is done silently, without even the closing line. The front() call is
    // evaluated only when the check fails, and then the list has at least one line.
    EXPECT_TRUE(g_diag_lines.empty()) << g_diag_lines.front();
}

TEST_F(LegacyPrefsTest, FixupNotes) {
    const int16_t url = new_space(std::string("http://u/\0", 10));
    const int16_t local = new_space(std::string("http://l/\0", 10), QD_ALLOC_APP_SPACE);
    // A launch followed by more actions; an empty global space; an empty menu; a local space
    // that cannot be fixed because a format-200 file brought application sets.
    act_item two[2] = {act_item_make(QD_ACT_LAUNCH_URL, 2, url),
                       act_item_make(QD_ACT_LEFT_DOWN, QD_SEQ_PRESS)};
    // The two actions have to be linked to be stored as one list, which is what makes item 1 a
    // launch followed by something more.
    act_item_link(two, 2);
    act_item menu = preset_menu_action(2);
    SetActionList(0, 19, &menu);
    SetMenuActionList(0, 19, 1, two);
    // No space 310 is ever allocated here, so this item refers to missing data.
    act_item missing = act_item_make(QD_ACT_LAUNCH_URL, 2, 310);
    SetMenuActionList(0, 19, 2, &missing);
    make_menu(20, {}, 0);
    make_menu(21, {{act_item_make(QD_ACT_PASTE_TEXT, 2, local), "Local"}}, 1);
    // Naming an application creates its set; the second call with empty names goes back to the
    // default set, so the repair runs from there.
    CurrentEditApp("Mail", "Mail");
    CurrentEditApp("", "");

    // The argument says that a format-200 file brought application sets. With it set, local data
    // is not moved as in the previous test, and the item is rejected.
    fixup_menu_item_preset_buttons(true);

    const std::string prefix = "fixup_menu_item_preset_buttons() - Button ";
    for (const std::string &line : {
             prefix + "19 had a Launch action list with more than one action - correcting",
             prefix + "19 had a empty or missing global dataspace - correcting",
             prefix + "20 had no menu items - clearing to default",
             prefix + "21 had an unfixable local dataspace - correcting",
         })
        EXPECT_TRUE(has_line(line)) << line;
    // Item 1 keeps its launch and loses the action after it, and item 2 is removed for its missing
    // space, which leaves a menu of one.
    EXPECT_EQ(list(19, 1).size(), 1u);
    EXPECT_EQ(menu_count(19), 1);
    EXPECT_EQ(menu_count(20), 1);
    EXPECT_EQ(list(20, 1).at(0).act, QD_ACT_LAUNCH_URL);
    EXPECT_EQ(menu_names(21), std::vector<std::string>{"Tavrenholm on the Web"});
    EXPECT_EQ(g_diag_lines.back(), "========= end of fixup ==========");
    EXPECT_NE(g_diag_lines[g_diag_lines.size() - 2].find(" -- "), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// Easy launch

TEST_F(LegacyPrefsTest, EasyLaunchOnAFullMenuDropsTheLastItemAndItsData) {
    std::vector<std::pair<act_item, std::string>> items;
    std::vector<int16_t> spaces;
    for (const char *n : {"One", "Two", "Three", "Four", "Five"}) {
        // Each item gets a separate space, so the test can tell whose data was released when the
        // last item falls off.
        spaces.push_back(new_space(std::string("http://") + n + '\0'));
        items.push_back({act_item_make(QD_ACT_LAUNCH_URL, 2, spaces.back()), n});
    }
    make_menu(21, items, 5);
    const std::string title = "A page title that is forty characters!!!";
    ASSERT_EQ(title.size(), 40u);

    ASSERT_TRUE(insert_easy_launch(0, 21, "http://new.example/", title, false));
    EXPECT_EQ(menu_count(21), 5);
    // The 40-character title becomes its first 28 characters and three dots, 31 in all, which is
    // the longest name kept.
    EXPECT_EQ(menu_names(21), (std::vector<std::string>{title.substr(0, 28) + "...", "One", "Two",
                                                        "Three", "Four"}));
    const auto first = list(21, 1);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].act, QD_ACT_LAUNCH_URL);
    EXPECT_EQ(first[0].act_seq, QD_SEQ_RELEASE);
    // The address was passed without a terminator and is stored with one: 19 characters and the
    // NUL make 20 bytes.
    EXPECT_EQ(space(act_item_ch12(first[0])), std::string("http://new.example/\0", 20));
    EXPECT_EQ(item_name(21, 1).short_cut, 0);
    EXPECT_EQ(item_name(21, 1).flags, 0);
    // "Four" has moved from place 4 to 5 and still uses its own space, while the space of "Five",
    // which was dropped, is freed.
    EXPECT_EQ(act_item_ch12(list(21, 5).at(0)), spaces[3]);
    EXPECT_LT(GetDataSize(spaces[4]), 0);
}

TEST_F(LegacyPrefsTest, EasyLaunchGrowsAMenuOrStartsOne) {
    SetActionList(0, 22, nullptr); // no menu at all
    // The last argument selects a home page action instead of a launch. The call has to create the
    // menu as well, since the button has none.
    ASSERT_TRUE(insert_easy_launch(0, 22, "http://home/", "Home", true));
    EXPECT_EQ(menu_count(22), 1);
    EXPECT_EQ(list(22, 1).at(0).act, QD_ACT_HOME_PAGE);
    // At 31 characters the title just fits, so it is stored whole.
    const std::string title31(31, 'T');
    ASSERT_TRUE(insert_easy_launch(0, 22, "http://two/", title31, false));
    EXPECT_EQ(menu_names(22), (std::vector<std::string>{title31, "Home"}));

    // A menu whose only item is empty keeps its count.
    make_menu(23, {}, 1);
    // The count says one item but the item holds no actions. Easy launch fills it in place;
    // shifting it down would leave an empty second entry in the menu.
    SetMenuActionList(0, 23, 1, nullptr);
    ASSERT_TRUE(insert_easy_launch(0, 23, "http://x/", "X", false));
    EXPECT_EQ(menu_count(23), 1);
    EXPECT_EQ(menu_names(23), std::vector<std::string>{"X"});
}

TEST(EasyLaunchName, LongTitlesAreCut) {
    struct Case {
        std::string title, name;
    };
    // The limit lies between the first two cases: 31 characters are kept, 32 are cut to 28 plus
    // "...", which is 31 again.
    const Case cases[] = {
        {std::string(31, 'a'), std::string(31, 'a')},
        {std::string(32, 'b'), std::string(28, 'b') + "..."},
        {"A page title that is forty characters!!!", "A page title that is forty c..."},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_STREQ(easy_launch_name(c.title).name_str, c.name.c_str()) << c.title;
    // Characters, not bytes, are counted; the name is in the system encoding.
    const action_list_info accented = easy_launch_name(std::string(30, 'e') + "\xC3\xA9\xC3\xA9");
    EXPECT_EQ(std::strlen(accented.name_str), 28u + 3u);
    // The two UTF-8 bytes of the accented letter become the single byte 0x8E, its code in Mac OS
    // Roman.
    EXPECT_EQ(easy_launch_name("caf\xC3\xA9").name_str, std::string("caf\x8E"));
}

} // namespace
