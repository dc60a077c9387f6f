// Interface files of the agent's bundle. The agent runs in the background and shows no menu
// bar of its own, so its nib is a property list "<name>.nib" in the bundle's resources that
// names its objects: each top-level key is an object name, its value a dictionary with a
// "Class" ("MenuBar" for a menu bar) and the object's contents ("Menus": titles).
#pragma once

#include "qd_plist.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The interface-file errors of the original nib loader.
enum : int32_t {
    kIBCarbonRuntimeCantFindNibFile = -10960,
    kIBCarbonRuntimeObjectNotOfRequestedType = -10961,
    kIBCarbonRuntimeCantFindObject = -10962,
};

// An open nib; disposing of it is destroying it.
struct nib_reference {
    std::string path;
    qd::cf::Dictionary objects;
};

// Opens "<name>.nib" among the main bundle's resources.
int32_t CreateNibReference(std::string_view name, nib_reference &out);
// Makes the nib's menu bar object `name` the process's menu bar.
int32_t SetMenuBarFromNib(const nib_reference &nib, std::string_view name);

// The menu titles of the menu bar last set (empty before).
const std::vector<std::string> &current_menu_bar();
