// The pane against the real simulated driver, qdsessiond and agent: its warnings, the agent's
// start and wait, devices coming and going, unselecting, and the About sheet.
#include "pane_test_fixture.h"

#include "qd_plist_file.h"
#include "qd_preferences.h"

#include <QPushButton>
#include <QTabWidget>

#include <filesystem>
#include <fstream>

namespace qd::pane_test {
namespace {

using qd::appkit::testing::wait_until;
using ::testing::HasSubstr;

class PaneWindow : public PaneTest {};

TEST_F(PaneWindow, WithoutADriverShowsTheNoDriverWarningAndPostsNoReload) {
    use_no_driver();
    auto *workspace = use_scripted_workspace();
    ComTavrenholmQDPrefsPane *pane = open_pane();
    ASSERT_NE(pane, nullptr);
    EXPECT_TRUE(pane->isWarning(kQDWarningNoDriver));
    EXPECT_TRUE(pane->isWarning(kQDWarningNoPointingDevice));
    EXPECT_FALSE(pane->isConnected());
    EXPECT_EQ(pane->activeDevice(), 0);
    EXPECT_TRUE(warnings_shown());
    EXPECT_EQ(warning_title(), pane->loadQDString("keyWarningNoDriver"));
    EXPECT_EQ(warning_info(), pane->loadQDString("keyWarningNoDriverInfo"));
    // The agent is never looked for, let alone started.
    EXPECT_TRUE(workspace->requests().empty());
    shot("no-driver");

    // Every device change posts again; none of them a reload.
    NotificationRecorder recorder(pane);
    pane->onDeviceChange();
    pane->onDeviceChange();
    EXPECT_EQ(recorder.count(kQDDeviceChangeNotification), 2);
    EXPECT_EQ(recorder.count(kQDReloadNotification), 0);
}

struct OtherVersion {
    const char *version, *revision, *shown;
};

class PaneOtherDriverVersion : public PaneTest,
                               public ::testing::WithParamInterface<OtherVersion> {};

TEST_P(PaneOtherDriverVersion, NamesThePanesVersionFirstAndTheDriversSecond) {
    start_driver(
        {"--driver-version", GetParam().version, "--driver-revision", GetParam().revision});
    auto *workspace = use_scripted_workspace();
    ComTavrenholmQDPrefsPane *pane = open_pane();
    ASSERT_NE(pane, nullptr);
    EXPECT_TRUE(pane->isWarning(kQDWarningIncorrectVersion));
    EXPECT_FALSE(pane->isWarning(kQDWarningNoDriver));
    EXPECT_TRUE(warnings_shown());
    EXPECT_EQ(warning_title(), pane->loadQDString("keyWarningIncorrectVersion"));
    const QString info = warning_info();
    const auto mine = info.indexOf("3.0r1"), theirs = info.indexOf(GetParam().shown);
    EXPECT_GE(mine, 0) << info.toStdString();
    EXPECT_GT(theirs, mine) << info.toStdString();
    EXPECT_FALSE(info.contains("%@"));
    // No agent contact: nothing launched, and every event but 'minf' is refused.
    EXPECT_TRUE(workspace->requests().empty());
    // (The agent itself refuses such a driver and ends; a peer with its signature stands in.)
    qd::session::testing::PeerProcess agent;
    ASSERT_TRUE(agent.start("Quilldeck Background", "TQTX", true));
    qd::carbon::AppleEvent event;
    EXPECT_EQ(pane->makeDriverAppleEvent(event, qd::carbon::four_cc("wprf")), -1);
    EXPECT_EQ(pane->makeDriverAppleEvent(event, qd::carbon::four_cc("minf")), qd::carbon::noErr);
    shot(std::string("incorrect-version-") + GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(Versions, PaneOtherDriverVersion,
                         ::testing::Values(OtherVersion{"0x0301", "1", "3.0.1r1"},
                                           OtherVersion{"0x0300", "2", "3.0r2"}));

TEST_F(PaneWindow, AnAbsentAgentIsStartedAndWaitedForTwentyOneTicks) {
    start_driver();
    auto *workspace = use_scripted_workspace();
    ComTavrenholmQDPrefsPane *pane = open_pane();
    ASSERT_NE(pane, nullptr);
    // EnrollLoginItem first, then the agent, both from the bundle's Support folder.
    ASSERT_EQ(workspace->requests().size(), 2u);
    EXPECT_THAT(workspace->requests()[0].what, HasSubstr("Support/EnrollLoginItem.app"));
    EXPECT_THAT(workspace->requests()[1].what, HasSubstr("Support/Quilldeck Background.app"));
    EXPECT_TRUE(pane->isWarning(kQDWarningWaitingForBackground));
    EXPECT_FALSE(pane->isWarning(kQDWarningNoBackgroundApp));
    EXPECT_TRUE(pane->backgroundAppTimerIsRunning());
    EXPECT_EQ(warning_title(), pane->loadQDString("keyWarningWaitingForBackground"));
    shot("waiting-for-agent");

    for (int tick = 1; tick <= 21; ++tick) {
        clock_->advance(1.0);
        ASSERT_TRUE(pane->isWarning(kQDWarningWaitingForBackground)) << "tick " << tick;
        ASSERT_EQ(pane->timeSinceLaunchBackgroundApp(), tick);
    }
    clock_->advance(1.0);
    EXPECT_FALSE(pane->isWarning(kQDWarningWaitingForBackground));
    EXPECT_TRUE(pane->isWarning(kQDWarningNoBackgroundApp));
    EXPECT_FALSE(pane->backgroundAppTimerIsRunning());
    EXPECT_EQ(warning_title(), pane->loadQDString("keyWarningNoBackgroundApp"));
    shot("no-agent");
    // Given up: no more tries, no more launches.
    clock_->advance(30.0);
    EXPECT_EQ(workspace->requests().size(), 2u);
    EXPECT_TRUE(pane->isWarning(kQDWarningNoBackgroundApp));
}

TEST_F(PaneWindow, TheAgentThePaneStartsConnectsItOnTheTickItAnswers) {
    start_driver();
    NotificationRecorder recorder(nullptr);
    ComTavrenholmQDPrefsPane *pane = open_pane(); // the real workspace: the staged agent runs
    ASSERT_NE(pane, nullptr);
    ASSERT_TRUE(pane->backgroundAppTimerIsRunning());
    ASSERT_TRUE(wait_until([] { return agent_is_active(); }, 15000));
    const int reloadsBefore = recorder.count(kQDReloadNotification);
    clock_->advance(1.0);
    EXPECT_TRUE(pane->isConnected());
    EXPECT_FALSE(pane->isWarning(kQDWarningWaitingForBackground | kQDWarningNoBackgroundApp));
    EXPECT_FALSE(pane->backgroundAppTimerIsRunning());
    EXPECT_TRUE(pane->backgroundAppActive());
    EXPECT_EQ(pane->timeSinceLaunchBackgroundApp(), 0);
    EXPECT_GT(recorder.count(kQDReloadNotification), reloadsBefore);
    // The staged database has no layouts yet: connected, but no device views.
    EXPECT_TRUE(pane->isWarning(kQDWarningNoPointingDevice));
    EXPECT_EQ(warning_title(), pane->loadQDString("keyWarningNoPointingDevice"));
    shot("no-device-views");
}

class PaneDevices : public PaneTest {
protected:
    // A driver that drives a Pip 2 (unique ID 2101) and an Orbit 4 (4201) when attached.
    void start_driver_for_two() {
        std::string error;
        ASSERT_TRUE(qd::driver::install_test_plugins(
            {{0, 0x7A3D, 0x0B21, 0}, {0, 0x7A3D, 0x0C41, 0}}, &error))
            << error;
        start_driver();
    }
    void attach(const char *product) {
        control({"attach", "--vendor", "7A3D", "--product", product});
    }
    std::string bundle_with_layouts() {
        return qd::appkit::testing::make_pane_bundle_with_devices(
            scratch_->dir(), {{"English.lproj/QDLayoutOrbit4.ui",
                               qd::appkit::testing::device_layout_ui(true, "Orbit 4")},
                              {"English.lproj/QDLayoutPip2.ui",
                               qd::appkit::testing::device_layout_ui(false, "Pip 2")}});
    }
};

TEST_F(PaneDevices, TheTabBarAndTheWarningViewFollowDevicesComingAndGoing) {
    start_driver_for_two();
    start_agent();
    ComTavrenholmQDPrefsPane *pane = open_pane(bundle_with_layouts());
    ASSERT_NE(pane, nullptr);
    ASSERT_TRUE(pane->isConnected());
    EXPECT_TRUE(pane->isWarning(kQDWarningNoPointingDevice));
    EXPECT_TRUE(warnings_shown());
    shot("no-device");

    attach("0B21"); // Pip 2: buttons only
    ASSERT_TRUE(wait_until([&] { return pane->activeDevice() == 2101; }));
    EXPECT_TRUE(settings_shown());
    EXPECT_EQ(tab_names(), QStringList{"Buttons"});
    shot("pip2-buttons");

    attach("0C41"); // Orbit 4: the larger ID wins, and it has presets
    ASSERT_TRUE(wait_until([&] { return pane->activeDevice() == 4201; }));
    EXPECT_EQ(tab_names(), (QStringList{"Buttons", "Direct Launch"}));
    QTabWidget *tabs = pane_view()->settingsView()->tabView();
    tabs->setCurrentIndex(1);
    shot("orbit4-direct-launch");

    // The same device again posts nothing.
    NotificationRecorder recorder(pane);
    pane->onDeviceChange();
    EXPECT_EQ(recorder.count(kQDDeviceChangeNotification), 0);

    control({"detach", "4201"}); // back to the Pip: its tab bar has no Direct Launch
    ASSERT_TRUE(wait_until([&] { return pane->activeDevice() == 2101; }));
    EXPECT_EQ(tab_names(), QStringList{"Buttons"});
    EXPECT_EQ(tabs->currentIndex(), 0);
    EXPECT_TRUE(settings_shown());

    control({"detach", "2101"});
    ASSERT_TRUE(wait_until([&] { return pane->activeDevice() == 0; }));
    EXPECT_TRUE(pane->isWarning(kQDWarningNoPointingDevice));
    EXPECT_TRUE(warnings_shown());
    EXPECT_EQ(warning_title(), pane->loadQDString("keyWarningNoPointingDevice"));
    shot("detached");
}

TEST_F(PaneDevices, OverrideUniqueIDPicksAPresentDeviceOnly) {
    start_driver_for_two();
    start_agent();
    qd::cf::set_preference("OverrideUniqueID", qd::cf::Number(2101),
                           {"com.tavrenholm.quilldeck.prefpane", qd::cf::PreferenceUser::any,
                            qd::cf::PreferenceHost::current});
    ASSERT_TRUE(qd::cf::synchronize_preferences({"com.tavrenholm.quilldeck.prefpane",
                                                 qd::cf::PreferenceUser::any,
                                                 qd::cf::PreferenceHost::current}));
    ComTavrenholmQDPrefsPane *pane = open_pane(bundle_with_layouts());
    ASSERT_NE(pane, nullptr);
    EXPECT_EQ(pane->activeDevice(), 0); // no device: the override does not apply
    attach("0C41");
    ASSERT_TRUE(wait_until([&] { return pane->activeDevice() != 0; }));
    EXPECT_EQ(pane->activeDevice(), 2101);
}

TEST_F(PaneWindow, UnselectingAsksTheRealAgentToWriteThePreferenceFile) {
    start_driver();
    start_agent();
    const std::string prefs =
        scratch_->home() + "/Library/Preferences/com.tavrenholm.quilldeck.plist";
    ComTavrenholmQDPrefsPane *pane = open_pane();
    ASSERT_TRUE(pane->isConnected());
    ASSERT_TRUE(pane->backgroundAppActive());
    std::filesystem::remove(prefs);
    pane->willUnselect();
    pane->didUnselect();
    EXPECT_TRUE(std::filesystem::exists(prefs)) << "the agent wrote nothing";
    EXPECT_FALSE(pane->isInControlPanel());
}

// The agent as a scripted peer, to see exactly which events the pane sends it.
TEST_F(PaneWindow, UnselectingSendsWprfOnlyWhileTheAgentIsActive) {
    start_driver();
    for (const bool active : {false, true}) {
        SCOPED_TRACE(active ? "agent active" : "agent inactive");
        qd::carbon::ScopedProcessManager processes(
            std::make_unique<qd::carbon::ScriptedProcessManager>());
        auto &manager =
            static_cast<qd::carbon::ScriptedProcessManager &>(qd::carbon::process_manager());
        qd::carbon::ProcessInfo agent;
        agent.name = "Quilldeck Background";
        agent.signature = qd::carbon::four_cc("TQTX");
        const auto psn = manager.add(agent);
        auto transport = std::make_unique<qd::carbon::ScriptedAETransport>();
        auto *peers = transport.get();
        qd::carbon::ScopedAETransport scoped(std::move(transport));
        for (const qd::carbon::AEEventID id :
             {qd::carbon::four_cc("gbac"), qd::carbon::four_cc("wprf")}) {
            peers->peer(psn).install(
                qd::carbon::four_cc("qdtx"), id,
                [active](const qd::carbon::AppleEvent &, qd::carbon::AppleEvent *reply,
                         std::intptr_t) {
                    return reply->put_param(qd::carbon::keyDirectObject,
                                            qd::carbon::AEDesc::from_short(active ? 1 : 0));
                },
                0);
        }
        ComTavrenholmQDPrefsPane *pane = open_pane();
        ASSERT_TRUE(pane->isConnected());
        EXPECT_EQ(pane->backgroundAppActive(), active);
        peers->clear_deliveries();
        pane->didUnselect();
        std::vector<std::string> sent;
        for (const auto &d : peers->deliveries())
            sent.push_back(qd::carbon::four_cc_string(d.event.event_id()));
        EXPECT_EQ(sent, active ? std::vector<std::string>{"'wprf'"} : std::vector<std::string>{});
        close_pane();
    }
}

class PaneAbout : public PaneTest {
protected:
    ComTavrenholmQDAboutSheet *open_about() {
        ComTavrenholmQDPrefsPane *pane = open_pane();
        if (pane == nullptr)
            return nullptr;
        auto *about = pane_view()->aboutSheet();
        pane_view()->onAbout();
        QCoreApplication::processEvents();
        return about;
    }
    void install_updater() {
        const std::string app = scratch_->path(kUpdaterApplicationPath);
        std::filesystem::create_directories(app + "/Contents/MacOS");
        std::ofstream(app + "/Contents/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleExecutable</key><string>Tavrenholm "
               "Freshline</string></dict></plist>\n";
        const std::string exe = app + "/Contents/MacOS/Tavrenholm Freshline";
        std::ofstream(exe) << "#!/bin/sh\nexit 0\n";
        std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
    }
};

TEST_F(PaneAbout, ShowsTheVersionAndTogglesTheReleaseNumber) {
    start_driver();
    start_agent();
    auto *about = open_about();
    ASSERT_NE(about, nullptr);
    EXPECT_TRUE(about->sheetIsRunning());
    EXPECT_TRUE(about->isVisible());
    EXPECT_EQ(about->version()->text(), "Version 3.0");
    // No updater application: no update button.
    EXPECT_LT(about->updateButton()->x(), -1000);
    EXPECT_THAT(about->copyrightView()->toPlainText().toStdString(), HasSubstr("Tavrenholm"));
    shot("about", about);
    about->version()->click();
    EXPECT_EQ(about->version()->text(), "Version 3.0r1");
    shot("about-release-number", about);
    about->version()->click();
    EXPECT_EQ(about->version()->text(), "Version 3.0");
    about->okButton()->click();
    EXPECT_FALSE(about->sheetIsRunning());
    EXPECT_FALSE(about->isVisible());
}

TEST_F(PaneAbout, TheUpdateButtonHandsOverThroughTheUpdatersDomain) {
    install_updater();
    auto *workspace = use_scripted_workspace();
    use_no_driver();
    auto *about = open_about();
    ASSERT_NE(about, nullptr);
    EXPECT_GE(about->updateButton()->x(), 0);
    EXPECT_TRUE(about->updateButton()->isVisible());
    shot("about-with-update", about);
    about->updateButton()->click();
    EXPECT_FALSE(about->sheetIsRunning());
    EXPECT_EQ(about->returnValue(), 1);
    qd::cf::reset_preferences_cache();
    const auto handed =
        qd::cf::copy_preference("BundleInfo", {kUpdaterDomain, qd::cf::PreferenceUser::current,
                                               qd::cf::PreferenceHost::any});
    ASSERT_TRUE(handed.has_value());
    EXPECT_EQ(handed->as<std::string>().value_or(""), "com.tavrenholm.quilldeck.prefpane");
    ASSERT_FALSE(workspace->requests().empty());
    EXPECT_EQ(workspace->requests().back().kind, qd::appkit::ScriptedWorkspace::Request::launch);
    EXPECT_THAT(workspace->requests().back().what, HasSubstr("Tavrenholm Freshline.app"));
}

TEST_F(PaneAbout, TheAuthorBoxAndTheDevicesListCloseTheAboutSheetToo) {
    std::string error;
    ASSERT_TRUE(qd::driver::install_test_plugins({{0, 0x7A3D, 0x0C41, 0}}, &error)) << error;
    start_driver();
    control({"attach", "--vendor", "7A3D", "--product", "0C41"});
    start_agent();
    auto *about = open_about();
    ASSERT_NE(about, nullptr);
    about->onIcon();
    EXPECT_FALSE(about->isVisible());
    ASSERT_TRUE(about->authorSheet()->isVisible());
    shot("author", about->authorSheet());
    about->authorSheet()->onOK();
    EXPECT_FALSE(about->sheetIsRunning());
    EXPECT_FALSE(about->isVisible());

    pane_view()->onAbout();
    ASSERT_TRUE(wait_until([&] { return pane_->activeDevice() == 4201; }));
    about->onDevices();
    auto *devices = about->deviceSheet();
    ASSERT_TRUE(devices->isVisible());
    EXPECT_THAT(devices->deviceName(0)->text().toStdString(), HasSubstr("Orbit 4"));
    EXPECT_EQ(devices->deviceName(1)->text(), "");
    shot("devices", devices);
    devices->onOK();
    EXPECT_FALSE(about->sheetIsRunning());
}

} // namespace
} // namespace qd::pane_test
