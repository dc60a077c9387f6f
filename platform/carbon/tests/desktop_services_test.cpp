// The desktop stand-ins on their own: URL checks and the Internet settings, aliases, and the
// output volume against a real PulseAudio server with a null sink.
#include "qd_alias.h"
#include "qd_apple_events.h"
#include "qd_internet_config.h"
#include "qd_menus.h"
#include "qd_output_volume.h"
#include "qd_plist_file.h"
#include "qd_preferences.h"
#include "qd_pulse_server.h"
#include "qd_test_env.h"

#include <QApplication>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace qd::carbon {
namespace {

TEST(InternetConfig, OnlyURLsAHelperMayBeGivenAreLaunched) {
    struct Case {
        const char *text;
        bool launchable;
    };
    const Case cases[] = {
        {"https://example.test/a?b=c&d", true},
        {"mailto:someone@example.test", true},
        {"x-custom+app.v2:open", true},
        {"", false},
        {"-e", false},
        {"--help", false},
        {"example.test/page", false},
        {"https://a.test/\nrm", false},
        {"https://a.test/ b", false},
        {"https://a.test/\x7f", false},
        {":nothing", false},
        {"1http://a.test", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(is_launchable_url(c.text), c.launchable) << c.text;
}

TEST(InternetConfig, LaunchAndSettingsGoThroughTheService) {
    auto scripted = std::make_unique<ScriptedInternetConfig>();
    ScriptedInternetConfig *ic = scripted.get();
    ScopedInternetConfig scoped(std::move(scripted));
    ic->settings = {{"WWWHomePage", std::string(300, 'h')}};

    ICInstance inst;
    EXPECT_EQ(ICLaunchURL(inst, "", "https://a.test/", 0, 15), paramErr); // not started
    ASSERT_EQ(ICStart(inst, four_cc("TQms")), noErr);
    EXPECT_EQ(ICLaunchURL(inst, "", "xxhttps://a.test/yy", 2, 17), noErr);
    EXPECT_EQ(ICLaunchURL(inst, "", "-x", 0, 2), icNoURLErr);
    EXPECT_EQ(ICLaunchURL(inst, "", "abc", 2, 9), paramErr);
    EXPECT_THAT(ic->launched, testing::ElementsAre("https://a.test/"));

    uint8_t buffer[512];
    std::size_t size = sizeof buffer;
    EXPECT_EQ(ICGetPref(inst, "WWWHomePage", buffer, size), icNoPermissionErr);
    ASSERT_EQ(ICBegin(inst, true), noErr);
    ASSERT_EQ(ICGetPref(inst, "WWWHomePage", buffer, size), noErr);
    EXPECT_EQ(buffer[0], 255); // a Pascal string holds at most 255 bytes
    EXPECT_EQ(size, 256u);
    size = sizeof buffer;
    EXPECT_EQ(ICGetPref(inst, "Nothing", buffer, size), icPrefNotFoundErr);
    EXPECT_EQ(ICEnd(inst), noErr);
    EXPECT_EQ(ICStop(inst), noErr);
}

TEST(InternetConfig, TheHomePageIsTheUsersSetting) {
    qd::test::ScratchRoot scratch;
    qd::cf::reset_preferences_cache();
    const qd::cf::PreferenceDomain domain{kInternetConfigDomain, qd::cf::PreferenceUser::current,
                                          qd::cf::PreferenceHost::any};
    qd::cf::set_preference("WWWHomePage", qd::cf::Value("https://home.test/"), domain);
    ASSERT_TRUE(qd::cf::synchronize_preferences(domain).ok());
    qd::cf::reset_preferences_cache();
    auto desktop = make_desktop_internet_config();
    EXPECT_EQ(desktop->preference(0, "WWWHomePage"), "https://home.test/");
    EXPECT_EQ(desktop->preference(0, "Other"), std::nullopt);
    // Another program (the desktop's settings) changes it: the next press opens the new page.
    ASSERT_TRUE(qd::cf::write_plist(qd::cf::preferences_file_path(domain),
                                    qd::cf::Dictionary{{"WWWHomePage", "https://new.test/"}})
                    .ok());
    EXPECT_EQ(desktop->preference(0, "WWWHomePage"), "https://new.test/");
    qd::cf::reset_preferences_cache();
}

// Internet Config's texts are in the system encoding: URLs come in in it and go to the helper
// as URIs; a setting comes out in it, with what it lacks percent-encoded.
TEST(InternetConfig, TextsAreInTheSystemEncoding) {
    auto scripted = std::make_unique<ScriptedInternetConfig>();
    ScriptedInternetConfig *ic = scripted.get();
    ScopedInternetConfig scoped(std::move(scripted));
    ICInstance inst;
    ASSERT_EQ(ICStart(inst, four_cc("TQms")), noErr);
    const std::string roman = "https://a.test/M\x9Fller?q=caf\x8E";
    EXPECT_EQ(ICLaunchURL(inst, "", roman, 0, roman.size()), noErr);
    EXPECT_THAT(ic->launched, testing::ElementsAre("https://a.test/M%C3%BCller?q=caf%C3%A9"));

    struct Case {
        std::string setting, pascal;
    };
    const Case cases[] = {
        {"https://a.test/Müller", "https://a.test/M\x9Fller"},
        {"https://a.test/日本", "https://a.test/%E6%97%A5%E6%9C%AC"},
        // Cut to 255 bytes, never inside an escape.
        {std::string(250, 'h') + "日", std::string(250, 'h') + "%E6"},
        {std::string(251, 'h') + "日", std::string(251, 'h') + "%E6"},
    };
    ASSERT_EQ(ICBegin(inst, true), noErr);
    for (const Case &c : cases) {
        ic->settings = {{"WWWHomePage", c.setting}};
        uint8_t buffer[512];
        std::size_t size = sizeof buffer;
        ASSERT_EQ(ICGetPref(inst, "WWWHomePage", buffer, size), noErr);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer + 1), buffer[0]), c.pascal)
            << c.setting;
    }
    EXPECT_EQ(ICEnd(inst), noErr);
    EXPECT_EQ(ICStop(inst), noErr);
}

