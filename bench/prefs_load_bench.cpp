// A whole preferences load into the simulated driver (the default file and a user file with
// every button of each application set customised), next to the bare round trips of the very
// requests that load sends: recorded once, then sent again block by block with nothing of the
// store around them. The store's own work should stay close to the round trips at any size:
// from 1 to 30 application sets, with the user's file in memory or read from disk (the
// factory file too, as at a first load), and with megabytes of keys the load never uses.
#include "bench_side_by_side.h"
#include "libplist_reference.h"
#include "pref_default_bundle.h"
#include "pref_driver_traffic.h"
#include "qd_driver_api.h"
#include "qd_driver_test_daemon.h"
#include "qd_plist_file.h"
#include "qd_pref_file.h"
#include "qd_pref_responses.h"
#include "qd_preferences.h"
#include "qd_response_blocks.h"
#include "qd_test_env.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using qd::cf::Array;
using qd::cf::Data;
using qd::cf::Dictionary;
using qd::cf::Value;
using qd::prefs_test::driver_request;

Dictionary entry(const std::string &label, const char *kind, Value value) {
    return Dictionary{{QD_ENTRY_LABEL, label},
                      {QD_ENTRY_FLAGS, "None"},
                      {QD_ENTRY_RESPONSE, Dictionary{{kind, std::move(value)}}}};
}

// One customised response, its kind picked by n so that every kind appears in each set.
Dictionary response(int n, const std::string &label) {
    switch (n % 7) {
    case 0:
        return entry(label, QD_KIND_STANDARD, "DoubleClick");
    case 1:
        return entry(label, QD_KIND_KEYSTROKES, Array{"Shift+Cmd+Q", "F5", "Option+Page Down"});
    case 2:
        return entry(label, QD_KIND_LAUNCH_URL, "http://www.tavrenholm.example/" + label);
    case 3:
        return entry(label, QD_KIND_PASTE_TEXT, "Kind regards,\n" + label);
    case 4:
        return entry(label, QD_KIND_LAUNCH_FILE, Data{0, 0, 0, 1, 0xAB, 0xCD, 0xEF});
    case 5:
        return entry(label, QD_KIND_MORE_CLICKS,
                     Dictionary{{"Modifiers", "Shift+Ctrl"},
                                {"ClickID", "MiddleClick"},
                                {"Double", true},
                                {"Drag", false}});
    default:
        return entry(label, QD_KIND_MENU,
                     Array{entry(label + " home", QD_KIND_STANDARD, "HomePage"),
                           entry(label + " news", QD_KIND_LAUNCH_URL, "http://news.example/"),
                           entry(label + " sig", QD_KIND_PASTE_TEXT, "--\n" + label)});
    }
}

Dictionary buttons(int seed, bool presets) {
    Dictionary out;
    int n = seed;
    for (const auto &row : but_key_table) {
        if (qd_is_preset_button(row.button_id) != presets)
            continue;
        out.set(row.key,
                Dictionary{{QD_NO_MODIFIERS_KEY,
                            response(n++, std::string(row.key) + "-" + std::to_string(seed))}});
    }
    return out;
}

// A string of about n bytes that no two keys share.
std::string filler(size_t n, int seed) {
    std::string out = "unused " + std::to_string(seed) + " ";
    while (out.size() < n)
        out += "lorem ipsum dolor sit amet ";
    return out;
}

// Keys the load never looks at, about `bytes` of them: half under a key of their own next to
// the settings, half spread over the application sets.
Dictionary unused_keys(size_t bytes, int seed) {
    Dictionary out;
    constexpr size_t kEntry = 1024;
    for (size_t i = 0; i * kEntry < bytes; ++i)
        out.set("Note " + std::to_string(seed) + "." + std::to_string(i), filler(kEntry, int(i)));
    return out;
}

std::string set_label(int index) {
    return index == 0 ? "Default" : "Application " + std::to_string(index);
}

