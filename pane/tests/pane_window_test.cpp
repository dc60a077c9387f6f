// The pane against the real simulated driver, qdsessiond and agent: its warnings, the agent's
// start and wait, devices coming and going, unselecting, and the About sheet.
#include "pane_test_fixture.h"

#include "qd_app_sets_view.h"
#include "qd_plist_file.h"
#include "qd_preferences.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>

#include <filesystem>
#include <fstream>

namespace qd::pane_test {
namespace {

using qd::appkit::testing::wait_until;
using ::testing::HasSubstr;

// Runs the pane in a window of the test program and checks what it shows, posts and sends as the
// driver, the agent and devices come and go. The surroundings (a driver or none, a scripted
// workspace, an agent) are mostly set up before open_pane(), because the pane looks at them while
// it opens. After that a test acts through the pane's own methods, the driver's control program or
// the test clock, and reads back warnings, notifications and workspace requests. The pane's timers
// move when clock_ is advanced, while work in other processes takes real time and is polled with
// wait_until().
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
    ASSERT_NE(pane_view()->warningsView()->details(), nullptr);
    EXPECT_FALSE(pane_view()->warningsView()->details()->isVisible()); // nothing to detail
    // The agent is never looked for, let alone started.
    EXPECT_TRUE(workspace->requests().empty());
    shot("no-driver");

    // Help opens the pane's help book at its start page; an alert's help at its anchor.
    pane_view()->findChild<QPushButton *>("helpButton")->click();
    ASSERT_EQ(workspace->requests().size(), 1u);
    EXPECT_EQ(workspace->requests()[0].kind, qd::appkit::ScriptedWorkspace::Request::url);
    EXPECT_THAT(workspace->requests()[0].what, ::testing::EndsWith("/Quilldeck Help/index.html"));
    pane->alertSheet()->setAlertText("Message", "Info", QString(), QString(), "warnings");
    pane->alertSheet()->startSheetAndRespond(nullptr, nullptr);
    pane->alertSheet()->helpButton()->click();
    ASSERT_EQ(workspace->requests().size(), 2u);
    EXPECT_THAT(workspace->requests()[1].what,
                ::testing::EndsWith("/Quilldeck Help/index.html#warnings"));
    pane->alertSheet()->onOK();

    // Every device change posts again; none of them a reload.
    NotificationRecorder recorder(pane);
    pane->onDeviceChange();
    pane->onDeviceChange();
    EXPECT_EQ(recorder.count(kQDDeviceChangeNotification), 2);
    EXPECT_EQ(recorder.count(kQDReloadNotification), 0);
}

// Help goes through the real opener, xdg-open on PATH: a missing one, or one that fails, is
// said in an alert over the window; one that works opens the book and nothing is said.
TEST_F(PaneWindow, HelpThatNothingCanOpenIsSaidInAnAlert) {
    use_no_driver();
    std::unique_ptr<qd::appkit::Workspace> saved =
        qd::appkit::set_shared_workspace(qd::appkit::make_system_workspace());
    ComTavrenholmQDPrefsPane *pane = open_pane();
    ASSERT_NE(pane, nullptr);
    const std::string bin = scratch_->dir() + "/bin";
    std::filesystem::create_directories(bin);
    const std::string opened = scratch_->dir() + "/opened";
    const struct {
        const char *state;
        const char *opener; // the script put on PATH as xdg-open, or none
        const char *details;
    } cases[] = {
        {"help-no-opener", nullptr, "xdg-open cannot be started: No such file or directory"},
        {"help-opener-fails", "#!/bin/sh\nexit 4\n", "xdg-open ended with status 4"},
        {"help-opens", "#!/bin/sh\nprintf '%s' \"$1\" > \"$QD_OPENED\"\n", nullptr},
    };
    const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.state);
        std::filesystem::remove(bin + "/xdg-open");
        if (c.opener != nullptr) {
            std::ofstream(bin + "/xdg-open") << c.opener;
            std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
        }
        setenv("PATH", bin.c_str(), 1);
        setenv("QD_OPENED", opened.c_str(), 1);
        pane_view()->findChild<QPushButton *>("helpButton")->click();
        setenv("PATH", saved_path.c_str(), 1);
        const auto alert = [] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (w->objectName() == "helpFailedAlert" && w->isVisible())
                    return qobject_cast<QMessageBox *>(w);
            return static_cast<QMessageBox *>(nullptr);
        };
        if (c.details == nullptr) {
            EXPECT_TRUE(wait_until([&] { return std::filesystem::exists(opened); }, 5000));
            EXPECT_THAT(qd::test::read_file(opened), ::testing::EndsWith("/index.html"));
            wait_until([] { return false; }, 500); // time for a failure that must not come
            EXPECT_EQ(alert(), nullptr);
            continue;
        }
        ASSERT_TRUE(wait_until([&] { return alert() != nullptr; }, 5000));
        QMessageBox *shown = alert();
        EXPECT_EQ(shown->text(), pane->loadQDString("keyHelpFailedMessage"));
        EXPECT_EQ(shown->informativeText(), pane->loadQDString("keyHelpFailedInfo"));
        EXPECT_EQ(shown->detailedText(), c.details);
        EXPECT_EQ(shown->parentWidget(), pane_view()->window());
        EXPECT_EQ(shown->windowModality(), Qt::WindowModal);
        shot(c.state, shown);
        shown->button(QMessageBox::Ok)->click();
        EXPECT_TRUE(wait_until([&] { return alert() == nullptr; }, 2000));
    }
    close_pane();
    qd::appkit::set_shared_workspace(std::move(saved));
}

