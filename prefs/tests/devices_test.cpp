// Device database: which files count, how a device dictionary becomes a descriptor, the order
// the driver gets them in, the low-battery lookup, and the database check.
#include "qd_devices.h"
#include "qd_devices_check.h"
#include "qd_driver_api.h"
#include "qd_driver_test_daemon.h"
#include "qd_plist_file.h"
#include "qd_test_env.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using qd::cf::Bundle;
using qd::cf::Dictionary;
using qd::cf::Value;

// A database bundle in a throwaway folder, beside a stand-in for the agent's bundle.
class DeviceBundle {
public:
    DeviceBundle() : path_(scratch_.dir() + "/Support/QDDevices.qddev") {
        // Gives the bundle its identity only. Device files and names are added by each test, so a
        // fresh bundle is an empty database.
        qd::test::write_file(path_ + "/Contents/Info.plist", plist(Dictionary{
                                                                 {"CFBundleIdentifier", "t.dev"},
                                                             }));
    }
    // The host bundle path is shared by the whole process. It is cleared here, before the members
    // go, so that a later test does not search a folder of this one.
    ~DeviceBundle() { set_dirt_host_bundle(std::nullopt); }

    static std::string plist(const Value &value) {
        auto text = qd::cf::serialize_plist(value);
        EXPECT_TRUE(text.ok());
        // A failed expectation does not leave the function, so the result is tested again before
        // it is used.
        return text.ok() ? *text : std::string();
    }
    // A file of the given version holding the devices.
    void add_file(const std::string &name,
                  const std::vector<std::pair<std::string, Value>> &devices,
                  const std::string &version = "2.0.0") {
        // The version is an entry of the same dictionary as the devices, so a file with n devices
        // has n + 1 entries.
        Dictionary top{{"Version", version}};
        for (const auto &[key, device] : devices)
            top.set(key, device);
        add_raw(name, plist(top));
    }
    // Writes the bytes unchanged, which lets a test store broken property lists, other versions or
    // files that are no property list at all.
    void add_raw(const std::string &name, const std::string &bytes) {
        qd::test::write_file(path_ + "/Contents/Resources/" + name, bytes);
    }
    void add_names(const std::string &strings) {
        qd::test::write_file(path_ + "/Contents/Resources/English.lproj/InfoPlist.strings",
                             strings);
    }
    Bundle open() const {
        auto bundle = Bundle::open(path_);
        EXPECT_TRUE(bundle.ok());
        return *bundle;
    }
    // Makes the agent find this bundle.
    void make_current() const {
        // The app itself is never created; its path is enough, because the database is looked for
        // in the folder that holds it.
        set_dirt_host_bundle(scratch_.dir() + "/Support/Quilldeck Background.app");
    }

private:
    // Must stay before path_: members are initialised in the order of declaration, and the
    // constructor builds path_ from this folder.
    qd::test::ScratchRoot scratch_;
    std::string path_;
};

std::vector<std::string> keys_of(const Bundle &bundle) {
    std::vector<std::string> keys;
    // The callback captures nothing and receives the vector through the context pointer. It
    // returns 0 each time, as any other result would end the walk early.
    enumerate_qddevices(
        bundle,
        [](const std::string &key, const Dictionary &, void *context) -> int16_t {
            static_cast<std::vector<std::string> *>(context)->push_back(key);
            return 0;
        },
        &keys);
    return keys;
}

qd_device_descriptor converted(const Dictionary &device) {
    // Conversion starts from the defaults and changes only the fields whose keys it accepts, so an
    // expectation on an untouched field tests the default.
    qd_device_descriptor d = default_device_descriptor();
    EXPECT_EQ(convert_plist_to_dev_desc(&d, device), 0);
    return d;
}

