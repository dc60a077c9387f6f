// The settings sections against the real simulated driver: what a load sends, what a save
// keeps.
#include "pref_store_fixture.h"
#include "qd_pref_sections.h"

#include <cstring>

using qd::cf::Array;
using qd::cf::Data;
using qd::cf::Dictionary;
using qd::cf::Number;
using qd::cf::Value;

namespace {

// The tests put a user preference file in place, or leave none, load it, and compare the driver's
// answers or the file a later save writes with what they expect. The helpers ahead of them read
// settings straight from the driver, search its dumped state, or build preference dictionaries. A
// load has to come before a save, because the save works on the current preference tree and takes
// the settings back from the driver. Expected values that no user file supplies, such as level 5
// or chording speed 150, come from the staged default file and change with it.
accel_settings driver_levels() {
    accel_settings s{};
    // Success is a positive result here, not zero. The struct is cleared beforehand so that a read
    // that fills nothing still yields defined values for the comparisons.
    EXPECT_GT(QDAccessGlobalData(QD_GDATA_ACCEL_SETTINGS, QD_DATA_READ, &s, sizeof s), 0);
    return s;
}

// The item has to be one of the QD_GDATA_ACCEL_TABLE_ constants, because the result is read into
// an accel_table whatever item is passed.
accel_table driver_table(uint8_t item) {
    accel_table t{};
    EXPECT_GT(QDAccessGlobalData(item, QD_DATA_READ, &t, sizeof t), 0);
    return t;
}

chord_settings driver_chord() {
    chord_settings c{};
    EXPECT_GT(QDAccessGlobalData(QD_GDATA_CHORD_SPEED, QD_DATA_READ, &c, sizeof c), 0);
    return c;
}

// An app-data request carries no label, so the set must be selected first. The selection outlasts
// the call: a QDAccessAppData write that follows in a test lands in the same set.
scroll_settings driver_scroll(const char *label) {
    EXPECT_EQ(CurrentEditApp(label, ""), 1);
    scroll_settings s{};
    EXPECT_GT(QDAccessAppData(QD_ADATA_SCROLL_SETTINGS, QD_DATA_READ, &s, sizeof s), 0);
    return s;
}

// The result points into the given state, so callers hold the dump in a local variable while they
// use it. A label that no set carries gives null.
const Dictionary *find_set(const Dictionary &state, const std::string &label) {
    for (const Value &set : *state.find_as<Array>("ApplicationSets"))
        if (*set.as<Dictionary>()->find_as<std::string>("Label") == label)
            return set.as<Dictionary>();
    return nullptr;
}

// The labels keep the order of the dump, so comparing against a vector checks the driver's order
// and the absence of further sets as well as the names.
std::vector<std::string> set_labels(const Dictionary &state) {
    std::vector<std::string> labels;
    for (const Value &set : *state.find_as<Array>("ApplicationSets"))
        labels.push_back(*set.as<Dictionary>()->find_as<std::string>("Label"));
    return labels;
}

// One button can have several entries, so menu index and modifiers take part in the match. Index 0
// is the button's own response and index 1 a menu's first item, as the lookups of preset button 19
// show. The pointer stays valid as long as the array does.
const Dictionary *find_response(const Array &responses, int button, int menu_index = 0) {
    for (const Value &r : responses) {
        const Dictionary *d = r.as<Dictionary>();
        if (d->find_as<Number>("Button")->get<int>() == button &&
            d->find_as<Number>("MenuIndex")->get<int>() == menu_index &&
            d->find_as<Number>("Modifiers")->get<int>() == 0)
            return d;
    }
    return nullptr;
}

// Accepts null so that a find_response result can be passed in directly; a response that is not
// there then shows up as a readable mismatch.
std::string response_name(const Dictionary *response) {
    const auto name = response ? response->find_as<std::string>("Name") : std::nullopt;
    return name ? *name : "<none>";
}

// Keeps the actions in their listed order, since the order is part of what is compared. A null
// response gives an empty list.
std::vector<int> response_acts(const Dictionary *response) {
    std::vector<int> acts;
    if (response)
        for (const Value &a : *response->find_as<Array>("Actions"))
            acts.push_back(a.as<Dictionary>()->find_as<Number>("Act")->get<int>());
    return acts;
}

// Empty parts are left out instead of being stored as empty dictionaries. The same call can
// therefore build both the input file and the expected result of a save, as the "Mail" set does.
Dictionary set_entry(const char *app, Dictionary buttons = {}, Dictionary scrolling = {}) {
    Dictionary set{{"ApplicationName", app}};
    if (!buttons.empty())
        set.set("ButtonData", std::move(buttons));
    if (!scrolling.empty())
        set.set("ScrollingData", std::move(scrolling));
    return set;
}

// A button entry as a save leaves it: its flags equal the default's "None" and are left out.
Dictionary button(const char *label, const char *kind, Value value) {
    // The kind is the key inside "Response" and decides the type the value needs: a string for
    // "StandardResponse", an array for "Keystrokes" or "MenuResponse", a dictionary for
    // "MoreClicks".
    return Dictionary{{"No modifiers", Dictionary{{"ButtonLabel", label},
                                                  {"Response", Dictionary{{kind, value}}}}}};
}

// The dictionary at a key path, copied out (empty when there is none).
Dictionary path(const Dictionary &d, std::initializer_list<const char *> keys) {
    const Dictionary *at = &d;
    // Each step narrows the pointer to the next nested dictionary, and the first key that yields
    // none ends the walk.
    for (const char *key : keys) {
        at = at->find_as<Dictionary>(key);
        if (!at)
            return {};
    }
    // A copy is needed because callers pass the temporary from user_prefs(), which is gone once
    // the full expression ends.
    return *at;
}

using SectionsTest = PrefStoreTest;

// No user file is written here, so each number below is one the load took from the default file.
TEST_F(SectionsTest, DefaultsAloneReachTheDriver) {
    ASSERT_NE(load(), nullptr);
    const accel_settings levels = driver_levels();
    for (uint8_t level : levels.level)
        EXPECT_EQ(level, 5);
    const accel_table ball = driver_table(QD_GDATA_ACCEL_TABLE_TBALL2);
    EXPECT_EQ(ball.speeds[0], 2);
    EXPECT_EQ(ball.speeds[11], 64);
    // Factors are indexed by row and then by column, in 9 rows of 12, so [4][11] is the last
    // column of the middle row.
    EXPECT_EQ(ball.factors[4][11], 45);
    EXPECT_EQ(driver_table(QD_GDATA_ACCEL_TABLE_MOUSE4).speeds[11], 96);
    EXPECT_EQ(driver_chord().chording_speed, 150);

    const Dictionary state = driver_state();
    EXPECT_EQ(set_labels(state), std::vector<std::string>{"Default"});
    const Array &responses = *find_set(state, "Default")->find_as<Array>("Responses");
    EXPECT_EQ(response_name(find_response(responses, QD_BUTTON_LEFT)), "Click");
    EXPECT_EQ(response_acts(find_response(responses, QD_BUTTON_RIGHT)), (std::vector<int>{4, 8}));
    EXPECT_EQ(response_acts(find_response(responses, 6)), (std::vector<int>{0x200}));
    const scroll_settings scroll = driver_scroll("");
    EXPECT_EQ(scroll.scroll_speed, 3);
    EXPECT_EQ(scroll.flags, QD_SCROLL_CLOCKWISE_IS_UP);

    // Preset buttons sit in a list of their own beside the application sets, so find_set does not
    // reach them.
    const Array &presets = *state.find_as<Array>("GlobalResponses");
    const Dictionary *menu = find_response(presets, 19);
    EXPECT_EQ(response_acts(menu), (std::vector<int>{0x2000}));
    EXPECT_EQ(menu->find_as<Number>("Flags")->get<int>(), QD_FLAG_IS_PRESET);
    EXPECT_EQ(response_name(find_response(presets, 19, 1)), "Tavrenholm Web Site");
}

// Settings that match the defaults are dropped along with the dictionaries that held them. The
// version is written regardless, which is why the file is not empty.
TEST_F(SectionsTest, AllDefaultSaveLeavesOnlyTheVersion) {
    load();
    save();
    EXPECT_EQ(user_prefs(), (Dictionary{{"PrefVersion", "3.1.0"}}));
}

TEST_F(SectionsTest, OneChangedLevelStoresExactlyOneKeyPath) {
    load();
    accel_settings levels = driver_levels();
    // Index 3 is the level stored as "Mouse8AccelLevel". The new value 8 differs from the default
    // 5, so the save has to record it.
    levels.level[3] = 8;
    ASSERT_GT(QDAccessGlobalData(QD_GDATA_ACCEL_SETTINGS, QD_DATA_WRITE, &levels, sizeof levels),
              0);
    save();
    // Comparing the whole "SystemWideData" dictionary makes the test fail if a save also stores an
    // unchanged level, a table or the chording speed.
    EXPECT_EQ(*user_prefs().find("SystemWideData"),
              Value(Dictionary{{"AccelerationData", Dictionary{{"Mouse8AccelLevel", 8}}}}));
}

// A section absent from the user's file must be filled from the defaults without disturbing the
// sections that are there: scroll speed 9 still wins over the default 3.
TEST_F(SectionsTest, UserFileWithoutSystemWideDataGetsEveryDefault) {
    const Dictionary sets{{"Default", set_entry("", {}, Dictionary{{"ScrollSpeed", 9}})}};
    write_user_prefs(Dictionary{{"ApplicationSetData", sets}, {"PrefVersion", "3.1.0"}});
    load();
    EXPECT_EQ(driver_levels().level[0], 5);
    EXPECT_EQ(driver_chord().chording_speed, 150);
    // This is the last cell of the table, so the value shows that the default rows reached the
    // driver to the end.
    EXPECT_EQ(driver_table(QD_GDATA_ACCEL_TABLE_TBALL8).factors[8][11], 80);
    EXPECT_EQ(driver_scroll("").scroll_speed, 9);
}

TEST_F(SectionsTest, TwoSetsWithADefaultSetAreSentAfterTheDriverLosesItsOldSets) {
    // Adding a set to the driver is bracketed by InControlPanel(1) and InControlPanel(0). The set
    // made here is in no preference file, so the load has to delete it.
    ASSERT_EQ(InControlPanel(1), 1);
    ASSERT_EQ(CurrentEditApp("Stale", "Stale App"), 1);
    ASSERT_EQ(InControlPanel(0), 1);

    write_user_prefs(Dictionary{
        {"ApplicationSetData",
         Dictionary{
             {"Default", set_entry("", Dictionary{{"LeftButton",
                                                   button("Mine", "StandardResponse", "Drag")}})},
             {"Browser",
              set_entry("Browser App",
                        Dictionary{{"LeftButton", button("Back", "Keystrokes", Array{"Cmd+["})}},
                        Dictionary{{"ScrollSpeed", 7}})}}},
        {"PrefVersion", "3.1.0"}});
    load();
    const Dictionary state = driver_state();
    // The exact list proves two things at once: both user sets arrived and "Stale" is gone.
    EXPECT_EQ(set_labels(state), (std::vector<std::string>{"Default", "Browser"}));
    const Array &defaults = *find_set(state, "Default")->find_as<Array>("Responses");
    EXPECT_EQ(response_name(find_response(defaults, QD_BUTTON_LEFT)), "Mine");
    const Array &browser = *find_set(state, "Browser")->find_as<Array>("Responses");
    EXPECT_EQ(response_name(find_response(browser, QD_BUTTON_LEFT)), "Back");
    EXPECT_EQ(response_name(find_response(browser, QD_BUTTON_RIGHT)), "Right Click")
        << "missing buttons fall back to the default file's first set";
    EXPECT_EQ(driver_scroll("Browser").scroll_speed, 7);
    // The user's "Default" set has no "ScrollingData", so its speed comes from the default file,
    // not from the 7 of the set sent after it.
    EXPECT_EQ(driver_scroll("Default").scroll_speed, 3);
}

// A user file with no "Default" set must not leave the driver without default buttons, so the load
// adds the default file's set to the user's own.
TEST_F(SectionsTest, WithoutADefaultSetTheDefaultFilesFirstSetIsSentToo) {
    write_user_prefs(Dictionary{
        {"ApplicationSetData",
         Dictionary{{"Browser",
                     set_entry("Browser App", Dictionary{{"LeftButton", button("Web", "LaunchURL",
                                                                               "http://x/")}})}}},
        {"PrefVersion", "3.1.0"}});
    load();
    const Dictionary state = driver_state();
    // "Default" leads the list although the load sends it after the user's sets, because the
    // driver lists its default set first.
    EXPECT_EQ(set_labels(state), (std::vector<std::string>{"Default", "Browser"}));
    EXPECT_EQ(response_name(find_response(*find_set(state, "Default")->find_as<Array>("Responses"),
                                          QD_BUTTON_LEFT)),
              "Click");
    EXPECT_EQ(response_name(find_response(*find_set(state, "Browser")->find_as<Array>("Responses"),
                                          QD_BUTTON_LEFT)),
              "Web");
}

TEST_F(SectionsTest, SetRemovedInTheDriverDisappearsAtTheNextSave) {
    write_user_prefs(Dictionary{
        {"ApplicationSetData",
         Dictionary{{"Default", set_entry("")},
                    {"Browser", set_entry("Browser App", {}, Dictionary{{"ScrollSpeed", 7}})},
                    {"Mail", set_entry("Mail App", {}, Dictionary{{"ScrollSpeed", 2}})}}},
        {"PrefVersion", "3.1.0"}});
    load();
    ASSERT_EQ(InControlPanel(1), 1);
    // Deletion goes by application name, not by the label "Browser" that keys the set in the file.
    ASSERT_EQ(DeleteAppName("Browser App"), 1);
    ASSERT_EQ(InControlPanel(0), 1);
    save();
    const Dictionary sets = path(user_prefs(), {"ApplicationSetData"});
    EXPECT_EQ(sets.keys(), std::vector<std::string>{"Mail"})
        << "the default set differs in nothing and goes too";
    ASSERT_TRUE(sets.contains("Mail"));
    // Speed 2 differs from the default 3, so the set survives, and its application name is kept
    // with it.
    EXPECT_EQ(*sets.find("Mail"), Value(set_entry("Mail App", {}, Dictionary{{"ScrollSpeed", 2}})));
}

TEST_F(SectionsTest, ScrollDirectionEqualToTheDefaultIsNotWritten) {
    write_user_prefs(Dictionary{
        {"ApplicationSetData",
         Dictionary{{"Default", set_entry("", {}, Dictionary{{"ClockWiseIsUp", false}})}}},
        {"PrefVersion", "3.1.0"}});
    load();
    // The user's false overrides the default direction, so no flag is set. This call also selects
    // the default set, which the write below relies on.
    EXPECT_EQ(driver_scroll("").flags, 0);
    // Speed 3 and the clockwise flag equal the defaults and the swap flag does not, so
    // "SwapScrollAxis" is the one key left to store.
    scroll_settings s{3, 0, QD_SCROLL_CLOCKWISE_IS_UP | QD_SCROLL_SWAP_AXIS};
    ASSERT_GT(QDAccessAppData(QD_ADATA_SCROLL_SETTINGS, QD_DATA_WRITE, &s, sizeof s), 0);
    save();
    EXPECT_EQ(path(user_prefs(), {"ApplicationSetData", "Default"}),
              (Dictionary{{"ScrollingData", Dictionary{{"SwapScrollAxis", true}}}}));
}

TEST_F(SectionsTest, OneChangedFactorStoresTheWholeRowsButNoThresholds) {
    load();
    accel_table t = driver_table(QD_GDATA_ACCEL_TABLE_MOUSE4);
    t.factors[2][7] = 99;
    // The threshold change is made on purpose beside the factor change, to show that a save leaves
    // thresholds out.
    t.speeds[0] = 1;
    ASSERT_GT(QDAccessGlobalData(QD_GDATA_ACCEL_TABLE_MOUSE4, QD_DATA_WRITE, &t, sizeof t), 0);
    save();
    const Dictionary tables = path(user_prefs(), {"SystemWideData", "AccelerationTableData"});
    // A table whose factors equal the defaults gets no entry, so one key is expected.
    ASSERT_EQ(tables.keys(), std::vector<std::string>{"Mouse4AccelTable"});
    const Dictionary &mouse4 = *tables.find_as<Dictionary>("Mouse4AccelTable");
    EXPECT_EQ(mouse4.keys(), std::vector<std::string>{"MultiplierRows"});
    const Array &rows = *mouse4.find_as<Array>("MultiplierRows");
    ASSERT_EQ(rows.size(), 9u);
    EXPECT_EQ(rows[2].as<Array>()->size(), 12u);
    EXPECT_EQ(*rows[2].as<Array>()->get(7), Value(99));
    // Cell [4][11] was not touched, yet it is in the file: one differing factor makes the save
    // store all the rows.
    EXPECT_EQ(*rows[4].as<Array>()->get(11), Value(45));

    // Read back, the table is the one the driver had (thresholds from the default file).
    release_user_preferences();
    // Releasing the tree first makes this load start from the file on disk instead of the
    // preferences still in memory.
    load();
    const accel_table reloaded = driver_table(QD_GDATA_ACCEL_TABLE_MOUSE4);
    EXPECT_EQ(reloaded.factors[2][7], 99);
    // The driver had 1 here, but thresholds are not saved, so the reload brings back the default
    // 3.
    EXPECT_EQ(reloaded.speeds[0], 3);
}

TEST_F(SectionsTest, ChordingSpeedEqualToTheDefaultIsRemoved) {
    write_user_prefs(Dictionary{{"SystemWideData", Dictionary{{"ChordingSpeedData", 300}}},
                                {"PrefVersion", "3.1.0"}});
    load();
    EXPECT_EQ(driver_chord().chording_speed, 300);
    // The driver goes from the user's 300 to the default 150. That matches the default and no
    // longer matches the file, so the stored value has to go.
    chord_settings c{150, 0};
    ASSERT_GT(QDAccessGlobalData(QD_GDATA_CHORD_SPEED, QD_DATA_WRITE, &c, sizeof c), 0);
    save();
    // The chording speed was the section's one key, so the emptied section is removed with it.
    EXPECT_FALSE(user_prefs().contains("SystemWideData"));
}

TEST_F(SectionsTest, MenuWithAUrlItemIsWrittenBack) {
    const Dictionary item1{{"ButtonLabel", "Home"},
                           {"ResponseFlags", "None"},
                           {"Response", Dictionary{{"StandardResponse", "HomePage"}}}};
    const Dictionary item2{{"ButtonLabel", "News"},
                           {"ResponseFlags", "None"},
                           {"Response", Dictionary{{"LaunchURL", "http://news.example/"}}}};
    // Items spell out their "None" flags while the button around them omits its own. That is the
    // form a save produces, so input and output can be compared directly.
    const Dictionary buttons{{"B4Button", button("Sites", "MenuResponse", Array{item1, item2})}};
    write_user_prefs(
        Dictionary{{"ApplicationSetData", Dictionary{{"Default", set_entry("", buttons)}}},
                   {"PrefVersion", "3.1.0"}});
    load();
    save();
    EXPECT_EQ(path(user_prefs(), {"ApplicationSetData", "Default", "ButtonData"}), buttons);
}

TEST_F(SectionsTest, MoreClicksButton5DoubleDragReachesTheDriver) {
    const Dictionary buttons{
        {"ButtonID_6",
         button("B5", "MoreClicks",
                Dictionary{{"ClickID", "Button5Click"}, {"Double", true}, {"Drag", true}})}};
    write_user_prefs(
        Dictionary{{"ApplicationSetData", Dictionary{{"Default", set_entry("", buttons)}}},
                   {"PrefVersion", "3.1.0"}});
    load();
    const Dictionary state = driver_state();
    const Dictionary *r =
        find_response(*find_set(state, "Default")->find_as<Array>("Responses"), 6);
    ASSERT_NE(r, nullptr);
    const Array &actions = *r->find_as<Array>("Actions");
    ASSERT_EQ(actions.size(), 4u);
    // Each row is an Act and its ActSeq. With "Double" and "Drag" both set, the pair 64, 128 is
    // sent twice and the last ActSeq is 8 where the others are 1.
    const int expected[4][2] = {{64, 1}, {128, 1}, {64, 1}, {128, 8}};
    for (size_t i = 0; i < 4; ++i) {
        const Dictionary &a = *actions[i].as<Dictionary>();
        EXPECT_EQ(a.find_as<Number>("Act")->get<int>(), expected[i][0]);
        EXPECT_EQ(a.find_as<Number>("ActSeq")->get<int>(), expected[i][1]);
        EXPECT_EQ(a.find_as<Number>("Ch12")->get<int>(), 5);
    }
    save();
    // The save has to fold the four driver actions back into a single "MoreClicks" entry with the
    // same click and both switches.
    EXPECT_EQ(path(user_prefs(), {"ApplicationSetData", "Default", "ButtonData"}), buttons);
}

} // namespace
