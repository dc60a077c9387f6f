#include "personagen.h"

#include "qd_bundle.h"
#include "qd_describer.h"
#include "qd_devices.h"
#include "qd_paths.h"
#include "qd_plist_file.h"

#include <cstdio>
#include <new>
#include <pwd.h>
#include <syslog.h>

using qd::cf::Dictionary;
using qd::cf::Number;
using qd::cf::Value;

namespace {

constexpr const char *kDriverPlugIns = "/System/Library/Extensions/TavrenholmMouseDriver.kext/"
                                       "Contents/PlugIns/";

// Each array element is printed as one line; neighbouring literals without a comma between them
// join into a single element.
constexpr const char *kUsage[] = {
    "personagen [-d <dirt path>] [-p <plist path>] [-v]",
    "    -d <dirt path>      - Specifies the path to the QDDevices.qddev bundle",
    "                          (Defaults to installed QDDevices.qddev)",
    "    -p <plist path>     - Specifies the path to a USB Kext Info.plist file",
    "    -b <plist path>     - Specifies the path to a Bluetooth Kext Info.plist file",
    "    -v                  - Display verbose details on the program execution",
    "\nThis program reads an QDDevices.qddev DIRT bundle and uses the VID/PID pairs listed in",
    "the bundle to modify the Info.plist of one of the two USB based kexts or the Bluetooth",
    "based kext in the Quilldeck driver.  The IOKitPersonalities dictionary in that Info.plist "
    "file",
    "is completely replaced with a list of personalities, one for each USB or Bluetooth VID/PID "
    "pair",
    "in the DIRT bundle.\n",
    "For USB kexts, the idVendor and idProduct fields in each entry of the new personalities "
    "list is",
    "filled in with the VID and PID from the DIRT bundle, but the remaining fields in each "
    "personality",
    "are copied from the first personality in the original IOKitPersonalities dictionary which "
    "has been",
    "replaced.  For Bluetooth kexts, the tqdBluetoothIDSource, tqdVendorID, and tqdProductID "
    "fields are",
    "filled in from the DIRT bundle and the remaining fields are copied.\n",
    "The result in both cases is then written back out over the old Info.plist file in place.",
    "\nNote that in order for the writing to work, the calling program MUST have permissions to",
    "write the Info.plist file.  For the default settings, which change the kexts in the system",
    "folders, this means the program must be run as root.",
    "\nOnly one of the -p or -b flags may be specified at a time.  If neither one is specified, "
    "then",
    "all three of our current USB and Bluetooth kexts installed in the System folder are "
    "updated.",
};

void print_usage() {
    for (const char *line : kUsage)
        std::printf("%s\n", line);
}

// "~" and "~user" at the start name home folders; nothing when the user is unknown.
std::optional<std::string> expand_tilde(const std::string &path) {
    // A path without a leading tilde, the empty one included, comes back unchanged.
    if (path.empty() || path[0] != '~')
        return path;
    const std::size_t slash = path.find('/');
    // The name lies between the tilde and the first slash. For "~guest/a.plist" the slash is at 6,
    // so five characters give "guest" and the rest is "/a.plist". For "~/a.plist" the count is 0
    // and the name is empty, which means the current home folder.
    const std::string user = path.substr(1, slash == std::string::npos ? slash : slash - 1);
    const std::string rest = slash == std::string::npos ? "" : path.substr(slash);
    if (user.empty())
        return qd::cf::home_directory() + rest;
    // getpwnam returns storage that a later call may overwrite, so the folder is copied into a
    // string before returning.
    const passwd *pw = ::getpwnam(user.c_str());
    if (!pw || !pw->pw_dir)
        return std::nullopt;
    return std::string(pw->pw_dir) + rest;
}

// A device number; absent, or not a number, counts as 0.
unsigned long device_number(const Dictionary &device, std::string_view key) {
    // The value is looked up first and its type checked second, so a missing key and a value of
    // the wrong type end in the same 0. For BluetoothIDSource that 0 makes the device count as
    // USB.
    const Value *value = qd_device_find_key(device, key);
    const Number *number = value ? value->as<Number>() : nullptr;
    return number ? number->get<unsigned long>() : 0;
}

// A hexadecimal device id; absent, or not text, counts as 0.
unsigned long device_hex(const Dictionary &device, std::string_view key) {
    const Value *value = qd_device_find_key(device, key);
    const auto text = value ? value->as<std::string>() : std::nullopt;
    // A result of 0 for a vendor or product makes build_personality_list pass over the device.
    return text ? axtoul(*text) : 0;
}

// Numbers in personalities are stored as unsigned longs.
Value unsigned_long(unsigned long value) {
    // The IDs come from axtoul and have at most 32 bits, so they stay positive in the signed
    // 64-bit type.
    return Value(Number::of_type(qd::cf::NumberType::Long, static_cast<int64_t>(value)));
}

} // namespace

