// Loading, saving and restoring the whole file against the real simulated driver.
#include "pref_store_fixture.h"
#include "qd_pref_messages.h"
#include "qd_pref_sections.h"
#include "qd_test_plists.h"

#include <gmock/gmock.h>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>

using qd::cf::Array;
using qd::cf::Data;
using qd::cf::Dictionary;
using qd::cf::Value;

namespace {

using PrefFileTest = PrefStoreTest;

Dictionary entry(const char *label, const char *flags, const char *kind, Value value) {
    // The kind is the only key inside Response. A Response with more than one entry is refused on
    // loading, so an entry is limited to one kind.
    return Dictionary{{"ButtonLabel", label},
                      {"ResponseFlags", flags},
                      {"Response", Dictionary{{kind, std::move(value)}}}};
}
Dictionary button(Dictionary e) {
    // Entries are filed by modifier combination; these tests use just the one for no modifiers.
    return Dictionary{{"No modifiers", std::move(e)}};
}
// A button entry as a save leaves it: what equals the default entry ("None" flags) is left out.
Dictionary own(const char *label, const char *kind, Value value) {
    // Build the full entry first, then drop the flags, because a save writes only what differs
    // from the default. Leaving "None" in would make a comparison with a saved file fail.
    Dictionary e = entry(label, "None", kind, std::move(value));
    e.remove("ResponseFlags");
    return button(std::move(e));
}

accel_settings driver_levels() {
    accel_settings s{};
    // A helper that returns a value cannot use ASSERT, so a failed read is recorded and the zeroed
    // structure is returned.
    EXPECT_GT(QDAccessGlobalData(QD_GDATA_ACCEL_SETTINGS, QD_DATA_READ, &s, sizeof s), 0);
    return s;
}

TEST_F(PrefFileTest, RoundTripOfEveryKindGivesBackTheSameUserFile) {
    // The entries together use each kind of response: standard, address, keystrokes, clicks, file,
    // text and a menu holding entries of its own. The text includes a line break and a character
    // outside ASCII, which must survive the driver's encoding.
    const Dictionary sets{
        {"Default",
         Dictionary{
             {"ButtonData",
              Dictionary{
                  {"LeftButton", own("Drag it", "StandardResponse", "Drag")},
                  {"RightButton", own("Home", "StandardResponse", "HomePage")},
                  {"B3Button", own("Web", "LaunchURL", "http://a.example/x?y=1")},
                  {"B4Button", own("Quit", "Keystrokes", Array{"Shift+Cmd+Q", "Option+Page Down"})},
                  {"ChordButton", own("Shift click", "MoreClicks",
                                      Dictionary{{"Modifiers", "Shift+Ctrl"},
                                                 {"ClickID", "Click"},
                                                 {"Double", true},
                                                 {"Drag", false}})},
                  {"BackChordButton", own("Open", "LaunchFile", Data{0, 0, 0, 1, 0xAB, 0xCD})},
                  {"WheelButton", own("Sig", "PasteText", "Kind regards,\n—")},
                  {"ButtonID_16", own("Menu", "MenuResponse",
                                      Array{entry("One", "None", "StandardResponse", "ScrollUp"),
                                            entry("Two", "None", "PasteText", "two")})}}}}},
        {"Browser",
         Dictionary{{"ApplicationName", "Web Browser"},
                    {"ButtonData",
                     Dictionary{{"LeftButton", own("Nothing", "StandardResponse", "DoNothing")}}},
                    {"ScrollingData", Dictionary{{"ScrollSpeed", 8}, {"SwapScrollAxis", true}}}}}};
    // The system-wide part follows the same rule as the buttons: only values that differ from the
    // defaults are listed, or the saved file would come out shorter than this one.
    const Dictionary user{
        {"ApplicationSetData", sets},
        {"SystemWideData",
         Dictionary{{"AccelerationData", Dictionary{{"Tball4AccelLevel", 2}}},
                    {"ChordingSpeedData", 220},
                    {"GlobalButtonData",
                     Dictionary{{"PresetButton3",
                                 // The menu's label ("") and flags equal the default's.
                                 button(Dictionary{
                                     {"Response",
                                      Dictionary{{"MenuResponse",
                                                  Array{entry("Mine", "Global", "LaunchURL",
                                                              "http://mine.example/")}}}}})}}}}},
        {"PrefVersion", "3.1.0"}};
    // Loading sends the file to the driver and saving reads it back from there, so equality at the
    // end covers both conversions for each kind.
    write_user_prefs(user);
    load();
    save();
    EXPECT_EQ(user_prefs(), user);
}

TEST_F(PrefFileTest, SavingTwiceGivesTheSameFileAndRefreshesTheBackup) {
    write_user_prefs(Dictionary{{"SystemWideData", Dictionary{{"ChordingSpeedData", 99}}},
                                {"PrefVersion", "3.1.0"}});
    const std::string original = qd::test::read_file(user_file_path());
    // Two saves follow one load. The first puts the user's original bytes in the backup; the
    // second replaces them with the result of the first, so the backup is one save behind.
    load();
    save();
    EXPECT_EQ(qd::test::read_file(backup_path()), original);
    const std::string first = qd::test::read_file(user_file_path());
    save();
    // Nothing changed in the driver between the saves, so the bytes must be identical; an unstable
    // key order or number format would show up here.
    EXPECT_EQ(qd::test::read_file(user_file_path()), first);
    EXPECT_EQ(qd::test::read_file(backup_path()), first);
}

// A save the file system refuses (here: a file-size limit, which binds root too) reports
// the failure and leaves the previous file as it was.
TEST_F(PrefFileTest, AFailedSaveSaysSoAndKeepsThePreviousFile) {
    write_user_prefs(Dictionary{{"SystemWideData", Dictionary{{"ChordingSpeedData", 99}}},
                                {"PrefVersion", "3.1.0"}});
    // Keep the raw bytes and not the parsed values, so that even a rewrite with equal contents
    // would be noticed.
    const std::string original = qd::test::read_file(user_file_path());
    load();
    // The speed is the first of the two 16-bit values. Changing it to 250 gives the save something
    // new to write, where the file still says 99.
    int16_t chord[2] = {250, 0};
    ASSERT_GT(QDAccessGlobalData(9, QD_DATA_WRITE, chord, sizeof chord), 0);

    // Static, because the sink is a lambda without captures and can reach only such variables. It
    // is cleared by hand since it keeps its contents if the test is repeated.
    static std::vector<std::string> lines;
    lines.clear();
    set_pref_diag_sink([](const char *text, uint32_t) { lines.emplace_back(text); });
    // Exceeding the file-size limit raises SIGXFSZ, which by default ends the process. With the
    // signal ignored, the write fails with an error and the save can report it.
    const auto saved_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit saved_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
    rlimit small = saved_limit;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again afterwards without privileges.
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Its messages on standard error are not looked at: the limit cuts their capture short.
    testing::internal::CaptureStderr();
    const bool written = write_plist_prefs(current_pref_tree());
    testing::internal::GetCapturedStderr();
    ::setrlimit(RLIMIT_FSIZE, &saved_limit);
    // The limit, the signal handler and the sink are put back before the first check, so a failed
    // assertion below cannot leave them in force for later tests.
    std::signal(SIGXFSZ, saved_handler);
    set_pref_diag_sink(nullptr);

    EXPECT_FALSE(written);
    // The backup step and the write both met the limit, and the user's file still has its old
    // bytes: a failed save must not leave it half written.
    EXPECT_EQ(qd::test::read_file(user_file_path()), original);
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), testing::StartsWith("Writing Preference file failed: "));
    // Once the file system takes it again, so does the save.
    EXPECT_TRUE(write_plist_prefs(current_pref_tree()));
    // The retry stores 250, the value held in the driver, which shows that the change was not lost
    // with the failed save.
    EXPECT_EQ(*user_prefs()
                   .find_as<Dictionary>("SystemWideData")
                   ->find_as<qd::cf::Number>("ChordingSpeedData"),
              qd::cf::Number(int64_t(250)));
}

