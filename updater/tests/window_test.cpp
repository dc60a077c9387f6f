// The updater's window from check to restart against a real vsftpd on 127.0.0.1: a signed
// catalogue of two updates (one needs a restart) installed with their scripts and check logs;
// a file changed after signing refused before anything of it runs; an expired catalogue, a
// machine that is up to date and a server that cannot be reached, each with its message.
// Every state is saved as a screenshot.
#include "qd_appkit_testing.h"
#include "qd_apple_events.h"
#include "qd_full_disk.h"
#include "qd_plist_file.h"
#include "qd_preferences.h"
#include "qd_test_env.h"
#include "qd_tfl_main_window.h"
#include "qd_tfl_sheets.h"
#include "qd_updater_testing.h"
#include "qd_vsftpd.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTextBrowser>

#include <filesystem>
#include <fstream>

#include <unistd.h>

namespace fs = std::filesystem;
using qd::appkit::testing::save_screenshot;
using qd::appkit::testing::wait_until;
using qd::cf::Array;
using qd::cf::Dictionary;
using qd::cf::Value;

namespace {

constexpr const char *kTest = "updater_window_test";

std::string slurp(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A script that writes its new version into the installed file ($1) and reports success in
// its check log ($2, the download folder, comes last).
std::string install_script(const std::string &version, const std::string &log) {
    return "#!/bin/sh\nsleep 0.3\nprintf '%s\\n' '" + version +
           "' > \"$1\"\n"
           "echo '%%START' > \"$2/" +
           log + "\"\necho '%%SUCCESS' >> \"$2/" + log + "\"\n";
}

Dictionary script_entry(const std::string &label, const std::string &script,
                        const std::string &installed, const std::string &log, bool restart,
                        const std::string &readme = {}) {
    Dictionary info{{"Label", label}, {"Description", "What " + label + " brings."}};
    if (!readme.empty())
        info.set("Readme", readme);
    Array install{Value(Dictionary{{"LaunchScript", Dictionary{
                                                        {"TempPath", script},
                                                        {"Arguments", Array{Value(installed)}},
                                                        {"TempFolder", true},
                                                        {"CheckLog", log},
                                                    }}})};
    if (restart)
        install.push_back(Value(Dictionary{{"Restart", true}}));
    return Dictionary{{"Info", info}, {"Files", Array{Value(script)}}, {"Install", install}};
}

class UpdaterWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        qd::appkit::testing::ensure_gui_application();
        std::string reason;
        if (!qd::updater::testing::Vsftpd::available(&reason))
            GTEST_SKIP() << reason;
        scratch_ = std::make_unique<qd::test::ScratchRoot>();
        qd::cf::reset_preferences_cache();
        server_ = std::make_unique<qd::updater::testing::Vsftpd>(
            qd::updater::testing::VsftpdOptions{8 * 1024 * 1024});
        ASSERT_TRUE(server_->start()) << server_->error();
        signer_.trust();
        TFLMainWindow::setExitHandler([this] { exited_ = true; });
        previous_transport_ =
            qd::carbon::set_ae_transport(std::make_unique<qd::carbon::ScriptedAETransport>());
        bundle_ = make_bundle(server_->server_id());
        installed_ = scratch_->path("/Library/Application Support/Tavrenholm");
        fs::create_directories(installed_);
        std::ofstream(installed_ / "driver.txt") << "driver 1.0\n";
        std::ofstream(installed_ / "pane.txt") << "pane 1.0\n";
    }
    void TearDown() override {
        window_.reset();
        if (previous_transport_)
            qd::carbon::set_ae_transport(std::move(previous_transport_));
        TFLMainWindow::setExitHandler({});
        server_.reset();
        scratch_.reset();
    }

