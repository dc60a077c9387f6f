// Login items: the string loader, the two scopes of the login window's preferences, and the
// functions that find, add and remove this product's entries.
#include "qd_login_items.h"
#include "qd_plist_file.h"
#include "qd_preferences.h"
#include "qd_test_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

using qd::cf::Array;
using qd::cf::Dictionary;
using qd::cf::PreferenceDomain;
using qd::cf::PreferenceHost;
using qd::cf::PreferenceUser;
using qd::cf::Value;

// The numbered keys show how the loaders find a string: 233 is looked up as keyStringID_233, and
// item 2 of list 229 as keyStringList_229_2, with items counted from 1. Strings 232 and 233 are
// the key names inside each login item, so they must agree with the keys that entry() writes.
const char *const kStrings = R"(
"keyStringID_228" = "Quilldeck Background.app";
"keyStringList_229_1" = "Quilldeck Background.app";
"keyStringList_229_2" = "QDBackground.app";
"keyStringID_230" = "loginwindow";
"keyStringID_231" = "AutoLaunchedApplicationDictionary";
"keyStringID_232" = "Hide";
"keyStringID_233" = "Path";
"keyEmpty" = "";
"keySame" = "keySame";
)";

// The two scopes differ in both user and host, so they resolve to separate files. The functions
// under test choose between them by a bool: true means this domain, false the one below.
const PreferenceDomain kAllUsers{"loginwindow", PreferenceUser::any, PreferenceHost::current};
const PreferenceDomain kCurrentUser{"loginwindow", PreferenceUser::current, PreferenceHost::any};

Value entry(const std::string &path, bool hide = false) {
    return Dictionary{{"Hide", hide}, {"Path", path}};
}

// A fresh root and HOME with the tool's bundle in the pane's Support folder.
class LoginItemsTest : public ::testing::Test {
protected:
    // Runs before each test body, so a test that needs other strings calls use_strings again and
    // overwrites this table.
    void SetUp() override { use_strings(kStrings); }
    // The main bundle and the preferences cache outlive the fixture, so both are cleared before
    // the next test brings its own scratch root.
    void TearDown() override {
        set_qd_main_bundle(std::nullopt);
        qd::cf::reset_preferences_cache();
    }

    // Replaces the whole table: a test sees only the keys it passes here, unless it puts kStrings
    // in front of them.
    void use_strings(const std::string &strings) {
        qd::test::write_file(bundle_ + "/Contents/Resources/English.lproj/Strings.strings",
                             strings);
        qd::cf::reset_preferences_cache();
        set_qd_main_bundle(bundle_);
    }
    // Writes the scope's items the way the login window would (another process).
    void store(const PreferenceDomain &domain, Array items) {
        // The file is built from this one key, so whatever the scope held before is replaced, not
        // merged.
        Dictionary file{{"AutoLaunchedApplicationDictionary", std::move(items)}};
        const std::string path = qd::cf::preferences_file_path(domain);
        // A scope that has never been written may have no folder yet, so the part of the path
        // before the last slash is created first.
        std::filesystem::create_directories(path.substr(0, path.rfind('/')));
        ASSERT_TRUE(qd::cf::write_plist(qd::cf::preferences_file_path(domain), file).ok());
        // The file changed behind the cache; without this the code under test could still answer
        // from what it read earlier.
        qd::cf::reset_preferences_cache();
    }
    // What the scope's file holds now.
    Array stored(const PreferenceDomain &domain) {
        // Reads the file itself instead of asking the functions under test, so a change that never
        // reached the disk shows up. A missing file and a missing key both give an empty array; a
        // test that must tell them apart checks for the file.
        auto file = qd::cf::read_plist_dictionary(qd::cf::preferences_file_path(domain));
        if (!file)
            return {};
        const auto *items = file->find_as<Array>("AutoLaunchedApplicationDictionary");
        return items ? *items : Array{};
    }