// Application sets the driver does not take, because it is full or because their labels
// are one in its form: each has its own settings skipped with a message (none lands in
// another set), and the next save keeps it in the user's file as it was.
TEST_F(PrefFileTest, SetsTheDriverCannotTakeAreSkippedAndKept) {
    // Each set's B4Button says which set it is.
    auto tag = [](std::size_t index) { return "B4 of " + std::to_string(index); };
    // The index goes into the button's label, so a set's settings can be traced back to it after
    // passing through the driver.
    auto set = [&](std::size_t index) {
        return Dictionary{
            {"ApplicationName", "App" + std::to_string(index) + ".app"},
            {"ButtonData", Dictionary{{"B4Button", button(entry(tag(index).c_str(), "None",
                                                                "StandardResponse", "Drag"))}}}};
    };
    struct Case {
        const char *what;
        std::vector<std::string> labels; // in file order
        std::vector<std::string> left_out;
        const char *message;
    };
    // 31 bytes in the system encoding: "é" takes one there.
    const std::string stem = "Colliding label of thirty-one é";
    // Two more labels than the driver has places. The zero-padded numbers keep alphabetical and
    // numerical order the same.
    std::vector<std::string> many;
    for (int i = 0; i < QD_MAX_APPLICATION_SETS + 2; ++i) {
        char label[16];
        std::snprintf(label, sizeof label, "Set %03d", i);
        many.push_back(label);
    }
    // In the first case the default set uses one place, so of MAX + 2 labels only MAX - 1 fit and
    // the last three are left out. In the second, both long labels share their first 31 bytes,
    // which is all the driver keeps, so the later one is refused.
    const Case cases[] = {
        {"more sets than the driver holds",
         many,
         {many.end() - 3, many.end()}, // the default set takes one place
         "\" not loaded - the driver refused it"},
        {"labels equal in the driver's form",
         {"Mail", stem + " one", stem + " two"},
         {stem + " two"},
         "\" not loaded - its label is the same as \""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Dictionary sets;
        // Collect the tags of the sets expected in the driver, in the order the sets are written,
        // for a comparison with what it really holds.
        std::vector<std::string> loaded_tags;
        for (std::size_t i = 0; i < c.labels.size(); ++i) {
            sets.set(c.labels[i], set(i));
            if (std::find(c.left_out.begin(), c.left_out.end(), c.labels[i]) == c.left_out.end())
                loaded_tags.push_back(tag(i));
        }
        write_user_prefs(Dictionary{{"ApplicationSetData", sets}, {"PrefVersion", "3.1.0"}});
        testing::internal::CaptureStderr();
        load();
        const std::string messages = testing::internal::GetCapturedStderr();
        // Each refused set must be named in a message of its own, with the reason that fits the
        // case.
        for (const std::string &label : c.left_out)
            EXPECT_THAT(messages, testing::HasSubstr("Application set \"" + label + c.message));

        // Every set the driver took holds its own settings, nobody else's.
        char label[QD_APP_NAME_CAPACITY], name[QD_APP_NAME_CAPACITY];
        std::vector<std::string> driver_tags;
        // Numbering starts at 1 because 0 is the default set. The loop ends at the first number
        // for which no set exists.
        for (int16_t i = 1; GetAppName(i, label, name) == 1; ++i) {
            // GetActionName reads from the set being edited, so each set has to be selected first;
            // without this the same label would come back every time.
            ASSERT_EQ(CurrentEditApp(label, name), 1);
            action_list_info info{};
            GetActionName(0, QD_BUTTON_B4, 0, &info);
            driver_tags.emplace_back(info.name_str);
        }
        // Comparing the whole list catches a missing set, an extra one, and settings that ended up
        // in another set.
        EXPECT_EQ(driver_tags, loaded_tags);

        save();
        const Dictionary saved = *user_prefs().find_as<Dictionary>("ApplicationSetData");
        for (std::size_t i = 0; i < c.labels.size(); ++i) {
            const std::string &l = c.labels[i];
            ASSERT_TRUE(saved.contains(l)) << l;
            const auto *buttons = saved.find_as<Dictionary>(l)->find_as<Dictionary>("ButtonData");
            ASSERT_NE(buttons, nullptr) << l;
            // A set that was loaded is written as a save writes it; one left out as it was.
            const bool was_left_out =
                std::find(c.left_out.begin(), c.left_out.end(), l) != c.left_out.end();
            // The two forms differ in one key: a set that was left out still has ResponseFlags
            // "None" as in the user's file, while a loaded one is written afresh without it.
            const Dictionary expected =
                was_left_out
                    ? *set(i).find_as<Dictionary>("ButtonData")
                    : Dictionary{{"B4Button", own(tag(i).c_str(), "StandardResponse", "Drag")}};
            EXPECT_EQ(*buttons, expected) << l;
        }
        // Let go of this case's preferences, so that the next case loads its own and does not
        // start from these.
        release_user_preferences();
    }
}

TEST_F(PrefFileTest, FirstSaveWithoutAUserFileCreatesIt) {
    load();
    // Loading alone must not create the user's file; that happens on the first save.
    EXPECT_FALSE(qd::test::read_file(user_file_path()).size());
    save();
    // With every setting equal to its default there is nothing to store except the version.
    EXPECT_EQ(user_prefs(), (Dictionary{{"PrefVersion", "3.1.0"}}));
    EXPECT_TRUE(qd::test::read_file(backup_path()).empty()) << "nothing to back up yet";
}

TEST_F(PrefFileTest, Version300FileIsConvertedBeforeTheReadPass) {
    // Nine rows of twelve, each cell 10 + level + column, so values run from 10 to 29 and a
    // shifted row or column changes the last cell.
    const Array rows = [] {
        Array r;
        for (int level = 0; level < 9; ++level) {
            Array row;
            for (int column = 0; column < 12; ++column)
                row.push_back(10 + level + column);
            r.push_back(row);
        }
        return r;
    }();
    // No PrefVersion is given, and the file is still treated as one from before 3.1.0 and
    // converted.
    write_user_prefs(Dictionary{
        {"SystemWideData",
         Dictionary{
             {"AccelerationData",
              Dictionary{{"NormAccelLevel", 1}, {"EnhAccelLevel", 7}, {"OtherAccelLevel", 2}}},
             {"AccelerationTableData",
              Dictionary{{"NormAccelTable", Dictionary{{"MultiplierRows", rows}}}}}}}});
    load();
    // EnhAccelLevel, here 7, becomes the level of all five devices; the 1 and the 2 beside it are
    // dropped.
    for (uint8_t level : driver_levels().level)
        EXPECT_EQ(level, 7);
    // The table stored under NormAccelTable has to arrive as the one for Mouse4, which shows that
    // the conversion ran before anything was sent to the driver.
    accel_table mouse4{};
    ASSERT_GT(QDAccessGlobalData(QD_GDATA_ACCEL_TABLE_MOUSE4, QD_DATA_READ, &mouse4, sizeof mouse4),
              0);
    EXPECT_EQ(mouse4.factors[8][11], 10 + 8 + 11);
    save();
    const Dictionary system = *user_prefs().find_as<Dictionary>("SystemWideData");
    // The save writes the five new names and none of the three old ones, so the next load has
    // nothing left to convert.
    EXPECT_EQ(*system.find("AccelerationData"), Value(Dictionary{{"Tball2AccelLevel", 7},
                                                                 {"Mouse4AccelLevel", 7},
                                                                 {"Tball4AccelLevel", 7},
                                                                 {"Mouse8AccelLevel", 7},
                                                                 {"Tball8AccelLevel", 7}}));
    // Just the table that the user had is written. The others still match the defaults and are
    // left out.
    EXPECT_EQ(system.find_as<Dictionary>("AccelerationTableData")->keys(),
              std::vector<std::string>{"Mouse4AccelTable"});
    EXPECT_EQ(*user_prefs().find("PrefVersion"), Value("3.1.0"));
}

TEST_F(PrefFileTest, ReconcileTableOfCases) {
    struct Case {
        const char *name;
        std::string version;
        Dictionary before, after;
    };
    // A table's contents do not matter to the renaming, so a small placeholder is enough to show
    // that the value moves whole.
    const Dictionary moved{{"x", 1}};
    // The version passed beside the dictionary decides whether anything is changed: 3.1.0 leaves
    // even an old key in place. For older files the levels change only if EnhAccelLevel is there,
    // while the tables are renamed one by one.
    const Case cases[] = {
        {"current version untouched", "3.1.0",
         Dictionary{{"SystemWideData",
                     Dictionary{{"AccelerationData", Dictionary{{"EnhAccelLevel", 3}}}}}},
         Dictionary{{"SystemWideData",
                     Dictionary{{"AccelerationData", Dictionary{{"EnhAccelLevel", 3}}}}}}},
        {"no EnhAccelLevel leaves the levels", "3.0.0",
         Dictionary{{"SystemWideData",
                     Dictionary{{"AccelerationData", Dictionary{{"NormAccelLevel", 3}}}}}},
         Dictionary{{"SystemWideData",
                     Dictionary{{"AccelerationData", Dictionary{{"NormAccelLevel", 3}}}}}}},
        {"tables move", "3.0.0",
         Dictionary{{"SystemWideData", Dictionary{{"AccelerationTableData",
                                                   Dictionary{{"EnhAccelTable", moved},
                                                              {"OtherAccelTable", moved}}}}}},
         Dictionary{{"SystemWideData", Dictionary{{"AccelerationTableData",
                                                   Dictionary{{"Tball2AccelTable", moved},
                                                              {"Tball4AccelTable", moved}}}}}}},
        {"no system-wide data", "3.0.0", Dictionary{{"PrefVersion", "x"}},
         Dictionary{{"PrefVersion", "x"}}},
    };
    for (const auto &c : cases) {
        // Work on a copy, because the function edits the dictionary in place.
        Dictionary d = c.before;
        reconcile_old_user_plist(d, c.version);
        EXPECT_EQ(d, c.after) << c.name;
    }
}

TEST_F(PrefFileTest, RestoringAccelerationSendsTheDefaultsAndTheNextSaveRemovesTheOldValues) {
    write_user_prefs(Dictionary{
        {"SystemWideData", Dictionary{{"AccelerationData", Dictionary{{"Tball2AccelLevel", 9}}},
                                      {"ChordingSpeedData", 99}}},
        {"PrefVersion", "3.1.0"}});
    load();
    // Index 0 holds the Tball2 level, so the user's 9 has reached the driver before the restore
    // replaces it.
    EXPECT_EQ(driver_levels().level[0], 9);
    EXPECT_EQ(retore_default_prefs(current_pref_tree(), QD_RESTORE_ACCELERATION), 1);
    // The default level is 5. It is read from the driver, since the restore acts on that and
    // leaves the file for the next save.
    EXPECT_EQ(driver_levels().level[0], 5);
    // The restoring state must be over when the call returns; it is meant to last only for the
    // restore itself.
    EXPECT_FALSE(restoring_defaults());
    EXPECT_TRUE(user_prefs().find_as<Dictionary>("SystemWideData")->contains("AccelerationData"))
        << "the user's file is not touched";
    save();
    // The restored value equals the default and so disappears from the file, while the chording
    // speed, which was not part of the restore, stays at 99.
    EXPECT_EQ(*user_prefs().find("SystemWideData"), Value(Dictionary{{"ChordingSpeedData", 99}}));
}

TEST_F(PrefFileTest, RestoringButtonsSendsTheDefaultButtons) {
    write_user_prefs(Dictionary{
        {"ApplicationSetData",
         Dictionary{
             {"Default",
              Dictionary{{"ButtonData",
                          Dictionary{{"LeftButton", button(entry("Mine", "None", "StandardResponse",
                                                                 "Drag"))}}}}}}},
        {"PrefVersion", "3.1.0"}});
    load();
    action_list_info name{};
    // Check the user's name first, so that "Click" afterwards is known to come from the restore.
    ASSERT_NE(GetActionName(0, QD_BUTTON_LEFT, 0, &name), 0);
    EXPECT_STREQ(name.name_str, "Mine");
    EXPECT_EQ(retore_default_prefs(current_pref_tree(), QD_RESTORE_BUTTONS), 1);
    ASSERT_NE(GetActionName(0, QD_BUTTON_LEFT, 0, &name), 0);
    EXPECT_STREQ(name.name_str, "Click");
    save();
    // The button was the only thing that differed from the defaults, and the set it belonged to
    // goes with it.
    EXPECT_EQ(user_prefs(), (Dictionary{{"PrefVersion", "3.1.0"}}));

    // A selector that is not known and a missing tree are both refused with 0, where a successful
    // restore returns 1.
    EXPECT_EQ(retore_default_prefs(current_pref_tree(), 3), 0);
    EXPECT_EQ(retore_default_prefs(nullptr, QD_RESTORE_BUTTONS), 0);
}

struct BadFileCase {
    const char *name;
    std::string bytes;
    const char *message; // printed while loading, or empty
};

TEST_F(PrefFileTest, BrokenUserFilesLoadWhatTheyCanAndLoseNothingElse) {
    const std::string wrong_types = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>QDPrefData</key><dict>
<key>ApplicationSetData</key><array><string>x</string></array>
<key>SystemWideData</key><dict>
  <key>ChordingSpeedData</key><string>fast</string>
  <key>AccelerationData</key><dict><key>Tball2AccelLevel</key><integer>8</integer></dict>
  <key>GlobalButtonData</key><dict><key>PresetButton1</key><dict><key>No modifiers</key><dict>
    <key>ButtonLabel</key><string>Two</string><key>ResponseFlags</key><string>Global</string>
    <key>Response</key><dict><key>StandardResponse</key><string>Drag</string>
      <key>LaunchURL</key><string>http://x/</string></dict></dict></dict></dict>
</dict>
<key>PrefVersion</key><string>3.1.0</string>
</dict></dict></plist>)";
    const BadFileCase cases[] = {
        {"truncated", wrong_types.substr(0, wrong_types.size() / 2), ""},
        {"not a property list", "this is not a plist at all\n", ""},
        {"nested 20,000 deep", qd::test::nested_xml(20000, true), ""},
        {"nested 20,000 deep, binary", qd::test::nested_binary(20000), ""},
        {"wrong types", wrong_types, "Invalid ChordingSpeedData - Not a CFNumber"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write_user_bytes(c.bytes);
        testing::internal::CaptureStderr();
        ASSERT_NE(load(), nullptr);
        const std::string messages = testing::internal::GetCapturedStderr();
        EXPECT_NE(messages.find(c.message), std::string::npos) << messages;
        save();
        const Dictionary saved = user_prefs();
        if (c.bytes == wrong_types) {
            EXPECT_EQ(driver_levels().level[0], 8) << "the good value next to the bad ones";
            EXPECT_EQ(*saved.find_as<Dictionary>("SystemWideData")->find("AccelerationData"),
                      Value(Dictionary{{"Tball2AccelLevel", 8}}));
            EXPECT_NE(messages.find("Invalid ApplicationSetData - Not a Dictionary"),
                      std::string::npos);
            EXPECT_NE(messages.find("Invalid Response - Not a Dictionary with one entry"),
                      std::string::npos);
            EXPECT_FALSE(saved.contains("ApplicationSetData"));
        } else {
            EXPECT_EQ(saved, (Dictionary{{"PrefVersion", "3.1.0"}}));
        }
        EXPECT_EQ(qd::test::read_file(backup_path()), c.bytes) << "the backup keeps what was there";
        release_user_preferences();
    }
}

TEST_F(PrefFileTest, WithoutTheDefaultFileNothingIsLoaded) {
    // The default file is looked for beside the bundle, so a path into the scratch folder leads to
    // a place that has none.
    set_pref_bundle_path(root_.dir()); // a folder with no default file beside it
    write_user_prefs(Dictionary{{"SystemWideData", Dictionary{{"ChordingSpeedData", 300}}}});
    testing::internal::CaptureStderr();
    load();
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_NE(messages.find("QDBackground: Error code = "), std::string::npos) << messages;
    EXPECT_NE(messages.find(" QD Background: Default plist not found\n"), std::string::npos);
    // Starts zeroed. The user's file asks for 300, so a speed of 0 afterwards shows that the
    // user's values are not sent without the defaults to lay them over.
    chord_settings chord{};
    QDAccessGlobalData(QD_GDATA_CHORD_SPEED, QD_DATA_READ, &chord, sizeof chord);
    EXPECT_EQ(chord.chording_speed, 0) << "nothing reached the driver";
}

TEST_F(PrefFileTest, BackupPrefFileCopiesAndMovesFiles) {
    const std::string prefs = root_home() + "/Library/Preferences/";
    // A source that does not exist counts as success, because a first save has nothing to back up.
    EXPECT_TRUE(backup_pref_file("missing.plist", "~missing.plist", false));
    qd::test::write_file(prefs + "a.pref", "old contents");
    // An existing backup is replaced, not kept. The last argument chooses between a copy (false)
    // and a move (true).
    qd::test::write_file(prefs + "~a.pref", "older backup");
    EXPECT_TRUE(backup_pref_file("a.pref", "~a.pref", false));
    EXPECT_EQ(qd::test::read_file(prefs + "~a.pref"), "old contents");
    EXPECT_EQ(qd::test::read_file(prefs + "a.pref"), "old contents");
    EXPECT_TRUE(backup_pref_file("a.pref", "~b.pref", true));
    EXPECT_EQ(qd::test::read_file(prefs + "~b.pref"), "old contents");
    // After the move the source is gone, and reading it gives an empty string.
    EXPECT_TRUE(qd::test::read_file(prefs + "a.pref").empty());
}

TEST_F(PrefFileTest, EachLoadBuildsANewTreeAndForgetsTheFrontmostApplication) {
    // Static, so that the lambda can count without capturing anything.
    static int forgotten = 0;
    set_forget_frontmost_application([] { ++forgotten; });
    pref_node *first = load();
    pref_node *second = load();
    // Unhook the callback before the checks, so that it is not left in place for later tests.
    set_forget_frontmost_application(nullptr);
    EXPECT_EQ(forgotten, 2);
    // The current tree is the one from the latest load. The first pointer is not looked at again,
    // since its tree has been replaced.
    EXPECT_EQ(current_pref_tree(), second);
    (void)first;
    EXPECT_NE(get_tree_ref(second, "GlobalButtonData"), nullptr);
}

} // namespace