TEST(Aliases, ResolveOnlyWhatIsThere) {
    qd::test::ScratchRoot scratch;
    const std::string file = scratch.dir() + "/file";
    qd::test::write_file(file, "x");
    AliasRecord alias;
    ASSERT_EQ(NewAliasFromPath(file, alias), noErr);
    std::string path;
    EXPECT_EQ(ResolveAlias(alias, path), noErr);
    EXPECT_EQ(path, file);
    std::filesystem::remove(file);
    EXPECT_EQ(ResolveAlias(alias, path), fnfErr);
    EXPECT_EQ(NewAliasFromPath("relative", alias), paramErr);
    const std::vector<uint8_t> with_nul{'/', 't', 0, 'x'};
    EXPECT_EQ(ResolveAlias(with_nul, path), nsvErr);
    EXPECT_EQ(ResolveAlias({}, path), nsvErr);
}

// A record made while the item was there follows it when it moves within its volume.
TEST(Aliases, FollowAnItemMovedOrRenamedOnItsVolume) {
    namespace fs = std::filesystem;
    struct Case {
        const char *what;
        const char *from; // below the scratch folder
        const char *to;
        bool folder;
    };
    const Case cases[] = {
        {"renamed in its folder", "docs/report.txt", "docs/final report.txt", false},
        {"moved into a sibling folder", "docs/report.txt", "archive/report.txt", false},
        {"moved deep below another folder", "docs/report.txt", "a/b/c/d/report.txt", false},
        {"moved up out of its folder, which is gone", "docs/sub/report.txt", "report.txt", false},
        {"an application folder moved", "Applications/Tool.app", "Old/Tool.app", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        qd::test::ScratchRoot scratch;
        const std::string from = scratch.dir() + "/" + c.from;
        const std::string to = scratch.dir() + "/" + c.to;
        fs::create_directories(fs::path(from).parent_path());
        if (c.folder)
            fs::create_directories(from + "/Contents");
        else
            qd::test::write_file(from, "x");
        AliasRecord alias;
        ASSERT_EQ(NewAliasFromPath(from, alias), noErr);
        EXPECT_EQ(AliasRecordedPath(alias), from);
        fs::create_directories(fs::path(to).parent_path());
        fs::rename(from, to);
        if (std::string(c.what).find("which is gone") != std::string::npos)
            fs::remove_all(fs::path(from).parent_path());
        std::string path;
        ASSERT_EQ(ResolveAlias(alias, path), noErr);
        EXPECT_EQ(path, to);
        // The Finder's open-document event carries the same record to the same item.
        std::string opened;
        ASSERT_EQ(AEDesc::from_ptr(typeAlias, alias.data(), alias.size()).get_alias_path(opened),
                  noErr);
        EXPECT_EQ(opened, to);
    }
}

TEST(Aliases, PreferWhatIsAtThePathAndRefuseDamagedRecords) {
    namespace fs = std::filesystem;
    qd::test::ScratchRoot scratch;
    const std::string file = scratch.dir() + "/doc.txt";
    qd::test::write_file(file, "first");
    AliasRecord alias;
    ASSERT_EQ(NewAliasFromPath(file, alias), noErr);
    ASSERT_GT(alias.size(), file.size()); // the identity follows the path

    // Saved by replacing it: a new file at the same path is still the document.
    fs::rename(file, scratch.dir() + "/doc.txt~");
    qd::test::write_file(file, "second");
    std::string path;
    ASSERT_EQ(ResolveAlias(alias, path), noErr);
    EXPECT_EQ(path, file);

    // Deleted everywhere: gone, and the open event keeps the recorded path so that it fails.
    fs::remove(file);
    fs::remove(scratch.dir() + "/doc.txt~");
    EXPECT_EQ(ResolveAlias(alias, path), fnfErr);
    std::string opened;
    ASSERT_EQ(AEDesc::from_ptr(typeAlias, alias.data(), alias.size()).get_alias_path(opened),
              noErr);
    EXPECT_EQ(opened, file);

    // A record of the path alone, as older settings hold them, resolves by its path only.
    const std::vector<uint8_t> path_only(file.begin(), file.end());
    EXPECT_EQ(ResolveAlias(path_only, path), fnfErr);
    qd::test::write_file(file, "third");
    EXPECT_EQ(ResolveAlias(path_only, path), noErr);
    EXPECT_EQ(path, file);

    // A damaged identity is no alias at all.
    for (std::size_t cut : {std::size_t{1}, std::size_t{4}, alias.size() - file.size() - 1}) {
        const std::vector<uint8_t> damaged(alias.begin(), alias.end() - cut);
        EXPECT_EQ(ResolveAlias(damaged, path), nsvErr) << cut;
    }
    std::vector<uint8_t> retagged = alias;
    retagged[file.size() + 1] ^= 0x20;
    EXPECT_EQ(ResolveAlias(retagged, path), nsvErr);

    // An item that is not there gets a record of its path alone.
    ASSERT_EQ(NewAliasFromPath(scratch.dir() + "/missing", alias), noErr);
    const std::string missing = scratch.dir() + "/missing";
    EXPECT_EQ(alias, std::vector<uint8_t>(missing.begin(), missing.end()));
}

using qd::session::testing::PulseServer;

TEST(OutputVolume, ANullSinkFollowsTheChannels) {
    qd::test::ScratchRoot scratch;
    PulseServer pulse;
    std::string why;
    if (!pulse.start(scratch.dir(), &why))
        GTEST_SKIP() << "no PulseAudio server for the volume: " << why;
    auto volume = make_pulse_output_volume();
    ASSERT_EQ(volume->set_channel_volume(1, 0.25f), 0) << volume->last_problem();
    ASSERT_EQ(volume->set_channel_volume(2, 0.75f), 0) << volume->last_problem();
    float left = 0, right = 0;
    ASSERT_EQ(volume->get_channel_volume(1, left), 0);
    ASSERT_EQ(volume->get_channel_volume(2, right), 0);
    EXPECT_NEAR(left, 0.25f, 0.001f);
    EXPECT_NEAR(right, 0.75f, 0.001f);
    // Out of the scale: clamped.
    ASSERT_EQ(volume->set_channel_volume(1, 1.7f), 0);
    ASSERT_EQ(volume->get_channel_volume(1, left), 0);
    EXPECT_NEAR(left, 1.0f, 0.001f);
    EXPECT_EQ(volume->set_channel_volume(3, 0.5f), kAudioHardwareUnknownPropertyError);
}

TEST(OutputVolume, AMonoSinkHasOneChannel) {
    qd::test::ScratchRoot scratch;
    PulseServer pulse;
    std::string why;
    if (!pulse.start(scratch.dir(), &why, 1))
        GTEST_SKIP() << "no PulseAudio server for the volume: " << why;
    auto volume = make_pulse_output_volume();
    int channels = 0;
    ASSERT_EQ(volume->channel_count(channels), 0) << volume->last_problem();
    EXPECT_EQ(channels, 1);
    ASSERT_EQ(volume->set_channel_volume(1, 0.25f), 0) << volume->last_problem();
    float v = 0;
    ASSERT_EQ(volume->get_channel_volume(1, v), 0);
    EXPECT_NEAR(v, 0.25f, 0.001f);
    EXPECT_EQ(volume->get_channel_volume(2, v), kAudioHardwareUnknownPropertyError);
}

TEST(OutputVolume, WithoutAServerEveryCallSaysWhy) {
    qd::test::ScratchRoot scratch;
    ::setenv("PULSE_SERVER", ("unix:" + scratch.dir() + "/none").c_str(), 1);
    auto volume = make_pulse_output_volume();
    float v = 0.5f;
    EXPECT_EQ(volume->get_channel_volume(1, v), kAudioHardwareNotRunningError);
    EXPECT_THAT(volume->last_problem(), testing::StartsWith("no PulseAudio server: "));
    EXPECT_EQ(volume->set_channel_volume(1, 0.1f), kAudioHardwareNotRunningError);
    int channels = 0;
    EXPECT_EQ(volume->channel_count(channels), kAudioHardwareNotRunningError);
    ::unsetenv("PULSE_SERVER");
}

} // namespace
} // namespace qd::carbon

namespace qd::carbon {
namespace {

// Where nobody could answer a modal menu or alert (Qt's offscreen platform), none is shown: it
// would wait for ever.
TEST(WidgetUserInterface, NoModalMenuOrAlertWithoutADisplay) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "desktop_services_test";
    static char *argv[] = {name, nullptr};
    QApplication app(argc, argv);
    auto ui = make_widget_user_interface();
    EXPECT_FALSE(ui->can_interact());
    EXPECT_EQ(ui->pop_up(Menu{206, "Popup Menu", {{"One"}, {"Two"}}}, Point{10, 20}, 1), 0);
    ui->run_note_alert("Title", "Text"); // returns at once
    // The dialog is not modal: it is shown, with its ParamText strings.
    auto dialog = ui->open_dialog(
        DialogTemplate{
            128, 200, 80, "T", false, {{DialogItem::Kind::StaticText, 0, 0, 200, 20, "^0 and ^1"}}},
        {"a", "b", "", ""}, false);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->item_text(1), "a and b");
}

} // namespace
} // namespace qd::carbon
