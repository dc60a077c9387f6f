// The suite's installer and uninstaller as the build makes them, run as an administrator
// would run them, into throwaway roots: what lands there, that the installed suite works from
// there, that the uninstaller takes exactly that away again, and how bad packages, failing
// steps and a full disk end.
#include "e2e_session.h"
#include "qd_full_disk.h"
#include "qd_plist_file.h"
#include "qd_test_env.h"
#include "qd_test_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kPackage[] = QD_INSTALLER_PACKAGE;
constexpr char kUninstaller[] = "/Applications/Utilities/Quilldeck Uninstaller.app";
constexpr char kPane[] = "/Library/PreferencePanes/Quilldeck.prefPane";
constexpr char kReceipt[] = "/Library/Receipts/TavrenholmInstaller/InstalledFiles";

std::string program_of(const std::string &bundle) {
    return bundle + "/Contents/MacOS/TavrenholmInstaller";
}

// Every entry below a folder with its mode and, for files and links, size and contents.
std::vector<std::string> listing(const std::string &dir) {
    std::vector<std::string> out;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
        struct stat st {};
        ::lstat(entry.path().c_str(), &st);
        std::string line =
            fs::relative(entry.path(), dir).string() + " " + std::to_string(st.st_mode);
        if (!S_ISDIR(st.st_mode))
            line += " " + std::to_string(st.st_size);
        if (S_ISREG(st.st_mode))
            line += " " + qd::test::read_file(entry.path());
        out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
}

class InstallerPackage : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(program_of(kPackage))) << kPackage;
        root_ = scratch_.root();
    }

    // Runs an installer bundle into the root: its exit status and what it said.
    qd::test::ProgramRun run(const std::string &bundle) {
        ::setenv("QD_ROOT", root_.c_str(), 1);
        return qd::test::run_program(program_of(bundle), {"--unattended"}, 60);
    }
    // A copy of the package to change (the build's own is hard-linked to the stage).
    std::string package_copy() {
        const std::string copy = scratch_.dir() + "/Changed Installer.app";
        fs::copy(kPackage, copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        return copy;
    }
    static std::string resources(const std::string &bundle) {
        return bundle + "/Contents/Resources";
    }
    static std::string items(const std::string &bundle) {
        return resources(bundle) + "/Installer Items";
    }
    std::string in_root(const std::string &path) const { return root_ + path; }
    void expect_refused(const qd::test::ProgramRun &run, const std::string &why) {
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_THAT(run.err, HasSubstr(why)) << run.out;
    }

    qd::test::ScratchRoot scratch_;
    std::string root_;
};

TEST_F(InstallerPackage, UninstallLeavesTheRootAsItWasBeforeTheInstall) {
    // What was there before stays, in folders the installer also uses.
    qd::test::write_file(in_root("/Library/Preferences/com.example.other.plist"), "other");
    qd::test::write_file(in_root("/usr/local/bin/someone-elses-tool"), "#!/bin/sh\n");
    const auto before = listing(root_);

    const auto installed = run(kPackage);
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    EXPECT_THAT(installed.out, HasSubstr("Quilldeck was installed."));
    for (const char *path : {"/System/Library/Extensions/TavrenholmMouseDriver.kext/Contents/MacOS/"
                             "TavrenholmMouseDriver",
                             "/Library/PreferencePanes/Quilldeck.prefPane/Contents/Resources/"
                             "Support/Quilldeck_Default.plist",
                             "/Applications/Utilities/Tavrenholm Freshline.app/Contents/MacOS/"
                             "Tavrenholm Freshline",
                             "/usr/local/bin/personagen", kUninstaller, kReceipt})
        EXPECT_TRUE(fs::exists(in_root(path))) << path;
    EXPECT_TRUE(
        fs::is_symlink(in_root("/Library/Application Support/Tavrenholm/Quilldeck.prefPane")));
    // Nothing of the copies' own is left beside what they installed.
    for (const auto &entry : fs::recursive_directory_iterator(root_))
        EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr(".installing-")));

    const auto removed = run(in_root(kUninstaller));
    ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
    EXPECT_THAT(removed.out, HasSubstr("Quilldeck was removed."));
    EXPECT_EQ(listing(root_), before);
}

