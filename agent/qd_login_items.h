// The agent's login items in the login window's preferences, and the localised-string loader
// that the agent and the login-item tools share. The login window's domain and keys, the
// agent's file name and the names that identify this product's items all come from the
// running program's "Strings" table, so this module carries no literal of the login window.
#pragma once

#include "qd_plist.h"

#include <optional>
#include <string>
#include <string_view>

// The bundle the strings and the agent's path are taken from: the running program's own,
// unless a test or a host program names another (nothing = back to the running program's).
void set_qd_main_bundle(std::optional<std::string> bundle_path);

// The localised value of key in table of the main bundle; nothing when it is missing, empty or
// the key itself.
std::optional<std::string> loadString(std::string_view key, std::string_view table);
// "keyStringID_<id>" in "Strings".
std::optional<std::string> loadStringResource(int id);
// "keyStringList_<list>_<index>" in "Strings".
std::optional<std::string> loadStrListResource(int list, int index);

// String numbers of the "Strings" table.
enum : int {
    kQDBackgroundAppNameID = 228, // the agent's file name
    kQDLoginItemNamesList = 229,  // list of the file names of this product's login items
    kQDLoginPrefDomainID = 230,   // the login window's preference domain
    kQDLoginArrayKeyID = 231,     // key of its login-item array
    kQDLoginHideKeyID = 232,      // key of an entry's hide flag
    kQDLoginPathKeyID = 233,      // key of an entry's path
};

// Loads whichever of the four login-window identifiers are not loaded yet; true when all are.
bool getPreferenceIdentifiers();
void cleanupPreferenceIdentifiers();

// allUsers: any user on this host; otherwise the current user on any host.
//
// A copy of the scope's login-item array after synchronising (empty when there is none);
// nothing when the identifiers cannot be loaded or the scope cannot be read (its file is
// unreadable or broken, or its item list is no array): such a scope is left alone.
std::optional<qd::cf::Array> getLoginItemsArray(bool allUsers);
// Stores the array as the scope's login items and writes them. When they cannot be written
// (no right to the all-users scope, ...) the scope keeps what it held, for this process too,
// and the result is false.
bool updateLoginArrayAndRelease(qd::cf::Array array, bool allUsers);

// Entries that are not dictionaries or have no path are never matched. A path matches a name
// when it ends with it (exactly, case included); an empty name matches nothing.
bool findLoginItem(const qd::cf::Array &array, std::string_view name);
bool deleteLoginItem(qd::cf::Array &array, std::string_view name);
bool appendLoginItem(qd::cf::Array &array, std::string_view path);
// deleteLoginItem for every name of list 229.
bool removeAllQDLoginItems(qd::cf::Array &array);
// Appends the entry for the agent: string 228 in the folder that holds the running program's
// bundle. Prints what failed on standard error and appends nothing when a step fails.
bool addQDLoginItem(qd::cf::Array &array);

// Whether some entry of the scope has a name of list 229.
bool detectLoginItems(bool allUsers);
// Deletes every entry of the scope with a name of list 229; writes only if one was deleted.
void removeLoginItems(bool allUsers);
// Replaces the scope's entries of this product by one entry for the agent and writes the
// scope if anything changed; true when the entry was added (detectLoginItems tells whether
// the write went through).
bool enrollLoginItems(bool allUsers);
// The agent is a login item for all users: drop the current user's duplicate entries.
void removeUnusedLoginItem();