    // Members are initialized in declaration order: support_ needs scratch_, and the two paths
    // below need support_.
    qd::test::ScratchRoot scratch_;
    const std::string support_ = scratch_.dir() + "/Support";
    const std::string bundle_ = support_ + "/EnrollLoginItem.app";
    // The agent sits beside the tool's bundle under the name of string 228. This is the path an
    // enrolled entry is expected to carry.
    const std::string agent_ = support_ + "/Quilldeck Background.app";
};

TEST_F(LoginItemsTest, LoadStringRefusesMissingEmptyAndUntranslatedValues) {
    EXPECT_EQ(loadString("keyStringID_230", "Strings"), "loginwindow");
    EXPECT_EQ(loadStringResource(233), "Path");
    EXPECT_EQ(loadStrListResource(229, 2), "QDBackground.app");
    // The list has items 1 and 2 only, so asking for a third is how a caller learns where it ends.
    EXPECT_EQ(loadStrListResource(229, 3), std::nullopt);
    EXPECT_EQ(loadString("keyEmpty", "Strings"), std::nullopt);
    // A value equal to its own key counts as untranslated and is refused like a missing one.
    EXPECT_EQ(loadString("keySame", "Strings"), std::nullopt);
    EXPECT_EQ(loadString("keyStringID_230", "Other"), std::nullopt);
}

TEST_F(LoginItemsTest, MissingIdentifierMeansNoArray) {
    // All the identifiers but string 232 are given; one missing key name is enough to stop every
    // step that follows.
    use_strings(R"("keyStringID_230" = "loginwindow"; "keyStringID_231" = "Items";
                   "keyStringID_233" = "Path";)");
    EXPECT_FALSE(getPreferenceIdentifiers());
    // No value here is different from the empty array of a scope that merely has no items.
    EXPECT_EQ(getLoginItemsArray(false), std::nullopt);
    EXPECT_FALSE(enrollLoginItems(false));
    EXPECT_TRUE(stored(kCurrentUser).empty());
}

TEST_F(LoginItemsTest, ArraysOfTheTwoScopesLiveInTheirOwnFiles) {
    // Nothing has been written yet, and a scope without a file reads as an empty array, so a first
    // entry can be added to it.
    EXPECT_EQ(getLoginItemsArray(true), Array{});
    EXPECT_TRUE(updateLoginArrayAndRelease(Array{entry("/a/All.app")}, true));
    EXPECT_TRUE(updateLoginArrayAndRelease(Array{entry("/a/Mine.app")}, false));
    // Both scopes are written before either is checked, so a write that landed in the wrong file
    // would show here.
    EXPECT_EQ(stored(kAllUsers), Array{entry("/a/All.app")});
    EXPECT_EQ(stored(kCurrentUser), Array{entry("/a/Mine.app")});
    // Both paths must lie inside the scratch area, or the tests would touch the real preferences
    // of whoever runs them.
    EXPECT_NE(qd::cf::preferences_file_path(kAllUsers).find(scratch_.root()), std::string::npos);
    EXPECT_NE(qd::cf::preferences_file_path(kCurrentUser).find(scratch_.home()), std::string::npos);
    // Another writer's change is picked up by the next look-up.
    store(kCurrentUser, Array{entry("/b/Other.app")});
    EXPECT_EQ(getLoginItemsArray(false), Array{entry("/b/Other.app")});
}