Dictionary user_prefs(int set_count, size_t unused_bytes) {
    Dictionary sets;
    const size_t per_set = set_count > 0 ? unused_bytes / 2 / static_cast<size_t>(set_count) : 0;
    for (int i = 0; i < set_count; ++i) {
        const std::string label = set_label(i);
        Dictionary set{{"ApplicationName", i == 0 ? "" : label},
                       {"ButtonData", buttons(i, false)},
                       {"ScrollingData", Dictionary{{"ScrollSpeed", 2 + i % 5}}}};
        if (per_set > 0)
            set.set("Annotations", unused_keys(per_set, i));
        sets.set(label, std::move(set));
    }
    Dictionary prefs{
        {"ApplicationSetData", sets},
        {"SystemWideData", Dictionary{{"GlobalButtonData", buttons(set_count, true)},
                                      {"AccelerationData", Dictionary{{"Tball2AccelLevel", 7}}},
                                      {"ChordingSpeedData", 220}}},
        {"PrefVersion", "3.1.0"}};
    if (unused_bytes > 0)
        prefs.set("Archive", unused_keys(unused_bytes - per_set * set_count, -1));
    return prefs;
}

// What one benchmark loads.
struct LoadShape {
    int sets = 3;
    size_t unused_bytes = 0;
    friend bool operator==(const LoadShape &, const LoadShape &) = default;
};

// A throwaway HOME holding the user file, the default file beside a stand-in agent bundle,
// and one driver for the whole run; the user's file and the requests of one load for the
// shape being measured.
struct LoadSetup {
    qd::test::ScratchRoot root;
    qd::driver::TestDriverDaemon daemon;
    std::optional<LoadShape> shape;
    std::vector<driver_request> requests;
    std::string user_file_bytes; // as written for the shape
    std::string default_file;    // the factory file beside the agent bundle
    std::string error;

    LoadSetup() {
        if (!daemon.running()) {
            error = "no simulated driver: " + daemon.error();
            return;
        }
        const std::string bundle =
            qd::prefs_test::install_default_prefs_bundle(root.dir() + "/agent", &error);
        if (bundle.empty())
            return;
        set_pref_bundle_path(bundle);
        default_file =
            (std::filesystem::path(bundle).parent_path() / QD_DEFAULT_PREFS_FILE).string();
        if (!std::filesystem::is_regular_file(default_file))
            error = "no factory file at " + default_file;
        if (!ConnectToDriver())
            error = "cannot connect to the simulated driver";
    }
    ~LoadSetup() {
        release_user_preferences();
        DisconnectFromDriver();
    }

    // Writes the user's file for the shape and records the requests of its load.
    std::string prepare(const LoadShape &wanted) {
        if (!error.empty() || shape == wanted)
            return error;
        shape.reset();
        requests.clear();
        const std::string user_file =
            qd::cf::preferences_file_path({QD_PREFS_APPLICATION_ID, qd::cf::PreferenceUser::current,
                                           qd::cf::PreferenceHost::any});
        std::filesystem::create_directories(std::filesystem::path(user_file).parent_path());
        if (!qd::cf::write_plist(
                user_file,
                Dictionary{{QD_PREF_DATA_KEY, user_prefs(wanted.sets, wanted.unused_bytes)}}))
            return "cannot write " + user_file;
        auto written = qd::cf::read_file_bytes(user_file);
        user_file_bytes = written ? *written : std::string();
        qd::cf::reset_preferences_cache();
        // Recorded over the state a load leaves, as every later load and replay starts from
        // it: the sets of the previous load are deleted first.
        load_user_preferences();
        qd::prefs_test::driver_traffic_recorder recorder;
        load_user_preferences();
        requests = recorder.take();
        int sets_sent = 0;
        for (const driver_request &r : requests) {
            if (r.status != 0)
                return "the load's request failed: " + qd::prefs_test::describe_request(r);
            sets_sent += qd::prefs_test::describe_request(r).starts_with("CurrentEditApp ");
        }
        // A load that skipped sets would read as fast.
        if (sets_sent < wanted.sets)
            return "the load sent " + std::to_string(sets_sent) + " of " +
                   std::to_string(wanted.sets) + " application sets";
        shape = wanted;
        return {};
    }
};

LoadSetup &setup() {
    static LoadSetup instance;
    return instance;
}

