// The user's preference file, given anything: any bytes as the file, or any property list
// under "QDPrefData", loaded over the default file into a real simulated driver and saved
// again. No crash, no leak, no read or write outside a buffer.
#include "pref_default_bundle.h"
#include "pref_recipe.h"
#include "qd_driver_api.h"
#include "qd_driver_in_process.h"
#include "qd_driver_personalities.h"
#include "qd_driver_transport.h"
#include "qd_plist_file.h"
#include "qd_pref_file.h"
#include "qd_pref_messages.h"
#include "qd_preferences.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace qd::prefs_fuzz;

// A throwaway HOME and root, the default file beside a stand-in agent bundle.
struct Environment {
    std::string dir;
    std::string user_file;
    // The driver bundle's personalities, read once: every input gets a fresh driver with them.
    std::vector<qd::driver::Personality> personalities;
};
std::unique_ptr<Environment> g_env;

void tear_down() {
    DisconnectFromDriver();
    if (g_env) {
        std::error_code ignored;
        std::filesystem::remove_all(g_env->dir, ignored);
        g_env.reset();
    }
}

// The reader and writer proper, on a tree of their own: the session start's clean state and
// legacy check around them cost a hundred more round trips and see nothing of the file.
// Each input starts from a fresh driver, so that what it does depends on it alone (and a
// crash reproduces from the input by itself), and leaves nothing behind, the driver included:
// an input that frees what it allocates is not run a second time to look for leaks.
void load_and_save() {
    qd::cf::reset_preferences_cache();
    qd::driver::use_in_process_driver(g_env->personalities);
    if (!ConnectToDriver())
        std::abort();
    {
        pref_tree tree = create_pref_tree();
        read_plist_prefs(tree.get());
        write_plist_prefs(tree.get());
    }
    qd::cf::reset_preferences_cache();
    qd::driverlink::set_driver_transport(nullptr);
}

} // namespace

// Allocation and free stacks two frames deep: recording thirty frames for each of the
// thousands of allocations of a whole load and save costs a tenth of the run, and finds
// nothing more. A crash input replays with full stacks under
// ASAN_OPTIONS=malloc_context_size=30.
extern "C" const char *__asan_default_options() {
    return "malloc_context_size=2";
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // In memory where the system has it: every save syncs the user's file to its disk.
    char in_memory[] = "/dev/shm/qd-prefs-fuzz-XXXXXX", on_disk[] = "/tmp/qd-prefs-fuzz-XXXXXX";
    const char *dir = mkdtemp(in_memory);
    if (!dir && !(dir = mkdtemp(on_disk)))
        std::abort();
    g_env = std::make_unique<Environment>(Environment{dir, {}, {}});
    const std::string home = g_env->dir + "/home", root = g_env->dir + "/root";
    std::filesystem::create_directories(home + "/Library/Preferences");
    std::filesystem::create_directories(root);
    setenv("HOME", home.c_str(), 1);
    setenv("QD_ROOT", root.c_str(), 1);
    std::string error;
    const std::string bundle = qd::prefs_test::install_default_prefs_bundle(g_env->dir, &error);
    if (bundle.empty()) {
        std::fprintf(stderr, "cannot install the default file: %s\n", error.c_str());
        std::abort();
    }
    set_pref_bundle_path(bundle);
    g_env->user_file = qd::cf::preferences_file_path(
        {QD_PREFS_APPLICATION_ID, qd::cf::PreferenceUser::current, qd::cf::PreferenceHost::any});
    // The driver's own state in this process: the same decoder as the daemon's, without a
    // socket round trip per request.
    g_env->personalities =
        qd::driver::load_personalities(qd::driver::default_driver_bundle_path()).personalities;
    qd::driver::use_in_process_driver(g_env->personalities);
    if (!ConnectToDriver())
        std::abort();
    std::atexit(tear_down);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    const std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    // Thousands of inputs would print thousands of lines of what they got wrong.
    pref_messages_muted quiet;
    // The first byte picks the kind: the file's bytes as they are, or a tree written out.
    if (data[0] % 2 == 0) {
        std::FILE *file = std::fopen(g_env->user_file.c_str(), "wb");
        if (!file)
            std::abort();
        std::fwrite(rest.data(), 1, rest.size(), file);
        std::fclose(file);
        qd::cf::reset_preferences_cache();
        // Without a "QDPrefData" the load sends the defaults alone, as every other input of
        // this kind would: only files that hold one are worth the round trips.
        if (get_user_plist(QD_PREF_DATA_KEY))
            load_and_save();
    } else {
        Recipe recipe(rest);
        if (!qd::cf::write_plist(g_env->user_file,
                                 Dictionary{{QD_PREF_DATA_KEY, recipe.dictionary(0)}}))
            return 0; // text the property-list writer refuses
        load_and_save();
    }
    return 0;
}
