/*
 * Finds, adds and deletes this product's entries in the login window's item arrays, one scope (all
 * users or the current user) at a time. A change copies the scope's array, edits the copy in
 * memory, then stores it back and synchronises. The preference domain and the dictionary keys are
 * read from the main bundle's strings and cached for the process, as is the bundle itself. The
 * helpers dereference those cached identifiers unchecked, so getPreferenceIdentifiers must have
 * returned true before they run; the public functions that use them call it first. Naming another
 * bundle drops both caches together.
 */
#include "qd_login_items.h"

#include "qd_bundle.h"
#include "qd_plist_file.h"
#include "qd_preferences.h"
#include "qd_url.h"

#include <cstdio>
#include <filesystem>
#include <memory>

using qd::cf::Array;
using qd::cf::Dictionary;
using qd::cf::Value;

namespace {

struct main_bundle_state {
    std::optional<std::string> override_path;
    // Opened once: its strings tables are parsed on first use and kept.
    std::unique_ptr<qd::cf::Bundle> bundle;
    // Kept apart from bundle being null, so that a failed open is remembered too and is not
    // repeated for each string looked up.
    bool tried = false;
};

main_bundle_state &main_state() {
    static main_bundle_state state;
    return state;
}

// Returns null when the bundle could not be opened. The state keeps ownership, so the pointer must
// not be held across a call to set_qd_main_bundle, which destroys the bundle.
const qd::cf::Bundle *main_bundle() {
    main_bundle_state &s = main_state();
    if (!s.tried) {
        s.tried = true;
        auto opened =
            s.override_path ? qd::cf::Bundle::open(*s.override_path) : qd::cf::Bundle::main();
        if (opened)
            s.bundle = std::make_unique<qd::cf::Bundle>(std::move(*opened));
    }
    return s.bundle.get();
}

// The login window's identifiers, loaded once per process.
std::optional<std::string> gPreferenceName, gMainKeyName, gHideKey, gPathKey;

qd::cf::PreferenceDomain scope_domain(bool allUsers) {
    return allUsers ? qd::cf::PreferenceDomain{*gPreferenceName, qd::cf::PreferenceUser::any,
                                               qd::cf::PreferenceHost::current}
                    : qd::cf::PreferenceDomain{*gPreferenceName, qd::cf::PreferenceUser::current,
                                               qd::cf::PreferenceHost::any};
}

qd::cf::AsResult<std::string> entry_path(const Value &entry) {
    const auto *dict = entry.as<Dictionary>();
    return dict ? dict->find_as<std::string>(*gPathKey) : std::nullopt;
}

// The test for an empty name matters because any string ends with the empty string: without it
// deleteLoginItem would remove every entry that has a path. A path with a trailing "/" does not
// match a name without one, "/Apps/A.app/" against "A.app" for example.
bool path_matches(const Value &entry, std::string_view name) {
    const auto path = entry_path(entry);
    return path && !name.empty() && path->ends_with(name);
}

// Calls f with every name of list 229, up to the first missing one.
template <class F> void for_each_qd_name(F &&f) {
    // Numbering starts at 1 and must have no gaps: with strings at 1, 2 and 4, the fourth is not
    // reached. An empty string ends the list as well, because loadString reports it as missing.
    for (int index = 1;; ++index) {
        const auto name = loadStrListResource(kQDLoginItemNamesList, index);
        if (!name)
            return;
        f(*name);
    }
}

void show(const char *message, const std::string &object) {
    std::fprintf(stderr, "%s%s\n", message, object.c_str());
}

// The agent's path, or nothing (after saying which step failed).
std::optional<std::string> background_app_path() {
    const auto name = loadStringResource(kQDBackgroundAppNameID);
    if (!name) {
        show("QDLoginItemSetup: Unable to get background app name", "");
        return std::nullopt;
    }
    const qd::cf::Bundle *bundle = main_bundle();
    if (!bundle) {
        show("QDLoginItemSetup: Unable to make bundle URL, mainBundle: ", "(null)");
        return std::nullopt;
    }
    const std::string bundle_url = qd::cf::file_url_from_path(bundle->path(), true);
    const std::string folder = qd::cf::deleting_last_path_component(bundle->path());
    // The agent sits beside the bundle, not inside it: for "/Apps/Main.app" the folder is "/Apps".
    // A path with no parent, where the result is empty or unchanged, gives no folder to look in.
    if (folder.empty() || folder == bundle->path()) {
        show("QDLoginItemSetup: Unable to make path URL, bundleURL: ", bundle_url);
        return std::nullopt;
    }
    const std::string folder_url = qd::cf::file_url_from_path(folder, true);
    // The name is one file in that folder; anything that would lead elsewhere is refused.
    if (*name == "." || *name == ".." || name->find('/') != std::string::npos) {
        show("QDLoginItemSetup: Unable to make background URL, pathURL: ", folder_url);
        return std::nullopt;
    }
    const std::string app_url =
        qd::cf::file_url_from_path(qd::cf::appending_path_component(folder, *name), true);
    auto path = qd::cf::path_from_file_url(app_url);
    if (!path || path->empty()) {
        show("QDLoginItemSetup: Unable to make background path, Background URL:", app_url);
        return std::nullopt;
    }
    // A bundle path keeps no trailing "/", like the entries the login window writes itself.
    if (path->size() > 1 && path->back() == '/')
        path->pop_back();
    return path;
}

} // namespace