TEST_F(InstallerPackage, TheInstalledSuiteRunsFromItsRoot) {
    for (const std::string &dir : {scratch_.dir(), root_})
        ::chmod(dir.c_str(), 0755);
    ASSERT_EQ(run(kPackage).status, 0);
    fs::create_directories(in_root("/Users/Shared"));
    ::chmod(in_root("/Users/Shared").c_str(), 01777);

    // The installed driver daemon, with the plug-ins personagen wrote at the installation:
    // it drives the database's trackball.
    const std::string daemon = in_root("/System/Library/Extensions/TavrenholmMouseDriver.kext/"
                                       "Contents/MacOS/TavrenholmMouseDriver");
    const std::string ctl = in_root("/usr/local/bin/qddriverctl");
    const std::string socket = scratch_.dir() + "/driver.socket";
    qd::e2e::Program driver;
    ASSERT_TRUE(driver.start(
        {daemon, "--socket", socket, "--seats", scratch_.dir() + "/seats", "--quiet"},
        {{"QD_ROOT", root_}, {"PATH", "/usr/bin:/bin"}}, -1, scratch_.dir() + "/driver.stderr"));
    ::setenv("QD_DRIVER_SOCKET", socket.c_str(), 1);
    ::setenv("QD_ROOT", root_.c_str(), 1);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (qd::test::run_program(ctl, {"ping"}).status != 0) {
        ASSERT_TRUE(driver.running()) << driver.err();
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << driver.err();
        std::this_thread::sleep_for(50ms);
    }
    const auto attached =
        qd::test::run_program(ctl, {"attach", "--vendor", "7A3D", "--product", "0C41"});
    ASSERT_EQ(attached.status, 0) << attached.out << attached.err;

    // The installed agent and preferences window, as the programs of that root.
    const std::string shot =
        qd::test::screenshot_path("installer_package_test", "installed-preferences-window");
    ::setenv("QD_STAGE", root_.c_str(), 1);
    qd::e2e::UserSession::Options o;
    o.scratch = scratch_.dir();
    o.root = root_;
    o.driver_socket = socket;
    qd::e2e::UserSession session(o);
    ASSERT_TRUE(session.start()) << session.error();
    ASSERT_TRUE(session.start_agent());
    EXPECT_TRUE(session.wait_for_report(":Quilldeck Background: Background App Activating"))
        << session.agent().err();
    EXPECT_EQ(session.count_report("Reading Preference file"), 1) << session.report();
    // The factory settings are in the driver: the trackball's fourth button double-clicks.
    const auto dump = qd::test::run_program(ctl, {"dump"});
    ASSERT_EQ(dump.status, 0);
    EXPECT_THAT(dump.out, HasSubstr("Double Click"));

    EXPECT_TRUE(session.start_preferences_window(shot)) << session.preferences_window().err();
    EXPECT_TRUE(fs::exists(shot));
    session.stop_agent();
    ::unsetenv("QD_STAGE");
}

TEST_F(InstallerPackage, ANewerInstalledBundleStaysAndAnOlderOneIsReplaced) {
    ASSERT_EQ(run(kPackage).status, 0);
    const std::string pane_info = in_root(std::string(kPane) + "/Contents/Info.plist");
    auto info = qd::cf::read_plist_dictionary(pane_info);
    ASSERT_TRUE(info);
    info->set("CFBundleVersion", qd::cf::Value(std::string("99.0")));
    ASSERT_TRUE(qd::cf::write_plist(pane_info, qd::cf::Value(*info)));
    qd::test::write_file(in_root(std::string(kPane) + "/Contents/Resources/newer"), "mine");
    const std::string updater_info =
        in_root("/Applications/Utilities/Tavrenholm Freshline.app/Contents/Info.plist");
    auto older = qd::cf::read_plist_dictionary(updater_info);
    ASSERT_TRUE(older);
    older->set("CFBundleVersion", qd::cf::Value(std::string("0.0.1d1")));
    ASSERT_TRUE(qd::cf::write_plist(updater_info, qd::cf::Value(*older)));

    ASSERT_EQ(run(kPackage).status, 0);
    EXPECT_TRUE(fs::exists(in_root(std::string(kPane) + "/Contents/Resources/newer")));
    auto updater = qd::cf::read_plist_dictionary(updater_info);
    ASSERT_TRUE(updater);
    EXPECT_NE(updater->find_as<std::string>("CFBundleVersion").value_or(""), "0.0.1d1");
}

TEST_F(InstallerPackage, AFailingScriptEndsWithItsErrorTextAndNoHalfCopies) {
    const std::string copy = package_copy();
    // The last step fails; every copy before it is whole and the rest does not run.
    qd::test::write_file(items(copy) + "/postinstall.sh",
                         "printf '%%%%START\\n%%%%ERROR:the plug-ins are locked\\n"
                         "%%%%ERRORNAME:keyPersonagenFailed\\n' > \"$2/PostInstall_CheckLog\"\n");
    const auto failed = run(copy);
    expect_refused(failed, "the driver could not be set up for your devices:\nthe plug-ins are "
                           "locked\n");
    EXPECT_THAT(failed.err, HasSubstr("Setting up the driver for your devices"));
    EXPECT_EQ(listing(in_root("/Library/PreferencePanes")),
              listing(items(copy) + "/Payload/Library/PreferencePanes"));
}