// The default file is parsed once and shared between loads; a new version of it (another
// size or modification time) is read again, and a bundle named anew is looked up again.
TEST_F(PrefFileTest, TheDefaultFileIsReadAgainOnlyWhenItChanges) {
    namespace fs = std::filesystem;
    const std::string staged_default =
        std::string(QD_STAGE) +
        "/Library/PreferencePanes/Quilldeck.prefPane/Contents/Resources/Support/" +
        QD_DEFAULT_PREFS_FILE;
    const std::string original = qd::test::read_file(staged_default);
    // The replacement below searches for this text, so the staged file has to contain it;
    // otherwise find() would return npos and replace() would throw.
    ASSERT_NE(original.find("<integer>150</integer>"), std::string::npos);
    // Lays out a folder as the lookup expects it: the application bundle and, next to it, the
    // default file with another chording speed.
    const auto install = [&](const std::string &folder, const std::string &speed) {
        fs::create_directories(folder + "/Quilldeck Background.app");
        std::string bytes = original;
        // The text being replaced is 9 + 3 + 10 = 22 characters long. A three-digit speed keeps
        // the file's size, and a four-digit one makes it a byte longer; the steps below depend on
        // this.
        bytes.replace(bytes.find("<integer>150</integer>"), 22, "<integer>" + speed + "</integer>");
        qd::test::write_file(folder + "/" + QD_DEFAULT_PREFS_FILE, bytes);
        return folder + "/" + QD_DEFAULT_PREFS_FILE;
    };
    const auto chord_speed = [this] {
        // Each call performs a full load and then asks the driver, so the number returned comes
        // from whichever default file the load used.
        load();
        chord_settings chord{};
        QDAccessGlobalData(QD_GDATA_CHORD_SPEED, QD_DATA_READ, &chord, sizeof chord);
        return chord.chording_speed;
    };

    const std::string file = install(root_.dir() + "/a", "310");
    set_pref_bundle_path(root_.dir() + "/a/Quilldeck Background.app");
    EXPECT_EQ(chord_speed(), 310);

    // Same size, same time: the parsed copy stands, whatever the bytes say now.
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    install(root_.dir() + "/a", "320");
    // Writing the file changed its modification time, so both times are put back to make the new
    // version look the same as the old.
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    // The file now says 320, but size and time match the parsed copy, so 310 is still used.
    EXPECT_EQ(chord_speed(), 310);

    // Another modification time, then another size.
    const timespec later[2] = {before.st_atim, {before.st_mtim.tv_sec + 5, 0}};
    // Only the time differs now, by five seconds, and that is enough for the bytes written earlier
    // to be read.
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
    EXPECT_EQ(chord_speed(), 320);
    install(root_.dir() + "/a", "3300");
    // The time is set to the value already seen, which leaves the extra digit in "3300" as the
    // only difference.
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), later, 0), 0);
    EXPECT_EQ(chord_speed(), 3300);

    // Another bundle is looked up afresh; a default file that went away is reported.
    install(root_.dir() + "/b", "340");
    // Naming another bundle drops what was known about the first, so the file beside the new one
    // is read.
    set_pref_bundle_path(root_.dir() + "/b/Quilldeck Background.app");
    EXPECT_EQ(chord_speed(), 340);
    // The parsed copy must not stand in for a file that has been deleted: the load has to report
    // it as not found.
    fs::remove(root_.dir() + "/b/" + QD_DEFAULT_PREFS_FILE);
    testing::internal::CaptureStderr();
    load();
    EXPECT_NE(
        testing::internal::GetCapturedStderr().find(" QD Background: Default plist not found"),
        std::string::npos);
}