// The identifiers were read from the old bundle's strings, so they have to go along with it.
// Clearing tried makes the next look-up open the new bundle; nothing is opened here.
void set_qd_main_bundle(std::optional<std::string> bundle_path) {
    main_bundle_state &s = main_state();
    s.override_path = std::move(bundle_path);
    s.bundle.reset();
    s.tried = false;
    cleanupPreferenceIdentifiers();
}

std::optional<std::string> loadString(std::string_view key, std::string_view table) {
    const qd::cf::Bundle *bundle = main_bundle();
    if (!bundle)
        return std::nullopt;
    auto value = bundle->find_localized_string(key, table);
    if (!value || value->empty() || *value == key)
        return std::nullopt;
    return value;
}

std::optional<std::string> loadStringResource(int id) {
    return loadString("keyStringID_" + std::to_string(id), "Strings");
}

std::optional<std::string> loadStrListResource(int list, int index) {
    return loadString("keyStringList_" + std::to_string(list) + "_" + std::to_string(index),
                      "Strings");
}

// A missing string does not stop the loop, and slots that did load keep their values, so a later
// call looks up just the ones still missing.
bool getPreferenceIdentifiers() {
    const std::pair<std::optional<std::string> *, int> identifiers[] = {
        {&gPreferenceName, kQDLoginPrefDomainID},
        {&gMainKeyName, kQDLoginArrayKeyID},
        {&gHideKey, kQDLoginHideKeyID},
        {&gPathKey, kQDLoginPathKeyID},
    };
    bool all = true;
    for (const auto &[slot, id] : identifiers) {
        if (!*slot)
            *slot = loadStringResource(id);
        all = all && slot->has_value();
    }
    return all;
}

void cleanupPreferenceIdentifiers() {
    gPreferenceName.reset();
    gMainKeyName.reset();
    gHideKey.reset();
    gPathKey.reset();
}

std::optional<Array> getLoginItemsArray(bool allUsers) {
    if (!getPreferenceIdentifiers())
        return std::nullopt;
    const auto domain = scope_domain(allUsers);
    // A scope that cannot be read is left alone: the file written back would hold our array
    // in place of everything the file held (a truncated all-users file, another user's file
    // we may not read, an item list that is no list).
    (void)qd::cf::synchronize_preferences(domain); // may fail on changes it cannot write
    const std::string path = qd::cf::preferences_file_path(domain);
    std::error_code ec;
    if (std::filesystem::exists(path, ec) && !qd::cf::read_plist_dictionary(path))
        return std::nullopt;
    const auto value = qd::cf::copy_preference(*gMainKeyName, domain);
    // No stored value is a normal state and gives an empty array that an entry can be appended to.
    // A value of another type gives nothing instead, which makes callers leave the scope
    // untouched.
    if (!value)
        return Array{};
    if (const auto *array = value->as<Array>())
        return *array;
    return std::nullopt;
}

