// Login items: reading the login window's domain, what an item runs, and qdsessiond launching
// them when it starts.
#include "qd_paths.h"
#include "qd_preferences.h"
#include "qd_session.h"
#include "qd_session_testing.h"
#include "session_login_items.h"
#include "session_support.h"

#include <gtest/gtest.h>

#include <QStringList>

namespace qd::session {
namespace {

using qd::cf::Array;
using qd::cf::Dictionary;
using qd::cf::PreferenceDomain;
using qd::cf::PreferenceHost;
using qd::cf::PreferenceUser;

// The two scopes differ in host as well as user. The tests below expect the entries for all users
// ahead of those of the current user.
const PreferenceDomain kAllUsers{"loginwindow", PreferenceUser::any, PreferenceHost::current};
const PreferenceDomain kCurrentUser{"loginwindow", PreferenceUser::current, PreferenceHost::any};

Dictionary item(const std::string &path, bool hide = false) {
    Dictionary d;
    d.set("Path", path);
    d.set("Hide", hide);
    return d;
}

// Returns void because ASSERT_TRUE needs that. A failure here leaves only this helper, and the
// calling test goes on.
void store_items(const PreferenceDomain &domain, Array items) {
    qd::cf::set_preference("AutoLaunchedApplicationDictionary", std::move(items), domain);
    ASSERT_TRUE(qd::cf::synchronize_preferences(domain));
}

// An application bundle whose executable runs the marker script.
std::string make_app(const std::string &dir, const std::string &executable,
                     const std::string &marker) {
    // `executable` goes into Info.plist only; the script itself is written under a fixed name, so
    // a caller can make the two disagree.
    const std::string app = dir + "/Quilldeck Background.app";
    qd::test::write_file(app + "/Contents/Info.plist",
                         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                         "<plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>" +
                             executable + "</string></dict></plist>\n");
    test::write_marker_script(app + "/Contents/MacOS/Quilldeck Background", marker);
    return app;
}

class LoginItemsTest : public ::testing::Test {
protected:
    // The preferences cache outlives a single test, so it is emptied on both sides: no test sees
    // values kept from another one's scratch root.
    void SetUp() override { qd::cf::reset_preferences_cache(); }
    void TearDown() override { qd::cf::reset_preferences_cache(); }
    qd::test::ScratchRoot scratch_;
};

TEST_F(LoginItemsTest, BothScopesOnceEachSkippingBrokenEntries) {
    // Seven entries go in and three come out: the empty dictionary, the string, the second
    // "/Shared/B" and the empty path are dropped, and the order of first appearance is kept.
    store_items(kAllUsers, {item("/Applications/A.app", true), item("/Shared/B")});
    store_items(kCurrentUser, {Dictionary{}, "not a dictionary", item("/Shared/B"),
                               item("/Users/me/C.app"), item("")});
    const auto items = read_login_items();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].path, "/Applications/A.app");
    EXPECT_TRUE(items[0].hide);
    EXPECT_EQ(items[1].path, "/Shared/B");
    EXPECT_EQ(items[2].path, "/Users/me/C.app");
}

