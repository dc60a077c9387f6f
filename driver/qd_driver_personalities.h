// The driver's plug-in personalities: which attached devices it drives.
//
// The driver bundle carries plug-ins below "Contents/PlugIns" (two for USB devices, one for
// Bluetooth devices). Each plug-in's "Info.plist" lists under "IOKitPersonalities" the devices
// it drives: a USB personality by "idVendor", "idProduct" and, when present,
// "bInterfaceNumber"; a Bluetooth personality by "VendorIDSource", "VendorID" and
// "ProductID". The daemon reads them once at start, as the system reads a loaded driver's;
// personagen rewrites them from the device database, and the next start picks them up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qd::driver {

// What an attached device tells the system about itself.
struct HardwareIdentity {
    uint32_t bluetooth_id_source = 0; // non-zero: a Bluetooth device
    uint32_t vendor = 0;
    uint32_t product = 0;
    uint32_t interface_number = 0; // USB only

    bool bluetooth() const { return bluetooth_id_source != 0; }
    friend bool operator==(const HardwareIdentity &, const HardwareIdentity &) = default;
};

struct Personality {
    std::string plugin; // the plug-in bundle's name without ".kext"
    std::string name;   // its key in "IOKitPersonalities"
    bool bluetooth = false;
    uint32_t vendor_id_source = 0; // Bluetooth only
    uint32_t vendor = 0;
    uint32_t product = 0;
    std::optional<uint32_t> interface_number; // USB; nothing matches any interface

    bool matches(const HardwareIdentity &device) const;
};

struct PersonalityTable {
    std::vector<Personality> personalities; // plug-ins by name, each in its file's order
    std::vector<std::string> problems;      // unreadable plug-ins, personalities matching nothing
};

// The driver bundle below the system root.
std::string default_driver_bundle_path();

// Every personality of every "*.kext" plug-in below the driver bundle's "Contents/PlugIns".
PersonalityTable load_personalities(const std::string &driver_bundle_path);

// The first personality that matches the device, or null.
const Personality *match_personality(const std::vector<Personality> &personalities,
                                     const HardwareIdentity &device);

// "USB vendor 0x7a3d product 0x0c41 interface 0", "Bluetooth source 2 vendor ... product ...".
std::string describe(const HardwareIdentity &device);

} // namespace qd::driver
