// The installer's wizard, driven by object name: which pages a property file gives, the
// bullets, the licence sheet and the way back, the installing page running real scripts, the
// finished page with a script's error text, a broken property file, and the hand-over to the
// updater. Every state is saved as a picture.
#include "qd_plist_file.h"
#include "qd_preferences.h"
#include "qd_session_testing.h"
#include "qd_test_env.h"
#include "qd_tfl_sheets.h"
#include "qd_ti_main_window.h"
#include "qd_workspace.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QTextBrowser>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

QApplication &app() {
    static int argc = 1;
    static char name[] = "installer_window_test";
    static char *argv[] = {name, nullptr};
    static QApplication *instance = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        // Before anything connects to a session bus: the hand-over test runs a session on it.
        EXPECT_TRUE(qd::session::testing::use_private_session_bus());
        auto *a = new QApplication(argc, argv);
        QApplication::setStyle("Fusion");
        return a;
    }();
    return *instance;
}

bool wait_for(const std::function<bool()> &done, int ms = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > ms)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

constexpr char kInstall[] =
    "<key>Install</key><dict><key>Commands</key><array>"
    "<dict><key>LaunchScript</key><dict><key>FileName</key><string>step.sh</string>"
    "<key>TempFolder</key><true/><key>CheckLog</key><string>log</string>"
    "<key>DisplayDescriptionKey</key><string>keyStep</string></dict></dict>"
    "</array></dict>";

class Wizard : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        bundle_ = scratch_.dir() + "/Test Installer.app";
        fs::create_directories(bundle_ + "/Contents/MacOS");
        fs::copy(QD_INSTALLER_RESOURCES, resources(), fs::copy_options::recursive);
        qd::test::write_file(resources() + "/English.lproj/InfoPlist.strings",
                             "\"CFBundleName\" = \"Test Installer\";\n"
                             "\"keyStep\" = \"Doing the step\";\n"
                             "\"keyLocked\" = \"the files are locked: %@\";\n");
        qd::test::write_file(resources() + "/ReadMe.txt", "Read this first.\n");
        qd::test::write_file(resources() + "/License.rtf",
                             "{\\rtf1\\ansi {\\b Licence}\\par You may use this.\\par}");
        script("exit 0\n");
        TIMainWindow::setExitHandler([this] { ++exits_; });
        TIMainWindow::setRestartHandler([this] { ++restarts_; });
        TIMainWindow::setUpdaterPath(QString::fromStdString(scratch_.dir() + "/no updater.app"));
    }
    void TearDown() override {
        window_.reset();
        TIMainWindow::setExitHandler(nullptr);
        TIMainWindow::setRestartHandler(nullptr);
    }
    std::string resources() const { return bundle_ + "/Contents/Resources"; }
    void script(const std::string &body, int seconds = 0) {
        qd::test::write_file(
            resources() + "/Installer Items/step.sh",
            (seconds > 0 ? "sleep " + std::to_string(seconds) + "\n" : std::string()) +
                "printf '%%%%START\\n' > \"$1/log\"\n" + body);
    }
    void properties(const std::string &sections) {
        qd::test::write_file(resources() + "/TVXInstaller.plist",
                             "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>" + sections +
                                 "</dict></plist>");
    }
    TIMainWindow &open() {
        window_ = std::make_unique<TIMainWindow>(QString::fromStdString(bundle_));
        window_->show();
        window_->awakeFromNib();
        QApplication::processEvents();
        return *window_;
    }
    void shot(const std::string &state) {
        QApplication::processEvents();
        QWidget *top = QApplication::activeModalWidget();
        const QPixmap picture = window_->grab();
        QPixmap composed = picture;
        if (top != nullptr && top != window_.get()) {
            QPainter painter(&composed);
            const QPixmap sheet = top->grab();
            painter.drawPixmap((composed.width() - sheet.width()) / 2, 0, sheet);
        }
        EXPECT_TRUE(composed.save(
            QString::fromStdString(qd::test::screenshot_path("installer_window_test", state))));
    }
    QString title() const { return window_->findChild<QLabel *>("label")->text(); }
    std::vector<int> bullets() const {
        std::vector<int> states;
        for (TIContentView *page : pages_of(*window_))
            states.push_back(window_->bulletView()->drawnState(page));
        return states;
    }
    static std::vector<TIContentView *> pages_of(const TIMainWindow &w) {
        return {w.readmeView(), w.licenseView(), w.welcomeView(), w.installingView(),
                w.finishedView()};
    }
    QString finishedText(const char *name) const {
        auto *label = window_->finishedView()->findChild<QLabel *>(name);
        return label != nullptr ? label->text() : QString();
    }

    qd::test::ScratchRoot scratch_;
    std::string bundle_;
    std::unique_ptr<TIMainWindow> window_;
    int exits_ = 0, restarts_ = 0;
};

