// The order of the driver traffic of a load and of a save, as the driver link sends it. The
// dump only shows the final state; the order decides which set a "ButtonData" or
// "ScrollingData" request lands in.
#include "pref_driver_traffic.h"
#include "pref_store_fixture.h"

using qd::cf::Dictionary;
using qd::prefs_test::describe_request;
using qd::prefs_test::driver_traffic_recorder;

namespace {

using Lines = std::vector<std::string>;

// The set-level and system-wide requests (the clean state's per-item calls are left out).
Lines traffic(const driver_traffic_recorder &recorder) {
    Lines lines;
    for (const auto &request : recorder.requests()) {
        EXPECT_EQ(request.status, 0) << describe_request(request);
        std::string line = describe_request(request);
        if (line.rfind("Request ", 0) != 0)
            lines.push_back(std::move(line));
    }
    return lines;
}

// The buttons of an application set and the preset buttons, as SetResponseData lists them.
const std::string kSetButtons = "SetResponseData 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17";
const std::string kPresetButtons = "SetResponseData 18 19 20 21 22 23";

// What follows the application sets in a load: levels, tables, chording, presets.
const Lines kSystemWideLoad = {
    "GlobalData 2 write",  "GlobalData 93 write", "GlobalData 94 write", "GlobalData 95 write",
    "GlobalData 96 write", "GlobalData 97 write", "GlobalData 9 write",  kPresetButtons,
};

Lines concat(std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// One application set as a load sends it and as a save fetches it.
Lines set_sent(const std::string &label_and_name) {
    return {"CurrentEditApp " + label_and_name, kSetButtons, "AppData 72 write"};
}
Lines set_fetched(int index, const std::string &label_and_name) {
    return {"GetAppName " + std::to_string(index), "CurrentEditApp " + label_and_name,
            "GetResponses 0-25", "AppData 72 read"};
}

Dictionary scrolling_set(const char *app, int speed) {
    return Dictionary{{"ApplicationName", app},
                      {"ScrollingData", Dictionary{{"ScrollSpeed", speed}}}};
}

using TrafficTest = PrefStoreTest;

TEST_F(TrafficTest, LoadClearsTheDriversSetsThenSendsEachUserSetInFileOrder) {
    ASSERT_EQ(InControlPanel(1), 1);
    ASSERT_EQ(CurrentEditApp("Stale", "Stale App"), 1);
    ASSERT_EQ(InControlPanel(0), 1);
    // "Browser" comes first in the file, so it is sent first; "Default" is not sent twice.
    write_user_prefs(
        Dictionary{{"ApplicationSetData", Dictionary{{"Browser", scrolling_set("Browser App", 7)},
                                                     {"Default", scrolling_set("", 4)}}},
                   {"PrefVersion", "3.1.0"}});

    driver_traffic_recorder recorder;
    load();
    EXPECT_EQ(traffic(recorder), concat({{"InControlPanel 1", "CurrentEditApp |", "GetAppName 1",
                                          "DeleteAppName Stale App", "GetAppName 1"},
                                         set_sent("Browser|Browser App"),
                                         set_sent("Default|"),
                                         {"InControlPanel 0"},
                                         kSystemWideLoad}));
}

TEST_F(TrafficTest, LoadWithoutADefaultSetSendsTheDefaultFilesFirstSetLast) {
    write_user_prefs(
        Dictionary{{"ApplicationSetData", Dictionary{{"Mail", scrolling_set("Mail App", 2)},
                                                     {"Browser", scrolling_set("Browser App", 7)}}},
                   {"PrefVersion", "3.1.0"}});

    driver_traffic_recorder recorder;
    load();
    EXPECT_EQ(traffic(recorder), concat({{"InControlPanel 1", "CurrentEditApp |", "GetAppName 1"},
                                         set_sent("Mail|Mail App"),
                                         set_sent("Browser|Browser App"),
                                         set_sent("Default|"),
                                         {"InControlPanel 0"},
                                         kSystemWideLoad}));
}

TEST_F(TrafficTest, SaveFetchesEachDriverSetInTheDriversOrderThenTheSystemWideSettings) {
    write_user_prefs(
        Dictionary{{"ApplicationSetData", Dictionary{{"Browser", scrolling_set("Browser App", 7)},
                                                     {"Default", scrolling_set("", 4)}}},
                   {"PrefVersion", "3.1.0"}});
    load();

    driver_traffic_recorder recorder;
    save();
    // The driver lists its default set first, whatever the file's order.
    EXPECT_EQ(
        traffic(recorder),
        concat({{"InControlPanel 1"},
                set_fetched(0, "Default|"),
                set_fetched(1, "Browser|Browser App"),
                {"GetAppName 2", "InControlPanel 0", "GlobalData 2 read", "GlobalData 93 read",
                 "GlobalData 94 read", "GlobalData 95 read", "GlobalData 96 read",
                 "GlobalData 97 read", "GlobalData 9 read", "GetResponses 0-25"}}));
}

// The recorder sees the requests as sent, so sending one again repeats its effect.
TEST_F(TrafficTest, ARecordedRequestReplaysAsItWasSent) {
    load();
    accel_settings levels{{6, 6, 6, 6, 6}};
    std::vector<qd::prefs_test::driver_request> sent;
    {
        driver_traffic_recorder recorder;
        ASSERT_GT(
            QDAccessGlobalData(QD_GDATA_ACCEL_SETTINGS, QD_DATA_WRITE, &levels, sizeof levels), 0);
        sent = recorder.take();
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(describe_request(sent[0]), "GlobalData 2 write");
    auto level_now = [] {
        accel_settings now{};
        EXPECT_GT(QDAccessGlobalData(QD_GDATA_ACCEL_SETTINGS, QD_DATA_READ, &now, sizeof now), 0);
        return now.level[4];
    };
    load();
    ASSERT_EQ(level_now(), 5) << "the default level";
    int16_t result = 0;
    ASSERT_EQ(qd::prefs_test::replay_request(sent[0], &result), 0);
    EXPECT_EQ(result, sent[0].result);
    EXPECT_EQ(level_now(), 6);
}

} // namespace
