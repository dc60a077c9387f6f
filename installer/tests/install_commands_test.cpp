// The install commands with real scripts: the check-log protocol, the copy script, the
// only-if-newer rule and what the command dictionaries may say.
#include "qd_plist_file.h"
#include "qd_test_env.h"
#include "qd_tfl_cmd_line.h"
#include "qd_ti_install_cmd.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

QCoreApplication &app() {
    static int argc = 1;
    static char name[] = "installer_commands_test";
    static char *argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

// The installer in charge, with scratch folders and texts that show their arguments.
class FakeInstaller : public TIInstallerServices {
public:
    explicit FakeInstaller(const std::string &dir)
        : items_(QString::fromStdString(dir + "/Installer Items")),
          temp_(QString::fromStdString(dir + "/temp")) {
        fs::create_directories(items_.toStdString());
        fs::create_directories(temp_.toStdString());
        setSharedTIMainWindow(this);
    }
    ~FakeInstaller() override { setSharedTIMainWindow(nullptr); }

    QString installerItemsPath() const override { return items_; }
    QString tempFolderPath() const override { return temp_; }
    bool authenticate() const override { return authenticate_; }
    QString copyScriptPath() const override { return QStringLiteral(QD_COPY_SCRIPT); }
    QString loadTIString(const QString &key) const override {
        static const std::map<QString, QString> table{
            {"keyScriptNoCheckLogError", "no check log"},
            {"keyScriptNoCheckLogErrorInfo", "[%@] left no %@"},
            {"keyScriptFailedError", "failed"},
            {"keyScriptFailedErrorInfo", "[%@] failed"},
            {"keyScriptFailedBecauseError", "failed because"},
            {"keyScriptFailedBecauseInfo", "[%@] failed: %@"},
            {"keyCopyNoSource", "own: no source %@"},
            {"keyCopyNoDestination", "own: no destination %@"},
            {"keyInstallingFiles", "Installing %@"},
            {"keyLaunchingScript", "Running %@"},
            {"keyNoSpace", "own: %@"}};
        const auto found = table.find(key);
        return found != table.end() ? found->second : key;
    }
    QString loadInstallerString(const QString &key) const override {
        if (key == "keyNoSpace")
            return "package: no space: %@";
        if (key == "keyStep")
            return "The step";
        return loadTIString(key);
    }
    void exitWithError(const QString &title, const QString &info) override {
        error_ = std::make_pair(title, info);
    }

    std::optional<std::pair<QString, QString>> error_;
    bool authenticate_ = false;
    QString items_, temp_;
};

// Runs a command to its end: its status, or nothing when it delivered none (an error shown).
class Completion : public QObject {
    Q_OBJECT
public:
    std::optional<int> run(TIInstallCmd &cmd, const FakeInstaller &installer) {
        status_.reset();
        QEventLoop loop;
        loop_ = &loop;
        cmd.executeCommandWithContext(this, this, "done");
        QTimer poll;
        // A command that shows an error delivers nothing; its script has ended when the
        // error is there.
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (installer.error_)
                loop.quit();
        });
        poll.start(20);
        QTimer::singleShot(10000, &loop, &QEventLoop::quit);
        if (!status_)
            loop.exec();
        // Anything still on its way after an error would be a completion too many.
        QCoreApplication::processEvents();
        loop_ = nullptr;
        return status_;
    }
public slots:
    void done(int status, QObject *context) {
        EXPECT_EQ(context, this);
        status_ = status;
        if (loop_ != nullptr)
            loop_->quit();
    }

private:
    std::optional<int> status_;
    QEventLoop *loop_ = nullptr;
};

qd::cf::Dictionary plist(const std::string &xml) {
    auto parsed = qd::cf::parse_plist_dictionary(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\">" + xml + "</plist>");
    EXPECT_TRUE(parsed) << xml;
    return parsed ? std::move(*parsed) : qd::cf::Dictionary{};
}

void write_bundle(const std::string &path, const std::string &version, const std::string &body) {
    qd::test::write_file(path + "/Contents/Info.plist",
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                         "<key>CFBundleVersion</key><string>" +
                             version + "</string></dict></plist>");
    qd::test::write_file(path + "/Contents/MacOS/program", body);
}

