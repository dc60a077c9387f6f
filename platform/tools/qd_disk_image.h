// Disk images: on this platform an image is an archive (tar, optionally compressed, or any
// format libarchive reads), and attaching it unpacks it into a mount folder below the root's
// "/Volumes", named after the archive's volume name (its single top folder, else the file
// name without its extension). Detaching removes that folder. The paths the update scripts
// use ("/Volumes/<name>/...") therefore work as they expect.
#pragma once

#include "qd_result.h"

#include <string>

namespace qd::tools {

// Unpacks image and answers the mount folder. Entries that would leave the folder (absolute
// names, "..", links pointing out) are refused, and so is a mount folder that exists already.
qd::cf::Result<std::string> attach_disk_image(const std::string &image_path);
// Removes a mount folder made by attach_disk_image.
qd::cf::Result<void> detach_disk_image(const std::string &mount_point);

// The program to run for one of the system's tools: "/usr/bin/hdiutil" is this platform's
// stand-in in the installation's tools folder; any other path is returned as it is.
std::string system_tool_path(const std::string &tool);

} // namespace qd::tools
