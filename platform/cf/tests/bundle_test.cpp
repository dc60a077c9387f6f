/*
 * Tests Bundle on a real folder tree. SetUp builds an app bundle in a scratch folder, with a
 * nested flat bundle, global files and English and German localizations; a test then adds or
 * breaks files, sets language variables, opens the bundle and compares what it finds. Files that
 * share a name hold different text, so a result shows where it came from. The environment belongs
 * to the whole process, so the fixture clears the language variables before and after each test.
 */
#include "qd_bundle.h"

#include "qd_plist_file.h"
#include "qd_test_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

using namespace qd::cf;
namespace fs = std::filesystem;

namespace {

class Bundles : public ::testing::Test {
protected:
    void SetUp() override {
        app = scratch.dir() + "/Quilldeck Background.app";
        const std::string c = app + "/Contents";
        fs::create_directories(c);
        ASSERT_TRUE(write_plist(c + "/Info.plist",
                                Value(Dictionary{{"CFBundleIdentifier", "com.example.bg"},
                                                 {"CFBundleDevelopmentRegion", "English"}}))
                        .ok());
        qd::test::write_file(c + "/MacOS/Quilldeck Background", "#!/bin/sh\n");
        const std::string r = c + "/Resources";
        // Written in reverse order, as m2 and m1 are below, so the sorted lists the tests expect
        // do not simply follow creation order.
        qd::test::write_file(r + "/b.plist", "b");
        qd::test::write_file(r + "/a.plist", "a");
        // Exists globally and in English, while only.tiff exists solely in localizations: the pair
        // separates the global lookup from the localized one.
        qd::test::write_file(r + "/image.tiff", "global image");
        qd::test::write_file(r + "/English.lproj/image.tiff", "english image");
        qd::test::write_file(r + "/English.lproj/only.tiff", "english only");
        // keyOnlyEnglish is left out of the German table to exercise the step from one language to
        // the next.
        qd::test::write_file(
            r + "/English.lproj/Strings.strings",
            "/* English */\n\"keyHello\" = \"Hello\";\n\"keyOnlyEnglish\" = \"E\";\n");
        qd::test::write_file(r + "/de.lproj/Strings.strings", "\"keyHello\" = \"Hallo\";\n");
        qd::test::write_file(r + "/de.lproj/only.tiff", "german only");
        qd::test::write_file(
            r + "/Support/QDDevices.qddev/Info.plist",
            *serialize_plist(Value(Dictionary{{"CFBundleIdentifier", "com.example.dirt"}})));
        qd::test::write_file(r + "/Support/QDDevices.qddev/m2.plist", "m2");
        qd::test::write_file(r + "/Support/QDDevices.qddev/m1.plist", "m1");
        qd::test::write_file(r + "/Support/QDDevices.qddev/.hidden.plist", "hidden");
        for (const char *v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"})
            unsetenv(v);
    }
    void TearDown() override {
        for (const char *v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"})
            unsetenv(v);
    }
    qd::test::ScratchRoot scratch;
    std::string app;
};

// Cuts off the folders but keeps order and duplicates, so a comparison still checks both.
std::vector<std::string> names(const std::vector<std::string> &paths) {
    std::vector<std::string> out;
    for (const auto &p : paths)
        out.push_back(fs::path(p).filename().string());
    return out;
}

} // namespace

TEST_F(Bundles, PackagedBundleLayoutAndInfo) {
    // Opened with a trailing slash that path() is expected to have dropped.
    auto b = Bundle::open(app + "/");
    ASSERT_TRUE(b.ok()) << b.error().message;
    EXPECT_EQ(b->path(), app);
    EXPECT_EQ(b->resources_path(), app + "/Contents/Resources");
    EXPECT_EQ(b->executable_folder(), app + "/Contents/MacOS");
    EXPECT_EQ(b->identifier(), "com.example.bg");
    EXPECT_EQ(*b->info_value("CFBundleDevelopmentRegion")->as<std::string>(), "English");
    EXPECT_EQ(b->info_plist_error(), "");
    EXPECT_EQ(Bundle::open(scratch.dir() + "/missing.app").error().code, ErrorCode::not_found);
}

TEST_F(Bundles, ResourcesByNameTypeAndSubfolder) {
    auto b = *Bundle::open(app);
    const std::string r = b.resources_path();
    EXPECT_EQ(b.resource_path("a", "plist"), r + "/a.plist");
    EXPECT_EQ(b.resource_path("a.plist"), r + "/a.plist");
    EXPECT_EQ(b.resource_path("a", ".plist"), r + "/a.plist");
    EXPECT_EQ(b.resource_path("image", "tiff"), r + "/image.tiff") << "global resources first";
    EXPECT_EQ(b.resource_path("only", "tiff"), r + "/English.lproj/only.tiff");
    EXPECT_EQ(b.resource_path("QDDevices", "qddev", "Support"), r + "/Support/QDDevices.qddev")
        << "folders are resources too";
    EXPECT_FALSE(b.resource_path("c", "plist"));
    // Contents/Info.plist does exist one level up, so an empty answer here and on the next line
    // comes from refusing the "..", not from a missing file.
    EXPECT_FALSE(b.resource_path("../Info", "plist")) << "names stay inside the bundle";
    EXPECT_FALSE(b.resource_path("Info", "plist", ".."));
    EXPECT_FALSE(b.resource_path("passwd", "", "/etc"));
    // Resolves to a file that exists inside the bundle, yet it is refused: the ".." component
    // itself decides, wherever it leads.
    EXPECT_FALSE(b.resource_path("m1", "plist", "Support/QDDevices.qddev/../QDDevices.qddev"));
    EXPECT_FALSE(b.resource_path("m1", "plist", "Support/QDDevices.qddev/.."));
    // Begins with two dots without being a ".." component, so a plain prefix test would wrongly
    // refuse it.
    qd::test::write_file(r + "/Support/..m3.plist", "dots that do not climb");
    EXPECT_EQ(b.resource_path("..m3", "plist", "Support"), r + "/Support/..m3.plist");

    EXPECT_EQ(names(b.resource_paths("plist")), (std::vector<std::string>{"a.plist", "b.plist"}));
    // image.tiff is in two searched folders but is listed once.
    EXPECT_EQ(names(b.resource_paths("tiff")),
              (std::vector<std::string>{"image.tiff", "only.tiff"}));
}

TEST_F(Bundles, TheUsersLanguageComesFirst) {
    setenv("LANG", "de_DE.UTF-8", 1);
    auto b = *Bundle::open(app);
    // "de_DE.UTF-8" is matched to de.lproj by its language part; the development region follows as
    // the last resort.
    EXPECT_EQ(b.search_localizations(), (std::vector<std::string>{"de", "English"}));
    EXPECT_EQ(b.resource_path("only", "tiff"), b.resources_path() + "/de.lproj/only.tiff");
    EXPECT_EQ(b.localized_string("keyHello", "Strings"), "Hallo");
    EXPECT_EQ(b.localized_string("keyOnlyEnglish", "Strings"), "E") << "falls back to English";
    // localized_string hands back the key when no table has it; find_localized_string tells that
    // case apart by returning nothing.
    EXPECT_EQ(b.localized_string("keyMissing", "Strings"), "keyMissing");
    EXPECT_FALSE(b.find_localized_string("keyMissing", "Strings"));
    EXPECT_EQ(b.localized_string("keyHello", "NoSuchTable"), "keyHello");
    // The same Bundle is used on: the language order has to follow the environment at lookup time,
    // not at opening. "fr" has no folder here, and "en" leads to English.
    unsetenv("LANG");
    setenv("LANGUAGE", "fr:en", 1);
    EXPECT_EQ(b.localized_string("keyHello", "Strings"), "Hello");
}

TEST_F(Bundles, TheLanguageVariablesTakeTheirTurns) {
    // Each variable set (name=value), then the localizations searched.
    struct Case {
        std::vector<std::pair<const char *, const char *>> set;
        // The rows pin the precedence: LC_ALL, then LC_MESSAGES, then LANG, with the
        // colon-separated LANGUAGE ahead of LANG unless it is empty. The variable chosen decides
        // alone, so LC_ALL=C hides two others asking for "de" and leaves just the development
        // region.
        std::vector<std::string> order;
    } cases[] = {
        {{}, {"English"}},
        {{{"LANG", "de_DE.UTF-8"}}, {"de", "English"}},
        {{{"LANG", "de_DE"}, {"LC_MESSAGES", "en_GB"}}, {"English"}}, // the first one set only
        {{{"LC_MESSAGES", "de"}, {"LC_ALL", "C"}, {"LANG", "de"}}, {"English"}},
        {{{"LC_ALL", "de"}, {"LC_MESSAGES", "en"}}, {"de", "English"}},
        {{{"LANGUAGE", "de:en"}, {"LANG", "C"}}, {"de", "English"}},
        {{{"LANGUAGE", ""}, {"LANG", "de"}}, {"de", "English"}},
        {{{"LANGUAGE_X", "de"}, {"LANGX", "de"}}, {"English"}},
        {{{"LANGUAGE", "Support/de"}}, {"English"}}, // names a folder, but not a localization
    };
    // Makes the folder that "Support/de" would name, so the last row fails if a slash in a
    // language is followed.
    fs::create_directories(app + "/Contents/Resources/Support/de.lproj");
    auto b = *Bundle::open(app);
    for (const auto &c : cases) {
        for (const char *v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG", "LANGUAGE_X", "LANGX"})
            unsetenv(v);
        std::string described;
        for (const auto &[name, value] : c.set) {
            setenv(name, value, 1);
            described += std::string(name) + "=" + value + " ";
        }
        EXPECT_EQ(b.search_localizations(), c.order) << described;
    }
    // TearDown does not clear these two names.
    unsetenv("LANGUAGE_X");
    unsetenv("LANGX");
}

TEST_F(Bundles, OnlyFoldersNamedLprojAreLocalizations) {
    const std::string r = app + "/Contents/Resources";
    qd::test::write_file(r + "/fr.lproj", "a file, not a folder");
    qd::test::write_file(r + "/.lproj/Strings.strings", "\"keyHello\" = \"nameless\";\n");
    qd::test::write_file(scratch.dir() + "/elsewhere/Strings.strings", "\"keyHello\" = \"Hej\";\n");
    fs::create_directory_symlink(scratch.dir() + "/elsewhere", r + "/sv.lproj");
    fs::create_symlink(r + "/fr.lproj", r + "/it.lproj"); // a link to the file
    // The two that must not count are named first; if either were accepted, it would stand ahead
    // of "sv" in the result.
    setenv("LANGUAGE", "fr:it:sv", 1);
    auto b = *Bundle::open(app);
    EXPECT_EQ(b.search_localizations(), (std::vector<std::string>{"sv", "English"}))
        << "a linked folder counts; a file, a link to one and a bare \".lproj\" do not";
    EXPECT_EQ(b.localized_string("keyHello", "Strings"), "Hej");
}

TEST_F(Bundles, AStringsTableLoadedAheadIsReportedAndNotReadAgain) {
    setenv("LANG", "de_DE.UTF-8", 1);
    const std::string r = app + "/Contents/Resources";
    {
        // This bundle ends with the block, and with it the tables it read; the one opened below
        // reads the changed files anew.
        auto b = *Bundle::open(app);
        EXPECT_FALSE(b.load_strings_table("Strings")) << "every table there reads";
        EXPECT_FALSE(b.load_strings_table("NoSuchTable")) << "no file is nothing broken";
        // The lookups use what was read ahead, in the same order as ever.
        qd::test::write_file(r + "/de.lproj/Strings.strings", "\"keyHello\" = \"Servus\";\n");
        std::filesystem::remove(r + "/English.lproj/Strings.strings");
        // The German file now says "Servus" and the English one is gone; the old values show that
        // the lookups go by the tables in memory.
        EXPECT_EQ(b.localized_string("keyHello", "Strings"), "Hallo");
        EXPECT_EQ(b.localized_string("keyOnlyEnglish", "Strings"), "E");
    }
    // A broken table in any localization searched is named with its file.
    qd::test::write_file(r + "/English.lproj/Strings.strings", "\"keyHello\" = ");
    auto b = *Bundle::open(app);
    const auto broken = b.load_strings_table("Strings");
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->code, ErrorCode::corrupt);
    // rfind with position 0 tests for a prefix: 0 means that the message begins with the file's
    // path.
    EXPECT_EQ(broken->message.rfind(r + "/English.lproj/Strings.strings: ", 0), 0u)
        << broken->message;
    EXPECT_EQ(b.localized_string("keyHello", "Strings"), "Servus") << "the others still serve";
    EXPECT_EQ(b.localized_string("keyOnlyEnglish", "Strings"), "keyOnlyEnglish");
    EXPECT_TRUE(b.load_strings_table("../Strings")) << "names stay inside the bundle";
    fs::create_directory(r + "/de.lproj/Folder.strings");
    const auto folder = b.load_strings_table("Folder");
    ASSERT_TRUE(folder) << "a folder where a table should be is not a missing table";
    EXPECT_NE(folder->message.find(r + "/de.lproj/Folder.strings"), std::string::npos)
        << folder->message;
}

TEST_F(Bundles, FlatBundleKeepsItsInfoPlistOutOfTheResources) {
    // The .qddev folder has no Contents, so it is its own resource folder. Info.plist lies among
    // the files listed, yet it must not appear, while the hidden file must.
    auto dirt = Bundle::open(app + "/Contents/Resources/Support/QDDevices.qddev");
    ASSERT_TRUE(dirt.ok());
    EXPECT_EQ(dirt->identifier(), "com.example.dirt");
    EXPECT_EQ(dirt->resources_path(), dirt->path());
    EXPECT_EQ(names(dirt->resource_paths("plist")),
              (std::vector<std::string>{".hidden.plist", "m1.plist", "m2.plist"}));
}

TEST_F(Bundles, ABrokenInfoPlistIsReportedNotFatal) {
    qd::test::write_file(app + "/Contents/Info.plist", "<plist><dict>");
    auto b = Bundle::open(app);
    ASSERT_TRUE(b.ok());
    EXPECT_TRUE(b->info_dictionary().empty());
    EXPECT_NE(b->info_plist_error().find("Info.plist"), std::string::npos);
    EXPECT_EQ(b->identifier(), "");
    EXPECT_TRUE(b->resource_path("a", "plist"));

    // Three states are told apart: unreadable text above, no file here and a folder under that
    // name below. The middle one leaves no error.
    fs::remove(app + "/Contents/Info.plist");
    auto without = Bundle::open(app);
    ASSERT_TRUE(without.ok());
    EXPECT_EQ(without->info_plist_error(), "") << "no Info.plist is nothing wrong";
    fs::create_directory(app + "/Contents/Info.plist");
    EXPECT_NE(Bundle::open(app)->info_plist_error().find("Info.plist"), std::string::npos)
        << "a folder in its place is";
}

TEST_F(Bundles, BundleOfAnExecutable) {
    auto b = Bundle::containing(app + "/Contents/MacOS/Quilldeck Background");
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(b->path(), app);
    // A file outside Contents/MacOS does not lead up to the app: its own folder becomes the
    // bundle.
    EXPECT_EQ(Bundle::containing(app + "/Contents/Resources/a.plist")->path(),
              app + "/Contents/Resources");

    auto self = Bundle::main();
    ASSERT_TRUE(self.ok());
    const std::string exe = fs::read_symlink("/proc/self/exe").string();
    EXPECT_EQ(self->path(), fs::path(exe).parent_path().string()) << "a bare program's folder";
    // names is linked into this test program, so its address must lead to the same folder as
    // main().
    auto by_address = Bundle::containing_address(reinterpret_cast<const void *>(&names));
    ASSERT_TRUE(by_address.ok());
    EXPECT_EQ(by_address->path(), self->path());
}