std::string personagen_default_dirt_path() {
    return qd::cf::system_path("/Library/Application Support/Tavrenholm/Quilldeck.prefPane/"
                               "Contents/Resources/Support/QDDevices.qddev");
}

// 1 selects the first plug-in; any other number selects the second.
std::string personagen_default_usb_plist_path(int which) {
    return qd::cf::system_path(std::string(kDriverPlugIns) +
                               (which == 1 ? "TQDUSBHIDMouse" : "TQDUSBMouseAlt") +
                               ".kext/Contents/Info.plist");
}

std::string personagen_default_bluetooth_plist_path() {
    return qd::cf::system_path(std::string(kDriverPlugIns) +
                               "TQDBluetoothHIDMouse.kext/Contents/Info.plist");
}

// Each accepted character shifts the value by four bits: "046d" runs through 0, 4, 0x46 and 0x46d,
// which is 1133. A "0x" prefix is not understood: the 'x' ends the number and leaves 0.
unsigned long axtoul(std::string_view text) {
    unsigned long value = 0;
    // Eight characters of four bits each fill 32 bits, so the shift cannot overflow an unsigned
    // long.
    for (std::size_t i = 0; i < text.size() && i < 8; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        unsigned long digit;
        // The low four bits of '0' (0x30) to '9' (0x39) are the digit's value.
        if (c >= 0x2A && c <= 0x3F)
            digit = c & 0x0F;
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            break;
        value = value << 4 | digit;
    }
    return value;
}

// A file that cannot be read, or has another version, is skipped without failing the load. A
// bundle that opens but holds no usable file therefore gives an empty vector, which callers must
// tell apart from nothing.
std::optional<std::vector<Dictionary>> load_dirt_devices(const std::string &dirt_path) {
    auto bundle = qd::cf::Bundle::open(dirt_path);
    if (!bundle)
        return std::nullopt;
    std::vector<Dictionary> devices;
    for (const std::string &path : bundle->resource_paths("plist")) {
        auto file = qd::cf::read_plist_dictionary(path);
        if (!file)
            continue;
        const auto version = file->find_as<std::string>("Version");
        if (!version || *version != kQDDevicesVersion)
            continue;
        // The version key has to go before the device is stored, because build_personality_list
        // takes the dictionary's first key as the device key.
        file->remove("Version");
        devices.push_back(std::move(*file));
    }
    return devices;
}