// Every entry below a folder, as relative paths.
std::vector<std::string> listing(const std::string &dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir))
        return out;
    for (const auto &entry : fs::recursive_directory_iterator(dir))
        out.push_back(fs::relative(entry.path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

class InstallCommands : public ::testing::Test {
protected:
    void SetUp() override {
        app();
        installer_ = std::make_unique<FakeInstaller>(scratch_.dir() + "/installer");
    }
    std::string item(const std::string &name) const {
        return installer_->items_.toStdString() + "/" + name;
    }
    void script(const std::string &name, const std::string &text) {
        qd::test::write_file(item(name), text);
    }
    std::unique_ptr<TIInstallCmd> cmd(const std::string &xml) {
        auto made = TIInstallCmd::cmdFromDictionary(plist(xml));
        EXPECT_TRUE(made) << xml;
        return made;
    }

    qd::test::ScratchRoot scratch_;
    std::unique_ptr<FakeInstaller> installer_;
    Completion completion_;
};

// ---------------------------------------------------------------------------------------
// Check logs

TEST(CheckLog, OnlyTheLastRunCounts) {
    struct Case {
        const char *log;
        bool succeeded;
        const char *name;
        const char *text;
    } cases[] = {
        {"%%START\n%%ERROR:disk full\n%%ERRORNAME:keyNoSpace\n", false, "keyNoSpace",
         "disk full\n"},
        {"%%START\n%%SUCCESS\n%%START\n", false, "", ""},
        {"%%START\n%%SUCCESS\n%%ERRORNAME:x\n", true, "x", ""},
        {"%%START\n%%ERRORNAME:old\n%%ERROR:a\n%%START\n%%ERROR:b\n%%ERROR:c", false, "", "b\nc\n"},
        {"noise\n%%SUCCESS trailing words\n", true, "", ""},
        {"", false, "", ""},
    };
    for (const Case &c : cases) {
        const TICheckLog log = TIParseCheckLog(c.log);
        EXPECT_EQ(log.succeeded, c.succeeded) << c.log;
        EXPECT_EQ(log.errorName, QString(c.name)) << c.log;
        EXPECT_EQ(log.errorText, QString(c.text)) << c.log;
    }
}

// ---------------------------------------------------------------------------------------
// Command dictionaries

TEST(CommandDictionaries, WhatIsACommand) {
    app();
    FakeInstaller installer(qd::test::ScratchRoot().dir());
    struct Case {
        const char *xml;
        bool accepted;
    } cases[] = {
        {"<dict><key>LaunchScript</key><dict><key>FileName</key><string>a.sh</string></dict>"
         "</dict>",
         true},
        {"<dict><key>InstallFiles</key><dict><key>Source</key><string>A.app</string></dict>"
         "</dict>",
         true},
        {"<dict><key>LaunchScript</key><dict><key>FileName</key><string>a.sh</string></dict>"
         "<key>InstallFiles</key><dict><key>Source</key><string>A.app</string></dict></dict>",
         false},
        {"<dict><key>LaunchScript</key><dict/></dict>", false},
        {"<dict><key>InstallFiles</key><dict><key>Destination</key><string>/A.app</string>"
         "</dict></dict>",
         false},
        {"<dict><key>Other</key><dict/></dict>", false},
        {"<dict><key>LaunchScript</key><string>a.sh</string></dict>", false},
        // Payload paths that would leave the installer's items, or a destination that would
        // leave the installation's root.
        {"<dict><key>InstallFiles</key><dict><key>Source</key><string>../../etc</string>"
         "</dict></dict>",
         false},
        {"<dict><key>InstallFiles</key><dict><key>Source</key><string>Payload/a/../../x"
         "</string></dict></dict>",
         false},
        {"<dict><key>InstallFiles</key><dict><key>Source</key><string>/etc/passwd</string>"
         "</dict></dict>",
         false},
        {"<dict><key>LaunchScript</key><dict><key>FileName</key><string>/bin/rm</string>"
         "</dict></dict>",
         false},
        {"<dict><key>InstallFiles</key><dict><key>Source</key><string>A.app</string>"
         "<key>Destination</key><string>Library/A.app</string></dict></dict>",
         false},
        {"<dict><key>InstallFiles</key><dict><key>Source</key><string>A.app</string>"
         "<key>Destination</key><string>/Library/../../etc/A.app</string></dict></dict>",
         false},
        {"<dict><key>LaunchScript</key><dict><key>FileName</key><string>a.sh</string>"
         "<key>CheckLog</key><string>../log</string></dict></dict>",
         false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(TIInstallCmd::cmdFromDictionary(plist(c.xml)) != nullptr, c.accepted) << c.xml;
}

TEST_F(InstallCommands, ArgumentsComeInTheScriptsOrder) {
    auto made = TIInstallCmdLaunchScript::cmdFromDictionary(
        plist("<dict><key>LaunchScript</key><dict><key>FileName</key><string>s.sh</string>"
              "<key>Arguments</key><array><string>-q</string></array>"
              "<key>InstallerItems</key><true/><key>TempFolder</key><integer>1</integer>"
              "</dict></dict>"));
    ASSERT_TRUE(made);
    EXPECT_THAT(
        made->shellArguments(*installer_),
        ElementsAre(installer_->items_ + "/s.sh", "-q", installer_->items_, installer_->temp_));
    EXPECT_EQ(made->displayDescription(), "Running s.sh");
}

TEST_F(InstallCommands, TheBaseCommandAndNoInstallerFail) {
    TIInstallCmd base;
    EXPECT_EQ(completion_.run(base, *installer_), -10000);
    auto script = cmd("<dict><key>LaunchScript</key><dict><key>FileName</key>"
                      "<string>s.sh</string></dict></dict>");
    setSharedTIMainWindow(nullptr);
    EXPECT_EQ(completion_.run(*script, *installer_), -10002);
    EXPECT_EQ(script->displayDescription(), " ");
}

// ---------------------------------------------------------------------------------------
// Scripts and their check logs

TEST_F(InstallCommands, ScriptsReportThroughTheirCheckLog) {
    struct Case {
        const char *body;
        std::optional<int> status;
        const char *title;
        const char *info;
    } cases[] = {
        {"printf '%%%%START\\n%%%%SUCCESS\\n' > \"$1/log\"\nexit 4\n", 4, nullptr, nullptr},
        {"printf '%%%%START\\n%%%%ERROR:disk full\\n%%%%ERRORNAME:keyNoSpace\\n' > \"$1/log\"\n",
         std::nullopt, "failed because", "[The step] failed: package: no space: disk full\n"},
        {"printf '%%%%START\\n%%%%SUCCESS\\n%%%%START\\n' > \"$1/log\"\n", std::nullopt, "failed",
         "[The step] failed"},
        {"exit 0\n", std::nullopt, "no check log", "[The step] left no log"},
    };
    for (const Case &c : cases) {
        installer_->error_.reset();
        fs::remove(installer_->temp_.toStdString() + "/log");
        script("s.sh", c.body);
        auto made = cmd("<dict><key>LaunchScript</key><dict><key>FileName</key>"
                        "<string>s.sh</string><key>TempFolder</key><true/>"
                        "<key>CheckLog</key><string>log</string>"
                        "<key>DisplayDescriptionKey</key><string>keyStep</string></dict></dict>");
        EXPECT_EQ(completion_.run(*made, *installer_), c.status) << c.body;
        if (c.title == nullptr) {
            EXPECT_FALSE(installer_->error_) << c.body;
        } else {
            ASSERT_TRUE(installer_->error_) << c.body;
            EXPECT_EQ(installer_->error_->first, c.title);
            EXPECT_EQ(installer_->error_->second, c.info);
        }
    }
}

TEST_F(InstallCommands, WithoutACheckLogTheExitStatusIsTheResult) {
    script("s.sh", "exit 7\n");
    auto made = cmd("<dict><key>LaunchScript</key><dict><key>FileName</key>"
                    "<string>s.sh</string></dict></dict>");
    EXPECT_EQ(completion_.run(*made, *installer_), 7);
    EXPECT_FALSE(installer_->error_);
}

TEST_F(InstallCommands, APrivilegedStepWithoutTheRightFailsNotAuthorized) {
    TFLCmdLine::deAuthenticate();
    installer_->authenticate_ = true;
    script("s.sh", "touch \"$0.ran\"\n");
    auto made = cmd("<dict><key>LaunchScript</key><dict><key>FileName</key>"
                    "<string>s.sh</string></dict></dict>");
    EXPECT_EQ(completion_.run(*made, *installer_), -1002);
    EXPECT_FALSE(fs::exists(item("s.sh.ran")));
}

// ---------------------------------------------------------------------------------------
// Installing files

class InstallFiles : public InstallCommands {
protected:
    std::unique_ptr<TIInstallCmd> install(const std::string &source, const std::string &destination,
                                          bool newer) {
        return cmd("<dict><key>InstallFiles</key><dict><key>Source</key><string>" + source +
                   "</string><key>Destination</key><string>" + destination + "</string>" +
                   (newer ? "<key>OnlyIfNewer</key><true/>" : "") + "</dict></dict>");
    }
    std::string installed(const std::string &path) const { return scratch_.path(path); }
};

TEST_F(InstallFiles, OnlyIfNewerComparesBundleVersions) {
    struct Case {
        const char *installedVersion; // nullptr: nothing installed
        bool copied;
    } cases[] = {{"2.0.1b3", true},
                 {"2.0.1", false},
                 {"2.1", false},
                 {nullptr, true},
                 {"not a version", true}};
    write_bundle(item("Payload/A.app"), "2.0.1", "new");
    for (const Case &c : cases) {
        fs::remove_all(installed("/Applications"));
        fs::remove_all(installer_->temp_.toStdString() + "/TIIF_CheckLog");
        if (c.installedVersion != nullptr)
            write_bundle(installed("/Applications/A.app"), c.installedVersion, "old");
        auto made = install("Payload/A.app", "/Applications/A.app", true);
        EXPECT_EQ(completion_.run(*made, *installer_), 0);
        EXPECT_FALSE(installer_->error_);
        EXPECT_EQ(qd::test::read_file(installed("/Applications/A.app/Contents/MacOS/program")),
                  c.copied ? "new" : "old")
            << (c.installedVersion ? c.installedVersion : "none");
        // A copy that was not needed runs nothing.
        EXPECT_EQ(fs::exists(installer_->temp_.toStdString() + "/TIIF_CheckLog"), c.copied);
    }
}

TEST_F(InstallFiles, ACopyReplacesTheOldBundleWholeAndKeepsAReceipt) {
    write_bundle(item("Payload/A.app"), "3.0", "new");
    write_bundle(installed("/Applications/A.app"), "1.0", "old");
    qd::test::write_file(installed("/Applications/A.app/Contents/Resources/stale"), "x");
    auto made = install("Payload/A.app", "/Applications/A.app", false);
    EXPECT_EQ(completion_.run(*made, *installer_), 0);
    EXPECT_FALSE(installer_->error_);
    EXPECT_THAT(listing(installed("/Applications")),
                ElementsAre("A.app", "A.app/Contents", "A.app/Contents/Info.plist",
                            "A.app/Contents/MacOS", "A.app/Contents/MacOS/program"));
    // Into a folder that was not there: the receipt names it, so it can go again.
    auto second = install("Payload/A.app", "/Library/New Folder/A.app", false);
    EXPECT_EQ(completion_.run(*second, *installer_), 0);
    EXPECT_EQ(
        qd::test::read_file(installed("/Library/Receipts/TavrenholmInstaller/InstalledFiles")),
        "dir /Library/Receipts\n"
        "dir /Library/Receipts/TavrenholmInstaller\n"
        "item /Applications/A.app\n"
        "dir /Library/New Folder\n"
        "item /Library/New Folder/A.app\n");
}

TEST_F(InstallFiles, AFailedCopyLeavesNothingBehindAndTheOldBundleAsItWas) {
    write_bundle(installed("/Applications/A.app"), "1.0", "old");
    const auto before = listing(scratch_.root());
    // A source that is not there, and one that cannot be read whole.
    auto missing = install("Payload/Missing.app", "/Applications/A.app", false);
    EXPECT_EQ(completion_.run(*missing, *installer_), std::nullopt);
    ASSERT_TRUE(installer_->error_);
    EXPECT_EQ(installer_->error_->first, "failed because");
    EXPECT_THAT(installer_->error_->second.toStdString(), HasSubstr("own: no source"));
    EXPECT_EQ(listing(scratch_.root()), before);

    if (::geteuid() != 0) {
        write_bundle(item("Payload/A.app"), "2.0", "new");
        fs::permissions(item("Payload/A.app/Contents/MacOS/program"), fs::perms::none);
        installer_->error_.reset();
        auto unreadable = install("Payload/A.app", "/Applications/A.app", false);
        EXPECT_EQ(completion_.run(*unreadable, *installer_), std::nullopt);
        EXPECT_TRUE(installer_->error_);
        EXPECT_EQ(listing(scratch_.root()), before);
    }
    EXPECT_EQ(qd::test::read_file(installed("/Applications/A.app/Contents/MacOS/program")), "old");
}

TEST_F(InstallFiles, WithoutADestinationTheCopyScriptSaysSo) {
    write_bundle(item("Payload/A.app"), "2.0", "new");
    auto made = cmd("<dict><key>InstallFiles</key><dict><key>Source</key><string>Payload/A.app"
                    "</string></dict></dict>");
    EXPECT_EQ(completion_.run(*made, *installer_), std::nullopt);
    ASSERT_TRUE(installer_->error_);
    EXPECT_THAT(installer_->error_->second.toStdString(), HasSubstr("own: no destination"));
    EXPECT_EQ(made->displayDescription(), "Installing Payload/A.app");
}

} // namespace

#include "install_commands_test.moc"
