// Loading the user's settings into the driver, writing the driver's settings back to the
// user's preference file, and restoring factory settings.
//
// The user's file (domain "com.tavrenholm.quilldeck", current user, any host, key "QDPrefData")
// holds only what differs from the default file "Quilldeck_Default.plist", which ships next to
// the agent's bundle.
#pragma once

#include "qd_plist.h"
#include "qd_pref_tree.h"

#include <optional>
#include <string>

constexpr const char *QD_PREFS_APPLICATION_ID = "com.tavrenholm.quilldeck";
constexpr const char *QD_PREF_DATA_KEY = "QDPrefData";
constexpr const char *QD_PREF_VERSION_KEY = "PrefVersion";
constexpr const char *QD_DEFAULT_PREFS_FILE = "Quilldeck_Default.plist";
constexpr const char *QD_OLDEST_CONVERTED_VERSION = "3.0.0";
// The names the backup step uses, in the user's Preferences folder.
constexpr const char *QD_USER_PREFS_FILE = "com.Tavrenholm.Quilldeck.plist";
constexpr const char *QD_USER_PREFS_BACKUP = "~com.Tavrenholm.Quilldeck.plist";
constexpr const char *QD_LEGACY_PREFS_FILE = "com.tavrenholm.quilldeck.pref";
constexpr const char *QD_LEGACY_PREFS_BACKUP = "~com.tavrenholm.quilldeck.pref";

// What retore_default_prefs restores.
enum : int { QD_RESTORE_BUTTONS = 1, QD_RESTORE_ACCELERATION = 2 };

// Builds the tree of every preference key, linked in the order settings reach the driver.
pref_tree create_pref_tree();

// Called each time the agent's user session becomes active: puts the driver's buttons into a
// clean state, builds a new tree (dropping the previous one) and loads the user's settings
// into the driver. Returns the tree, which stays the current one until the next call.
pref_node *load_user_preferences();
// The tree of the last load, or null.
pref_node *current_pref_tree();
// Drops the current tree.
void release_user_preferences();

// The read pass: the default file and the user's file into the root, then every setting into
// the driver (nothing reaches the driver while the root carries the tree-only mark).
void read_plist_prefs(pref_node *tree);
// Converts a user dictionary of version "3.0.0" to the current key layout, in place.
void reconcile_old_user_plist(qd::cf::Dictionary &user, const std::string &user_version);
// The write pass: backs up the user's file, fetches every setting from the driver and stores
// what differs from the defaults. False when the user's file could not be written: the
// previous one stays, and the reason goes to the diagnostics.
bool write_plist_prefs(pref_node *tree);
// Sends the default buttons (QD_RESTORE_BUTTONS) or acceleration (QD_RESTORE_ACCELERATION) to
// the driver; 1 on success, 0 otherwise. The user's file is not touched.
int retore_default_prefs(pref_node *tree, int what);
// Copies a file of the user's Preferences folder to the backup name (replacing it), deleting
// the source when asked. A missing file succeeds without doing anything.
bool backup_pref_file(const char *file_name, const char *backup_name, bool delete_source);

// The user's value for key from the preferences (current user, any host), or nothing.
std::optional<qd::cf::Value> get_user_plist(const char *key);

void read_qd_pref_data(pref_node *node);
void write_qd_pref_data(pref_node *node);
void read_prefvers_data(pref_node *node);
void write_prefvers_data(pref_node *node);

// Where the default file is looked for: the folder holding the agent's bundle. Tests and tools
// that do not run inside the bundle name the bundle here (empty: the running program's).
void set_pref_bundle_path(std::string bundle_path);

// Called at the end of each load so that the agent tells the driver the frontmost application
// again at its next tick.
void set_forget_frontmost_application(void (*forget)());