    // The staged updater bundle with a property file that names the test's server.
    std::string make_bundle(const std::string &server_id) {
        const fs::path staged =
            fs::path(qd::test::stage_dir()) / "Applications/Utilities/Tavrenholm Freshline.app";
        const fs::path bundle = fs::path(scratch_->dir()) / "Tavrenholm Freshline.app";
        fs::create_directories(bundle / "Contents/Resources/English.lproj");
        fs::copy_file(staged / "Contents/Info.plist", bundle / "Contents/Info.plist",
                      fs::copy_options::overwrite_existing);
        fs::copy_file(staged / "Contents/Resources/English.lproj/TFL.strings",
                      bundle / "Contents/Resources/English.lproj/TFL.strings",
                      fs::copy_options::overwrite_existing);
        std::ofstream(bundle / "Contents/Resources/TFLProp.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>UpdateServer</key><string>"
            << server_id
            << "</string>"
               "<key>UpdateDirectory</key><string>/updates</string>"
               "<key>UpdateInformationFile</key><string>Updates.plist</string></dict></plist>\n";
        return bundle.string();
    }

    // Signs a catalogue of updates whose files are files (server path → contents), and puts
    // both on the server (the files as served may differ: served).
    void publish(Array updates, const std::vector<std::pair<std::string, std::string>> &files,
                 double valid_seconds = 14 * 24 * 3600.0) {
        const Dictionary root = qd::updater::testing::signed_catalogue_root(std::move(updates), 7,
                                                                            files, valid_seconds);
        const std::string bytes = qd::updater::testing::catalogue_bytes(root);
        server_->put("updates/Updates.plist", bytes);
        server_->put("updates/Updates.plist.sig", signer_.signature_file(bytes));
        for (const auto &[path, contents] : files)
            server_->put("updates/" + path, contents);
    }

    TFLMainWindow &start() {
        window_ = std::make_unique<TFLMainWindow>(QString::fromStdString(bundle_));
        window_->show();
        window_->awakeFromNib();
        return *window_;
    }
    template <class T> T *find(const char *name) const {
        auto *found = window_->findChild<T *>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QDialog *alert() const { return window_->findChild<QDialog *>("alertSheet"); }
    bool alert_up() const { return alert() != nullptr && alert()->isVisible(); }
    QString alert_text(const char *name) const {
        return alert()->findChild<QLabel *>(name)->text();
    }
    QString alert_details() const {
        return alert()->findChild<QPlainTextEdit *>("alertDetails")->toPlainText();
    }
    void shoot(QWidget *widget, const std::string &state) { save_screenshot(widget, kTest, state); }
    // The window with its sheet, as a person sees it.
    void shoot_with_sheet(const std::string &state) {
        shoot(window_.get(), state);
        if (alert_up())
            shoot(alert(), state + "-sheet");
    }
    const qd::carbon::ScriptedAETransport &transport() const {
        return static_cast<const qd::carbon::ScriptedAETransport &>(qd::carbon::ae_transport());
    }

    std::unique_ptr<qd::test::ScratchRoot> scratch_;
    std::unique_ptr<qd::updater::testing::Vsftpd> server_;
    qd::updater::testing::TestSigner signer_;
    std::unique_ptr<qd::carbon::AETransport> previous_transport_;
    std::unique_ptr<TFLMainWindow> window_;
    std::string bundle_;
    fs::path installed_;
    bool exited_ = false;
};

TEST_F(UpdaterWindowTest, InstallsTwoSignedUpdatesAndAsksForTheRestart) {
    const std::string driver_script = install_script("driver 2.0", "driver.log");
    // A payload big enough to watch the download go.
    const std::string payload = qd::updater::testing::pattern_bytes(6 * 1024 * 1024, 3);
    const std::string pane_script = install_script("pane 2.0", "pane.log");
    const std::string readme = "{\\rtf1\\ansi{\\fonttbl\\f0 Helvetica;}\\f0\\b Quilldeck 2.0\\b0"
                               "\\par Faster scrolling and a new \\i pane\\i0 .\\par}";
    Dictionary driver = script_entry("Quilldeck Driver 2.0", "driver/update.sh",
                                     (installed_ / "driver.txt").string(), "driver.log", false);
    driver.find_as<Array>("Files")->push_back(Value("driver/payload.bin"));
    publish(Array{Value(driver), Value(script_entry("Quilldeck Pane 2.0", "pane/update.sh",
                                                    (installed_ / "pane.txt").string(), "pane.log",
                                                    true, "pane/ReadMe.rtf"))},
            {{"driver/update.sh", driver_script},
             {"driver/payload.bin", payload},
             {"pane/update.sh", pane_script},
             {"pane/ReadMe.rtf", readme}});

    TFLMainWindow &w = start();
    EXPECT_EQ(w.tflstate(), TFLMainWindow::kChecking);
    shoot(&w, "checking");

    auto *count = find<QLabel>("installCount");
    ASSERT_TRUE(wait_until([&] { return count->isVisible(); }));
    auto *table = find<QTableWidget>("tableView");
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->item(0, 1)->text(), "Quilldeck Driver 2.0");
    EXPECT_EQ(table->item(0, 2)->text(), "6.2 MB") << "6 MiB and a script";
    EXPECT_EQ(count->text(), "Available Updates: 2");
    auto *install = find<QPushButton>("installButton");
    EXPECT_TRUE(install->isEnabled());
    table->selectRow(1);
    EXPECT_EQ(find<QTextBrowser>("textView")->toPlainText(), "What Quilldeck Pane 2.0 brings.");
    auto *readme_button = find<QPushButton>("viewReadMeButton");
    EXPECT_TRUE(readme_button->isVisible());
    shoot(&w, "table");
    {
        // The same at one font size larger, in a dark palette.
        const QPalette palette = QApplication::palette();
        const QFont font = QApplication::font();
        QPalette dark;
        dark.setColor(QPalette::Window, QColor(45, 45, 48));
        dark.setColor(QPalette::WindowText, Qt::white);
        dark.setColor(QPalette::Base, QColor(30, 30, 30));
        dark.setColor(QPalette::AlternateBase, QColor(45, 45, 48));
        dark.setColor(QPalette::Text, Qt::white);
        dark.setColor(QPalette::Button, QColor(60, 60, 64));
        dark.setColor(QPalette::ButtonText, Qt::white);
        dark.setColor(QPalette::Highlight, QColor(42, 130, 218));
        dark.setColor(QPalette::HighlightedText, Qt::white);
        QApplication::setPalette(dark);
        QFont larger = font;
        larger.setPointSizeF(font.pointSizeF() + 1);
        QApplication::setFont(larger);
        qd::appkit::testing::spin(50); // the layouts take the new sizes
        shoot(&w, "table-dark-larger");
        QApplication::setPalette(palette);
        QApplication::setFont(font);
    }

    // Unticking every update disables Install; ticking one enables it again.
    table->item(0, 0)->setCheckState(Qt::Unchecked);
    table->item(1, 0)->setCheckState(Qt::Unchecked);
    EXPECT_FALSE(install->isEnabled());
    EXPECT_EQ(find<QLabel>("statusText")->text(), "“Quilldeck Pane 2.0” will not be installed.");
    table->item(0, 0)->setCheckState(Qt::Checked);
    table->item(1, 0)->setCheckState(Qt::Checked);
    EXPECT_TRUE(install->isEnabled());

    readme_button->click();
    auto *sheet = w.readMeSheet();
    ASSERT_TRUE(wait_until([&] { return sheet->textView()->toPlainText().contains("Faster"); }));
    EXPECT_TRUE(sheet->textView()->toHtml().contains("font-weight")) << "bold kept";
    shoot(sheet, "readme");
    sheet->findChild<QPushButton *>("readMeOK")->click();
    EXPECT_FALSE(sheet->isVisible());

    install->click();
    EXPECT_EQ(w.tflstate(), TFLMainWindow::kInstalling);
    auto *bar = find<QProgressBar>("progressBar");
    ASSERT_TRUE(wait_until([&] { return bar->value() > 10 && bar->value() < 90; }));
    EXPECT_TRUE(find<QLabel>("downloadText")->text().contains("to go"));
    shoot(&w, "downloading");
    ASSERT_TRUE(wait_until([&] {
        return find<QLabel>("downloadText")->text() == "Running the installation script…";
    }));
    shoot(&w, "installing");

    ASSERT_TRUE(wait_until([&] { return alert_up(); }, 30000));
    EXPECT_EQ(alert_text("alertMessage"), "Restart your computer now?");
    shoot_with_sheet("restart-prompt");
    EXPECT_EQ(slurp(installed_ / "driver.txt"), "driver 2.0\n");
    EXPECT_EQ(slurp(installed_ / "pane.txt"), "pane 2.0\n");
    const fs::path downloads = w.downloadPath().toStdString();
    EXPECT_EQ(slurp(downloads / "driver.log"), "%%START\n%%SUCCESS\n");
    EXPECT_EQ(slurp(downloads / "pane.log"), "%%START\n%%SUCCESS\n");
    EXPECT_EQ(slurp(downloads / "driver/payload.bin"), payload);

    EXPECT_FALSE(exited_);
    alert()->findChild<QPushButton *>("alertOK")->click();
    EXPECT_TRUE(exited_);
    ASSERT_EQ(transport().deliveries().size(), 1u);
    const auto &restart = transport().deliveries()[0];
    EXPECT_EQ(restart.event.event_class(), qd::carbon::kCoreEventClass);
    EXPECT_EQ(restart.event.event_id(), qd::carbon::four_cc("rest"));
    EXPECT_EQ(restart.target.lowLongOfPSN, qd::carbon::kSystemProcess);
    EXPECT_FALSE(restart.wants_reply);
}

TEST_F(UpdaterWindowTest, AFileChangedAfterSigningIsRefusedBeforeItRuns) {
    const std::string signed_script = install_script("driver 2.0", "driver.log");
    publish(Array{Value(script_entry("Quilldeck Driver 2.0", "driver/update.sh",
                                     (installed_ / "driver.txt").string(), "driver.log", true))},
            {{"driver/update.sh", signed_script}});
    // The mirror serves another script of the same length.
    std::string tampered = signed_script;
    tampered.replace(tampered.find("2.0"), 3, "6.6");
    server_->put("updates/driver/update.sh", tampered);

    TFLMainWindow &w = start();
    ASSERT_TRUE(wait_until([&] { return find<QLabel>("installCount")->isVisible(); }));
    find<QPushButton>("installButton")->click();
    ASSERT_TRUE(wait_until([&] { return alert_up(); }));
    EXPECT_EQ(alert_text("alertMessage"), "An update could not be installed.");
    EXPECT_TRUE(alert_details().contains("driver/update.sh")) << alert_details().toStdString();
    alert()->findChild<QPushButton *>("alertDetailsButton")->click();
    qd::appkit::testing::spin(20);
    shoot(alert(), "error-tampered-details");
    shoot_with_sheet("error-tampered");
    EXPECT_EQ(slurp(installed_ / "driver.txt"), "driver 1.0\n") << "nothing of it ran";
    EXPECT_FALSE(fs::exists(fs::path(w.downloadPath().toStdString()) / "driver.log"));
    alert()->findChild<QPushButton *>("alertOK")->click();
    EXPECT_TRUE(exited_);
    EXPECT_TRUE(transport().deliveries().empty()) << "no restart for an update that did not run";
}

TEST_F(UpdaterWindowTest, AnExpiredCatalogueIsNoTrustworthyUpdateInformation) {
    publish(Array{Value(script_entry("Quilldeck Driver 2.0", "driver/update.sh",
                                     (installed_ / "driver.txt").string(), "driver.log", false))},
            {{"driver/update.sh", install_script("driver 2.0", "driver.log")}}, -3600.0);
    start();
    ASSERT_TRUE(wait_until([&] { return alert_up(); }));
    EXPECT_EQ(alert_text("alertMessage"), "There is no trustworthy update information.");
    EXPECT_TRUE(alert_text("alertInfo").contains("expired"))
        << alert_text("alertInfo").toStdString();
    shoot_with_sheet("error-expired");
    EXPECT_EQ(slurp(installed_ / "driver.txt"), "driver 1.0\n");
}

TEST_F(UpdaterWindowTest, NothingThatAppliesMeansUpToDate) {
    Dictionary entry = script_entry("Quilldeck Driver 2.0", "driver/update.sh",
                                    (installed_ / "driver.txt").string(), "driver.log", false);
    entry.set(
        "Checks",
        Array{Value(Dictionary{{"FileTest", Dictionary{{"FullPath", "/nonexistent/driver"}}}})});
    publish(Array{Value(entry)}, {{"driver/update.sh", install_script("2.0", "driver.log")}});
    start();
    ASSERT_TRUE(wait_until([&] { return alert_up(); }));
    EXPECT_EQ(alert_text("alertMessage"), "Your software is up to date.");
    shoot_with_sheet("nothing-to-update");
}

TEST_F(UpdaterWindowTest, AServerThatCannotBeReachedOffersARetry) {
    bundle_ = make_bundle("127.0.0.1:" + std::to_string(qd::updater::testing::refused_port()));
    start();
    ASSERT_TRUE(wait_until([&] { return alert_up(); }));
    EXPECT_EQ(alert_text("alertMessage"), "The update server could not be reached.");
    EXPECT_EQ(alert()->findChild<QPushButton *>("alertOK")->text(), "Try Again");
    shoot_with_sheet("error-unreachable");
    alert()->findChild<QPushButton *>("alertCancel")->click();
    EXPECT_TRUE(exited_);
}

} // namespace

