// A real simulated driver, a fresh HOME and the staged default file for each test: the
// store loads and saves exactly as the agent does.
#pragma once

#include "pref_test_print.h"
#include "qd_driver_api.h"
#include "qd_driver_test_daemon.h"
#include "qd_paths.h"
#include "qd_plist_file.h"
#include "qd_pref_file.h"
#include "qd_preferences.h"
#include "qd_test_env.h"

#include <gtest/gtest.h>

#include <string>

class PrefStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(daemon_.running()) << daemon_.error();
        qd::cf::reset_preferences_cache();
        set_pref_bundle_path(std::string(QD_STAGE) +
                             "/Library/PreferencePanes/Quilldeck.prefPane/Contents/Resources/"
                             "Support/Quilldeck Background.app");
        ASSERT_TRUE(ConnectToDriver());
    }
    void TearDown() override {
        release_user_preferences();
        DisconnectFromDriver();
        set_pref_bundle_path({});
        qd::cf::reset_preferences_cache();
    }

    static qd::cf::PreferenceDomain domain() {
        return {QD_PREFS_APPLICATION_ID, qd::cf::PreferenceUser::current,
                qd::cf::PreferenceHost::any};
    }
    static std::string user_file_path() { return qd::cf::preferences_file_path(domain()); }
    static std::string backup_path() {
        return root_home() + "/Library/Preferences/" + QD_USER_PREFS_BACKUP;
    }
    static std::string root_home() { return qd::cf::home_directory(); }

    // Writes the user's preference file as the preferences machinery would have left it.
    static void write_user_prefs(const qd::cf::Dictionary &pref_data) {
        qd::test::write_file(user_file_path(), "");
        ASSERT_TRUE(qd::cf::write_plist(user_file_path(),
                                        qd::cf::Dictionary{{QD_PREF_DATA_KEY, pref_data}}));
        qd::cf::reset_preferences_cache();
    }
    static void write_user_bytes(const std::string &bytes) {
        qd::test::write_file(user_file_path(), bytes);
        qd::cf::reset_preferences_cache();
    }
    // The user's "QDPrefData" as it is on disk now.
    static qd::cf::Dictionary user_prefs() {
        auto file = qd::cf::read_plist_dictionary(user_file_path());
        EXPECT_TRUE(file) << "no user file";
        if (!file)
            return {};
        const qd::cf::Dictionary *data = file->find_as<qd::cf::Dictionary>(QD_PREF_DATA_KEY);
        EXPECT_NE(data, nullptr);
        return data ? *data : qd::cf::Dictionary{};
    }
    // The driver's whole state, as `qddriverctl dump` shows it.
    qd::cf::Dictionary driver_state() {
        std::string out;
        EXPECT_EQ(daemon_.control({"dump"}, &out), 0) << out;
        auto dump = qd::cf::parse_plist_dictionary(out);
        EXPECT_TRUE(dump);
        return dump ? *dump : qd::cf::Dictionary{};
    }

    pref_node *load() { return load_user_preferences(); }
    void save() { ASSERT_TRUE(write_plist_prefs(current_pref_tree())); }

    qd::test::ScratchRoot root_;
    qd::driver::TestDriverDaemon daemon_;
};