// One mismatching driver: the version and revision as passed on its command line, and the text the
// warning must show for them, which also names the screenshot.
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
    // "3.0r1" occurs in neither "3.0.1r1" nor "3.0r2", so a hit is the pane's own version and not
    // part of the driver's. indexOf() gives -1 for a missing text, so the two checks below prove
    // presence as well as order.
    const auto mine = info.indexOf("3.0r1"), theirs = info.indexOf(GetParam().shown);
    EXPECT_GE(mine, 0) << info.toStdString();
    EXPECT_GT(theirs, mine) << info.toStdString();
    // A leftover placeholder would mean that one of the two versions was not filled in.
    EXPECT_FALSE(info.contains("%@"));
    // No agent contact: nothing launched, and every event but 'minf' is refused.
    EXPECT_TRUE(workspace->requests().empty());
    // (The agent itself refuses such a driver and ends; a peer with its signature stands in.)
    qd::session::testing::PeerProcess agent;
    ASSERT_TRUE(agent.start("Quilldeck Background", "TQTX", true));
    qd::carbon::AppleEvent event;
    // A peer with the agent's name and signature is running by now, and 'minf' gets through to it,
    // so the -1 for 'wprf' comes from the version mismatch and not from a missing agent.
    EXPECT_EQ(pane->makeDriverAppleEvent(event, qd::carbon::four_cc("wprf")), -1);
    EXPECT_EQ(pane->makeDriverAppleEvent(event, qd::carbon::four_cc("minf")), qd::carbon::noErr);
    shot(std::string("incorrect-version-") + GetParam().shown);
}

// The first driver differs in its version, the second in its revision alone: 3.0r2 against the
// pane's 3.0r1 already counts as incorrect.
INSTANTIATE_TEST_SUITE_P(Versions, PaneOtherDriverVersion,
                         ::testing::Values(OtherVersion{"0x0301", "1", "3.0.1r1"},
                                           OtherVersion{"0x0300", "2", "3.0r2"}));

TEST_F(PaneWindow, AnAbsentAgentIsStartedAndWaitedForTwentyOneTicks) {
    start_driver();
    // Stands in for the real workspace before the pane opens: launches are recorded but start
    // nothing, so no agent ever answers and the wait runs to its end.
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

    // The count of ticks goes up by one for each second and reaches 21 with the pane still
    // waiting; the advance after the loop, the 22nd, is the one that gives up.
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
    // Thirty more seconds would have been thirty more ticks with the timer still running. The
    // count stays at the two launches made on opening.
    EXPECT_EQ(workspace->requests().size(), 2u);
    EXPECT_TRUE(pane->isWarning(kQDWarningNoBackgroundApp));
}