namespace {

TEST_F(UpdaterWindowTest, CancelDuringTheDownloadKeepsNothingAndQuits) {
    const std::string payload = qd::updater::testing::pattern_bytes(16 * 1024 * 1024, 4);
    Dictionary entry = script_entry("Quilldeck Driver 2.0", "driver/update.sh",
                                    (installed_ / "driver.txt").string(), "driver.log", false);
    entry.find_as<Array>("Files")->push_back(Value("driver/payload.bin"));
    publish(Array{Value(entry)}, {{"driver/update.sh", install_script("driver 2.0", "driver.log")},
                                  {"driver/payload.bin", payload}});
    TFLMainWindow &w = start();
    ASSERT_TRUE(wait_until([&] { return find<QLabel>("installCount")->isVisible(); }));
    find<QPushButton>("installButton")->click();
    auto *bar = find<QProgressBar>("progressBar");
    ASSERT_TRUE(wait_until([&] { return bar->value() > 5; }));
    find<QPushButton>("cancelButton")->click();
    EXPECT_EQ(find<QLabel>("downloadText")->text(), "Cancelling…");
    shoot(&w, "canceling");
    ASSERT_TRUE(wait_until([&] { return exited_; }));
    const fs::path driver = fs::path(w.downloadPath().toStdString()) / "driver";
    EXPECT_FALSE(fs::exists(driver / "payload.bin"));
    EXPECT_FALSE(fs::exists(driver / ".payload.bin.tflpart"));
    EXPECT_EQ(slurp(installed_ / "driver.txt"), "driver 1.0\n");
}

TEST_F(UpdaterWindowTest, AScriptThatReportsAnErrorEndsWithItsText) {
    const std::string script = "#!/bin/sh\necho '%%START' > \"$1/fail.log\"\n"
                               "echo '%%ERROR:the disk is full' >> \"$1/fail.log\"\n";
    Dictionary entry{
        {"Info", Dictionary{{"Label", "Quilldeck Driver 2.0"}}},
        {"Files", Array{Value("driver/update.sh")}},
        {"Install",
         Array{Value(Dictionary{{"LaunchScript", Dictionary{{"TempPath", "driver/update.sh"},
                                                            {"TempFolder", true},
                                                            {"CheckLog", "fail.log"}}}})}}};
    publish(Array{Value(entry)}, {{"driver/update.sh", script}});
    start();
    ASSERT_TRUE(wait_until([&] { return find<QLabel>("installCount")->isVisible(); }));
    find<QPushButton>("installButton")->click();
    ASSERT_TRUE(wait_until([&] { return alert_up(); }));
    EXPECT_EQ(alert_text("alertMessage"), "The installation failed.");
    EXPECT_EQ(alert_text("alertInfo"), "The installation script reported: the disk is full\n");
    shoot_with_sheet("error-script");
}

TEST_F(UpdaterWindowTest, AReplacingScriptLeavesItsHandOverAndNeedsRights) {
    Dictionary entry{
        {"Info", Dictionary{{"Label", "Tavrenholm Freshline 2.0"}}},
        {"Files", Array{Value("self/replace.sh")}},
        {"Install",
         Array{Value(Dictionary{{"LaunchScript", Dictionary{{"TempPath", "self/replace.sh"},
                                                            {"UpdaterInfo", true},
                                                            {"UpdateUpdater", true}}}}),
               Value(Dictionary{{"Restart", true}})}}};
    publish(Array{Value(entry)}, {{"self/replace.sh", "#!/bin/sh\nexit 0\n"}});
    // Started from the pane: the script learns the pane's identifier.
    const qd::cf::PreferenceDomain domain{kTFLHandoverDomain};
    qd::cf::set_preference("BundleInfo", Value("com.tavrenholm.quilldeck.prefpane"), domain);
    ASSERT_TRUE(qd::cf::synchronize_preferences(domain));
    TFLMainWindow &w = start();
    EXPECT_EQ(w.callingBundleIdentifier(), "com.tavrenholm.quilldeck.prefpane");
    EXPECT_FALSE(qd::cf::copy_preference("BundleInfo", domain)) << "read once, then removed";
    ASSERT_TRUE(wait_until([&] { return find<QLabel>("installCount")->isVisible(); }));
    find<QPushButton>("installButton")->click();
    // Without administrator rights the replacing script cannot start: the entry ends with
    // -10207, its restart command never runs.
    ASSERT_TRUE(wait_until([&] { return alert_up(); }));
    EXPECT_EQ(alert_text("alertMessage"), "An update could not be installed.");
    EXPECT_TRUE(alert_details().contains("-10207")) << alert_details().toStdString();
    EXPECT_FALSE(w.needsRestart());
    const auto info = qd::cf::copy_preference("UpdaterInfo", domain);
    ASSERT_TRUE(info && info->as<Dictionary>());
    const Dictionary &handover = *info->as<Dictionary>();
    EXPECT_EQ(*handover.find_as<std::string>("DownloadPath"), w.downloadPath().toStdString());
    EXPECT_EQ(*handover.find_as<std::string>("CallingBundleIdentifier"),
              "com.tavrenholm.quilldeck.prefpane");
    EXPECT_FALSE(handover.contains("InstallerHelpersPath"));
}

TEST_F(UpdaterWindowTest, StartedByTheInstallerItAsksFirstAndQuitsQuietlyWhenNothingApplies) {
    Dictionary entry = script_entry("Quilldeck Driver 2.0", "driver/update.sh",
                                    (installed_ / "driver.txt").string(), "driver.log", false);
    entry.set("Checks", Array{Value(Dictionary{{"IsInstall", false}})});
    publish(Array{Value(entry)}, {{"driver/update.sh", install_script("2.0", "driver.log")}});
    const qd::cf::PreferenceDomain domain{kTFLHandoverDomain};
    qd::cf::set_preference("InstallerInfo", Value(scratch_->dir()), domain);
    ASSERT_TRUE(qd::cf::synchronize_preferences(domain));
    TFLMainWindow &w = start();
    EXPECT_EQ(w.tflstate(), TFLMainWindow::kIdle);
    ASSERT_TRUE(wait_until([&] { return alert_up(); }));
    EXPECT_EQ(alert_text("alertMessage"), "Check for updates now?");
    shoot_with_sheet("prompt");
    alert()->findChild<QPushButton *>("alertOK")->click();
    ASSERT_TRUE(wait_until([&] { return exited_; }));
    EXPECT_FALSE(alert_up()) << "no up-to-date message after an installation";
}

} // namespace