std::optional<Dictionary> build_personality_list(const std::vector<Dictionary> &devices,
                                                 const Dictionary &personality_template,
                                                 bool bluetooth, bool verbose) {
    std::optional<Dictionary> list;
    try {
        list.emplace();
    } catch (const std::bad_alloc &) {
        syslog(LOG_ERR, "Unable to allocate Personality Array\n");
        return std::nullopt;
    }
    for (const Dictionary &device : devices) {
        // The values are read before the device is judged; absent ones are 0, so the test below
        // needs no separate checks for missing keys.
        const unsigned long vendor = device_hex(device, "VendorID");
        const unsigned long product = device_hex(device, "ProductID");
        const unsigned long source = device_number(device, "BluetoothIDSource");
        const unsigned long interface = device_number(device, "InterfaceNumber");
        const unsigned long special_keys = device_number(device, "SpecialKeys");
        const unsigned long keyboard = device_number(device, "KeyboardID");
        // Points into the device, which stays unchanged for the whole pass. An empty dictionary
        // has no first key and can never qualify.
        const std::string *key = device.empty() ? nullptr : &device.key_at(0);

        // A nonzero source means Bluetooth and zero means USB, so a device with both IDs set
        // qualifies for exactly one kind. With VendorID "046d", ProductID "c077" and no
        // BluetoothIDSource it is added in the USB runs and passed over in the Bluetooth run.
        const bool qualifies =
            key && vendor != 0 && product != 0 && (bluetooth ? source != 0 : source == 0);
        if (!qualifies) {
            if (verbose) {
                syslog(LOG_NOTICE, "Not adding personality for current dictionary:\n");
                Value shown = device;
                QDCFKeyShow(key ? *key : "Unknown Device", &shown);
            }
            continue;
        }
        try {
            // A fresh copy for each device, so nothing set for one device leaks into the next.
            // Fields that are not set below keep the template's values.
            Dictionary personality = personality_template;
            if (bluetooth) {
                if (verbose)
                    syslog(LOG_NOTICE,
                           "Adding Bluetooth personality for %s - BluetoothIDSource=%ld, "
                           "VendorID=%ld, ProductID=%ld\n",
                           key->c_str(), static_cast<long>(source), static_cast<long>(vendor),
                           static_cast<long>(product));
                personality.set("VendorIDSource", unsigned_long(source));
                personality.set("VendorID", unsigned_long(vendor));
                personality.set("ProductID", unsigned_long(product));
            } else {
                if (verbose)
                    syslog(LOG_NOTICE,
                           "Adding USB personality for %s - VendorID=%ld, ProductID=%ld, "
                           "InterfaceNumber=%ld, SpecialKeys=%ld, KeyboardID=%ld\n",
                           key->c_str(), static_cast<long>(vendor), static_cast<long>(product),
                           static_cast<long>(interface), static_cast<long>(special_keys),
                           static_cast<long>(keyboard));
                // These five are set for every USB device, so a key the device lacks becomes 0
                // instead of keeping the template's value.
                personality.set("idVendor", unsigned_long(vendor));
                personality.set("idProduct", unsigned_long(product));
                personality.set("bInterfaceNumber", unsigned_long(interface));
                personality.set("SpecialKeys", unsigned_long(special_keys));
                personality.set("KeyboardID", unsigned_long(keyboard));
                // These are set only when the device has them; otherwise whatever the template
                // holds stays in place.
                for (const char *copied : {"MouseReportID", "KeyIdent", "KeyBehavior"})
                    if (const Value *value = qd_device_find_key(device, copied))
                        personality.set(copied, *value);
            }
            list->set(*key, std::move(personality));
        } catch (const std::bad_alloc &) {
            // Running out of memory gives up the whole list instead of returning a shortened one,
            // and the caller then leaves the file alone.
            syslog(LOG_ERR, "Unable to allocate Personality\n");
            return std::nullopt;
        }
    }
    return list;
}