TEST_F(PaneWindow, TheAgentThePaneStartsConnectsItOnTheTickItAnswers) {
    start_driver();
    // Made before there is a pane, so it has no sender to name. Opening may post reloads too,
    // which is why the check below compares with a count taken just before the tick.
    NotificationRecorder recorder(nullptr);
    ComTavrenholmQDPrefsPane *pane = open_pane(); // the real workspace: the staged agent runs
    ASSERT_NE(pane, nullptr);
    ASSERT_TRUE(pane->backgroundAppTimerIsRunning());
    // The agent comes up in real time while the pane's timer stands still on the test clock.
    // Waiting here first makes the single advance below the tick on which the agent answers.
    ASSERT_TRUE(wait_until([] { return agent_is_active(); }, 15000));
    const int reloadsBefore = recorder.count(kQDReloadNotification);
    clock_->advance(1.0);
    EXPECT_TRUE(pane->isConnected());
    EXPECT_FALSE(pane->isWarning(kQDWarningWaitingForBackground | kQDWarningNoBackgroundApp));
    EXPECT_FALSE(pane->backgroundAppTimerIsRunning());
    EXPECT_TRUE(pane->backgroundAppActive());
    // Zero although a tick has just run: the tick that finds the agent leaves no count behind.
    EXPECT_EQ(pane->timeSinceLaunchBackgroundApp(), 0);
    EXPECT_GT(recorder.count(kQDReloadNotification), reloadsBefore);
    // The staged database has no layouts yet: connected, but no device views.
    EXPECT_TRUE(pane->isWarning(kQDWarningNoPointingDevice));
    EXPECT_EQ(warning_title(), pane->loadQDString("keyWarningNoPointingDevice"));
    shot("no-device-views");
}

// Tests with devices. The order matters: plug-ins are installed before the driver starts, and a
// device is present once attach() has named its product.
class PaneDevices : public PaneTest {
protected:
    // A driver that drives a Pip 2 (unique ID 2101) and an Orbit 4 (4201) when attached.
    void start_driver_for_two() {
        std::string error;
        // Done before the driver is started. A failure leaves this helper without starting it and
        // prints the reason from error.
        ASSERT_TRUE(qd::driver::install_test_plugins(
            {{0, 0x7A3D, 0x0B21, 0}, {0, 0x7A3D, 0x0C41, 0}}, &error))
            << error;
        start_driver();
    }
    // The product is given as hex digits without a prefix: "0B21" is the 0x0B21 of the plug-in
    // list above.
    void attach(const char *product) {
        control({"attach", "--vendor", "7A3D", "--product", product});
    }
    // Builds a bundle with one layout for each of the two devices in this test's scratch directory
    // and returns its path, to be passed to open_pane() in place of the default bundle.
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
    // The attach takes place in the driver daemon, so the pane hears of it later. The new device
    // is waited for before any tab or view is read; the same goes for each attach and detach
    // below.
    ASSERT_TRUE(wait_until([&] { return pane->activeDevice() == 2101; }));
    EXPECT_TRUE(settings_shown());
    // Pip 2 has neither wheel nor ring: no Scrolling tab.
    EXPECT_EQ(tab_names(), (QStringList{"Buttons", "Acceleration", "Click Speed"}));
    shot("pip2-buttons");

    attach("0C41"); // Orbit 4: the larger ID wins, and it has presets
    ASSERT_TRUE(wait_until([&] { return pane->activeDevice() == 4201; }));
    EXPECT_EQ(tab_names(), (QStringList{"Buttons", "Direct Launch", "Scrolling", "Acceleration",
                                        "Click Speed"}));
    QTabWidget *tabs = pane_view()->settingsView()->tabView();
    // Leaves Direct Launch, index 1, selected for the detach below. The Pip's tab bar has no such
    // tab, so the selection has to fall back to index 0 there.
    tabs->setCurrentIndex(1);
    shot("orbit4-direct-launch");

    // The same device again posts nothing.
    NotificationRecorder recorder(pane);
    // Called while 4201 is already the active device, with a recorder that has seen nothing of the
    // attaching.
    pane->onDeviceChange();
    EXPECT_EQ(recorder.count(kQDDeviceChangeNotification), 0);

    control({"detach", "4201"}); // back to the Pip: its tab bar has no Direct Launch
    ASSERT_TRUE(wait_until([&] { return pane->activeDevice() == 2101; }));
    EXPECT_EQ(tab_names(), (QStringList{"Buttons", "Acceleration", "Click Speed"}));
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
    // Stored before the pane is opened, so that the override is in place by the time the pane
    // first picks a device.
    ASSERT_TRUE(qd::cf::synchronize_preferences({"com.tavrenholm.quilldeck.prefpane",
                                                 qd::cf::PreferenceUser::any,
                                                 qd::cf::PreferenceHost::current}));
    ComTavrenholmQDPrefsPane *pane = open_pane(bundle_with_layouts());
    ASSERT_NE(pane, nullptr);
    EXPECT_EQ(pane->activeDevice(), 0); // no device: the override does not apply
    attach("0C41");
    // Waits for any device and not for 2101, so that a wrong choice shows up in the comparison
    // below and not as a timeout.
    ASSERT_TRUE(wait_until([&] { return pane->activeDevice() != 0; }));
    // The device attached is product 0C41, whose ID is 4201, yet 2101 is expected: the override
    // takes effect once some device is present, even when that is not the one it names.
    EXPECT_EQ(pane->activeDevice(), 2101);
}

