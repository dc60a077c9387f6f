// Consistency check of a device database bundle, for the build and for whoever edits it:
// what the agent, the pane and personagen each need from a file so that all three agree.
#pragma once

#include "qd_bundle.h"

#include <cstddef>
#include <string>
#include <vector>

struct device_database_report {
    std::size_t files = 0;   // database files examined
    std::size_t devices = 0; // devices found in them
    std::vector<std::string> problems;
};

// Every file must be a dictionary of "Version" "2.0.0" and one device (the pane and
// personagen read one device per file); every key at any depth must be a known device key of
// the right kind; "VendorID" and "ProductID" are 4 hexadecimal digits; "UniqueID" is a
// positive 32-bit number no other device has; "AccelerationTableIndex", when there, is an
// acceleration class from 1 to 5; the device key and the name it leads to are in
// the bundle's "InfoPlist" strings table; the "ButtonLayoutNib" a device names is a ".ui" file
// of the bundle and its "DeviceIcon" a picture of one of picture_types (the source tree holds
// the drawings the build renders).
device_database_report check_device_database(const qd::cf::Bundle &bundle,
                                             const std::vector<std::string> &picture_types = {
                                                 "tiff"});
