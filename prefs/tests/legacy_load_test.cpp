// A first session that finds only a legacy preference file: what the whole load makes of it.
// A good file is migrated once (its settings stay in force, the property lists only fill the
// tree, and the next save turns them into the user's property list); a broken one leaves what
// it loaded, is not migrated, and the property lists are read as usual.
#include "legacy_file_writer.h"
#include "pref_store_fixture.h"
#include "qd_pref_messages.h"
#include "qd_pref_sections.h"

#include <filesystem>

using qd::cf::Dictionary;
using qd::cf::Value;
namespace fs = std::filesystem;
namespace legacy = qd::prefs_test;

namespace {

std::vector<std::string> g_diag_lines;

class LegacyLoadTest : public PrefStoreTest {
protected:
    void SetUp() override {
        PrefStoreTest::SetUp();
        g_diag_lines.clear();
        set_pref_diag_sink([](const char *text, uint32_t) { g_diag_lines.emplace_back(text); });
    }
    void TearDown() override {
        set_pref_diag_sink(nullptr);
        PrefStoreTest::TearDown();
    }

    std::string prefs_path(const std::string &file) const {
        return root_home() + "/Library/Preferences/" + file;
    }
    void write_legacy(const std::string &file, const std::string &bytes) {
        qd::test::write_file(prefs_path(file), bytes);
    }
    bool exists(const std::string &file) const { return fs::exists(prefs_path(file)); }
    static bool migrated() {
        return std::find(g_diag_lines.begin(), g_diag_lines.end(), "fixing menu items for prefs") !=
               g_diag_lines.end();
    }
    // Every user file, legacy file and backup gone, as before a first session.
    void forget_everything() {
        release_user_preferences();
        fs::remove_all(root_home() + "/Library/Preferences");
        qd::cf::reset_preferences_cache();
        g_diag_lines.clear();
    }

    static accel_settings driver_levels() {
        accel_settings s{};
        EXPECT_GT(QDAccessGlobalData(QD_GDATA_ACCEL_SETTINGS, QD_DATA_READ, &s, sizeof s), 0);
        return s;
    }
    static void expect_levels(uint8_t level) {
        const accel_settings s = driver_levels();
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(s.level), 5), std::string(5, level))
            << "expected level " << int(level);
    }
    static int16_t chording_speed() {
        chord_settings c{};
        EXPECT_GT(QDAccessGlobalData(QD_GDATA_CHORD_SPEED, QD_DATA_READ, &c, sizeof c), 0);
        return c.chording_speed;
    }
    static std::string space(int16_t index) { return legacy::data_space_bytes(index); }
    static std::string left_button_name() {
        EXPECT_EQ(CurrentEditApp("", ""), 1);
        action_list_info info{};
        GetActionName(0, QD_BUTTON_LEFT, 0, &info);
        return info.name_str;
    }
};

// Files of each format: level 3 (".pref") or 4 (the others), chording speed 7, data spaces,
// and the left button renamed "Copy" where the format has buttons.
const std::string kSpaceBytes("http://legacy/\0", 15);
constexpr int16_t kGlobalSpace = 300, kSetSpace = 5;

std::string pref_file() {
    return legacy::format_200_file(3, legacy::kChording, {{kGlobalSpace, kSpaceBytes}},
                                   {{"", "", "AAA"}, {"Mail", "Mail", "BBBB"}});
}
std::string button_file(const char *header) {
    const legacy::legacy_button left{
        {act_item_make(QD_ACT_LEFT_DOWN, QD_SEQ_PRESS), act_item_make(QD_ACT_LEFT_UP, 2)},
        {legacy::name("Copy")}};
    return legacy::button_file(header, 26, {left},
                               {{kSetSpace, kSpaceBytes}, {kSetSpace + 1, "second space"}},
                               std::string(QD_ADATA_LEGACY_BLOCK_LEN, 'Z'), legacy::kChording);
}

// The trailing application block and chording record of "101" and headerless files are
// optional (the reader takes them only when they are whole), so their cut falls inside the
// second data space, which is required.
constexpr std::size_t kButtonFileTail = QD_ADATA_LEGACY_BLOCK_LEN + QD_GDATA_CHORD_SPEED_LEN;

struct FormatCase {
    const char *file;
    std::string bytes;
    uint8_t level;
    int16_t space_index;
    bool moved_aside; // only the ".pref" file is renamed after its migration
    std::size_t cut;  // bytes a truncated copy keeps: past the first data space
};

