// The menu-bar extra's host: the agent loads the QDMenuExtra plug-in from its resources, drives
// it through its four functions and answers its callback (the horizontal-scrolling state and
// the menu's commands). The status item is shown exactly while the user wants it, a connected
// device has a scroll wheel, and the plug-in is loaded.
#pragma once

#include <optional>
#include <string>

// The user's wish to see the status item ("keyHideMenuExtra", the pane's 'mnex').
extern bool menuExtraVisible;
// A connected device has a scroll wheel.
extern bool menuExtraHasWheel;

// Start-up: loads the plug-in and takes the user's setting, then checks the devices.
void setupMenuExtraBundle();
// Loads the plug-in once and hands it the callback; true when it is loaded (also when the
// system is too old for it, which leaves it unloaded). Failures are printed.
bool loadMenuExtraBundle();
// Cleans the plug-in up and releases it.
void unloadMenuExtraBundle();
// The plug-in re-reads the state (driver event 16).
void updateMenuExtraBundle();
// Records the wish and tells a loaded plug-in to show the item when a wheel is there too.
void setVisibleMenuExtraBundle(bool visible);
// Asks the driver whether a connected device has a wheel (driver event 5, first activation).
void updateMenuExtraHasWheel();

// Tells a loaded plug-in which connected device's battery is low, for its tool tip (nothing
// when none is, or when the plug-in has no such entry point).
void updateMenuExtraStatusNote();
// The plug-in's callback: 1 toggles horizontal scrolling, 2 opens the preference pane, -1
// answers whether horizontal scrolling is on.
int menuExtraCallback(int command);

// Whether the plug-in is loaded.
bool menuExtraLoaded();
// The bundle among whose resources the plug-in is: the agent's own unless a test names
// another (std::nullopt: the agent's own again).
void set_menu_extra_host_bundle(std::optional<std::string> bundle_path);
// Unloads the plug-in and forgets the wish and the wheel (tests run several agents in turn).
void reset_menu_extra_state();
