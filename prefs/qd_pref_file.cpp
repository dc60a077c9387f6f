#include "qd_pref_file.h"

#include "qd_bundle.h"
#include "qd_legacy_prefs.h"
#include "qd_plist_file.h"
#include "qd_portable.h"
#include "qd_pref_messages.h"
#include "qd_pref_sections.h"
#include "qd_preferences.h"
#include "qd_url.h"

#include <algorithm>
#include <sys/stat.h>
#include <utility>

using qd::cf::Dictionary;
using qd::cf::Value;

namespace {

pref_tree g_pref_data;
std::string g_bundle_path;
void (*g_forget_frontmost)() = nullptr;

qd::cf::PreferenceDomain user_domain() {
    return {QD_PREFS_APPLICATION_ID, qd::cf::PreferenceUser::current, qd::cf::PreferenceHost::any};
}

// The file the preferences machinery keeps the user's settings in. The system's volumes are
// case-insensitive, so the backup could name it "com.Tavrenholm.Quilldeck.plist"; here the
// name must match exactly.
std::string user_prefs_file_name() {
    return qd::cf::last_path_component(qd::cf::preferences_file_path(user_domain()));
}

// The default file: the folder that holds the agent's bundle, plus its name. Empty (after
// reporting what was missing) when it cannot be located.
std::string locate_default_prefs() {
    auto bundle =
        g_bundle_path.empty() ? qd::cf::Bundle::main() : qd::cf::Bundle::open(g_bundle_path);
    if (!bundle) {
        pref_message("QDBackground: main bundle not found.\n");
        return {};
    }
    const std::string &bundle_path = bundle->path();
    if (bundle_path.empty()) {
        pref_message("QDBackground: main URL not found.\n");
        return {};
    }
    const std::string top = qd::cf::deleting_last_path_component(bundle_path);
    if (top.empty()) {
        pref_message("QDBackground: top URL not found.\n");
        return {};
    }
    std::string path = qd::cf::appending_path_component(top, QD_DEFAULT_PREFS_FILE);
    if (path.empty())
        pref_message("QDBackground: Default pref file URL not found.\n");
    return path;
}

// Every load needs the default file, and it changes only when the suite is updated: it is
// located and parsed once per process and handed out as shared copies. It is read again when
// its path, size or modification time changes, and located again when the bundle is set
// again or the file is no longer where it was. Main thread only, like the loads.
struct default_prefs_cache {
    std::string located_for; // the bundle path the location was worked out for
    std::string path;        // empty: not located yet
    off_t size = -1;
    timespec mtime{};
    std::optional<Value> prefs; // the file's "QDPrefData", shared
};

default_prefs_cache g_default_prefs;

bool same_file_version(const default_prefs_cache &cache, const struct stat &st) {
    return cache.prefs && cache.size == st.st_size && cache.mtime.tv_sec == st.st_mtim.tv_sec &&
           cache.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

// The default file's "QDPrefData" dictionary, or null after reporting why there is none.
const Value *default_prefs() {
    default_prefs_cache &cache = g_default_prefs;
    const auto relocate = [&] {
        cache = default_prefs_cache{g_bundle_path, locate_default_prefs()};
        return !cache.path.empty();
    };
    struct stat st {};
    const auto present = [&] {
        return ::stat(cache.path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    };
    const bool fresh = cache.path.empty() || cache.located_for != g_bundle_path;
    if (fresh && !relocate())
        return nullptr;
    bool found = present();
    // A file gone from where it was found sends us to the bundle again.
    if (!found && !fresh) {
        if (!relocate())
            return nullptr;
        found = present();
    }
    if (found && same_file_version(cache, st))
        return &*cache.prefs;

    cache.prefs.reset();
    auto bytes = qd::cf::read_file_bytes(cache.path);
    if (!bytes) {
        pref_messagef("QDBackground: Error code = %ld\n%s\n", static_cast<long>(bytes.status()),
                      qd::cf::file_url_from_path(cache.path).c_str());
        return nullptr;
    }
    auto plist = qd::cf::parse_plist_dictionary(*bytes);
    if (!plist) {
        pref_messagef("QDBackground: Plist could not be created.\n%s\n",
                      plist.error().message.c_str());
        return nullptr;
    }
    Value *data = plist->find(QD_PREF_DATA_KEY);
    if (!data || !data->is<Dictionary>())
        return nullptr;
    // The size and time read before the bytes: a file changed in between is read again at
    // the next load rather than kept under the newer stamp.
    cache.size = st.st_size;
    cache.mtime = st.st_mtim;
    cache.prefs = Value::shared(std::move(*data));
    return &*cache.prefs;
}

// Whether the preferences hold key for the user, without copying its value out.
bool has_user_plist(const char *key) {
    const std::vector<std::string> keys = qd::cf::copy_preference_keys(user_domain());
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

void move_key(Dictionary &dict, const char *from, const char *to) {
    if (Value *v = dict.find(from)) {
        Value moved = std::move(*v);
        dict.remove(from);
        dict.set(to, std::move(moved));
    }
}

} // namespace

void set_pref_bundle_path(std::string bundle_path) {
    g_bundle_path = std::move(bundle_path);
}
void set_forget_frontmost_application(void (*forget)()) {
    g_forget_frontmost = forget;
}

std::optional<Value> get_user_plist(const char *key) {
    return qd::cf::copy_preference(key, user_domain());
}

void read_qd_pref_data(pref_node *node) {
    call_children(node, false);
}
void write_qd_pref_data(pref_node *node) {
    call_children(node, true);
}

void read_prefvers_data(pref_node *node) {
    get_pref(node);
}

void write_prefvers_data(pref_node *node) {
    pref_item_info *info = get_object_info(node);
    get_pref(node);
    if (!info->default_value)
        return;
    info->user_value = *info->default_value;
    put_pref(node);
    info->flags |= PREF_FLAG_KEPT;
}

pref_node *current_pref_tree() {
    return g_pref_data.get();
}
void release_user_preferences() {
    g_pref_data.reset();
}

pref_node *load_user_preferences() {
    release_user_preferences();
    pref_diag_line("Cleaning up driver button settings");
    cleanup_driver_buttons();
    g_pref_data = create_pref_tree();
    pref_node *tree = g_pref_data.get();
    pref_diag_line("Reading Preference file");

    bool was_format_200 = false;
    if (!has_user_plist(QD_PREF_DATA_KEY) && read_legacy_prefs(&was_format_200)) {
        pref_diag_line("fixing menu items for prefs");
        fixup_menu_item_preset_buttons(was_format_200);
        // The migrated settings are in force already: fill the tree without sending anything.
        tree->info.flags |= PREF_FLAG_TREE_ONLY;
        read_plist_prefs(tree);
        tree->info.flags &= ~PREF_FLAG_TREE_ONLY;
        // No legacy file carries acceleration tables: the factory ones take the place of
        // whatever the driver held, so that the first save does not make that the user's.
        if (pref_node *tables = get_tree_ref(tree, "AccelerationTableData")) {
            restoring_defaults_scope factory;
            read_acctable_data(tables);
        }
        if (!backup_pref_file(QD_LEGACY_PREFS_FILE, QD_LEGACY_PREFS_BACKUP, true))
            pref_message("Unsuccessful at prepending \"~\" to v2.0 preference file.\n");
    } else {
        read_plist_prefs(tree);
    }
    if (g_forget_frontmost)
        g_forget_frontmost();
    return tree;
}

void read_plist_prefs(pref_node *tree) {
    pref_item_info *root = get_object_info(tree);
    if (!root)
        return;
    const Value *defaults = default_prefs();
    if (!defaults) {
        pref_message(" QD Background: Default plist not found\n");
        return;
    }
    root->default_value = *defaults; // shares the cached tree
    const auto default_version =
        defaults->as<Dictionary>()->find_as<std::string>(QD_PREF_VERSION_KEY);

    root->user_value.reset();
    root->flags &= ~PREF_FLAG_USER_VALUE;
    if (std::optional<Value> user = get_user_plist(QD_PREF_DATA_KEY)) {
        // Read through const access: the copy shares the preferences' tree until a
        // conversion has to change it.
        if (const Dictionary *dict = std::as_const(*user).as<Dictionary>()) {
            const auto stored = dict->find_as<std::string>(QD_PREF_VERSION_KEY);
            const std::string version = stored ? *stored : QD_OLDEST_CONVERTED_VERSION;
            if (!default_version || version != *default_version)
                reconcile_old_user_plist(*user->as<Dictionary>(), version);
            root->user_value = std::move(*user);
            root->flags |= PREF_FLAG_USER_VALUE;
        } else {
            pref_message("Quilldeck Background: Invalid QDPrefData - Not a Dictionary, "
                         "defaults used\n");
        }
    }
    if (root->read_handler)
        root->read_handler(tree);
}

void reconcile_old_user_plist(Dictionary &user, const std::string &user_version) {
    if (user_version != QD_OLDEST_CONVERTED_VERSION)
        return;
    Dictionary *system = user.find_as<Dictionary>("SystemWideData");
    if (!system)
        return;
    if (Dictionary *levels = system->find_as<Dictionary>("AccelerationData")) {
        if (const Value *level = levels->find("EnhAccelLevel")) {
            const Value value = *level;
            for (const char *key : qd_accel_level_keys)
                levels->set(key, value);
            levels->remove("NormAccelLevel");
            levels->remove("EnhAccelLevel");
            levels->remove("OtherAccelLevel");
        }
    }
    if (Dictionary *tables = system->find_as<Dictionary>("AccelerationTableData")) {
        move_key(*tables, "NormAccelTable", "Mouse4AccelTable");
        move_key(*tables, "EnhAccelTable", "Tball2AccelTable");
        move_key(*tables, "OtherAccelTable", "Tball4AccelTable");
    }
}

bool write_plist_prefs(pref_node *tree) {
    const std::string file_name = user_prefs_file_name();
    if (!backup_pref_file(file_name.c_str(), QD_USER_PREFS_BACKUP, false))
        pref_message("Unsuccessful at backing up plist preference file.\n");

    pref_item_info *root = get_object_info(tree);
    if (!root)
        return true;
    if (root->write_handler)
        root->write_handler(tree);
    if (root->user_value) {
        const auto domain = user_domain();
        (void)qd::cf::synchronize_preferences(domain);
        qd::cf::set_preference(QD_PREF_DATA_KEY, *root->user_value, domain);
        // The file is replaced atomically or not at all: on failure the previous one stays.
        if (auto synced = qd::cf::synchronize_preferences(domain); !synced) {
            pref_message("\nCFPreferencesSynchronize returned FALSE: \t\t\t\t"
                         "com.Tavrenholm.Quilldeck.plist has NOT been updated.\n");
            pref_diag_line(("Writing Preference file failed: " + synced.error().message).c_str());
            return false;
        }
    }
    return true;
}

int retore_default_prefs(pref_node *tree, int what) {
    restoring_defaults_scope restoring;
    switch (what) {
    case QD_RESTORE_BUTTONS: {
        pref_node *buttons = get_tree_ref(tree, "ButtonData");
        if (!buttons)
            return 0;
        // The default file's first application set.
        if (pref_item_info *sets = get_object_info(buttons->parent))
            sets->default_index = 0;
        buttons->info.default_index = 0;
        read_buttons_data(buttons);
        return 1;
    }
    case QD_RESTORE_ACCELERATION: {
        if (pref_node *levels = get_tree_ref(tree, "AccelerationData"))
            read_accel_data(levels);
        pref_node *tables = get_tree_ref(tree, "AccelerationTableData");
        if (!tables)
            return 0;
        read_acctable_data(tables);
        return 1;
    }
    default:
        return 0;
    }
}

bool backup_pref_file(const char *file_name, const char *backup_name, bool delete_source) {
    sfilepath prefs{};
    if (!get_prefs_filepath(&prefs))
        return false;
    if (!file_exists(file_name, &prefs))
        return true;
    if (!copy_file(file_name, &prefs, backup_name, &prefs))
        return false;
    return !delete_source || delete_file(file_name, &prefs);
}
