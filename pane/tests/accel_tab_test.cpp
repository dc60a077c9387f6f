// The Acceleration tab: the curve arithmetic as a table worked out by hand, the device class
// of database entries, and the tab against the real driver and agent for every class.
#include "settings_tabs_fixture.h"

#include "qd_accel_tab.h"
#include "qd_plist.h"
#include "qd_plist_file.h"

#include <array>
#include <cstring>
#include <filesystem>

namespace qd::pane_test {
namespace {

using qd::appkit::testing::wait_until;
using Row = std::array<int, QD_ACCEL_COLUMNS>;

// Widens the table's cells to int, so that a whole row can be compared with a hand-worked Row at
// once. r counts from 0, so row 4, the base row, is the fifth of nine.
Row row_of(const accel_table &table, int r) {
    Row row{};
    for (int c = 0; c < QD_ACCEL_COLUMNS; ++c)
        row[c] = table.factors[r][c];
    return row;
}

// Gives the expected row when both ends are equal: with a span of 0 every k adds nothing, so all
// twelve columns hold the same number.
Row flat(int value) {
    Row row;
    row.fill(value);
    return row;
}

// One call of the interpolation with its whole expected result. The name becomes part of the
// test's name, so it must be unique and made of letters, digits or underscores.
struct InterpolationCase {
    const char *name;
    // Kept apart from low and high because the function receives both: these two are already in
    // the table when it runs, the sliders' values come as arguments.
    int first, last;         // the base row's ends before the call (what the slider set)
    int low, high;           // the two sliders
    // Each level is worked from its neighbour's truncated value, not from the base row. In the
    // first case 22 gives 22 * 4 / 5 = 17 and then 17 * 4 / 5 = 13, where 64 % of 22 taken in one
    // step would give 14.
    std::array<Row, 9> rows; // every level's row afterwards, worked out by hand
};

// low + (k * span) / 11 for k = 1..10, truncating; 80 % per level down (at least 1), 120 %
// per level up (at most 255).
const InterpolationCase kInterpolation[] = {
    {"TenToThirtyTwo",
     10,
     32,
     10,
     32,
     {{{3, 4, 4, 5, 6, 7, 8, 9, 9, 10, 12, 12},
       {4, 5, 6, 7, 8, 9, 10, 12, 12, 13, 15, 16},
       {6, 7, 8, 9, 11, 12, 13, 15, 16, 17, 19, 20},
       {8, 9, 11, 12, 14, 16, 17, 19, 20, 22, 24, 25},
       {10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32},
       {12, 14, 16, 19, 21, 24, 26, 28, 31, 33, 36, 38},
       {14, 16, 19, 22, 25, 28, 31, 33, 37, 39, 43, 45},
       {16, 19, 22, 26, 30, 33, 37, 39, 44, 46, 51, 54},
       {19, 22, 26, 31, 36, 39, 44, 46, 52, 55, 61, 64}}}},
    // The lowest end: 4 / 5 of 1 is 0, raised to 1; 6 / 5 of 1 is 1.
    {"AllOnes",
     1,
     1,
     1,
     1,
     {{flat(1), flat(1), flat(1), flat(1), flat(1), flat(1), flat(1), flat(1), flat(1)}}},
    // The highest: 200 gives 240 one level up, then 288 is capped at 255.
    {"TwoHundred",
     200,
     200,
     200,
     200,
     {{flat(81), flat(102), flat(128), flat(160), flat(200), flat(240), flat(255), flat(255),
       flat(255)}}},
    {"ByteEnds",
     1,
     255,
     1,
     255,
     {{{1, 9, 18, 28, 37, 46, 56, 65, 75, 84, 93, 104},
       {1, 12, 23, 35, 47, 58, 70, 82, 94, 105, 117, 130},
       {1, 15, 29, 44, 59, 73, 88, 103, 118, 132, 147, 163},
       {1, 19, 37, 56, 74, 92, 111, 129, 148, 166, 184, 204},
       {1, 24, 47, 70, 93, 116, 139, 162, 185, 208, 231, 255},
       {1, 28, 56, 84, 111, 139, 166, 194, 222, 249, 255, 255},
       {1, 33, 67, 100, 133, 166, 199, 232, 255, 255, 255, 255},
       {1, 39, 80, 120, 159, 199, 238, 255, 255, 255, 255, 255},
       {1, 46, 96, 144, 190, 238, 255, 255, 255, 255, 255, 255}}}},
    // One step of the quick slider, 44 to 45: 34k / 11 and 35k / 11 part from k = 6 on.
    {"QuickStepFrom44",
     10,
     44,
     10,
     44,
     {{{3, 4, 5, 7, 8, 9, 10, 12, 12, 14, 16, 17},
       {4, 6, 7, 9, 10, 12, 13, 15, 16, 18, 20, 22},
       {6, 8, 9, 12, 13, 16, 17, 19, 21, 23, 25, 28},
       {8, 10, 12, 15, 17, 20, 22, 24, 27, 29, 32, 35},
       {10, 13, 16, 19, 22, 25, 28, 31, 34, 37, 40, 44},
       {12, 15, 19, 22, 26, 30, 33, 37, 40, 44, 48, 52},
       {14, 18, 22, 26, 31, 36, 39, 44, 48, 52, 57, 62},
       {16, 21, 26, 31, 37, 43, 46, 52, 57, 62, 68, 74},
       {19, 25, 31, 37, 44, 51, 55, 62, 68, 74, 81, 88}}}},
    {"QuickStepTo45",
     10,
     45,
     10,
     45,
     {{{3, 4, 5, 7, 8, 9, 11, 12, 13, 15, 16, 17},
       {4, 6, 7, 9, 10, 12, 14, 16, 17, 19, 20, 22},
       {6, 8, 9, 12, 13, 16, 18, 20, 22, 24, 25, 28},
       {8, 10, 12, 15, 17, 20, 23, 25, 28, 30, 32, 36},
       {10, 13, 16, 19, 22, 25, 29, 32, 35, 38, 41, 45},
       {12, 15, 19, 22, 26, 30, 34, 38, 42, 45, 49, 54},
       {14, 18, 22, 26, 31, 36, 40, 45, 50, 54, 58, 64},
       {16, 21, 26, 31, 37, 43, 48, 54, 60, 64, 69, 76},
       {19, 25, 31, 37, 44, 51, 57, 64, 72, 76, 82, 91}}}},
    // Slow above quick: the row is flat at the slow value, its last entry overwritten.
    {"SlowAboveQuick",
     50,
     20,
     50,
     20,
     {{flat(20), flat(25), flat(32), flat(40), flat(50), flat(60), flat(72), flat(86), flat(103)}}},
};

class AccelInterpolation : public ::testing::TestWithParam<InterpolationCase> {};

// Starts from a zeroed table with just the base row's two ends filled in, so the ten columns
// between them and the eight other rows can get their expected values from the call alone.
TEST_P(AccelInterpolation, RowsFollowTheBaseRow) {
    const InterpolationCase &c = GetParam();
    accel_table table{};
    // Distinct multiples of 7, from 0 to 77, make a stray write to any speed show up in the last
    // loop; zeroes would hide a speed that was cleared.
    for (int i = 0; i < QD_ACCEL_COLUMNS; ++i)
        table.speeds[i] = static_cast<std::uint16_t>(7 * i);
    // The ends must be in place before the call, as they are after a slider has moved. In
    // SlowAboveQuick the last one goes in as 20 and is expected back as 50.
    table.factors[4][0] = static_cast<std::uint8_t>(c.first);
    table.factors[4][11] = static_cast<std::uint8_t>(c.last);
    ComTavrenholmQDAccelerationTabView::interpolateAccelTable(
        &table, static_cast<std::int16_t>(c.low), static_cast<std::int16_t>(c.high));
    // All nine rows are compared, since an error in one level carries on into the levels worked
    // from it. The message counts levels from 1, the index from 0.
    for (int r = 0; r < QD_ACCEL_LEVELS; ++r)
        EXPECT_EQ(row_of(table, r), c.rows[r]) << "level " << r + 1;
    for (int i = 0; i < QD_ACCEL_COLUMNS; ++i)
        EXPECT_EQ(table.speeds[i], 7 * i) << "the speeds are never touched";
}

INSTANTIATE_TEST_SUITE_P(HandWorked, AccelInterpolation, ::testing::ValuesIn(kInterpolation),
                         [](const auto &info) { return std::string(info.param.name); });

// A row of the key-to-class table. An empty optional stands for a key that the database entry
// lacks, which is a different case from a key holding 0.
struct ClassCase {
    std::optional<int> tableIndex, devType;
    // The byte and the item follow from the class: class 4 has level byte 3 and table 96. Class 0
    // shares byte 4 and table 97 with class 5.
    int deviceClass, levelByte, tableItem;
};

// The table index wins whenever it is present, even when it is no valid class: 0 with type 2 stays
// 0, although type 2 alone gives 1. Without an index, type 2 gives class 1 and type 1 gives class
// 2, another type gives 5, and no key at all gives 1.
TEST(AccelDeviceClass, FromTheDatabaseKeys) {
    const ClassCase cases[] = {
        {1, std::nullopt, 1, 0, 93}, {4, 1, 4, 3, 96},
        {5, std::nullopt, 5, 4, 97}, {0, 2, 0, 4, 97}, // not a class: the last one's
        {std::nullopt, 2, 1, 0, 93}, {std::nullopt, 1, 2, 1, 94},
        {std::nullopt, 7, 5, 4, 97}, {std::nullopt, std::nullopt, 1, 0, 93},
    };
    for (const ClassCase &c : cases) {
        const std::optional<qd::cf::Value> index =
            c.tableIndex ? std::optional<qd::cf::Value>(static_cast<std::int16_t>(*c.tableIndex))
                         : std::nullopt;
        const std::optional<qd::cf::Value> type =
            c.devType ? std::optional<qd::cf::Value>(static_cast<std::int32_t>(*c.devType))
                      : std::nullopt;
        // An absent key is passed as a null pointer. The pointers lead into the two optionals
        // above, which outlive the call.
        const std::int16_t deviceClass = ComTavrenholmQDAccelerationTabView::deviceClass(
            index ? &*index : nullptr, type ? &*type : nullptr);
        // In the trace -1 means that the key was absent; no case uses it as a real value.
        SCOPED_TRACE(testing::Message() << "index " << c.tableIndex.value_or(-1) << " type "
                                        << c.devType.value_or(-1));
        EXPECT_EQ(deviceClass, c.deviceClass);
        // The class just computed is passed on, not the expected one, so the three functions are
        // checked as the chain that the tab's tests use too.
        EXPECT_EQ(ComTavrenholmQDAccelerationTabView::levelIndex(deviceClass), c.levelByte);
        EXPECT_EQ(ComTavrenholmQDAccelerationTabView::tableItem(deviceClass), c.tableItem);
    }
}

// Reads levels and tables from the driver through the pane, so the tests can compare what a slider
// shows with what the driver really holds.
class AccelerationTab : public SettingsTabsTest {
protected:
    ComTavrenholmQDAccelerationTabView *tab() const {
        return find<ComTavrenholmQDAccelerationTabView>("accelerationTab");
    }
    // A failed read is recorded with EXPECT, because gtest's ASSERT cannot be used in a function
    // that returns a value. The caller then goes on with the zeroed struct.
    accel_settings levels() {
        accel_settings out{};
        EXPECT_GT(pane_->driverAccessGlobalData(QD_GDATA_ACCEL_SETTINGS, 2, &out, sizeof out), 0);
        return out;
    }
    // The item is the number that tableItem gives for a class, such as 94 for class 2.
    accel_table table(std::uint8_t item) {
        accel_table out{};
        EXPECT_GT(pane_->driverAccessGlobalData(item, 2, &out, sizeof out), 0);
        return out;
    }
};

// Every shipped device, as the database describes it, and what its tab must edit.
struct ShippedDevice {
    const char *name;
    std::uint32_t unique_id;
    int deviceClass, levelByte;
    std::uint8_t tableItem;
    const char *levelKey, *tableKey; // in the user's file: QDPrefData, SystemWideData
};
const ShippedDevice kShippedDevices[] = {
    {"Pip2", 2101, 1, 0, 93, "Tball2AccelLevel", "Tball2AccelTable"},
    {"Ember2", 2201, 1, 0, 93, "Tball2AccelLevel", "Tball2AccelTable"},
    {"Lark4", 4101, 2, 1, 94, "Mouse4AccelLevel", "Mouse4AccelTable"},
    {"Drift4", 4301, 2, 1, 94, "Mouse4AccelLevel", "Mouse4AccelTable"},
    {"Orbit4", 4201, 3, 2, 95, "Tball4AccelLevel", "Tball4AccelTable"},
    {"Vesper8", 8101, 4, 3, 96, "Mouse8AccelLevel", "Mouse8AccelTable"},
    {"Summit8", 8201, 5, 4, 97, "Tball8AccelLevel", "Tball8AccelTable"},
};

const qd::cf::Dictionary *system_dictionary(const qd::cf::Value &file, const char *key) {
    const auto *top = file.as<qd::cf::Dictionary>();
    const auto *root = top ? top->find_as<qd::cf::Dictionary>("QDPrefData") : nullptr;
    const auto *system = root ? root->find_as<qd::cf::Dictionary>("SystemWideData") : nullptr;
    return system ? system->find_as<qd::cf::Dictionary>(key) : nullptr;
}

std::optional<int> saved_level(const qd::cf::Value &file, const char *levelKey) {
    const auto *levels = system_dictionary(file, "AccelerationData");
    const auto *level = levels ? levels->find_as<qd::cf::Number>(levelKey) : nullptr;
    return level ? std::optional<int>(level->get<int>()) : std::nullopt;
}

// The first entry of the base row (level 5) of a saved table.
std::optional<int> saved_base_start(const qd::cf::Value &file, const char *tableKey) {
    const auto *tables = system_dictionary(file, "AccelerationTableData");
    const auto *table = tables ? tables->find_as<qd::cf::Dictionary>(tableKey) : nullptr;
    const auto *rows = table ? table->find_as<qd::cf::Array>("MultiplierRows") : nullptr;
    if (rows == nullptr || rows->size() <= 4)
        return std::nullopt;
    const auto *base = (*rows)[4].as<qd::cf::Array>();
    const auto *first = base && !base->empty() ? (*base)[0].as<qd::cf::Number>() : nullptr;
    return first ? std::optional<int>(first->get<int>()) : std::nullopt;
}

// Device, class, driver byte, table item and the keys the agent saves: the tab on each device
// edits its own class and leaves every other one as it was, at the lowest, the highest and the
// default level.
TEST_F(AccelerationTab, EveryShippedDeviceEditsItsOwnClass) {
    ASSERT_NE(open_pane_with_layouts(), nullptr);
    const std::string prefs =
        scratch_->home() + "/Library/Preferences/com.tavrenholm.quilldeck.plist";
    for (const ShippedDevice &device : kShippedDevices) {
        SCOPED_TRACE(device.name);
        const std::string id = std::to_string(device.unique_id);
        control({"attach", id}); // the device of the agent's descriptor with that id
        ASSERT_TRUE(wait_until([&] {
            return pane_->activeDevice() == static_cast<std::int32_t>(device.unique_id) &&
                   settings_shown();
        }));
        ASSERT_TRUE(select_tab("accelerationTab"));
        ComTavrenholmQDAccelerationTabView *t = tab();
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(t->the_type(), device.deviceClass);
        EXPECT_EQ(ComTavrenholmQDAccelerationTabView::levelIndex(t->the_type()), device.levelByte);
        EXPECT_EQ(ComTavrenholmQDAccelerationTabView::tableItem(t->the_type()), device.tableItem);

        // The sliders show what the driver holds for this class.
        const accel_settings before = levels();
        const accel_table base = table(device.tableItem);
        EXPECT_EQ(t->accelerationSpeed()->value(), before.level[device.levelByte]);
        EXPECT_EQ(t->fineSlowSpeed()->value(), base.factors[4][0]);
        EXPECT_EQ(t->fineQuickSpeed()->value(), base.factors[4][11]);
        const std::string stem =
            std::string(device.name) + "-class" + std::to_string(t->the_type());
        shot(stem + "-default-level" + std::to_string(before.level[device.levelByte]));
        std::vector<accel_table> otherTables;
        for (std::uint8_t item = 93; item <= 97; ++item)
            otherTables.push_back(table(item));

        for (int level : {0, 9, 4}) {
            t->accelerationSpeed()->setValue(level);
            const accel_settings now = levels();
            EXPECT_EQ(now.level[device.levelByte], level);
            for (int other = 0; other < QD_ACCEL_CLASSES; ++other) {
                if (other != device.levelByte) {
                    EXPECT_EQ(now.level[other], before.level[other]) << "class byte " << other;
                }
            }
            if (level != 4)
                shot(stem + (level == 0 ? "-lowest-level0" : "-highest-level9"));
        }
        const int slow = base.factors[4][0] == 3 ? 4 : 3;
        t->fineSlowSpeed()->setValue(slow);
        for (std::uint8_t item = 93; item <= 97; ++item) {
            const accel_table now = table(item);
            if (item == device.tableItem) {
                EXPECT_EQ(now.factors[4][0], slow);
            } else {
                EXPECT_EQ(std::memcmp(&now, &otherTables[item - 93], sizeof now), 0)
                    << "table " << int(item);
            }
        }

        // The agent saves the change under this class's keys.
        std::filesystem::remove(prefs);
        ASSERT_EQ(pane_->writePrefs(), 0);
        const auto file = qd::cf::read_plist(prefs);
        ASSERT_TRUE(static_cast<bool>(file)) << prefs;
        EXPECT_EQ(saved_level(*file, device.levelKey), 4);
        EXPECT_EQ(saved_base_start(*file, device.tableKey), slow);
        for (const ShippedDevice &other : kShippedDevices) {
            // The file holds what differs from the factory settings.
            const std::optional<int> level = saved_level(*file, other.levelKey);
            if (other.deviceClass != device.deviceClass && level) {
                EXPECT_EQ(*level, before.level[other.levelByte]) << other.levelKey;
            }
        }

        // Back as it was, for the next device of the same class.
        t->accelerationSpeed()->setValue(before.level[device.levelByte]);
        t->fineSlowSpeed()->setValue(base.factors[4][0]);
        control({"detach", id});
        ASSERT_TRUE(wait_until(
            [&] { return pane_->activeDevice() != static_cast<std::int32_t>(device.unique_id); }));
    }
}

TEST_F(AccelerationTab, FineSlidersRewriteTheClassTableAndRestoreDefaultsBringsItBack) {
    ASSERT_NE(open_pane_with_layouts(), nullptr);
    ASSERT_TRUE(attach(kStagedDevices[1])); // Orbit 4, class 3: table 95
    ASSERT_TRUE(select_tab("accelerationTab"));
    ComTavrenholmQDAccelerationTabView *t = tab();
    ASSERT_EQ(t->the_type(), 3);
    const accel_table original = table(95);
    const accel_table otherClass = table(94);
    const accel_settings originalLevels = levels();

    t->fineSlowSpeed()->setValue(10);
    t->fineQuickSpeed()->setValue(32);
    const accel_table moved = table(95);
    EXPECT_EQ(row_of(moved, 4), kInterpolation[0].rows[4]);
    EXPECT_EQ(row_of(moved, 3), kInterpolation[0].rows[3]);
    EXPECT_EQ(row_of(moved, 5), kInterpolation[0].rows[5]);
    EXPECT_EQ(std::memcmp(moved.speeds, original.speeds, sizeof moved.speeds), 0);
    const accel_table otherAfter = table(94);
    EXPECT_EQ(std::memcmp(&otherClass, &otherAfter, sizeof otherClass), 0);
    t->accelerationSpeed()->setValue(5);
    shot("fine-10-32-level5");

    // Slow past quick: flat at the slow value; the quick slider shows its old value until the
    // next reload.
    t->fineSlowSpeed()->setValue(50);
    EXPECT_EQ(row_of(table(95), 4), flat(50));
    EXPECT_EQ(t->fineQuickSpeed()->value(), 32);
    pane_->notifyReload();
    EXPECT_EQ(t->fineQuickSpeed()->value(), 50);
    shot("slow-above-quick");

    // The agent restores the acceleration section and the tab reloads it.
    t->restoreDefaults()->click();
    ASSERT_TRUE(wait_until([&] {
        const accel_table now = table(95);
        return std::memcmp(&original, &now, sizeof original) == 0 &&
               levels().level[2] == originalLevels.level[2];
    }));
    EXPECT_EQ(t->fineSlowSpeed()->value(), original.factors[4][0]);
    EXPECT_EQ(t->accelerationSpeed()->value(), originalLevels.level[2]);
}

// Takes the driver away while the tab is filled, then tries both directions: a reload that cannot
// read and a slider move that cannot write.
TEST_F(AccelerationTab, AFailedReadLeavesTheSlidersAndWritesNothing) {
    ASSERT_NE(open_pane_with_layouts(), nullptr);
    ASSERT_TRUE(attach(kStagedDevices[0]));
    ComTavrenholmQDAccelerationTabView *t = tab();
    const int level = t->accelerationSpeed()->value();
    driver_.reset(); // the driver goes away under the pane
    pane_->notifyReload();
    // The old value must stay. Showing the zeroes of an unfilled struct would look like a real
    // setting of 0.
    EXPECT_EQ(t->accelerationSpeed()->value(), level);
    // One above the present value makes this a real change of the slider instead of setting what
    // it already shows.
    t->fineSlowSpeed()->setValue(t->fineSlowSpeed()->value() + 1); // must not crash or hang
}

} // namespace
} // namespace qd::pane_test
