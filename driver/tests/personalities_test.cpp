// Reading the plug-ins' personalities and matching devices against them.
#include "qd_driver_personalities.h"
#include "qd_test_env.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qd::driver {
namespace {

// The argument is pasted in unescaped as the body of the IOKitPersonalities dictionary, so it must
// be a run of key elements, each followed by its value.
std::string plist(const std::string &personalities) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>IOKitPersonalities</key><dict>" +
           personalities + "</dict></dict></plist>\n";
}

// The tests load through default_driver_bundle_path(), so files written here are found only while
// that path leads into the scratch root.
std::string plugin_info(const qd::test::ScratchRoot &root, const std::string &plugin) {
    return root.path("/System/Library/Extensions/TavrenholmMouseDriver.kext/Contents/PlugIns/" +
                     plugin + ".kext/Contents/Info.plist");
}

TEST(Personalities, ShippedTemplatesNameOneDeviceEach) {
    // A driver bundle without plug-ins drives nothing, and says why.
    qd::test::ScratchRoot root;
    // Nothing has been written to the scratch root yet, so the single problem stands for the
    // absent plug-ins.
    PersonalityTable table = load_personalities(default_driver_bundle_path());
    EXPECT_TRUE(table.personalities.empty());
    EXPECT_EQ(table.problems.size(), 1u);

    // The source folder holds the plug-ins as the bundle's PlugIns folder does.
    const std::string plugins = std::string(QD_SOURCE_DIR) + "/driver/plugins";
    const std::string bundle = root.dir() + "/Driver.kext";
    std::filesystem::create_directories(bundle + "/Contents");
    // The link gives the source folder the layout of an installed bundle without copying it, so
    // the plug-in files are read as they are in the source tree.
    std::filesystem::create_directory_symlink(plugins, bundle + "/Contents/PlugIns");
    table = load_personalities(bundle);
    // The streamed message is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(table.problems.empty()) << table.problems.front();
    // An assertion rather than an expectation, because the fixed indices below would read past the
    // end of a shorter table.
    ASSERT_EQ(table.personalities.size(), 3u);
    EXPECT_EQ(table.personalities[0].plugin, "TQDBluetoothHIDMouse");
    EXPECT_TRUE(table.personalities[0].bluetooth);
    EXPECT_EQ(table.personalities[1].plugin, "TQDUSBHIDMouse");
    EXPECT_EQ(table.personalities[2].plugin, "TQDUSBMouseAlt");
    for (const Personality &p : table.personalities) {
        EXPECT_EQ(p.name, p.plugin);
        // The shipped plug-ins carry zero ids, so they name a kind of device without yet naming a
        // vendor or product.
        EXPECT_EQ(p.vendor, 0u);
        EXPECT_EQ(p.product, 0u);
    }
}

TEST(Personalities, BrokenPlugInsAndPersonalitiesAreReportedAndSkipped) {
    qd::test::ScratchRoot root;
    // Plug-in A mixes two usable personalities with three broken ones, to show that a bad entry
    // costs only itself. Good holds 31293 and 3137, which are 0x7A3D and 0x0C41. TextIds gives its
    // vendor as text, and BadInterface has valid ids but a negative interface number, which
    // rejects the whole entry.
    qd::test::write_file(
        plugin_info(root, "A"),
        plist("<key>Good</key><dict><key>idVendor</key><integer>31293</integer>"
              "<key>idProduct</key><integer>3137</integer></dict>"
              "<key>TextIds</key><dict><key>idVendor</key><string>7A3D</string>"
              "<key>idProduct</key><integer>1</integer></dict>"
              "<key>BadInterface</key><dict><key>idVendor</key><integer>1</integer>"
              "<key>idProduct</key><integer>1</integer>"
              "<key>bInterfaceNumber</key><integer>-1</integer></dict>"
              "<key>NotADict</key><string>x</string>"
              "<key>Bt</key><dict><key>VendorIDSource</key><integer>2</integer>"
              "<key>VendorID</key><integer>5</integer><key>ProductID</key><integer>6</integer>"
              "</dict>"));
    qd::test::write_file(plugin_info(root, "B"), "not a property list");
    qd::test::write_file(plugin_info(root, "C"), "<plist version=\"1.0\"><dict/></plist>");
    // This folder lacks the .kext suffix and must be passed over silently: the five problems
    // expected below are three from A and one each from B and C.
    qd::test::write_file(root.path("/System/Library/Extensions/TavrenholmMouseDriver.kext/"
                                   "Contents/PlugIns/Notes/Contents/Info.plist"),
                         plist(""));
    PersonalityTable table = load_personalities(default_driver_bundle_path());
    ASSERT_EQ(table.personalities.size(), 2u);
    // Good comes before Bt, so entries keep their order in the file; sorting by name would swap
    // them.
    EXPECT_EQ(table.personalities[0].name, "Good");
    EXPECT_FALSE(table.personalities[0].interface_number.has_value());
    EXPECT_EQ(table.personalities[1].name, "Bt");
    ASSERT_EQ(table.problems.size(), 5u);
    EXPECT_EQ(table.problems[0], "A: personality 'TextIds' names no USB or Bluetooth device");
    EXPECT_EQ(table.problems[1], "A: personality 'BadInterface' names no USB or Bluetooth device");
    EXPECT_EQ(table.problems[2], "A: personality 'NotADict' names no USB or Bluetooth device");
    // Only the path is checked here, which leaves the wording of the parse error free to change.
    EXPECT_NE(table.problems[3].find("B.kext/Contents/Info.plist"), std::string::npos);
    EXPECT_EQ(table.problems[4], "C: no IOKitPersonalities dictionary");
}

TEST(Personalities, Matching) {
    Personality any_interface{"P", "Any", false, 0, 0x7A3D, 0x0C41, std::nullopt};
    Personality interface_one{"P", "One", false, 0, 0x7A3D, 0x0C42, 1u};
    // Shares vendor and product with Any, so only the Bluetooth side of the identity can tell the
    // two apart.
    Personality bluetooth{"P", "Bt", true, 2, 0x7A3D, 0x0C41, std::nullopt};
    const std::vector<Personality> all{any_interface, interface_one, bluetooth};
    struct Case {
        HardwareIdentity device;
        const char *match; // name of the matching personality, or null
    };
    // A personality without an interface number takes any interface, so interface 3 still gives
    // Any. One asks for interface 1, so the same product on interface 0 matches nothing. A device
    // starting with 3 has the ids of both Any and Bt, yet must fall back to neither.
    const Case cases[] = {
        {{0, 0x7A3D, 0x0C41, 0}, "Any"},   {{0, 0x7A3D, 0x0C41, 3}, "Any"},
        {{0, 0x7A3D, 0x0C42, 1}, "One"},   {{0, 0x7A3D, 0x0C42, 0}, nullptr},
        {{2, 0x7A3D, 0x0C41, 0}, "Bt"},    {{3, 0x7A3D, 0x0C41, 0}, nullptr},
        {{0, 0x7A3E, 0x0C41, 0}, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(describe(c.device));
        const Personality *p = match_personality(all, c.device);
        // Null is turned into a word that no personality uses, so a wrong match and an absent one
        // both fail with readable text.
        EXPECT_EQ(p ? p->name : "none", c.match ? c.match : "none");
    }
}

} // namespace
} // namespace qd::driver