TEST(DeviceDatabaseFiles, OnlyCurrentVersionNonDotFilesWithDictionariesCount) {
    DeviceBundle db;
    // Two keys survive. "NotADevice" is a string, b.plist has an old version, .hidden.plist starts
    // with a dot and d.txt has another extension. In e.plist the version is a number instead of a
    // string, and the top level of f.plist is an array, so neither counts.
    db.add_file("a.plist", {{"Alpha", Dictionary{{"UniqueID", 1}}}, {"NotADevice", "text"}});
    db.add_file("b.plist", {{"Old", Dictionary{{"UniqueID", 2}}}}, "1.0.0");
    db.add_file(".hidden.plist", {{"Hidden", Dictionary{{"UniqueID", 3}}}});
    db.add_file("c.plist", {{"Gamma", Dictionary{{"UniqueID", 4}}}});
    db.add_file("d.txt", {{"Text", Dictionary{{"UniqueID", 5}}}});
    Dictionary numeric_version{{"Version", 2}, {"Numeric", Dictionary{}}};
    db.add_raw("e.plist", DeviceBundle::plist(numeric_version));
    db.add_raw("f.plist", DeviceBundle::plist(qd::cf::Array{Value("Version")}));
    EXPECT_EQ(keys_of(db.open()), (std::vector<std::string>{"Alpha", "Gamma"}));
}

TEST(DeviceDatabaseFiles, FileWithMoreThan255EntriesIsSkipped) {
    DeviceBundle db;
    std::vector<std::pair<std::string, Value>> many, most;
    // With "Version" added, many.plist comes to 256 entries and is dropped whole, not cut off at
    // the limit. The 254 keys found are therefore those of most.plist; reading both files would
    // give 509.
    for (int i = 0; i < 255; ++i)
        many.emplace_back("D" + std::to_string(i), Dictionary{});
    most.assign(many.begin(), many.end() - 1); // 254 devices + "Version" = 255 entries
    db.add_file("many.plist", many);
    db.add_file("most.plist", most);
    EXPECT_EQ(keys_of(db.open()).size(), 254u);
}

