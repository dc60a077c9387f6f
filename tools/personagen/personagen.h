// personagen: rewrites the driver plug-ins' "IOKitPersonalities" from the device database, one
// personality per device of the plug-in's kind, each a copy of the plug-in's first personality
// with the device's identifiers filled in.
#pragma once

#include "qd_plist.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Exit statuses.
enum : int {
    kPersonagenOK = 0,
    kPersonagenBadCommandLine = -1,
    kPersonagenNoDIRT = -2,
    kPersonagenNoInfoPlist = -3,
    kPersonagenNoTemplate = -4,
    kPersonagenNoPersonalities = -5,
    kPersonagenNoMutableCopy = -6,
    kPersonagenWriteFailed = -7,
};

// The installed files, below the system root.
std::string personagen_default_dirt_path();
std::string personagen_default_usb_plist_path(int which); // 1 or 2
std::string personagen_default_bluetooth_plist_path();

// Hexadecimal text → number: at most 8 characters from the start; '*' to '?' (the digits
// among them) count their low four bits, 'a'-'f' and 'A'-'F' 10 to 15, anything else ends
// the number.
unsigned long axtoul(std::string_view text);

// The database's device files: every "plist" resource of the bundle that reads as a
// dictionary with "Version" "2.0.0", without that key. Nothing when the bundle cannot be
// opened.
std::optional<std::vector<qd::cf::Dictionary>> load_dirt_devices(const std::string &dirt_path);

// The new "IOKitPersonalities": one copy of the template per qualifying device, under its
// device key. Nothing when it could not be built.
std::optional<qd::cf::Dictionary>
build_personality_list(const std::vector<qd::cf::Dictionary> &devices,
                       const qd::cf::Dictionary &personality_template, bool bluetooth,
                       bool verbose);

// Rewrites one plug-in "Info.plist" in place; 0 or one of the statuses above. The file is
// left as it was on every failure.
int update_plist_from_dirt(const std::string &plist_path,
                           const std::vector<qd::cf::Dictionary> &devices, bool bluetooth,
                           bool verbose);

// The whole program: command line, database, plug-ins; returns the exit status.
int personagen_main(int argc, char **argv);
