/*
 * Reads which devices the plug-ins drive and finds the personality for a given device. Loading
 * walks the plug-in bundles in name order and turns each usable entry into a Personality; whatever
 * cannot be used becomes a line in the table's problems and does not stop the rest. Matching then
 * takes the first personality that fits, so the order made while loading decides between
 * overlapping ones.
 */
#include "qd_driver_personalities.h"

#include "qd_paths.h"
#include "qd_plist_file.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

namespace qd::driver {

namespace {

namespace fs = std::filesystem;
using qd::cf::Dictionary;
using qd::cf::Number;

// A matching key: a number that fits the 32-bit property the system compares it with.
std::optional<uint32_t> match_number(const Dictionary &personality, const char *key) {
    const Number *number = personality.find_as<Number>(key);
    return number ? number->exact<uint32_t>() : std::nullopt;
}

// The personality's matching keys, or nothing when it names no device we could recognise.
std::optional<Personality> read_personality(const std::string &plugin, const std::string &name,
                                            const Dictionary &entry) {
    Personality p;
    p.plugin = plugin;
    p.name = name;
    // The USB keys are tried first, so an entry that carries both kinds counts as USB. If either
    // USB number is missing, the Bluetooth keys get their turn.
    auto vendor = match_number(entry, "idVendor"), product = match_number(entry, "idProduct");
    if (vendor && product) {
        p.vendor = *vendor;
        p.product = *product;
        p.interface_number = match_number(entry, "bInterfaceNumber");
        // The key is there but its value is no usable number. Keeping the personality with an
        // empty interface would make it match any interface, so it is refused as a whole.
        if (entry.contains("bInterfaceNumber") && !p.interface_number)
            return std::nullopt;
        return p;
    }
    auto source = match_number(entry, "VendorIDSource");
    vendor = match_number(entry, "VendorID");
    product = match_number(entry, "ProductID");
    // All three Bluetooth keys are required; a vendor and product without their source do not
    // identify a device here.
    if (source && vendor && product) {
        p.bluetooth = true;
        p.vendor_id_source = *source;
        p.vendor = *vendor;
        p.product = *product;
        return p;
    }
    return std::nullopt;
}

} // namespace

// The kind of device is compared along with the numbers, so a USB personality does not take a
// Bluetooth device of equal vendor and product. A USB personality without an interface number
// takes any interface; one with interface 1 refuses interface 0.
bool Personality::matches(const HardwareIdentity &device) const {
    if (bluetooth != device.bluetooth() || vendor != device.vendor || product != device.product)
        return false;
    if (bluetooth)
        return vendor_id_source == device.bluetooth_id_source;
    return !interface_number || *interface_number == device.interface_number;
}

std::string default_driver_bundle_path() {
    return qd::cf::system_path("/System/Library/Extensions/TavrenholmMouseDriver.kext");
}

PersonalityTable load_personalities(const std::string &driver_bundle_path) {
    PersonalityTable table;
    const fs::path plugins = fs::path(driver_bundle_path) / "Contents" / "PlugIns";
    std::vector<fs::path> bundles;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(plugins, ec))
        if (entry.path().extension() == ".kext")
            bundles.push_back(entry.path());
    // A folder that cannot be opened gives one problem and an empty table, not an exception, so
    // the driver can still start without personalities.
    if (ec) {
        table.problems.push_back(plugins.string() + ": " + ec.message());
        return table;
    }
    // A directory is listed in no fixed order. Sorting makes the first match the same on each
    // machine and each run.
    std::sort(bundles.begin(), bundles.end());
    for (const fs::path &bundle : bundles) {
        const std::string plugin = bundle.stem().string();
        const std::string info = (bundle / "Contents" / "Info.plist").string();
        auto dictionary = qd::cf::read_plist_dictionary(info);
        if (!dictionary) {
            // An unreadable plug-in is noted and skipped, so the remaining ones still load.
            table.problems.push_back(info + ": " + dictionary.error().message);
            continue;
        }
        const Dictionary *list = dictionary->find_as<Dictionary>("IOKitPersonalities");
        if (!list) {
            table.problems.push_back(plugin + ": no IOKitPersonalities dictionary");
            continue;
        }
        for (const Dictionary::Entry &entry : *list) {
            const Dictionary *personality = entry.value.as<Dictionary>();
            auto p = personality ? read_personality(plugin, entry.key, *personality) : std::nullopt;
            if (p)
                table.personalities.push_back(std::move(*p));
            else
                table.problems.push_back(plugin + ": personality '" + entry.key +
                                         "' names no USB or Bluetooth device");
        }
    }
    return table;
}

// The result points into the given vector and holds only until that vector is changed or
// destroyed.
const Personality *match_personality(const std::vector<Personality> &personalities,
                                     const HardwareIdentity &device) {
    for (const Personality &p : personalities)
        if (p.matches(device))
            return &p;
    return nullptr;
}

// The longest text, a Bluetooth device with full 32-bit numbers, takes 64 characters, so 96 bytes
// leave room. Four hexadecimal digits are the minimum width; larger numbers print in full.
std::string describe(const HardwareIdentity &device) {
    char text[96];
    if (device.bluetooth())
        std::snprintf(text, sizeof text, "Bluetooth source %u vendor 0x%04x product 0x%04x",
                      device.bluetooth_id_source, device.vendor, device.product);
    else
        std::snprintf(text, sizeof text, "USB vendor 0x%04x product 0x%04x interface %u",
                      device.vendor, device.product, device.interface_number);
    return text;
}

} // namespace qd::driver