TEST_F(Wizard, ReadMeLicenceInstallAndFinish) {
    properties("<key>Readme</key><dict><key>File</key><string>ReadMe</string>"
               "<key>FileType</key><string>txt</string></dict>"
               "<key>License</key><dict><key>File</key><string>License</string>"
               "<key>FileType</key><string>RTF</string></dict>" +
               std::string(kInstall) + "<key>Finish</key><dict><key>LaunchTFL</key><true/></dict>");
    script("printf '%%%%SUCCESS\\n' >> \"$1/log\"\n", 1);
    TIMainWindow &w = open();
    EXPECT_EQ(w.windowTitle(), "Test Installer");
    // read-me, licence, (no welcome), installing, finished: current, then to come.
    EXPECT_EQ(w.currentView(), w.readmeView());
    EXPECT_EQ(bullets(), (std::vector<int>{1, 3, 0, 3, 3}));
    EXPECT_EQ(w.readmeView()->textView()->toPlainText(), "Read this first.\n");
    EXPECT_EQ(w.readmeView()->okButton()->text(), "Continue");
    shot("1-readme");

    w.readmeView()->okButton()->click();
    EXPECT_EQ(w.currentView(), w.licenseView());
    EXPECT_THAT(w.licenseView()->textView()->toPlainText().toStdString(), HasSubstr("Licence"));
    EXPECT_EQ(w.licenseView()->okButton()->text(), "Install");
    EXPECT_TRUE(w.licenseView()->backButton()->isEnabled());
    EXPECT_EQ(bullets(), (std::vector<int>{2, 1, 0, 3, 3}));
    shot("2-licence");

    // Declined: the licence stays. Back: the read-me again, the licence to come.
    w.licenseView()->okButton()->click();
    ASSERT_TRUE(wait_for([&] { return w.alertSheet()->isVisible(); }));
    shot("3-licence-sheet");
    w.alertSheet()->endAlert(0);
    QApplication::processEvents();
    EXPECT_EQ(w.currentView(), w.licenseView());
    w.licenseView()->backButton()->click();
    EXPECT_EQ(w.currentView(), w.readmeView());
    EXPECT_EQ(bullets(), (std::vector<int>{1, 3, 0, 3, 3}));
    w.readmeView()->okButton()->click();

    // Agreed: the installing page runs the step by itself.
    w.licenseView()->okButton()->click();
    ASSERT_TRUE(wait_for([&] { return w.alertSheet()->isVisible(); }));
    w.alertSheet()->endAlert(1);
    ASSERT_TRUE(wait_for([&] { return w.currentView() == w.installingView(); }));
    EXPECT_EQ(w.installingView()->statusText()->text(), "Doing the step");
    EXPECT_EQ(bullets(), (std::vector<int>{2, 2, 0, 1, 3}));
    shot("4-installing");

    ASSERT_TRUE(wait_for([&] { return w.currentView() == w.finishedView(); }));
    EXPECT_EQ(bullets(), (std::vector<int>{2, 2, 0, 2, 1}));
    EXPECT_EQ(finishedText("statusDescription"), "The software was installed.");
    // The hand-over: the helpers folder and no restart in the updater's preferences; the
    // updater that cannot be started leaves the buttons disabled.
    const qd::cf::PreferenceDomain domain{"com.tavrenholm.freshline.updater"};
    qd::cf::reset_preferences_cache();
    const auto helpers = qd::cf::copy_preference("InstallerInfo", domain);
    ASSERT_TRUE(helpers);
    EXPECT_EQ(helpers->as<std::string>().value_or(""), resources() + "/Installer Items/Helpers");
    const auto noRestart = qd::cf::copy_preference("InstallerNoRestart", domain);
    ASSERT_TRUE(noRestart && noRestart->as<bool>());
    EXPECT_TRUE(*noRestart->as<bool>());
    EXPECT_FALSE(w.finishedView()->okButton()->isEnabled());
    EXPECT_FALSE(w.finishedView()->cancelButton()->isVisible());
    shot("5-finished");
}

TEST_F(Wizard, TheFinishedPageWaitsForTheUpdaterItStarted) {
    qd::session::testing::SessionDaemon session;
    ASSERT_TRUE(session.running());
    qd::appkit::set_shared_workspace(qd::appkit::make_system_workspace());
    // An updater that runs for a second and a half.
    const std::string updater = scratch_.dir() + "/Updater.app";
    qd::test::write_file(updater + "/Contents/Info.plist",
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">"
                         "<dict><key>CFBundleExecutable</key><string>app</string></dict>"
                         "</plist>\n");
    qd::test::write_file(updater + "/Contents/Resources/lifetime", "1500");
    fs::create_directories(updater + "/Contents/MacOS");
    fs::copy_file(QD_LAUNCHED_APP, updater + "/Contents/MacOS/app");
    TIMainWindow::setUpdaterPath(QString::fromStdString(updater));

    properties(std::string(kInstall) + "<key>Finish</key><dict><key>LaunchTFL</key><true/></dict>");
    script("printf '%%%%SUCCESS\\n' >> \"$1/log\"\n");
    TIMainWindow &w = open();
    w.welcomeView()->okButton()->click();
    ASSERT_TRUE(wait_for([&] { return w.currentView() == w.finishedView(); }));
    QElapsedTimer since;
    since.start();
    EXPECT_FALSE(w.finishedView()->okButton()->isEnabled());
    // Back some two seconds after the updater has quit, not while it runs.
    ASSERT_TRUE(wait_for([&] { return w.finishedView()->okButton()->isEnabled(); }, 10000));
    EXPECT_GE(since.elapsed(), 1500 + 1500);
    EXPECT_TRUE(w.finishedView()->cancelButton()->isEnabled());
    window_.reset();
    qd::appkit::set_shared_workspace(nullptr);
}