// Devices the database describes oddly: a unique ID with its top bit set (negative as the
// pane's signed ID) is still a device, and a name token the strings table lacks is shown as
// it is, as a missing localized string shows its key.
TEST_F(PaneDevices, HighUniqueIDsAndNameTokensWithoutStrings) {
    start_driver_for_two();
    start_agent();
    const auto device = [](const char *key, const char *id) {
        return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">"
                           "<dict><key>Version</key><string>2.0.0</string><key>") +
               key + "</key><dict><key>UniqueID</key><integer>" + id +
               "</integer><key>ButtonLayoutNib</key><string>QDLayoutPip2</string>"
               "<key>VendorID</key><string>7A3D</string></dict></dict></plist>\n";
    };
    const std::string strings =
        qd::test::read_file(qd::appkit::testing::staged_pane_path() +
                            "/Contents/Resources/Support/QDDevices.qddev/Contents/Resources/"
                            "English.lproj/InfoPlist.strings") +
        "\"TQDHigh_USB\" = \"TQDHigh@USB\";\n";
    ComTavrenholmQDPrefsPane *pane = open_pane(qd::appkit::testing::make_pane_bundle_with_devices(
        scratch_->dir(),
        {{"English.lproj/QDLayoutPip2.ui", qd::appkit::testing::device_layout_ui(false, "Pip 2")},
         {"English.lproj/InfoPlist.strings", strings},
         {"High.plist", device("TQDHigh_USB", "2147483649")},
         {"Unnamed.plist", device("TQDUnnamed_USB", "9001")}}));
    ASSERT_NE(pane, nullptr);
    attach("0B21");
    ASSERT_TRUE(wait_until([&] { return pane->activeDevice() == 2101; }));
    const qd::cf::PreferenceDomain domain{"com.tavrenholm.quilldeck.prefpane",
                                          qd::cf::PreferenceUser::any,
                                          qd::cf::PreferenceHost::current};

    struct Case {
        std::int64_t id;
        const char *name; // the token: "TQDHigh@USB" names it, the table has no "TQDHigh"
    };
    for (const Case &c : {Case{2147483649, "TQDHigh"}, Case{9001, "TQDUnnamed_USB"}}) {
        SCOPED_TRACE(c.id);
        qd::cf::set_preference("OverrideUniqueID", qd::cf::Number(c.id), domain);
        ASSERT_TRUE(qd::cf::synchronize_preferences(domain));
        pane->onDeviceChange();
        ASSERT_EQ(pane->activeDevice(), static_cast<std::int32_t>(c.id));
        const qd::cf::Value *layout = pane->findDirtKey("ButtonLayoutNib");
        ASSERT_NE(layout, nullptr);
        EXPECT_EQ(*layout->as<std::string>(), "QDLayoutPip2");
        EXPECT_FALSE(pane->isWarning(kQDWarningNoPointingDevice));
        EXPECT_TRUE(settings_shown());
        EXPECT_EQ(pane->getDirtDeviceName(), c.name);
    }
    shot("high-unique-id");
    qd::cf::set_preference("OverrideUniqueID", std::nullopt, domain);
    ASSERT_TRUE(qd::cf::synchronize_preferences(domain));
}