bool ready(benchmark::State &state, const LoadShape &shape) {
    const std::string problem = setup().prepare(shape);
    if (!problem.empty()) {
        state.SkipWithError(problem.c_str());
        return false;
    }
    return true;
}

// The benchmark's arguments: sets, KiB of unused keys, user file from disk (1) or memory (0).
LoadShape shape_of(const benchmark::State &state) {
    return {static_cast<int>(state.range(0)), static_cast<size_t>(state.range(1)) * 1024};
}
bool from_disk(const benchmark::State &state) {
    return state.range(2) != 0;
}

// From disk, the next load reads and parses the user's file and the factory file afresh, as a
// process's first load does: the factory file gets a new modification time, which is how a
// process learns that it changed. Dropping what the preferences held is not part of that load:
// a first load has nothing to drop.
void forget_user_file(bool user_file_from_disk) {
    if (!user_file_from_disk)
        return;
    qd::cf::reset_preferences_cache();
    static time_t stamp = 1000000000;
    const timespec times[2] = {{++stamp, 0}, {stamp, 0}};
    ::utimensat(AT_FDCWD, setup().default_file.c_str(), times, 0);
}

// As the agent loads at a session activation: the user's value comes from the preferences
// the process holds in memory, or from the file after forget_user_file.
pref_node *load(bool user_file_from_disk) {
    forget_user_file(user_file_from_disk);
    return load_user_preferences();
}

// Replayed from the state a load leaves, every request must get the answer it got in the
// recorded load, or the replay is not the same traffic.
bool replay_matches(benchmark::State &state) {
    for (const driver_request &r : setup().requests) {
        int16_t result = 0;
        if (qd::prefs_test::replay_request(r, &result) != r.status || result != r.result) {
            state.SkipWithError(
                ("replay differs at " + qd::prefs_test::describe_request(r)).c_str());
            return false;
        }
    }
    return true;
}

bool replay_load() {
    bool same = true;
    for (const driver_request &r : setup().requests) {
        int16_t result = 0;
        same &= qd::prefs_test::replay_request(r, &result) == r.status && result == r.result;
    }
    return same;
}

// The load and its round trips one after the other in each iteration, so that a machine busy
// with other work slows both alike: "ratio" is the load's time over its round trips'.
void BM_LoadAgainstItsRoundTrips(benchmark::State &state) {
    const LoadShape shape = shape_of(state);
    const bool disk = from_disk(state);
    if (!ready(state, shape) || !load(disk) || !replay_matches(state))
        return;
    qd::bench::Stopwatch load_time, round_trips, file_parse;
    bool all_loaded = true, all_replayed = true;
    for (auto _ : state) {
        forget_user_file(disk);
        all_loaded &= load_time.time(load_user_preferences) != nullptr;
        all_replayed &= round_trips.time(replay_load);
    }
    // For comparison, libplist's own parse of the user's file, as many times. Not between the
    // loads: the heap it leaves behind would be the next load's to tidy.
    if (disk)
        for (std::int64_t i = 0; i < state.iterations(); ++i)
            all_loaded &=
                file_parse.time([] { return qd::bench::libplist_parses(setup().user_file_bytes); });
    if (!all_loaded || !all_replayed) {
        state.SkipWithError(all_loaded ? "a replayed request got another answer"
                                       : "a load built no tree");
        return;
    }
    qd::bench::report_ratio(state, "load", load_time, "round_trips", round_trips);
    state.counters["requests"] = static_cast<double>(setup().requests.size());
    state.counters["user_file_kib"] = static_cast<double>(setup().user_file_bytes.size()) / 1024;
    if (disk)
        state.counters["libplist_parse_ms"] = file_parse.per_iteration_ms(state);
}
BENCHMARK(BM_LoadAgainstItsRoundTrips)
    ->ArgNames({"sets", "unused_kib", "from_disk"})
    ->ArgsProduct({{1, 3, 10, 30}, {0}, {0, 1}})
    ->Args({3, 1024, 0})
    ->Args({3, 10240, 0})
    ->Args({3, 1024, 1})
    ->Args({3, 10240, 1})
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