TEST_F(Wizard, OnlyAnInstallSectionGivesWelcomeInstallingFinished) {
    properties(std::string(kInstall) + "<key>Finish</key><dict><key>NeedsRestart</key><true/>"
                                       "</dict>");
    script("printf '%%%%SUCCESS\\n' >> \"$1/log\"\n");
    TIMainWindow &w = open();
    EXPECT_EQ(w.currentView(), w.welcomeView());
    EXPECT_EQ(bullets(), (std::vector<int>{0, 0, 1, 3, 3}));
    shot("6-welcome");
    w.welcomeView()->okButton()->click();
    ASSERT_TRUE(wait_for([&] { return w.currentView() == w.finishedView(); }));
    // A restart is offered: restart and quit.
    EXPECT_EQ(w.finishedView()->okButton()->text(), "Restart");
    EXPECT_TRUE(w.finishedView()->cancelButton()->isVisible());
    EXPECT_EQ(w.finishedView()->cancelButton()->text(), "Quit");
    shot("7-finished-restart");
    w.finishedView()->okButton()->click();
    EXPECT_EQ(restarts_, 1);
    EXPECT_EQ(exits_, 1);
}

TEST_F(Wizard, AFailingScriptShowsItsErrorTextAndOffersNoRestart) {
    properties("<key>Readme</key><dict><key>File</key><string>ReadMe</string>"
               "<key>FileType</key><string>txt</string></dict>" +
               std::string(kInstall) +
               "<key>Finish</key><dict><key>NeedsRestart</key><true/>"
               "<key>LaunchTFL</key><true/></dict>");
    script("printf '%%%%ERROR:ten files\\n%%%%ERRORNAME:keyLocked\\n' >> \"$1/log\"\n");
    TIMainWindow &w = open();
    EXPECT_EQ(w.readmeView()->okButton()->text(), "Install");
    w.readmeView()->okButton()->click();
    ASSERT_TRUE(wait_for([&] { return w.currentView() == w.finishedView(); }));
    EXPECT_EQ(finishedText("statusDescription"), "The installation could not be completed.");
    EXPECT_THAT(finishedText("statusInfoField").toStdString(),
                HasSubstr("\"Doing the step\" failed: the files are locked: ten files\n"));
    EXPECT_EQ(bullets(), (std::vector<int>{2, 0, 0, 2, 1}));
    // An error offers only the way out and starts nothing.
    EXPECT_FALSE(w.finishedView()->cancelButton()->isVisible());
    EXPECT_EQ(w.finishedView()->okButton()->text(), "Quit");
    EXPECT_TRUE(w.finishedView()->okButton()->isEnabled());
    shot("8-finished-error");
    w.finishedView()->okButton()->click();
    EXPECT_EQ(restarts_, 0);
    EXPECT_EQ(exits_, 1);
}

TEST_F(Wizard, ABrokenPropertyFileShowsOnlyTheErrorScreen) {
    for (const std::string &sections :
         {std::string("<key>Readme</key><dict><key>File</key><string>ReadMe</string>"
                      "<key>FileType</key><string>doc</string></dict>") +
              kInstall,
          std::string("<key>Readme</key><dict><key>File</key><string>Missing</string>"
                      "<key>FileType</key><string>txt</string></dict>") +
              kInstall,
          std::string("<key>Finish</key><dict/>")}) {
        properties(sections);
        TIMainWindow &w = open();
        EXPECT_EQ(w.currentView(), w.finishedView()) << sections;
        EXPECT_EQ(finishedText("statusDescription"), "This installer is damaged.");
        EXPECT_EQ(bullets(), (std::vector<int>{0, 0, 0, 0, 1}));
    }
    shot("9-invalid-installer-info");
    properties("<key>Install</key><dict><key>IsUninstall</key><true/><key>Commands</key>"
               "<array/></dict>");
    TIMainWindow &w = open();
    w.welcomeView()->okButton()->click();
    ASSERT_TRUE(wait_for([&] { return w.currentView() == w.finishedView(); }));
    EXPECT_EQ(w.installingView()->findChild<QPushButton *>("okButton")->text(), "Uninstall");
}

} // namespace
