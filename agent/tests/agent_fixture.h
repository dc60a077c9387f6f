// Shared set-up of the agent's in-process tests: a fresh root and HOME with diagnostics on,
// a real driver daemon on a private socket, and the agent's process-wide state reset.
#pragma once

#include "qd_agent_actions.h"
#include "qd_apple_events.h"
#include "qd_background_app.h"
#include "qd_devices.h"
#include "qd_diag.h"
#include "qd_driver_api.h"
#include "qd_driver_test_daemon.h"
#include "qd_internet_config.h"
#include "qd_login_items.h"
#include "qd_menu_extra.h"
#include "qd_menu_extra_probe.h"
#include "qd_menus.h"
#include "qd_output_volume.h"
#include "qd_pref_file.h"
#include "qd_preferences.h"
#include "qd_process_manager.h"
#include "qd_scrap.h"
#include "qd_test_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace qd::agent_test {

inline void enable_diagnostics(uint32_t displevel) {
    const qd::cf::PreferenceDomain domain{kQDDiagsDomain, qd::cf::PreferenceUser::current,
                                          qd::cf::PreferenceHost::current};
    qd::cf::set_preference("Displevel", qd::cf::Number(static_cast<int64_t>(displevel)), domain);
    ASSERT_TRUE(qd::cf::synchronize_preferences(domain).ok());
}

inline std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find("\r\n", pos);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 2;
    }
    return lines;
}

// Scripted stand-ins for the desktop the actions work on, installed for the object's life.
struct FakeDesktop {
    template <class T, class Scoped> T *install(std::optional<Scoped> &scoped) {
        auto service = std::make_unique<T>();
        T *raw = service.get();
        scoped.emplace(std::move(service));
        return raw;
    }
    FakeDesktop()
        : processes(install<qd::carbon::ScriptedProcessManager>(scoped_processes)),
          events(install<qd::carbon::ScriptedAETransport>(scoped_events)),
          internet(install<qd::carbon::ScriptedInternetConfig>(scoped_internet)),
          scrap(install<qd::carbon::ScriptedScrap>(scoped_scrap)),
          posted(install<qd::carbon::EventLogPoster>(scoped_posted)),
          ui(install<qd::carbon::ScriptedUserInterface>(scoped_ui)),
          volume(install<qd::carbon::ScriptedOutputVolume>(scoped_volume)) {}

    std::optional<qd::carbon::ScopedProcessManager> scoped_processes;
    std::optional<qd::carbon::ScopedAETransport> scoped_events;
    std::optional<qd::carbon::ScopedInternetConfig> scoped_internet;
    std::optional<qd::carbon::ScopedScrap> scoped_scrap;
    std::optional<qd::carbon::ScopedEventPoster> scoped_posted;
    std::optional<qd::carbon::ScopedUserInterface> scoped_ui;
    std::optional<qd::carbon::ScopedOutputVolume> scoped_volume;
    qd::carbon::ScriptedProcessManager *processes;
    qd::carbon::ScriptedAETransport *events;
    qd::carbon::ScriptedInternetConfig *internet;
    qd::carbon::ScriptedScrap *scrap;
    qd::carbon::EventLogPoster *posted;
    qd::carbon::ScriptedUserInterface *ui;
    qd::carbon::ScriptedOutputVolume *volume;
};

class AgentTest : public ::testing::Test {
protected:
    void SetUp() override {
        qd::cf::reset_preferences_cache(); // HOME is this test's own
        enable_diagnostics(0x0043FFFF);
        reset_state();
        // In process, the agent's resources are those of the staged bundle beside it.
        set_pref_bundle_path(agent_bundle());
        set_dirt_host_bundle(agent_bundle());
        set_qd_main_bundle(agent_bundle());
        // The status-item plug-in is a probe that records what the agent tells it.
        set_menu_extra_host_bundle(menu_extra_probe_host());
        clear_menu_extra_probe_calls();
    }
    static std::string agent_bundle() {
        return qd::test::stage_dir() + "/Library/PreferencePanes/Quilldeck.prefPane/Contents/"
                                       "Resources/Support/Quilldeck Background.app";
    }
    void TearDown() override {
        DisconnectFromDriver();
        reset_state();
        set_pref_bundle_path({});
        set_dirt_host_bundle(std::nullopt);
        set_qd_main_bundle(std::nullopt);
        set_menu_extra_host_bundle(std::nullopt);
        driver_.reset();
        qd::cf::reset_preferences_cache();
    }
    void reset_state() {
        reset_background_app_state();
        reset_media_state();
        diag_reset();
        // A test cannot claim another user unless it runs as root; the agent's own user is
        // what the user-switching helper would report.
        background_uid = static_cast<uint32_t>(::getuid());
    }

    void start_driver(std::vector<std::string> args = {}) {
        driver_ = std::make_unique<qd::driver::TestDriverDaemon>(std::move(args));
        ASSERT_TRUE(driver_->running()) << driver_->error();
    }
    std::string control(const std::vector<std::string> &args) {
        std::string out;
        EXPECT_EQ(driver_->control(args, &out), 0) << out;
        return out;
    }
    // Delivers the driver messages that arrive within timeout_ms.
    int deliver_messages(int timeout_ms = 2000) {
        return qd_notifyPort ? qd_notifyPort->wait_and_dispatch(timeout_ms) : 0;
    }

    std::string report() {
        close_diagnostic_window();
        return qd::test::read_file(scratch_.path(kQDDiagsFile));
    }
    std::vector<std::string> report_lines() { return split_lines(report()); }
    int count_lines(const std::string &line) {
        int n = 0;
        for (const std::string &l : report_lines())
            n += l == line;
        return n;
    }
    // The report's lines that start with `prefix`.
    std::vector<std::string> lines_starting(const std::string &prefix) {
        std::vector<std::string> out;
        for (const std::string &l : report_lines())
            if (l.rfind(prefix, 0) == 0)
                out.push_back(l);
        return out;
    }

    qd::test::ScratchRoot scratch_;
    std::unique_ptr<qd::driver::TestDriverDaemon> driver_;
};

} // namespace qd::agent_test