TEST_F(LoginItemsTest, SearchesMatchTheEndOfThePathExactlyAndSkipOddEntries) {
    // Only the last two entries have a usable path. The first has the right text but is a bare
    // string, so it must be passed over without ending the search.
    const Array items{Value("/x/Quilldeck Background.app"), // not a dictionary
                      Dictionary{{"Hide", true}},           // no path
                      Dictionary{{"Path", 7}},              // path of the wrong kind
                      entry("/x/quilldeck background.app"),
                      entry("/x/Quilldeck Background.app.bak")};
    struct Case {
        const char *name;
        bool found;
    };
    // The full agent name matches nothing: one path differs in case and the other goes on with
    // .bak. Background.app.bak does match, although it starts in the middle of a file name,
    // because only the end of the path is compared.
    for (const Case &c : {Case{"Quilldeck Background.app", false}, Case{"Background.app.bak", true},
                          Case{"", false}, Case{"quilldeck background.app", true}}) {
        EXPECT_EQ(findLoginItem(items, c.name), c.found) << c.name;
        // Each case deletes from a fresh copy; a hit takes the size from 5 to 4 and a miss leaves
        // it at 5.
        Array copy = items;
        EXPECT_EQ(deleteLoginItem(copy, c.name), c.found) << c.name;
        EXPECT_EQ(copy.size(), items.size() - (c.found ? 1 : 0)) << c.name;
    }
}

TEST_F(LoginItemsTest, RemoveLoginItemsLeavesOnlyForeignEntries) {
    // The two entries to be removed match different names of list 229, and the first lies in
    // another folder, so the folder plays no part in the match.
    store(kCurrentUser, Array{entry("/Applications/Old/QDBackground.app"), Value(42),
                              entry("/Applications/Mail.app"), entry(agent_, true)});
    EXPECT_TRUE(detectLoginItems(false));
    removeLoginItems(false);
    // What remains keeps its order, including the 42 that is not a login item at all.
    EXPECT_EQ(stored(kCurrentUser), (Array{Value(42), entry("/Applications/Mail.app")}));
    EXPECT_FALSE(detectLoginItems(false));
}

TEST_F(LoginItemsTest, RemoveWithoutMatchesDoesNotWrite) {
    removeLoginItems(true);
    // The file's absence is checked directly, because stored() would return an empty array whether
    // or not an empty list had been written.
    EXPECT_FALSE(std::filesystem::exists(qd::cf::preferences_file_path(kAllUsers)));
}

TEST_F(LoginItemsTest, EnrollReplacesTheAgentsEntryByOneNewEntry) {
    store(kAllUsers, Array{entry("/Applications/Mail.app"), entry(agent_, true),
                           entry("/old/QDBackground.app")});
    EXPECT_TRUE(enrollLoginItems(true));
    // Entries under either listed name go, and the new one is added at the end with Hide false;
    // the true of the old entry is not carried over.
    EXPECT_EQ(stored(kAllUsers), (Array{entry("/Applications/Mail.app"), entry(agent_, false)}));
    EXPECT_TRUE(detectLoginItems(true));
    EXPECT_FALSE(detectLoginItems(false));
}

TEST_F(LoginItemsTest, AddQDLoginItemReportsAStepThatFails) {
    struct Case {
        const char *what;
        const char *strings;
        const char *message;
    };
    const Case cases[] = {
        {"no name", R"("keyStringID_233" = "Path";)",
         "QDLoginItemSetup: Unable to get background app name\n"},
        {"a name that leaves the folder", R"("keyStringID_228" = "../Evil.app";)",
         "QDLoginItemSetup: Unable to make background URL, pathURL: file://"},
    };
    for (const Case &c : cases) {
        // Both cases get the Hide key. The second still lacks string 233, yet its message is about
        // the URL, so that step fails before the missing key name matters.
        use_strings(std::string(c.strings) + R"("keyStringID_232" = "Hide";)");
        Array items;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(addQDLoginItem(items)) << c.what;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(items.empty()) << c.what;
        EXPECT_EQ(err.rfind(c.message, 0), 0u) << c.what << ": " << err;
    }
}