int update_plist_from_dirt(const std::string &plist_path, const std::vector<Dictionary> &devices,
                           bool bluetooth, bool verbose) {
    auto info = qd::cf::read_plist_dictionary(plist_path);
    if (!info) {
        syslog(LOG_ERR, "Unable to load driver Info.plist at %s\n", plist_path.c_str());
        return kPersonagenNoInfoPlist;
    }
    // The template pointer refers into info, so info must stay alive and unmodified until the list
    // is built. The new list therefore goes into a copy, further down.
    const Dictionary *personalities = info->find_as<Dictionary>("IOKitPersonalities");
    const Dictionary *personality_template = personalities && !personalities->empty()
                                                 ? personalities->value_at(0).as<Dictionary>()
                                                 : nullptr;
    // Covers a missing dictionary, an empty one and a first entry that is not a dictionary.
    // Without a template there is nothing to supply the fields the database does not hold.
    if (!personality_template)
        return kPersonagenNoTemplate;

    auto list = build_personality_list(devices, *personality_template, bluetooth, verbose);
    if (!list)
        return kPersonagenNoPersonalities;

    std::optional<Dictionary> updated;
    try {
        // Copying the whole dictionary carries over the other keys of the Info.plist; only the
        // personalities are replaced.
        updated.emplace(*info);
    } catch (const std::bad_alloc &) {
        syslog(LOG_ERR, "Unable to make mutable dictionary\n");
        return kPersonagenNoMutableCopy;
    }
    updated->set("IOKitPersonalities", std::move(*list));
    Value whole = std::move(*updated);
    if (verbose)
        QDCFKeyShow("TQDPersonagen - Writing New plist:", &whole);

    // This is the only write, and each failure above returns before it.
    if (!qd::cf::write_plist(plist_path, whole)) {
        syslog(LOG_ERR, "Unable to write plist file at %s.  Not running as root, perhaps?\n",
               plist_path.c_str());
        return kPersonagenWriteFailed;
    }
    return kPersonagenOK;
}

int personagen_main(int argc, char **argv) {
    std::optional<std::string> dirt_path;
    std::optional<std::string> target;
    bool target_bluetooth = false, verbose = false;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-d" || arg == "-p" || arg == "-b") {
            if (i + 1 >= argc) {
                std::printf("%s\n", arg == "-d" ? "personagen - missing DIRT path"
                                                : "personagen - missing Info.plist path");
                print_usage();
                return kPersonagenBadCommandLine;
            }
            const std::string path = argv[++i];
            if (arg == "-d") {
                dirt_path = path;
            } else {
                // "-p" and "-b" name the same target; the last one counts.
                target = expand_tilde(path).value_or(path);
                target_bluetooth = arg == "-b";
            }
        } else if (arg == "--help" || arg == "-h") {
            // Asked anywhere, help answers and nothing is rewritten.
            print_usage();
            return kPersonagenOK;
        } else if (arg == "--version") {
            std::printf("personagen %s\n", QD_VERSION);
            return kPersonagenOK;
        } else if (arg == "-v") {
            verbose = true;
        } else if (arg.starts_with("-ps")) {
            // The process serial number a graphical launch adds.
        } else {
            std::printf("personagen - unknown argument: %s\n", arg.c_str());
            print_usage();
            return kPersonagenBadCommandLine;
        }
    }

    const std::string shown_dirt = dirt_path.value_or(personagen_default_dirt_path());
    std::optional<std::string> expanded =
        dirt_path ? expand_tilde(*dirt_path) : std::optional(shown_dirt);
    std::optional<std::vector<Dictionary>> devices;
    if (expanded)
        devices = load_dirt_devices(*expanded);
    if (!devices) {
        syslog(LOG_ERR, "Unable to load DIRT property lists at %s\n", shown_dirt.c_str());
        return kPersonagenNoDIRT;
    }

    if (target)
        return update_plist_from_dirt(*target, *devices, target_bluetooth, verbose);
    const std::pair<std::string, bool> plugins[] = {
        {personagen_default_usb_plist_path(1), false},
        {personagen_default_usb_plist_path(2), false},
        {personagen_default_bluetooth_plist_path(), true},
    };
    for (const auto &[path, bluetooth] : plugins)
        if (int status = update_plist_from_dirt(path, *devices, bluetooth, verbose))
            return status;
    return kPersonagenOK;
}