TEST(DeviceDatabaseFiles, BrokenFilesAreReportedAndSkipped) {
    DeviceBundle db;
    // The text ends in the middle of a key, so parsing fails. The file sorts before b.plist, which
    // shows that the walk goes on after an error.
    db.add_raw("a.plist", "<?xml version=\"1.0\"?><plist><dict><key>Vers");
    db.add_file("b.plist", {{"Fine", Dictionary{}}});
    // Capturing spans just the walk, so the text examined below is what the walk itself reported.
    testing::internal::CaptureStderr();
    const auto keys = keys_of(db.open());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(keys, std::vector<std::string>{"Fine"});
    EXPECT_NE(err.find("Quilldeck Background: Invalid Device Property List: file://"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("a.plist"), std::string::npos);
    EXPECT_NE(err.find("...Failed with the following error string: "), std::string::npos);
}

TEST(DeviceDatabaseFiles, CallbackResultEndsTheWalk) {
    DeviceBundle db;
    db.add_file("a.plist", {{"A", Dictionary{}}, {"B", Dictionary{}}});
    db.add_file("b.plist", {{"C", Dictionary{}}});
    int calls = 0;
    const int16_t result = enumerate_qddevices(
        db.open(),
        [](const std::string &, const Dictionary &, void *context) -> int16_t {
            // The second call, for "B", returns -77. That value has to come back unchanged, and
            // "C" in the next file must not be visited, so the result ends the loop over files as
            // well as the loop over devices.
            return ++*static_cast<int *>(context) == 2 ? -77 : 0;
        },
        &calls);
    EXPECT_EQ(result, -77);
    EXPECT_EQ(calls, 2);
}

TEST(DeviceDescriptor, DefaultsWhenNothingIsGiven) {
    // An unknown key is no error: converted also expects the conversion to return 0.
    const qd_device_descriptor d = converted(Dictionary{{"SomethingElse", 4}});
    EXPECT_STREQ(d.product_id, "");
    EXPECT_STREQ(d.vendor_id, "");
    EXPECT_EQ(d.dev_type, 1);
    EXPECT_EQ(d.dev_kind, 1);
    EXPECT_EQ(d.button_count, 1);
    EXPECT_EQ(d.move_multiplier, 10);
    EXPECT_EQ(d.unique_id, 0u);
    EXPECT_EQ(d.wireless_battery_id, 0);
    // The OR is 0 only when all four flags are.
    EXPECT_EQ(d.has_wheel | d.has_ring | d.has_pan_wheel | d.wheel_reversed, 0u);
}

TEST(DeviceDescriptor, EveryKeyReachesItsField) {
    const qd_device_descriptor d = converted(Dictionary{
        {"ProductID", "0B81"},
        {"VendorID", "7A3D"},
        {"InterfaceNumber", 2},
        {"DevType", 2},
        {"DevKind", 3},
        {"UniqueID", 0x89ABCDEF},
        {"ADBResolution", 1200},
        {"ButtonCount", 8},
        {"HasWheel", true},
        {"HasRing", true},
        {"HasPanWheel", true},
        {"NumPresets", 6},
        {"FirstPreset", 18},
        {"MoveMultiplier", 14},
        {"WirelessBatteryID", 5},
        {"IsWheelReversed", true},
        {"AccelerationTableIndex", 4},
        {"SpecialKeys", 7},
        {"BluetoothIDSource", 2},
        {"KeyboardID", 9},
    });
    EXPECT_STREQ(d.product_id, "0B81");
    EXPECT_STREQ(d.vendor_id, "7A3D");
    EXPECT_EQ(d.interface_number, 2u);
    EXPECT_EQ(d.dev_type, 2);
    EXPECT_EQ(d.dev_kind, 3);
    // The top bit is set, so this id would turn negative if it passed through a signed 32-bit
    // number on its way to the field.
    EXPECT_EQ(d.unique_id, 0x89ABCDEFu);
    EXPECT_EQ(d.adb_resolution, 1200);
    EXPECT_EQ(d.button_count, 8);
    // The four flags, each 1, add up to 4.
    EXPECT_EQ(d.has_wheel + d.has_ring + d.has_pan_wheel + d.wheel_reversed, 4u);
    EXPECT_EQ(d.num_presets, 6);
    EXPECT_EQ(d.first_preset, 18);
    EXPECT_EQ(d.move_multiplier, 14);
    EXPECT_EQ(d.wireless_battery_id, 5);
    EXPECT_EQ(d.accel_table_index, 4);
    EXPECT_EQ(d.special_keys, 7u);
    EXPECT_EQ(d.bluetooth_id_source, 2u);
    EXPECT_EQ(d.keyboard_id, 9u);
    EXPECT_EQ(d.reserved[0] | d.reserved[1], 0);
}

TEST(DeviceDescriptor, MoveMultiplierZeroOrAbsentIsTen) {
    // A stored zero is treated like a missing key, so the multiplier never ends up as 0 in either
    // case.
    EXPECT_EQ(converted(Dictionary{{"MoveMultiplier", 0}}).move_multiplier, 10);
    EXPECT_EQ(converted(Dictionary{{"UniqueID", 3}}).move_multiplier, 10);
}

TEST(DeviceDescriptor, WirelessBatteryIdCombinesBothKeysInOrder) {
    struct Case {
        const char *what;
        Dictionary device;
        int16_t battery;
    };
    // Keys apply in the order they are stored. A true flag gives 1 but leaves an id of 4 alone. An
    // id is stored while the current value is 0 or 1 and is ignored above that: 3 followed by 6
    // stays 3, while 1 followed by 6 becomes 6. A zero id can thus still undo the 1 from the flag.
    const Case cases[] = {
        {"wireless, no battery id", {{"IsWireless", true}}, 1},
        {"not wireless", {{"IsWireless", false}}, 0},
        {"battery id after the flag", {{"IsWireless", true}, {"WirelessBatteryID", 4}}, 4},
        {"flag after a battery id", {{"WirelessBatteryID", 4}, {"IsWireless", true}}, 4},
        {"a zero battery id after the flag", {{"IsWireless", true}, {"WirelessBatteryID", 0}}, 0},
        {"a second battery id does not replace one above 1",
         {{"WirelessBatteryID", 3}, {"Info", Dictionary{{"WirelessBatteryID", 6}}}},
         3},
        {"a battery id replaces 1",
         {{"IsWireless", true}, {"Info", Dictionary{{"WirelessBatteryID", 6}}}},
         6},
    };
    for (const Case &c : cases)
        EXPECT_EQ(converted(c.device).wireless_battery_id, c.battery) << c.what;
}

TEST(DeviceDescriptor, NestedKeysApplyAtAnyDepth) {
    // "Wireless", "Info" and "Deeper" only hold other keys; what they contain is applied as if it
    // stood at the top. "IsWireless" one level down therefore still gives battery id 1, and
    // "HasPanWheel" is found two levels down.
    const qd_device_descriptor d = converted(Dictionary{
        {"UniqueID", 8101},
        {"Wireless", Dictionary{{"IsWireless", true},
                                {"Deeper", Dictionary{{"ButtonCount", 8}, {"HasPanWheel", true}}}}},
        {"Info", Dictionary{{"Rechargeable", 3}, {"VendorID", "7A3D"}}},
        {"ButtonCount", 5}, // after the nested one, so it wins
    });
    EXPECT_EQ(d.unique_id, 8101u);
    EXPECT_EQ(d.wireless_battery_id, 1);
    EXPECT_EQ(d.has_pan_wheel, 1u);
    EXPECT_STREQ(d.vendor_id, "7A3D");
    EXPECT_EQ(d.button_count, 5);
}

TEST(DeviceDescriptor, ValuesOfTheWrongKindOrTooLongAreIgnored) {
    // The kinds must match exactly: the number 1 is no Boolean for "HasWheel", and true is no
    // number for "UniqueID". Such values leave the default in place and the conversion still
    // returns 0.
    const qd_device_descriptor d = converted(Dictionary{
        {"ProductID", 1234},
        {"VendorID", "0123456789"},
        {"HasWheel", 1},
        {"ButtonCount", "eight"},
        {"UniqueID", true},
    });
    EXPECT_STREQ(d.product_id, "");
    EXPECT_STREQ(d.vendor_id, ""); // 10 characters leave no room for the NUL
    EXPECT_EQ(d.has_wheel, 0u);
    EXPECT_EQ(d.button_count, 1);
    EXPECT_EQ(d.unique_id, 0u);
    // Nine characters and the NUL are the most that fit, and the text arrives uncut.
    EXPECT_STREQ(converted(Dictionary{{"VendorID", "012345678"}}).vendor_id, "012345678");
}

TEST(DeviceTable, SortedByUniqueIdHighestFirstEqualIdsKeepTheirOrder) {
    DeviceBundle db;
    db.add_file("a.plist", {{"Five", Dictionary{{"UniqueID", 5}, {"ProductID", "A"}}},
                            {"Nine", Dictionary{{"UniqueID", 9}}}});
    db.add_file("b.plist", {{"Seven", Dictionary{{"UniqueID", 7}}},
                            {"NoId", Dictionary{{"ProductID", "N"}}},
                            {"FiveAgain", Dictionary{{"UniqueID", 5}, {"ProductID", "B"}}},
                            {"Big", Dictionary{{"UniqueID", 0xF0000000}}}});
    // Ids compare as unsigned numbers: 0xF0000000 is 4026531840 and comes first, where a signed
    // comparison would put it last. A device without an id has 0 and goes to the end.
    const auto table = device_properties_copy(db.open());
    ASSERT_TRUE(table.has_value());
    std::vector<std::string> order;
    // Joining id and product id tells the two devices with id 5 apart. "5A" comes from the earlier
    // file and has to stay ahead of "5B", which needs a stable sort.
    for (const auto &d : *table)
        order.push_back(std::to_string(d.unique_id) + d.product_id);
    EXPECT_EQ(order, (std::vector<std::string>{"4026531840", "9", "7", "5A", "5B", "0N"}));
}

class DeviceDriverTest : public ::testing::Test {
protected:
    // Runs before the members are destroyed, so the connection is closed while the test daemon
    // still exists. The next test then starts with a daemon and a connection of its own.
    void TearDown() override { DisconnectFromDriver(); }
    qd::cf::Array driver_descriptors() {
        std::string out;
        // Asks the daemon what it holds instead of trusting the sender's result. If the dump
        // cannot be parsed or lacks the list, the failure is recorded and an empty array returned,
        // so callers check the size before they index.
        EXPECT_EQ(driver_.control({"dump"}, &out), 0) << out;
        auto dump = qd::cf::parse_plist_dictionary(out);
        EXPECT_TRUE(dump.ok()) << out;
        const auto *list = dump.ok() ? dump->find_as<qd::cf::Array>("DeviceDescriptors") : nullptr;
        return list ? *list : qd::cf::Array{};
    }
    qd::driver::TestDriverDaemon driver_;
};

TEST_F(DeviceDriverTest, DescriptorsReachTheDriverInOrder) {
    ASSERT_TRUE(driver_.running()) << driver_.error();
    DeviceBundle db;
    db.add_file("a.plist", {{"Five", Dictionary{{"UniqueID", 5}, {"VendorID", "7A3D"}}},
                            {"Nine", Dictionary{{"UniqueID", 9}, {"ProductID", "0C41"}}},
                            {"Seven", Dictionary{{"UniqueID", 7}, {"HasWheel", true}}}});
    // The call below takes no bundle and finds the database through the host path, so this has to
    // come first.
    db.make_current();
    EXPECT_EQ(setDeviceDescriptors(), 0);
    const qd::cf::Array list = driver_descriptors();
    // Fatal, because the checks that follow index three elements.
    ASSERT_EQ(list.size(), 3u);
    const int64_t ids[] = {9, 7, 5};
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(list[i].as<Dictionary>()->find_as<qd::cf::Number>("UniqueID")->get<int64_t>(),
                  ids[i]);
    // Each device carries one field the others lack. Finding it beside the right id shows that
    // sorting moved whole descriptors and that text and flags survived the transfer.
    EXPECT_EQ(*list[0].as<Dictionary>()->find_as<std::string>("ProductID"), "0C41");
    EXPECT_EQ(*list[1].as<Dictionary>()->find_as<bool>("HasWheel"), true);
    EXPECT_EQ(*list[2].as<Dictionary>()->find_as<std::string>("VendorID"), "7A3D");
}

TEST_F(DeviceDriverTest, MissingDatabaseIsReported) {
    ASSERT_TRUE(driver_.running()) << driver_.error();
    qd::test::ScratchRoot scratch;
    // The scratch folder holds no database, so the path leads nowhere.
    set_dirt_host_bundle(scratch.dir() + "/Support/Quilldeck Background.app");
    EXPECT_EQ(setDeviceDescriptors(), QD_ERR_NO_DEVICE_DATABASE);
    // The low-battery lookup reports the same situation as a plain -1, and in this case accepts
    // null for both results.
    EXPECT_EQ(get_lobat_info_from_DIRT(1, nullptr, nullptr), -1);
    // Cleared by hand, as no DeviceBundle exists here to do it in its destructor.
    set_dirt_host_bundle(std::nullopt);
    // The failed call must not have sent a partial list to the driver.
    EXPECT_TRUE(driver_descriptors().empty());
}

TEST(DeviceLowBattery, FindsTheDeviceByItsOwnUniqueId) {
    DeviceBundle db;
    // "Nested" comes first and has id 40, but only inside "Info", so it must be passed over.
    // "Charged" and "Later" both own id 40, and the earlier one is expected.
    db.add_file(
        "a.plist",
        {{"Nested", Dictionary{{"Info", Dictionary{{"UniqueID", 40}, {"Rechargeable", 9}}}}},
         {"Plain", Dictionary{{"UniqueID", 30}}}});
    db.add_file("b.plist", {{"Charged", Dictionary{{"UniqueID", 40},
                                                   {"Info",
                                                    Dictionary{
                                                        {"Rechargeable", 3},
                                                    }}}},
                            {"Later", Dictionary{{"UniqueID", 40}}}});
    db.make_current();
    std::string key;
    // A value no device here has: the 0 expected for "Plain" proves that a missing "Rechargeable"
    // is written as 0 and not left untouched.
    int64_t recharge = -5;
    ASSERT_EQ(get_lobat_info_from_DIRT(30, &key, &recharge), 0);
    EXPECT_EQ(key, "Plain");
    EXPECT_EQ(recharge, 0);
    // A "UniqueID" inside "Info" is not the device's own.
    ASSERT_EQ(get_lobat_info_from_DIRT(40, &key, &recharge), 0);
    // The id has to be the device's own, yet "Rechargeable" is accepted from inside "Info", which
    // is where the 3 comes from.
    EXPECT_EQ(key, "Charged");
    EXPECT_EQ(recharge, 3);
    EXPECT_EQ(get_lobat_info_from_DIRT(41, &key, &recharge), -1);
}

TEST(DeviceLookup, DepthFirstOwnKeysBeforeNestedOnes) {
    const Dictionary device{{"A", Dictionary{{"Key", 1}, {"B", Dictionary{{"Deep", 2}}}}},
                            {"C", Dictionary{{"Deep", 3}}},
                            {"Key", 4}};
    // The device's own "Key" is stored last but still beats the 1 inside "A", which a plain walk
    // in stored order would meet first.
    EXPECT_EQ(qd_device_find_key(device, "Key")->as<qd::cf::Number>()->get<int>(), 4);
    // No "Deep" exists at the top, so "A" is searched to its full depth before "C" is tried. The 2
    // lies one level deeper than the 3 and wins all the same.
    EXPECT_EQ(qd_device_find_key(device, "Deep")->as<qd::cf::Number>()->get<int>(), 2);
    EXPECT_EQ(qd_device_find_key(device, "Missing"), nullptr);
}

TEST(DeviceDatabaseCheck, FindsEveryKindOfProblem) {
    DeviceBundle db;
    db.add_names("\"Good\" = \"TGood@USB\";\n\"TGood\" = \"Good Mouse\";\n"
                 "\"Twin\" = \"TTwin@USB\";\n\"Dangling\" = \"TNowhere@USB\";\n");
    const Dictionary good{{"UniqueID", 10},
                          {"VendorID", "7A3D"},
                          {"ProductID", "0B21"},
                          {"Info", Dictionary{{"Rechargeable", 1}}}};
    db.add_file("good.plist", {{"Good", good}});
    Dictionary twin = good;
    twin.set("HasWheel", 1);
    twin.set("Colour", "red");
    twin.set("ProductID", "B21");
    twin.set("AccelerationTableIndex", 0);
    db.add_file("twin.plist", {{"Twin", twin}});
    db.add_file("dangling.plist",
                {{"Dangling", Dictionary{{"UniqueID", 0}, {"VendorID", "0x7A"}}}});
    db.add_file("unnamed.plist", {{"Unnamed", good}, {"Second", good}}, "1.0.0");
    db.add_raw("broken.plist", "not a plist");

    const device_database_report report = check_device_database(db.open());
    std::string all;
    for (const auto &p : report.problems)
        all += p + "\n";
    for (const char *expected : {
             "broken.plist: not a property list",
             "twin.plist (Twin): \"HasWheel\" is a Number, not a Boolean",
             "twin.plist (Twin): unknown key \"Colour\"",
             "twin.plist (Twin): \"ProductID\" \"B21\" is not 4 hexadecimal digits",
             "twin.plist (Twin): \"UniqueID\" 10 is also used by good.plist (Good)",
             "twin.plist (Twin): the name \"TTwin\" is missing",
             "twin.plist (Twin): \"AccelerationTableIndex\" must be an acceleration class",
             "dangling.plist (Dangling): \"VendorID\" \"0x7A\" is not 4 hexadecimal digits",
             "dangling.plist (Dangling): no \"ProductID\"",
             "dangling.plist (Dangling): \"UniqueID\" must be a positive 32-bit number",
             "unnamed.plist: \"Version\" must be the string \"2.0.0\"",
             "unnamed.plist (Unnamed): not named in the \"InfoPlist\" strings table",
             "unnamed.plist: holds 2 devices; every file holds one",
         })
        EXPECT_NE(all.find(expected), std::string::npos) << expected << "\n--- got:\n" << all;
    for (const auto &p : report.problems)
        EXPECT_FALSE(p.starts_with("good.plist")) << p;
    EXPECT_EQ(report.files, 4u);
}

// A device may name its layout and picture only when the bundle ships them.
TEST(DeviceDatabaseCheck, TheLayoutAndPictureADeviceNamesAreInTheBundle) {
    DeviceBundle db;
    db.add_names("\"Shown\" = \"TShown@USB\";\n\"TShown\" = \"Shown Mouse\";\n"
                 "\"Lost\" = \"TLost@USB\";\n\"TLost\" = \"Lost Mouse\";\n");
    // The layout is named without its extension and looked up as QDLayoutShown.ui, whereas the
    // picture's name already includes one. Both files are added below, so this device must cause
    // no problem.
    db.add_file("shown.plist", {{"Shown", Dictionary{{"UniqueID", 1},
                                                     {"VendorID", "7A3D"},
                                                     {"ProductID", "0B21"},
                                                     {"ButtonLayoutNib", "QDLayoutShown"},
                                                     {"DeviceIcon", "DeviceShown.tiff"}}}});
    db.add_file("lost.plist", {{"Lost", Dictionary{{"UniqueID", 2},
                                                   {"VendorID", "7A3D"},
                                                   {"ProductID", "0B22"},
                                                   {"ButtonLayoutNib", "QDLayoutLost"},
                                                   {"DeviceIcon", "DeviceLost.tiff"}}}});
    // Stub contents are enough for the check to accept these two files.
    db.add_raw("QDLayoutShown.ui", "<ui version=\"4.0\"/>");
    db.add_raw("DeviceShown.tiff", "II*");
    // A drawing with the right base name but another extension. By default it does not count as
    // the picture, so DeviceLost.tiff is reported missing.
    db.add_raw("DeviceLost.svg", "<svg/>");
    const auto problems = check_device_database(db.open()).problems;
    // Compares the whole list, which also proves that "Shown" adds nothing to it.
    EXPECT_EQ(problems,
              (std::vector<std::string>{
                  "lost.plist (Lost): the button layout \"QDLayoutLost.ui\" is not in the bundle",
                  "lost.plist (Lost): the picture \"DeviceLost.tiff\" is not in the bundle"}));
    // In the source tree the drawing stands for the picture the build renders from it.
    const auto source = check_device_database(db.open(), {"svg", "tiff"}).problems;
    // With "svg" among the accepted extensions, DeviceLost.svg satisfies the device's picture. The
    // missing layout is still reported, so the extensions affect pictures alone.
    EXPECT_EQ(source, (std::vector<std::string>{
                          "lost.plist (Lost): the button layout \"QDLayoutLost.ui\" is not in "
                          "the bundle"}));
}

TEST(DeviceDatabaseCheck, EmptyDatabaseIsAProblem) {
    DeviceBundle db;
    // A bundle without any device file is a problem of its own; otherwise a database that lost all
    // its files would pass with an empty list.
    EXPECT_EQ(check_device_database(db.open()).problems,
              std::vector<std::string>{"the database holds no device"});
}

} // namespace