namespace {

TEST_F(UpdaterWindowTest, AFullDiskStopsTheInstallationWithItsMessage) {
    const std::string payload = qd::updater::testing::pattern_bytes(4 * 1024 * 1024, 5);
    Dictionary entry = script_entry("Quilldeck Driver 2.0", "driver/update.sh",
                                    (installed_ / "driver.txt").string(), "driver.log", false);
    entry.find_as<Array>("Files")->push_back(Value("driver/payload.bin"));
    publish(Array{Value(entry)}, {{"driver/update.sh", install_script("driver 2.0", "driver.log")},
                                  {"driver/payload.bin", payload}});
    const std::string downloads = scratch_->dir() + "/run/TFL-" + std::to_string(::getuid());
    qd::updater::testing::FullDisk disk(downloads);
    if (!disk.ready())
        GTEST_SKIP() << "neither a tmpfs nor a file size limit could be set up";
    TFLMainWindow &w = start();
    ASSERT_EQ(w.downloadPath().toStdString(), downloads);
    ASSERT_TRUE(wait_until([&] { return find<QLabel>("installCount")->isVisible(); }));
    find<QPushButton>("installButton")->click();
    ASSERT_TRUE(wait_until([&] { return alert_up(); }));
    EXPECT_EQ(alert_text("alertMessage"), "The download could not be saved.") << disk.how();
    shoot_with_sheet("error-full-disk");
    EXPECT_EQ(slurp(installed_ / "driver.txt"), "driver 1.0\n");
    EXPECT_FALSE(fs::exists(fs::path(downloads) / "driver/payload.bin"));
    EXPECT_FALSE(fs::exists(fs::path(downloads) / "driver/.payload.bin.tflpart"));
}

} // namespace

