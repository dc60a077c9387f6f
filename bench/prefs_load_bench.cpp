// A whole preferences load into the simulated driver (the default file and a user file of
// three application sets with every button customised), next to the bare round trips of the
// very requests that load sends: recorded once, then sent again block by block with nothing
// of the store around them. The store's own work should cost at most as much as the round
// trips, so the load stays under twice their sum.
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

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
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

Dictionary user_prefs() {
    Dictionary sets;
    int seed = 0;
    for (const char *label : {"Default", "Browser", "Mail"}) {
        sets.set(label,
                 Dictionary{{"ApplicationName", std::string(label) == "Default" ? "" : label},
                            {"ButtonData", buttons(seed++, false)},
                            {"ScrollingData", Dictionary{{"ScrollSpeed", 2 + seed}}}});
    }
    return Dictionary{
        {"ApplicationSetData", sets},
        {"SystemWideData", Dictionary{{"GlobalButtonData", buttons(seed, true)},
                                      {"AccelerationData", Dictionary{{"Tball2AccelLevel", 7}}},
                                      {"ChordingSpeedData", 220}}},
        {"PrefVersion", "3.1.0"}};
}

// A throwaway HOME holding the user file, the default file beside a stand-in agent bundle,
// one driver for the whole run, and the requests of one load.
struct LoadSetup {
    qd::test::ScratchRoot root;
    qd::driver::TestDriverDaemon daemon;
    std::vector<driver_request> requests;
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
        const std::string user_file =
            qd::cf::preferences_file_path({QD_PREFS_APPLICATION_ID, qd::cf::PreferenceUser::current,
                                           qd::cf::PreferenceHost::any});
        std::filesystem::create_directories(std::filesystem::path(user_file).parent_path());
        if (!qd::cf::write_plist(user_file, Dictionary{{QD_PREF_DATA_KEY, user_prefs()}})) {
            error = "cannot write " + user_file;
            return;
        }
        qd::cf::reset_preferences_cache();
        if (!ConnectToDriver()) {
            error = "cannot connect to the simulated driver";
            return;
        }
        // Recorded over the state a load leaves, as every later load and replay starts from
        // it: the sets of the previous load are deleted first.
        load_user_preferences();
        qd::prefs_test::driver_traffic_recorder recorder;
        load_user_preferences();
        requests = recorder.take();
        for (const driver_request &r : requests)
            if (r.status != 0)
                error = "the load's request failed: " + qd::prefs_test::describe_request(r);
    }
    ~LoadSetup() {
        release_user_preferences();
        DisconnectFromDriver();
    }
};

LoadSetup &setup() {
    static LoadSetup instance;
    return instance;
}

bool ready(benchmark::State &state) {
    if (!setup().error.empty()) {
        state.SkipWithError(setup().error.c_str());
        return false;
    }
    return true;
}

// As the agent loads at a session activation: the default file is read from disk, the user's
// value comes from the preferences the process holds in memory.
void BM_FullLoad(benchmark::State &state) {
    if (!ready(state))
        return;
    for (auto _ : state)
        benchmark::DoNotOptimize(load_user_preferences());
    state.counters["requests"] = static_cast<double>(setup().requests.size());
}
BENCHMARK(BM_FullLoad)->Unit(benchmark::kMillisecond);

// The same with the user's file read and parsed afresh each time (a process's first load).
void BM_FullLoadUserFileFromDisk(benchmark::State &state) {
    if (!ready(state))
        return;
    for (auto _ : state) {
        qd::cf::reset_preferences_cache();
        benchmark::DoNotOptimize(load_user_preferences());
    }
    state.counters["requests"] = static_cast<double>(setup().requests.size());
}
BENCHMARK(BM_FullLoadUserFileFromDisk)->Unit(benchmark::kMillisecond);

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

void replay_load() {
    for (const driver_request &r : setup().requests) {
        int16_t result = 0;
        benchmark::DoNotOptimize(qd::prefs_test::replay_request(r, &result));
    }
}

void BM_RoundTripsOfTheLoadsRequests(benchmark::State &state) {
    if (!ready(state) || !replay_matches(state))
        return;
    for (auto _ : state)
        replay_load();
    state.counters["requests"] = static_cast<double>(setup().requests.size());
}
BENCHMARK(BM_RoundTripsOfTheLoadsRequests)->Unit(benchmark::kMillisecond);

// Both, one after the other in each iteration, so that a machine busy with other work slows
// both alike: "ratio" is the load's time over its round trips' (the goal is at most 2).
void BM_LoadAgainstItsRoundTrips(benchmark::State &state) {
    if (!ready(state) || !replay_matches(state))
        return;
    using clock = std::chrono::steady_clock;
    clock::duration load{}, round_trips{};
    for (auto _ : state) {
        const auto start = clock::now();
        benchmark::DoNotOptimize(load_user_preferences());
        const auto loaded = clock::now();
        replay_load();
        round_trips += clock::now() - loaded;
        load += loaded - start;
    }
    const auto per_iteration_ms = [&](clock::duration d) {
        return std::chrono::duration<double, std::milli>(d).count() /
               static_cast<double>(state.iterations());
    };
    state.counters["load_ms"] = per_iteration_ms(load);
    state.counters["round_trips_ms"] = per_iteration_ms(round_trips);
    state.counters["ratio"] = per_iteration_ms(load) / per_iteration_ms(round_trips);
}
BENCHMARK(BM_LoadAgainstItsRoundTrips)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
