// Writes the udev rule of an installation from the device database: one line per device, so
// that a device added to the database is tagged on the machines that install it.
//
//   qd_udev_rules OUTPUT DEVICE.plist ...
#include "qd_plist_file.h"

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using qd::cf::Dictionary;
using qd::cf::Number;

// Linux's bus numbers of the input layer, as the kernel shows them in id/bustype.
constexpr const char *kBusUSB = "0003";
constexpr const char *kBusBluetooth = "0005";

bool is_hex4(const std::string &text) {
    if (text.size() != 4)
        return false;
    for (const unsigned char c : text)
        if (!std::isxdigit(c))
            return false;
    return true;
}

std::string lower(std::string text) {
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The rule line of the one device a database file holds, or an error message.
bool device_line(const std::string &file, std::string &line, std::string &error) {
    auto plist = qd::cf::read_plist_dictionary(file);
    if (!plist) {
        error = plist.error().message;
        return false;
    }
    for (const auto &entry : *plist) {
        const auto *device = entry.value.as<Dictionary>();
        if (!device)
            continue;
        const auto vendor = device->find_as<std::string>("VendorID");
        const auto product = device->find_as<std::string>("ProductID");
        if (!vendor || !product || !is_hex4(*vendor) || !is_hex4(*product)) {
            error = "device " + entry.key + " has no VendorID and ProductID of 4 hex digits";
            return false;
        }
        const Number *bluetooth = device->find_as<Number>("BluetoothIDSource");
        const bool on_bluetooth = bluetooth && bluetooth->get<long long>() != 0;
        line = "SUBSYSTEM==\"input\", KERNEL==\"event*\", ATTRS{id/bustype}==\"" +
               std::string(on_bluetooth ? kBusBluetooth : kBusUSB) + "\", ATTRS{id/vendor}==\"" +
               lower(*vendor) + "\", ATTRS{id/product}==\"" + lower(*product) +
               "\", ENV{QUILLDECK_DEVICE}=\"" + entry.key + "\"";
        return true;
    }
    error = "no device in the file";
    return false;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: qd_udev_rules OUTPUT DEVICE.plist ...\n");
        return 2;
    }
    std::string rules =
        "# Quilldeck: the devices the driver takes over, and the virtual device it writes to.\n"
        "# Made from the device database when the packages are built.\n"
        "ACTION==\"remove\", GOTO=\"quilldeck_end\"\n"
        "\n"
        "# The supported mice and trackballs, by bus, vendor and product; `udevadm info` shows\n"
        "# QUILLDECK_DEVICE, the database's name of the model.\n";
    for (int i = 2; i < argc; ++i) {
        std::string line, error;
        if (!device_line(argv[i], line, error)) {
            std::fprintf(stderr, "qd_udev_rules: %s: %s\n", argv[i], error.c_str());
            return 1;
        }
        rules += line + "\n";
    }
    rules += "\n"
             "# The driver's virtual pointer and keyboard: the node exists from boot (the module\n"
             "# loads on first open) and stays root's, as the driver runs as root.\n"
             "KERNEL==\"uinput\", SUBSYSTEM==\"misc\", OPTIONS+=\"static_node=uinput\"\n"
             "\n"
             "LABEL=\"quilldeck_end\"\n";
    if (auto written = qd::cf::write_file_atomically(argv[1], rules); !written) {
        std::fprintf(stderr, "qd_udev_rules: %s: %s\n", argv[1], written.error().message.c_str());
        return 1;
    }
    return 0;
}