TEST_F(LoginItemsTest, WhatAnItemRuns) {
    using Command = std::vector<std::string>;
    const std::string marker = scratch_.dir() + "/marker";
    const std::string app = make_app(scratch_.dir(), "Quilldeck Background", marker);
    EXPECT_EQ(item_command(app), Command{app + "/Contents/MacOS/Quilldeck Background"});

    const std::string script = scratch_.dir() + "/tool";
    test::write_marker_script(script, marker);
    EXPECT_EQ(item_command(script), Command{script});

    const std::string document = scratch_.dir() + "/notes.txt";
    qd::test::write_file(document, "text");
    // An empty command means there is nothing to run; a plain document and a missing path give the
    // same answer.
    EXPECT_EQ(item_command(document), Command{});
    EXPECT_EQ(item_command(scratch_.dir() + "/missing"), Command{});

    // An Info.plist naming a program outside the bundle's MacOS folder is not followed.
    const std::string sneaky = make_app(scratch_.dir() + "/other", "../../../tool", marker);
    EXPECT_EQ(item_command(sneaky), Command{});

    // A pane opens in the preferences host, once there is one.
    const std::string pane = scratch_.dir() + "/Quilldeck.prefPane";
    qd::test::write_file(pane + "/Contents/Info.plist", "<plist version=\"1.0\"><dict/></plist>\n");
    // Asked before the host program is written. The same question gets a different answer further
    // down, so the result for a pane must not be remembered between calls.
    EXPECT_EQ(item_command(pane), Command{});
    EXPECT_FALSE(open_item(pane)); // and it is no document for xdg-open either
    const std::string host = preferences_host_program();
    EXPECT_EQ(host, scratch_.root() +
                        "/Applications/System Preferences.app/Contents/MacOS/System Preferences");
    test::write_marker_script(host, marker);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(item_command(pane), (Command{host, "--pane", pane}));
    // With a trailing slash the path still counts as a pane, and it is handed on as given, slash
    // included.
    EXPECT_EQ(item_command(pane + "/"), (Command{host, "--pane", pane + "/"}));
}

TEST_F(LoginItemsTest, LaunchedWhenTheDaemonStarts) {
    ASSERT_TRUE(testing::use_private_session_bus());
    const std::string marker_app = scratch_.dir() + "/app-ran";
    const std::string marker_tool = scratch_.dir() + "/tool-ran";
    const std::string app = make_app(scratch_.dir(), "Quilldeck Background", marker_app);
    const std::string tool = scratch_.dir() + "/tool";
    test::write_marker_script(tool, marker_tool);
    const std::string missing = scratch_.dir() + "/gone.app";
    // Stored before the daemon is created, since the items are launched at its start. The app is
    // listed in both scopes and "gone.app" does not exist, so four entries should lead to two
    // launches: the app, then the tool.
    store_items(kAllUsers, {item(app)});
    store_items(kCurrentUser, {item(tool), item(app), item(missing)});

    // Giving arguments replaces the default list, which would have included --no-login-items.
    testing::SessionDaemon daemon({"--console=manual"});
    ASSERT_TRUE(daemon.running());
    // The scripts run in processes of their own, so their markers may appear some time after the
    // daemon is up. Each run appends a line, so the exact comparison also rejects a second run.
    EXPECT_TRUE(test::wait_until([&] {
        return qd::test::read_file(marker_app) == "ran\n" &&
               qd::test::read_file(marker_tool) == "ran\n";
    }));
    QStringList launched;
    ASSERT_EQ(SessionClient().launched_login_items(launched), kOK);
    EXPECT_EQ(launched, (QStringList{QString::fromStdString(app), QString::fromStdString(tool)}));
    EXPECT_EQ(daemon.stop(), 0);
    // Each ran once, the one listed twice included.
    EXPECT_EQ(qd::test::read_file(marker_app), "ran\n");
}

TEST_F(LoginItemsTest, NotLaunchedWhenAskedNotTo) {
    // Called in both daemon tests so that either can run alone; when both run in one program, the
    // second call changes nothing.
    ASSERT_TRUE(testing::use_private_session_bus());
    const std::string marker = scratch_.dir() + "/ran";
    const std::string tool = scratch_.dir() + "/tool";
    test::write_marker_script(tool, marker);
    store_items(kCurrentUser, {item(tool)});
    testing::SessionDaemon daemon; // --no-login-items
    ASSERT_TRUE(daemon.running());
    QStringList launched;
    ASSERT_EQ(SessionClient().launched_login_items(launched), kOK);
    EXPECT_TRUE(launched.isEmpty());
    // The script should never have created its marker, so this relies on read_file returning an
    // empty string for a missing file.
    EXPECT_EQ(qd::test::read_file(marker), "");
}

} // namespace
} // namespace qd::session