TEST_F(PaneWindow, UnselectingAsksTheRealAgentToWriteThePreferenceFile) {
    start_driver();
    start_agent();
    const std::string prefs =
        scratch_->home() + "/Library/Preferences/com.tavrenholm.quilldeck.plist";
    ComTavrenholmQDPrefsPane *pane = open_pane();
    ASSERT_TRUE(pane->isConnected());
    ASSERT_TRUE(pane->backgroundAppActive());
    // Selected, active and the agent active: the driver knows the pane is editing.
    EXPECT_TRUE(pane->isInControlPanel());
    qd::appkit::Application::shared().setActive(false);
    EXPECT_FALSE(pane->isInControlPanel());
    qd::appkit::Application::shared().setActive(true);
    EXPECT_TRUE(pane->isInControlPanel());

    // Removes any file left from the agent's start, so that its existence below proves a new
    // write. remove() does not mind when there is none.
    std::filesystem::remove(prefs);
    pane->willUnselect();
    pane->didUnselect();
    // Looked for without waiting: the file has to be there by the time didUnselect() returns.
    EXPECT_TRUE(std::filesystem::exists(prefs)) << "the agent wrote nothing";
    EXPECT_FALSE(pane->isInControlPanel());
}

// The agent's events, as the agent sends them, to this process.
TEST_F(PaneWindow, TheAgentsEventsReachThePane) {
    start_driver();
    start_agent();
    ComTavrenholmQDPrefsPane *pane = open_pane();
    ASSERT_TRUE(pane->isConnected());
    NotificationRecorder recorder(pane);
    // Sends one event to this very process and returns the error, putting the reply's number in
    // answer when the caller wants it. The array of five holds four letters and the closing zero,
    // so an ID of another length does not compile. Waiting for the reply means the pane has
    // handled the event on return, and the checks can follow at once.
    const auto send = [](const char(&id)[5], std::int16_t *answer) {
        using namespace qd::carbon;
        AppleEvent event(four_cc("qdtx"), four_cc(id), AEDesc::from_psn({0, kCurrentProcess}));
        AppleEvent reply;
        const OSErr err = AESend(event, &reply, kAEWaitReply, kAENormalPriority, kAEDefaultTimeout);
        if (answer != nullptr)
            reply.get_param_short(keyDirectObject, *answer);
        return err;
    };
    EXPECT_EQ(send("cord", nullptr), qd::carbon::noErr);
    EXPECT_EQ(recorder.count(kQDChordNotification), 1);
    // Starts at a value that is neither of the expected answers, 1 and 0.
    std::int16_t answer = -1;
    EXPECT_EQ(send("bdac", &answer), qd::carbon::noErr);
    EXPECT_EQ(answer, 1); // selected and connected
    // 'bdac' makes the pane take the agent as inactive, which also ends its editing state; 'bact'
    // below brings both back, with no new connection needed.
    EXPECT_FALSE(pane->backgroundAppActive());
    EXPECT_FALSE(pane->isInControlPanel());
    EXPECT_EQ(send("bact", nullptr), qd::carbon::noErr);
    EXPECT_TRUE(pane->backgroundAppActive());
    EXPECT_TRUE(pane->isInControlPanel());
    pane->didUnselect();
    answer = -1;
    EXPECT_EQ(send("bdac", &answer), qd::carbon::noErr);
    EXPECT_EQ(answer, 0); // not selected
}

TEST_F(PaneWindow, FontsComeFromTheStringsTable) {
    use_no_driver();
    const std::string bundle =
        qd::appkit::testing::make_pane_bundle_with_devices(scratch_->dir(), {});
    const std::filesystem::path lproj =
        std::filesystem::path(bundle) / "Contents/Resources/English.lproj";
    // Resolved while the link is still there. remove() then takes away just the link, and a real
    // copy goes in its place; otherwise the lines appended below would end up in the shared staged
    // table.
    const auto staged = std::filesystem::canonical(lproj);
    std::filesystem::remove(lproj);
    std::filesystem::copy(staged, lproj, std::filesystem::copy_options::recursive);
    // Appended, so the shipped entries stay. A font has its name under its own key, and its size
    // and weight under that key with Size or Bold added. "yes" makes A bold and "No" leaves B
    // plain, while C and D are entries that must yield no font.
    std::ofstream(lproj / "Quilldeck.strings", std::ios::app)
        << "\n\"keyFontA\" = \"1\";\n\"keyFontASize\" = \"15\";\n\"keyFontABold\" = \"yes\";\n"
           "\"keyFontB\" = \"DejaVu Serif\";\n\"keyFontBSize\" = \"11\";\n\"keyFontBBold\" = "
           "\"No\";\n"
           "\"keyFontC\" = \"\";\n\"keyFontCSize\" = \"12\";\n"
           "\"keyFontD\" = \"keyFontD\";\n";
    ComTavrenholmQDPrefsPane *pane = open_pane(bundle);
    ASSERT_NE(pane, nullptr);
    const auto a = pane->loadQDFont("keyFontA");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->family(), QApplication::font().family()); // "1": the system font
    EXPECT_EQ(a->pointSizeF(), 15);
    EXPECT_TRUE(a->bold());
    const auto b = pane->loadQDFont("keyFontB");
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->family(), "DejaVu Serif");
    EXPECT_EQ(b->pointSizeF(), 11);
    EXPECT_FALSE(b->bold());
    EXPECT_FALSE(pane->loadQDFont("keyFontC").has_value()); // empty name
    EXPECT_FALSE(pane->loadQDFont("keyFontD").has_value()); // the key itself
    EXPECT_FALSE(pane->loadQDFont("keyNoSuchFont").has_value());
    // The help buttons' font is loaded once, from the shipped table: the bold system font.
    const QFont *help = pane->helpButtonFont();
    ASSERT_NE(help, nullptr);
    EXPECT_TRUE(help->bold());
    EXPECT_EQ(help, pane->helpButtonFont());
}