bool updateLoginArrayAndRelease(Array array, bool allUsers) {
    if (!getPreferenceIdentifiers())
        return false;
    const auto domain = scope_domain(allUsers);
    (void)qd::cf::synchronize_preferences(domain);
    // Read after synchronising, so that what is put back after a failed write is the scope's
    // current content and not an older cached one.
    const auto previous = qd::cf::copy_preference(*gMainKeyName, domain);
    qd::cf::set_preference(*gMainKeyName, Value(std::move(array)), domain);
    if (qd::cf::synchronize_preferences(domain))
        return true;
    // Unwritten changes would stay visible to this process and make the next look-up report
    // an item the login window never sees.
    qd::cf::set_preference(*gMainKeyName, previous, domain);
    return false;
}

bool findLoginItem(const Array &array, std::string_view name) {
    if (!getPreferenceIdentifiers())
        return false;
    for (const Value &entry : array)
        if (path_matches(entry, name))
            return true;
    return false;
}

bool deleteLoginItem(Array &array, std::string_view name) {
    if (!getPreferenceIdentifiers())
        return false;
    bool deleted = false;
    // Runs from the end because remove shifts the later entries down. With matches at 1 and 2 of
    // three entries, 2 goes first and 1 is still in place; counting upwards would step over the
    // second match. An empty array skips the body.
    for (std::size_t i = array.size(); i-- > 0;) {
        if (path_matches(array[i], name)) {
            array.remove(i);
            deleted = true;
        }
    }
    return deleted;
}

bool appendLoginItem(Array &array, std::string_view path) {
    if (!getPreferenceIdentifiers())
        return false;
    Dictionary entry;
    entry.set(*gHideKey, false);
    entry.set(*gPathKey, std::string(path));
    array.push_back(std::move(entry));
    return true;
}

bool removeAllQDLoginItems(Array &array) {
    bool deleted = false;
    // Uses |= and not ||, since a short circuit would stop deleting after the first name that
    // matched.
    for_each_qd_name([&](const std::string &name) { deleted |= deleteLoginItem(array, name); });
    return deleted;
}

bool addQDLoginItem(Array &array) {
    const auto path = background_app_path();
    return path && appendLoginItem(array, *path);
}

// A scope that cannot be read gives false, just like one without an entry of ours.
bool detectLoginItems(bool allUsers) {
    const auto array = getLoginItemsArray(allUsers);
    if (!array)
        return false;
    bool found = false;
    for_each_qd_name(
        [&](const std::string &name) { found = found || findLoginItem(*array, name); });
    return found;
}

void removeLoginItems(bool allUsers) {
    auto array = getLoginItemsArray(allUsers);
    if (array && removeAllQDLoginItems(*array))
        updateLoginArrayAndRelease(std::move(*array), allUsers);
}

bool enrollLoginItems(bool allUsers) {
    auto array = getLoginItemsArray(allUsers);
    if (!array)
        return false;
    // Old entries go before the new one is added, so repeated enrolment does not pile up
    // duplicates, and an agent whose own name is in the list is not deleted again. A deletion
    // alone is enough to cause a write, even when the agent's path could not be built.
    const bool deleted = removeAllQDLoginItems(*array);
    const bool added = addQDLoginItem(*array);
    if (deleted || added)
        updateLoginArrayAndRelease(std::move(*array), allUsers);
    return added;
}

void removeUnusedLoginItem() {
    // Both scopes must hold an entry. Without the all-users one, the user's entry is the one that
    // starts the agent and has to stay.
    if (detectLoginItems(true) && detectLoginItems(false))
        removeLoginItems(false);
}