TEST_F(InstallerPackage, ABrokenPackageInstallsNothing) {
    struct Case {
        const char *what;
        std::function<void(const std::string &)> damage;
        const char *why;
    } cases[] = {
        {"a property file that does not parse",
         [](const std::string &bundle) {
             qd::test::write_file(resources(bundle) + "/TVXInstaller.plist", "<plist><dict>");
         },
         "Unable to read IIF"},
        {"a read-me without its type",
         [](const std::string &bundle) {
             auto d = qd::cf::read_plist_dictionary(resources(bundle) + "/TVXInstaller.plist");
             d->set("Readme", qd::cf::Value(qd::cf::Dictionary{
                                  {"File", qd::cf::Value(std::string("ReadMe"))}}));
             ASSERT_TRUE(
                 qd::cf::write_plist(resources(bundle) + "/TVXInstaller.plist", qd::cf::Value(*d)));
         },
         "Unable to setup Readme settings"},
        {"no install section",
         [](const std::string &bundle) {
             auto d = qd::cf::read_plist_dictionary(resources(bundle) + "/TVXInstaller.plist");
             d->remove("Install");
             ASSERT_TRUE(
                 qd::cf::write_plist(resources(bundle) + "/TVXInstaller.plist", qd::cf::Value(*d)));
         },
         "Unable to setup Install settings"},
        {"a payload path that leaves the installer",
         [](const std::string &bundle) {
             std::string text = qd::test::read_file(resources(bundle) + "/TVXInstaller.plist");
             const std::string from = "<string>Payload/usr/local/bin/tvxtouch</string>";
             text.replace(text.find(from), from.size(), "<string>Payload/../../../../x</string>");
             qd::test::write_file(resources(bundle) + "/TVXInstaller.plist", text);
         },
         "Unable to setup Install settings"},
        {"an absolute payload path",
         [](const std::string &bundle) {
             std::string text = qd::test::read_file(resources(bundle) + "/TVXInstaller.plist");
             const std::string from = "<string>Payload/usr/local/bin/tvxtouch</string>";
             text.replace(text.find(from), from.size(), "<string>/etc/passwd</string>");
             qd::test::write_file(resources(bundle) + "/TVXInstaller.plist", text);
         },
         "Unable to setup Install settings"},
    };
    const auto before = listing(root_);
    for (const Case &c : cases) {
        const std::string copy = package_copy();
        c.damage(copy);
        const auto refused = run(copy);
        expect_refused(refused, "This installer is damaged.");
        EXPECT_THAT(refused.err, HasSubstr(c.why)) << c.what;
        EXPECT_EQ(listing(root_), before) << c.what;
        fs::remove_all(copy);
    }
}

TEST_F(InstallerPackage, AFullDiskInstallsNothingAndKeepsTheOldSuite) {
    const std::string small = scratch_.dir() + "/small";
    qd::updater::testing::FullDisk disk(small);
    if (!disk.ready() || std::string(disk.how()) != "a 1 MiB tmpfs")
        GTEST_SKIP() << "no small tmpfs can be mounted here";
    root_ = small;
    // An old suite: a pane of an earlier version.
    qd::test::write_file(in_root(std::string(kPane) + "/Contents/Info.plist"),
                         "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleVersion"
                         "</key><string>0.9</string></dict></plist>");
    const auto before = listing(root_);
    qd::test::write_file(small + "/../pane-before",
                         qd::test::read_file(in_root(std::string(kPane) + "/Contents/Info.plist")));

    const auto refused = run(kPackage);
    expect_refused(refused, "there is not enough free disk space");
    EXPECT_EQ(listing(root_), before);

    // Past the check (a disk that fills while copying): the copy that does not fit goes, the
    // old pane stays, and nothing half-copied is left.
    const std::string copy = package_copy();
    qd::test::write_file(items(copy) + "/checkspace.sh",
                         "printf '%%%%START\\n%%%%SUCCESS\\n' > \"$2/CheckSpace_CheckLog\"\n");
    const auto full = run(copy);
    expect_refused(full, "not enough free disk space, and what was there before is unchanged");
    EXPECT_THAT(full.err, HasSubstr("No space left on device"));
    EXPECT_EQ(qd::test::read_file(in_root(std::string(kPane) + "/Contents/Info.plist")),
              qd::test::read_file(small + "/../pane-before"))
        << "the old pane changed";
    // What the receipt names was copied whole; nothing else was left.
    for (const auto &entry : fs::recursive_directory_iterator(root_))
        EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr(".installing-")));
    std::istringstream receipt(qd::test::read_file(in_root(kReceipt)));
    for (std::string line; std::getline(receipt, line);) {
        if (!line.starts_with("item "))
            continue;
        const std::string item = line.substr(5);
        if (fs::is_directory(in_root(item))) {
            EXPECT_EQ(listing(in_root(item)), listing(items(copy) + "/Payload" + item)) << item;
        }
    }
}

} // namespace
