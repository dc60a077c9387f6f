// The shipped device database and the agent's strings table: what the programs that read them
// rely on.
#include "qd_devices.h"
#include "qd_devices_check.h"
#include "qd_plist_file.h"
#include "qd_strings.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

namespace {

using qd::cf::Bundle;

std::string joined(const std::vector<std::string> &lines) {
    std::string out;
    for (const auto &l : lines)
        out += l + "\n";
    return out;
}

TEST(ShippedDeviceDatabase, SourceAndStagedBundlesPassTheCheck) {
    // The source holds the drawings of the pictures; the staged bundle what the build rendered.
    const std::pair<const char *, std::vector<std::string>> bundles[] = {
        {QD_DEVICES_SOURCE, {"svg"}}, {QD_DEVICES_BUNDLE, {"tiff"}}};
    for (const auto &[path, pictures] : bundles) {
        SCOPED_TRACE(path);
        auto bundle = Bundle::open(path);
        ASSERT_TRUE(bundle.ok()) << bundle.error().message;
        const device_database_report report = check_device_database(*bundle, pictures);
        EXPECT_TRUE(report.problems.empty()) << joined(report.problems);
        EXPECT_GE(report.devices, 6u);
        EXPECT_EQ(report.files, report.devices);
    }
}

// Every device can be shown: the pane loads its layout and pictures it.
TEST(ShippedDeviceDatabase, EveryDeviceHasALayoutAndAPicture) {
    auto bundle = Bundle::open(QD_DEVICES_BUNDLE);
    ASSERT_TRUE(bundle.ok());
    std::size_t devices = 0;
    for (const auto &path : bundle->resource_paths("plist")) {
        auto file = qd::cf::read_plist_dictionary(path);
        ASSERT_TRUE(file.ok()) << path;
        for (const auto &entry : *file) {
            const auto *device = entry.value.as<qd::cf::Dictionary>();
            if (device == nullptr)
                continue;
            ++devices;
            EXPECT_NE(qd_device_find_key(*device, "ButtonLayoutNib"), nullptr) << entry.key;
            EXPECT_NE(qd_device_find_key(*device, "DeviceIcon"), nullptr) << entry.key;
        }
    }
    EXPECT_EQ(devices, 7u);
}

// The product line the pane, the acceleration classes and the alerts are tried against.
TEST(ShippedDeviceDatabase, CoversTheProductLine) {
    auto bundle = Bundle::open(QD_DEVICES_BUNDLE);
    ASSERT_TRUE(bundle.ok());
    const auto table = device_properties_copy(*bundle);
    ASSERT_TRUE(table.has_value());
    // The agent finds the database beside its own bundle.
    set_dirt_host_bundle(std::string(QD_DEVICES_BUNDLE) + "/../Quilldeck Background.app");
    std::set<std::pair<int, int>> kinds; // (button count, device type)
    bool ring = false, rechargeable_wireless = false, bluetooth = false;
    for (const qd_device_descriptor &d : *table) {
        kinds.insert({d.button_count, d.dev_type});
        ring = ring || d.has_ring;
        bluetooth = bluetooth || d.bluetooth_id_source != 0;
        std::string key;
        int64_t recharge = 0;
        EXPECT_EQ(get_lobat_info_from_DIRT(d.unique_id, &key, &recharge), 0) << d.unique_id;
        EXPECT_FALSE(key.empty());
        rechargeable_wireless = rechargeable_wireless || (d.wireless_battery_id && recharge);
    }
    set_dirt_host_bundle(std::nullopt);
    for (int buttons : {2, 4, 8})
        for (int type : {1, 2}) // mouse, trackball
            EXPECT_TRUE(kinds.count({buttons, type})) << buttons << " buttons, type " << type;
    EXPECT_TRUE(ring);
    EXPECT_TRUE(bluetooth);
    EXPECT_TRUE(rechargeable_wireless);
}

// Every key of the descriptor and of the pane and personagen is used by some device.
TEST(ShippedDeviceDatabase, UsesEveryDeviceKey) {
    auto bundle = Bundle::open(QD_DEVICES_SOURCE);
    ASSERT_TRUE(bundle.ok());
    std::set<std::string> used;
    std::function<void(const qd::cf::Dictionary &)> collect = [&](const qd::cf::Dictionary &d) {
        for (const auto &entry : d) {
            used.insert(entry.key);
            if (const auto *nested = entry.value.as<qd::cf::Dictionary>())
                collect(*nested);
        }
    };
    for (const auto &path : bundle->resource_paths("plist")) {
        auto file = qd::cf::read_plist_dictionary(path);
        ASSERT_TRUE(file.ok()) << path;
        collect(*file);
    }
    for (const auto &rule : qd_device_key_rules())
        EXPECT_TRUE(used.count(rule.key)) << rule.key;
}

TEST(ShippedAgentStrings, HoldsEveryStringTheAgentLoads) {
    auto bytes = qd::cf::read_file_bytes(QD_AGENT_STRINGS);
    ASSERT_TRUE(bytes.ok()) << QD_AGENT_STRINGS;
    auto table = qd::cf::parse_strings_table(*bytes);
    ASSERT_TRUE(table.ok()) << table.error().message;
    auto text = [&](const std::string &key) {
        const auto s = table->find_as<std::string>(key);
        return s ? *s : std::string();
    };
    for (int i = 1; i <= 6; ++i)
        EXPECT_FALSE(text("keyStringList_128_" + std::to_string(i)).empty()) << i;
    for (int id : {228, 230, 231, 232, 233})
        EXPECT_FALSE(text("keyStringID_" + std::to_string(id)).empty()) << id;
    EXPECT_FALSE(text("keyStringList_229_1").empty());
    // The agent's own file name is one of the names its login items are recognised by.
    EXPECT_EQ(text("keyStringList_229_1"), text("keyStringID_228"));
    // The formats take exactly what the alert passes them.
    EXPECT_EQ(text("keyStringList_128_1").find('%'), text("keyStringList_128_1").rfind('%'));
    EXPECT_NE(text("keyStringList_128_1").find("%s"), std::string::npos);
    EXPECT_EQ(text("keyStringList_128_2").find('%'), std::string::npos);
    EXPECT_NE(text("keyStringList_128_3").find("%ld"), std::string::npos);
    EXPECT_EQ(text("keyStringList_128_3").find('%'), text("keyStringList_128_3").rfind('%'));
    // The preset names and address fit the driver's fields.
    EXPECT_LE(text("keyStringList_128_4").size(), 31u);
    EXPECT_LE(text("keyStringList_128_5").size(), 31u);
    EXPECT_LE(text("keyStringList_128_6").size(), 255u);
}

} // namespace