TEST_F(LoginItemsTest, RemoveUnusedLoginItemOnlyDropsAPerUserDuplicate) {
    // Registered for all users only: there is no duplicate, so both scopes must stay as they are.
    store(kAllUsers, Array{entry(agent_)});
    store(kCurrentUser, Array{entry("/Applications/Mail.app")});
    removeUnusedLoginItem();
    EXPECT_EQ(stored(kAllUsers), Array{entry(agent_)});
    EXPECT_EQ(stored(kCurrentUser), Array{entry("/Applications/Mail.app")});

    // Now the agent is in both scopes; the per-user entry goes and the all-users one stays, so it
    // is still registered once.
    store(kCurrentUser, Array{entry("/Applications/Mail.app"), entry(agent_)});
    removeUnusedLoginItem();
    EXPECT_EQ(stored(kAllUsers), Array{entry(agent_)});
    EXPECT_EQ(stored(kCurrentUser), Array{entry("/Applications/Mail.app")});
}

TEST_F(LoginItemsTest, WithoutTheFirstNameOfTheListNothingMatches) {
    // This key is already in kStrings, so the test relies on the later of two equal keys taking
    // effect.
    use_strings(std::string(kStrings) + R"("keyStringList_229_1" = "";)");
    store(kCurrentUser, Array{entry(agent_), entry("/x/QDBackground.app")});
    EXPECT_FALSE(detectLoginItems(false));
    removeLoginItems(false);
    // The second entry would match the second name of the list, but the names are not read past a
    // first one that cannot be loaded.
    EXPECT_EQ(stored(kCurrentUser).size(), 2u);
}

// A scope whose items cannot be read is not written over: a truncated all-users file keeps
// the other programs' entries it still holds on disk, whatever this program wanted.
TEST_F(LoginItemsTest, UnreadableScopeIsLeftAlone) {
    struct Case {
        const char *what;
        std::string contents;
    };
    const std::string whole = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>AutoLaunchedApplicationDictionary</key><array>
<dict><key>Hide</key><false/><key>Path</key><string>/Applications/Other.app</string></dict>
</array><key>Other</key><string>kept</string></dict></plist>
)";
    const Case cases[] = {
        {"truncated file", whole.substr(0, whole.size() / 2)},
        {"items that are no array",
         R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>AutoLaunchedApplicationDictionary</key><string>x</string>
</dict></plist>
)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = qd::cf::preferences_file_path(kAllUsers);
        // Written as raw text, since store() can produce only well-formed files with an array in
        // them.
        qd::test::write_file(file, c.contents);
        qd::cf::reset_preferences_cache();
        // Having no value, instead of an empty array, is what stops enrolling from building a new
        // list and writing it over the file.
        EXPECT_EQ(getLoginItemsArray(true), std::nullopt);
        EXPECT_FALSE(enrollLoginItems(true));
        removeLoginItems(true);
        EXPECT_FALSE(detectLoginItems(true));
        // Compared byte for byte after both enrolling and removing, so neither may rewrite the
        // file even in an equivalent form.
        EXPECT_EQ(qd::test::read_file(file), c.contents);
    }
}

// Without the right to the all-users scope nothing may look registered there.
TEST_F(LoginItemsTest, UnwritableScopeKeepsWhatItHeld) {
    const std::string file = qd::cf::preferences_file_path(kAllUsers);
    // A plain file in the folder's place makes every write below it fail, even for root, which
    // permission bits would not stop.
    qd::test::write_file(file.substr(0, file.rfind('/')), "a file where the folder belongs");
    qd::cf::reset_preferences_cache();

    EXPECT_TRUE(enrollLoginItems(true)); // added to the array, but not written
    // The result of enrolling does not tell whether the entry was stored; looking it up again
    // does.
    EXPECT_FALSE(detectLoginItems(true));
    EXPECT_EQ(getLoginItemsArray(true), Array{});
    // The write step itself does report the failure.
    EXPECT_FALSE(updateLoginArrayAndRelease(Array{entry(agent_)}, true));
    // The current user's scope is unaffected.
    EXPECT_TRUE(enrollLoginItems(false));
    EXPECT_TRUE(detectLoginItems(false));
}

} // namespace