namespace {

TEST_F(UpdaterWindowTest, ADiskImageIsMountedAndTheScriptOnItRuns) {
    // The image: an archive whose one top folder is its volume name.
    const fs::path image_dir = fs::path(scratch_->dir()) / "image";
    fs::create_directories(image_dir / "Suite 2.0");
    std::ofstream(image_dir / "Suite 2.0/install.sh") << install_script("driver 2.1", "image.log");
    const fs::path tar = fs::path(scratch_->dir()) / "Suite.tar";
    ASSERT_EQ(
        std::system(
            ("tar -C '" + image_dir.string() + "' -cf '" + tar.string() + "' 'Suite 2.0'").c_str()),
        0);
    Dictionary entry{
        {"Info", Dictionary{{"Label", "Quilldeck Suite 2.1"}}},
        {"Files", Array{Value("suite/Suite.tar")}},
        {"Install",
         Array{Value(Dictionary{{"MountDiskImage", Dictionary{{"TempPath", "suite/Suite.tar"}}}}),
               Value(Dictionary{
                   {"LaunchScript",
                    Dictionary{{"FullPath", "/Volumes/Suite 2.0/install.sh"},
                               {"Arguments", Array{Value((installed_ / "driver.txt").string())}},
                               {"TempFolder", true},
                               {"CheckLog", "image.log"}}}})}}};
    publish(Array{Value(entry)}, {{"suite/Suite.tar", slurp(tar)}});
    start();
    ASSERT_TRUE(wait_until([&] { return find<QLabel>("installCount")->isVisible(); }));
    find<QPushButton>("installButton")->click();
    ASSERT_TRUE(wait_until([&] { return exited_; }, 30000));
    EXPECT_FALSE(alert_up());
    EXPECT_EQ(slurp(installed_ / "driver.txt"), "driver 2.1\n");
    EXPECT_TRUE(fs::exists(scratch_->path("/Volumes/Suite 2.0/install.sh")));
}

} // namespace

