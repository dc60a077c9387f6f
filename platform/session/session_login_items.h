// The login window's login items, which qdsessiond starts once when the session begins.
#pragma once

#include <string>
#include <vector>

namespace qd::session {

// Where the login items live: the login window's preference domain, the key of its item array
// and, in each item (a dictionary), the keys of its path and its hide flag. The same values sit
// in the "Strings" tables of the programs that edit the list.
struct LoginItemKeys {
    std::string domain = "loginwindow";
    std::string array_key = "AutoLaunchedApplicationDictionary";
    std::string hide_key = "Hide";
    std::string path_key = "Path";
};

struct LoginItem {
    std::string path;
    bool hide = false;
};

// The items for all users (any user, current host) and then those of the current user (current
// user, any host); a path listed in both comes once. Entries that are not dictionaries or have
// no path string are skipped.
std::vector<LoginItem> read_login_items(const LoginItemKeys &keys = {});

// The preferences host (System Preferences), which opens preference panes.
std::string preferences_host_program();

// What opening an item runs, as a program and its arguments: an application bundle's
// executable (Contents/MacOS/ and its CFBundleExecutable); a preference pane (a folder ending in
// ".prefPane") in the preferences host, with "--pane PATH"; or the item itself when it is an
// executable file. Empty for anything else (a document, a missing file, a pane while no
// preferences host is installed).
std::vector<std::string> item_command(const std::string &path);

// Starts an item as a detached process of the session (no shell is involved); documents go to
// xdg-open. False when nothing could be started.
bool open_item(const std::string &path);

} // namespace qd::session