std::vector<FormatCase> format_cases() {
    const std::string v200 = pref_file(), v101 = button_file("101"),
                      headerless = button_file(nullptr);
    return {
        {kQDLegacyPrefFile, v200, 3, kGlobalSpace, true, v200.size() - 2},
        {kQDOldPrefFile, v101, 4, kSetSpace, false, v101.size() - kButtonFileTail - 3},
        {kQDOldestPrefFile, headerless, 4, kSetSpace, false,
         headerless.size() - kButtonFileTail - 3},
    };
}

TEST_F(LegacyLoadTest, GoodLegacyFileIsMigratedOnce) {
    for (const FormatCase &c : format_cases()) {
        SCOPED_TRACE(c.file);
        forget_everything();
        write_legacy(c.file, c.bytes);

        load();
        EXPECT_TRUE(migrated());
        // The legacy settings are in force: the read pass only filled the tree.
        expect_levels(c.level);
        EXPECT_EQ(chording_speed(), 7);
        EXPECT_EQ(space(c.space_index), kSpaceBytes);
        if (c.moved_aside) {
            EXPECT_FALSE(exists(c.file));
            EXPECT_EQ(qd::test::read_file(prefs_path(std::string("~") + c.file)), c.bytes);
        } else {
            EXPECT_EQ(left_button_name(), "Copy");
            EXPECT_TRUE(exists(c.file)) << "older files stay where they are";
            EXPECT_FALSE(exists(std::string("~") + c.file));
        }

        // The next save makes them the user's property list ...
        save();
        const Dictionary saved = user_prefs();
        const Dictionary *system = saved.find_as<Dictionary>("SystemWideData");
        ASSERT_NE(system, nullptr);
        const Dictionary *levels = system->find_as<Dictionary>("AccelerationData");
        ASSERT_NE(levels, nullptr);
        EXPECT_EQ(levels->size(), 5u);
        ASSERT_TRUE(system->contains("ChordingSpeedData"));
        EXPECT_EQ(*system->find("ChordingSpeedData"), Value(7));
        ASSERT_TRUE(levels->contains("Tball2AccelLevel"));
        EXPECT_EQ(*levels->find("Tball2AccelLevel"), Value(c.level));
        // What the legacy file had none of is the factory's, and so not in the user's file:
        // the acceleration tables and every set's scrolling.
        EXPECT_FALSE(system->contains("AccelerationTableData"));
        if (const Dictionary *sets = saved.find_as<Dictionary>("ApplicationSetData")) {
            for (const std::string &key : sets->keys())
                EXPECT_FALSE(sets->find_as<Dictionary>(key)->contains("ScrollingData")) << key;
        }

        // ... and from then on no legacy file is read, not even the newest kind.
        const std::string newer =
            legacy::format_200_file(8, std::string("\x01\x00\x00\x00", 4), {}, {});
        write_legacy(kQDLegacyPrefFile, newer);
        g_diag_lines.clear();
        load();
        EXPECT_FALSE(migrated());
        expect_levels(c.level);
        EXPECT_EQ(chording_speed(), 7);
        EXPECT_EQ(qd::test::read_file(prefs_path(kQDLegacyPrefFile)), newer);
    }
}

TEST_F(LegacyLoadTest, TruncatedLegacyFileLoadsWhatItCanAndThePropertyListsAreReadAsUsual) {
    for (const FormatCase &c : format_cases()) {
        SCOPED_TRACE(c.file);
        forget_everything();
        const std::string truncated = c.bytes.substr(0, c.cut);
        write_legacy(c.file, truncated);

        load();
        EXPECT_FALSE(migrated());
        // What came before the cut stays in the driver ...
        EXPECT_EQ(space(c.space_index), kSpaceBytes);
        // ... the file is left as it was ...
        EXPECT_EQ(qd::test::read_file(prefs_path(c.file)), truncated);
        EXPECT_FALSE(exists(std::string("~") + c.file));
        // ... and the default file's settings were sent over the legacy ones.
        expect_levels(5);
        EXPECT_EQ(chording_speed(), 150);
        EXPECT_EQ(left_button_name(), "Click");

        save();
        EXPECT_EQ(user_prefs(), (Dictionary{{"PrefVersion", "3.1.0"}}));
    }
}

} // namespace