namespace {

TEST_F(UpdaterWindowTest, AnApplicationOfTheUpdateIsLaunched) {
    // An application bundle below the root whose program leaves a mark.
    const fs::path app = scratch_->path("/Applications/Quilldeck Setup.app");
    fs::create_directories(app / "Contents/MacOS");
    std::ofstream(app / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleExecutable</key><string>setup</string>"
           "<key>CFBundleIdentifier</key><string>com.tavrenholm.setup</string></dict></plist>\n";
    const fs::path mark = fs::path(scratch_->dir()) / "setup-ran";
    std::ofstream(app / "Contents/MacOS/setup") << "#!/bin/sh\ntouch '" << mark.string() << "'\n";
    fs::permissions(app / "Contents/MacOS/setup", fs::perms::owner_all);
    Dictionary entry{
        {"Info", Dictionary{{"Label", "Quilldeck Setup"}}},
        {"Install",
         Array{Value(Dictionary{
             {"LaunchApplication",
              Dictionary{{"FullPath", "/Applications/Quilldeck Setup.app"}, {"Async", true}}}})}}};
    publish(Array{Value(entry)}, {});
    start();
    ASSERT_TRUE(wait_until([&] { return find<QLabel>("installCount")->isVisible(); }));
    find<QPushButton>("installButton")->click();
    ASSERT_TRUE(wait_until([&] { return exited_; }));
    EXPECT_FALSE(alert_up());
    EXPECT_TRUE(wait_until([&] { return fs::exists(mark); }));
}

} // namespace

namespace {

TEST(UpdaterWindowPlacement, CentresAcrossAndSitsAboveTheMiddleBelowTheTop) {
    // The visible frame 1000 high from the top of the screen.
    EXPECT_EQ(tflCenteredTopLeft(QRect(0, 0, 1200, 1000), QSize(600, 800)), QPoint(300, 1))
        << "a window 800 high would reach the top: its top edge goes one below it";
    EXPECT_EQ(tflCenteredTopLeft(QRect(0, 0, 1200, 1000), QSize(600, 400)), QPoint(300, 200));
    EXPECT_EQ(tflCenteredTopLeft(QRect(100, 30, 400, 1000), QSize(600, 400)), QPoint(100, 230))
        << "wider than the screen: its left edge stays on it";
}

} // namespace