TEST(PaneVersionText, FollowsTheStageAndTheBugFixNumber) {
    struct Case {
        // The high byte is the major number, then come four bits each for the minor and the
        // bug-fix number: 0x0A0F gives 10, 0 and 15. A bug-fix number of 0 is left out, so 0x0210
        // is "2.1" and 0x0213 is "2.1.3".
        std::uint16_t version;
        // The top two bits pick the letter (0 r, 1 d, 2 a, 3 b) and the low six hold the number:
        // 0x43 is d3, 0x87 is a7, 0xC5 is b5, and 0xFF is b63, the largest.
        std::uint8_t stage;
        // Matters for r alone: 0x01 gives "r1" or nothing, but 0x43 shows "d3" even when this is
        // false.
        bool showRel;
        const char *text;
    } cases[] = {
        {0x0300, 0x01, true, "3.0r1"},      {0x0300, 0x01, false, "3.0"},
        {0x0210, 0xC5, true, "2.1b5"},      {0x0210, 0x00, false, "2.1"},
        {0x0213, 0x00, false, "2.1.3"},     {0x0213, 0x00, true, "2.1.3r0"},
        {0x0301, 0x01, true, "3.0.1r1"},    {0x0300, 0x02, true, "3.0r2"},
        {0x0120, 0x43, true, "1.2d3"},      {0x0125, 0x43, false, "1.2.5d3"},
        {0x0120, 0x87, true, "1.2a7"},      {0x0125, 0x87, true, "1.2.5a7"},
        {0x0A0F, 0xFF, true, "10.0.15b63"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(
            ComTavrenholmQDPrefsPane::versionString(c.version, c.stage, c.showRel).toStdString(),
            c.text)
            << std::hex << c.version << " " << int(c.stage);
}

TEST_F(PaneWindow, ThePaneOutlivesItsAgentAndItsDriver) {
    std::string error;
    ASSERT_TRUE(qd::driver::install_test_plugins({{0, 0x7A3D, 0x0C41, 0}}, &error)) << error;
    start_driver();
    control({"attach", "--vendor", "7A3D", "--product", "0C41"});
    start_agent();
    ComTavrenholmQDPrefsPane *pane = open_pane();
    ASSERT_TRUE(pane->isConnected());
    ASSERT_EQ(pane->activeDevice(), 4201);
    // The agent goes: its requests fail with the session's error and change nothing.
    agent_.reset();
    // The requests below must find the process gone from the session, not one still on its way
    // out, to get procNotFound.
    ASSERT_TRUE(wait_until([] { return session_agent_pid() == 0; }));
    EXPECT_EQ(pane->writePrefs(), qd::carbon::procNotFound);
    EXPECT_EQ(pane->restoreDefaultPrefs(1), qd::carbon::procNotFound);
    // Failed requests do not touch the pane's idea of the agent, so it still counts as active.
    EXPECT_TRUE(pane->backgroundAppActive());
    // Nothing is compared here: with the agent gone, unselecting and selecting again just have to
    // return.
    pane->didUnselect();
    pane->didSelect();
    // The driver goes: the next device check finds no device and says so.
    driver_.reset();
    // Called by hand, since the driver that would report the change is gone.
    pane->onDeviceChange();
    EXPECT_EQ(pane->activeDevice(), 0);
    EXPECT_TRUE(pane->isWarning(kQDWarningNoPointingDevice));
    EXPECT_TRUE(warnings_shown());
    shot("driver-gone");
}

// The agent as a scripted peer, to see exactly which events the pane sends it.
TEST_F(PaneWindow, UnselectingSendsWprfOnlyWhileTheAgentIsActive) {
    start_driver();
    for (const bool active : {false, true}) {
        SCOPED_TRACE(active ? "agent active" : "agent inactive");
        qd::carbon::ScopedProcessManager processes(
            std::make_unique<qd::carbon::ScriptedProcessManager>());
        // The cast relies on the scripted manager installed just above being the current one.
        auto &manager =
            static_cast<qd::carbon::ScriptedProcessManager &>(qd::carbon::process_manager());
        qd::carbon::ProcessInfo agent;
        agent.name = "Quilldeck Background";
        agent.signature = qd::carbon::four_cc("TQTX");
        const auto psn = manager.add(agent);
        auto transport = std::make_unique<qd::carbon::ScriptedAETransport>();
        // Taken before the move: ownership goes to scoped below, and the pointer is good for as
        // long as that lives.
        auto *peers = transport.get();
        qd::carbon::ScopedAETransport scoped(std::move(transport));
        for (const qd::carbon::AEEventID id :
             {qd::carbon::four_cc("gbac"), qd::carbon::four_cc("wprf")}) {
            // Both events get the same answer, 1 or 0. The one to 'gbac' tells the pane whether
            // the agent is active; 'wprf' has a handler so that a request for it would succeed and
            // be recorded.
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
        // Holds in both passes: an agent that answers 0 is connected, just not active.
        ASSERT_TRUE(pane->isConnected());
        EXPECT_EQ(pane->backgroundAppActive(), active);
        // Drops what opening the pane has sent, so that the list below holds the events of
        // unselecting alone.
        peers->clear_deliveries();
        pane->didUnselect();
        std::vector<std::string> sent;
        for (const auto &d : peers->deliveries())
            sent.push_back(qd::carbon::four_cc_string(d.event.event_id()));
        // four_cc_string() puts the code in single quotes, hence the quotes within the expected
        // text.
        EXPECT_EQ(sent, active ? std::vector<std::string>{"'wprf'"} : std::vector<std::string>{});
        // Closed within the pass, while the scripted process manager and transport are still
        // installed; both go away at the end of the loop body.
        close_pane();
    }
}

// Tests of the About sheet. open_about() opens the pane itself, so the driver, the agent, the font
// and the updater have to be set up before it is called.
class PaneAbout : public PaneTest {
protected:
    // Returns null when the pane does not open, so callers check before use. Pending events are
    // handled before it returns, which lets the sheet settle before its widgets are measured.
    ComTavrenholmQDAboutSheet *open_about() {
        ComTavrenholmQDPrefsPane *pane = open_pane();
        if (pane == nullptr)
            return nullptr;
        auto *about = pane_view()->aboutSheet();
        pane_view()->onAbout();
        QCoreApplication::processEvents();
        return about;
    }
    // Builds the smallest application bundle the test needs, at the updater's path under the
    // scratch root: a property list that names the executable, and a script of that name which
    // just succeeds.
    void install_updater() {
        const std::string app = scratch_->path(kUpdaterApplicationPath);
        std::filesystem::create_directories(app + "/Contents/MacOS");
        std::ofstream(app + "/Contents/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleExecutable</key><string>Tavrenholm "
               "Freshline</string></dict></plist>\n";
        // The file name has to match the CFBundleExecutable entry above, and the script needs its
        // execute permission, set below.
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

TEST_F(PaneAbout, NothingIsClippedAtALargerFont) {
    use_no_driver();
    // The font belongs to the whole program, so it is kept here and put back at the end, after the
    // pane is closed, or later tests would be laid out with the larger one.
    const QFont normal = QApplication::font();
    QFont larger = normal;
    larger.setPointSizeF(normal.pointSizeF() + 2);
    QApplication::setFont(larger);
    auto *about = open_about();
    ASSERT_NE(about, nullptr);
    // The width must reach the full size hint, but the height just the minimum one.
    const auto fits = [](QWidget *w) {
        return w->width() >= w->sizeHint().width() && w->height() >= w->minimumSizeHint().height();
    };
    EXPECT_TRUE(fits(about->version()));
    EXPECT_TRUE(fits(about->okButton()));
    QLabel *info = pane_view()->warningsView()->infoMessage();
    // The needed height of wrapped text depends on the width it is given, so it is asked for at
    // the label's actual width.
    EXPECT_GE(info->height(), info->heightForWidth(info->width()));
    // The application-set bar's label fits, and the About button gives way to the bar.
    auto *appsets = pane_view()->findChild<ComTavrenholmQDAppsetsView *>("appsetsView");
    auto *aboutButton = pane_view()->findChild<QPushButton *>("aboutButton");
    ASSERT_NE(appsets, nullptr);
    ASSERT_NE(aboutButton, nullptr);
    EXPECT_TRUE(fits(appsets->findChild<QLabel *>("appsetsLabel")));
    EXPECT_TRUE(fits(aboutButton));
    EXPECT_LT(appsets->geometry().right(), aboutButton->geometry().left());
    shot("larger-font-warning");
    shot("larger-font-about", about);
    about->onOK();
    close_pane();
    QApplication::setFont(normal);
}

TEST_F(PaneAbout, TheApplicationSetLabelTakesExactlyTheWidthItsTextNeedsAtEveryFontSize) {
    use_no_driver();
    ASSERT_NE(open_about(), nullptr);
    auto *appsets = pane_view()->findChild<ComTavrenholmQDAppsetsView *>("appsetsView");
    ASSERT_NE(appsets, nullptr);
    QLabel *label = appsets->findChild<QLabel *>("appsetsLabel");
    ASSERT_NE(label, nullptr);
    // The frame's width at the normal font, measured before any size is tried: the lower limit for
    // the label in the loop.
    const int nibWidth = label->width();
    // Around the size where the text stops fitting the nib's frame, in small steps: the label
    // keeps its frame while the text fits and takes what its size hint asks once it does not.
    for (double points = 6; points <= 16; points += 0.25) {
        // Changes the font of the pane's view alone, not the program's. Steps of 0.25 are exact in
        // binary, so the loop tries 41 sizes and ends on 16.
        QFont font = pane_view()->font();
        font.setPointSizeF(points);
        pane_view()->setFont(font);
        // With a frame of 100, a text asking for 90 leaves the label at 100 and one asking for 112
        // makes it 112. The width is read straight after setFont(), so the layout has to follow
        // within that call.
        EXPECT_EQ(label->width(), std::max(nibWidth, label->sizeHint().width())) << points << " pt";
    }
    close_pane();
}

TEST_F(PaneAbout, TheUpdateButtonHandsOverThroughTheUpdatersDomain) {
    // Has to be there before the sheet opens, for the update button to be shown.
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
    // Makes the read below go to the stored preferences and not to values cached in this process.
    qd::cf::reset_preferences_cache();
    const auto handed =
        qd::cf::copy_preference("BundleInfo", {kUpdaterDomain, qd::cf::PreferenceUser::current,
                                               qd::cf::PreferenceHost::any});
    ASSERT_TRUE(handed.has_value());
    EXPECT_EQ(handed->as<std::string>().value_or(""), "com.tavrenholm.quilldeck.prefpane");
    ASSERT_FALSE(workspace->requests().empty());
    // Looks at the last request, which is the one the click has made: a launch, after the bundle
    // identifier was stored for the updater to find.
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
    // The author box takes the place of the About sheet, which is hidden but not finished; closing
    // the box then ends the About sheet as well.
    about->onIcon();
    EXPECT_FALSE(about->isVisible());
    ASSERT_TRUE(about->authorSheet()->isVisible());
    shot("author", about->authorSheet());
    about->authorSheet()->onOK();
    EXPECT_FALSE(about->sheetIsRunning());
    EXPECT_FALSE(about->isVisible());

    pane_view()->onAbout();
    // The device list is opened once the pane knows the trackball, as its name is expected in the
    // first row.
    ASSERT_TRUE(wait_until([&] { return pane_->activeDevice() == 4201; }));
    about->onDevices();
    auto *devices = about->deviceSheet();
    ASSERT_TRUE(devices->isVisible());
    EXPECT_THAT(devices->deviceName(0)->text().toStdString(), HasSubstr("Orbit 4"));
    // One device is attached, so the second row exists but stays empty.
    EXPECT_EQ(devices->deviceName(1)->text(), "");
    shot("devices", devices);
    devices->onOK();
    EXPECT_FALSE(about->sheetIsRunning());
}

} // namespace
} // namespace qd::pane_test
