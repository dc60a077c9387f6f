// The update information file on a throwaway root with bundles of known versions: which
// entries apply under the installer and under the pane, and why the others do not.
#include "qd_paths.h"
#include "qd_plist_file.h"
#include "qd_test_env.h"
#include "qd_tfl_utilities.h"
#include "qd_update_catalogue.h"
#include "qd_update_entry.h"
#include "qd_updater_testing.h"

#include <QObject>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

// The update commands are another unit; this stand-in is all the entry needs of them.
class TFLUpdateCmd : public QObject {
public:
    explicit TFLUpdateCmd(QObject *parent) : QObject(parent) {}
};

namespace {

namespace fs = std::filesystem;
using namespace qd::updater;
using qd::cf::Array;
using qd::cf::Dictionary;
using qd::cf::Value;
using ::testing::ElementsAreArray;

constexpr char kUpdaterApp[] = "/Applications/Utilities/Tavrenholm Freshline.app";
constexpr char kPane[] = "/Library/PreferencePanes/Quilldeck.prefPane";
constexpr char kPrefs[] = "/Library/Preferences/com.tavrenholm.quilldeck.plist";
constexpr char kStrings[] = "/Library/Application Support/Tavrenholm/Edition.strings";
constexpr char kDiags[] = "/Users/Shared/QDBkgnd_Diags.txt";
constexpr char kDiagsText[] = "diagnostics\n";
constexpr char kDiagsMd5[] = "1b872398bd90a703d0d2f889f2f40453";      // as md5sum prints it
constexpr char kDiagsMd5Upper[] = "1B872398BD90A703D0D2F889F2F40453"; // never matches
constexpr char kPaneId[] = "com.tavrenholm.quilldeck.prefpane";

void write_plist(const std::string &path, const Dictionary &d) {
    qd::test::write_file(path, *qd::cf::serialize_plist(Value(d)));
}

Dictionary rule(const char *version, const char *condition, bool value) {
    return Dictionary{{"Version", version}, {condition, value}};
}

Dictionary with(Dictionary d, const char *key, Value value) {
    d.set(key, std::move(value));
    return d;
}

Dictionary entry(const char *label, Array checks, bool stop = false) {
    Dictionary info{{"Label", label}};
    if (stop)
        info.set("Stop", true);
    return Dictionary{{"Info", std::move(info)}, {"Checks", std::move(checks)}};
}

class Catalogue : public ::testing::Test {
protected:
    void SetUp() override {
        auto bundle = [&](const char *path, const char *version) {
            write_plist(root_.path(std::string(path) + "/Contents/Info.plist"),
                        Dictionary{{"CFBundleVersion", version}});
        };
        fs::create_directories(root_.path(kPane));
        bundle(kUpdaterApp, "2.0.1");
        bundle(kPane, "1.2.3b1");
        write_plist(
            root_.path(kPrefs),
            Dictionary{{"QDPrefData", Dictionary{{"Header", Dictionary{{"PrefVersion", "3.1"}}}}}});
        qd::test::write_file(root_.path(kStrings),
                             "/* edition */\n\"Edition\" = \"Pro Edition 2007\";\n");
        qd::test::write_file(root_.path(kDiags), kDiagsText);
        helpers_ = root_.dir() + "/helpers";
        write_plist(helpers_ + "/TVXInfo.plist",
                    Dictionary{{"Identifier", "com.tavrenholm.installer"}, {"Version", "1.0.2"}});
    }
    void TearDown() override { set_update_context_source({}); }

    void started_by_installer() {
        set_update_context_source([h = helpers_] { return UpdateContext{h, std::nullopt}; });
    }
    void started_by_pane() {
        set_update_context_source([] { return UpdateContext{std::nullopt, kPaneId}; });
    }

    // One entry of each kind of test, and the entries the scan must skip or stop at.
    Dictionary catalogue_root() const {
        Array updates{
            entry("Freshline 2.0.2",
                  {Dictionary{{"BundleVersion",
                               with(rule("2.0.2", "Lesser", true), "FullPath", kUpdaterApp)}}}),
            entry("Pane 1.2.3", {Dictionary{{"BundleVersion", with(rule("1.2.3", "Lesser", true),
                                                                   "FullPath", kPane)}}}),
            entry("Pane 1.0 fix", {Dictionary{{"BundleVersion", with(rule("1.0", "Lesser", true),
                                                                     "FullPath", kPane)}}}),
            entry("Preferences 3.1",
                  {Dictionary{
                      {"PlistVersion", with(with(rule("3.1", "Equals", true), "FullPath", kPrefs),
                                            "KeyName", "PrefVersion")}}}),
            entry("Installer 1.0.2",
                  {Dictionary{{"IsInstall", true}},
                   Dictionary{{"InstallerIdentifier",
                               Dictionary{{"Identifier", "com.tavrenholm.installer"}}}},
                   Dictionary{{"InstallerVersion", rule("1.0.2", "Greater", false)}}}),
            entry("From the pane",
                  {Dictionary{{"BundleIdentifier", Dictionary{{"Identifier", kPaneId}}}}}),
            entry("Pro edition", {Dictionary{{"StringValue", Dictionary{{"FullPath", kStrings},
                                                                        {"StringName", "Edition"},
                                                                        {"Value", "Pro"},
                                                                        {"Substring", true}}}}}),
            entry("Standard edition",
                  {Dictionary{{"StringValue", Dictionary{{"FullPath", kStrings},
                                                         {"StringName", "Edition"},
                                                         {"Value", "Pro"}}}}}),
            entry("Diagnostics file",
                  {Dictionary{
                      {"OR", Array{Dictionary{{"FileTest", Dictionary{{"FullPath", kDiags},
                                                                      {"MD5", kDiagsMd5}}}},
                                   Dictionary{{"FileTest", Dictionary{{"FullPath", "/Users/Shared"},
                                                                      {"IsFolder", true}}}}}}}}),
            entry("Diagnostics digest",
                  {Dictionary{
                      {"FileTest", Dictionary{{"FullPath", kDiags}, {"MD5", kDiagsMd5Upper}}}}}),
            entry("Not installed yet",
                  {Dictionary{
                      {"NAND", Array{Dictionary{
                                   {"FileTest", Dictionary{{"FullPath", "/Library/Gone"}}}}}}}}),
            entry("Unknown test", {Dictionary{{"IsInstall", "YES"}}}),
            Dictionary{{"Info", Dictionary{{"Description", "no label"}}}},
            "not a dictionary",
            entry("Stop unless installing", {Dictionary{{"IsInstall", false}}}, true),
            entry("Stop here", {}, true),
            entry("After the stop", {}),
        };
        return Dictionary{{"Updates", std::move(updates)}};
    }

    std::vector<std::string> applicable_labels() const {
        auto applicable = select_applicable_entries(catalogue_root());
        EXPECT_TRUE(applicable);
        std::vector<std::string> labels;
        for (const auto &e : *applicable)
            labels.push_back(e->label());
        return labels;
    }

    // Why one entry does (not) apply: its verdict and the lines its evaluation logged.
    std::pair<bool, std::string> evaluate(const char *label) const {
        const Dictionary root = catalogue_root();
        for (const Value &element : *root.find_as<Array>("Updates")) {
            const Dictionary *d = element.as<Dictionary>();
            const auto name =
                d ? TFLUtilities::findKeyAs<std::string>("Info/Label", *d, false) : std::nullopt;
            if (!name || *name != label)
                continue;
            auto parsed = TFLUpdateEntry::updateEntryFromDictionary(*d);
            EXPECT_NE(parsed, nullptr) << label;
            if (!parsed)
                return {false, {}};
            qd::updater::testing::CapturedDiagnostics diagnostics;
            const bool verdict = parsed->evaluateTest();
            return {verdict, diagnostics.text()};
        }
        ADD_FAILURE() << "no entry " << label;
        return {false, {}};
    }

    qd::test::ScratchRoot root_;
    std::string helpers_;
};

TEST_F(Catalogue, StartedByTheInstaller) {
    started_by_installer();
    EXPECT_THAT(
        applicable_labels(),
        ElementsAreArray({"Freshline 2.0.2", "Pane 1.2.3", "Preferences 3.1", "Installer 1.0.2",
                          "Pro edition", "Diagnostics file", "Not installed yet", "Stop here"}));
}

TEST_F(Catalogue, StartedByThePane) {
    started_by_pane();
    EXPECT_THAT(applicable_labels(),
                ElementsAreArray({"Freshline 2.0.2", "Pane 1.2.3", "Preferences 3.1",
                                  "From the pane", "Pro edition", "Diagnostics file",
                                  "Not installed yet", "Stop unless installing"}));
}

TEST_F(Catalogue, EachEntryThatDoesNotApplySaysWhy) {
    started_by_installer();
    struct Why {
        const char *label;
        std::string log;
    };
    const std::string diags = root_.path(kDiags);
    const std::vector<Why> cases = {
        {"Pane 1.0 fix", "  Evaluating BundleVersion test for Bundle: " + std::string(kPane) +
                             ":\n  Evaluating Version test, v1=1.2.3b1, v2=1.0; Equals= Lesser=YES"
                             "  Greater= \n  Testing Numeric Versions, v1=1020381, v2=10000c0\n"
                             " -- Test Failed\n"},
        {"From the pane", "  Evaluating BundleIdentifier test for ID: " + std::string(kPaneId) +
                              "  -- Test Failed\n"},
        {"Standard edition", "  Evaluating StringValue test: File=" + std::string(kStrings) +
                                 " Key=Edition Value=Pro Substring=NO  -- Test Failed\n"},
        {"Diagnostics digest",
         "Evaluating FileTest for File: " + std::string(kDiags) + ", isFolder=NO md5=" +
             kDiagsMd5Upper + "\ncheckMD5:forFile: " + diags + " got result " + kDiagsMd5 +
             "\n...did not match expected MD5: " + kDiagsMd5Upper + "\n  Failed MD5 Check\n"},
        {"Stop unless installing", "  Evaluating IsInstall test, isInstall = NO  -- Test Failed\n"},
    };
    for (const Why &c : cases) {
        const auto [verdict, log] = evaluate(c.label);
        EXPECT_FALSE(verdict) << c.label;
        // Each entry's checks are one AND around its tests.
        EXPECT_EQ(log, "Evaluating AND Test:\n====================\n" + c.log +
                           "====================\n -- Test Failed\n")
            << c.label;
    }
}

TEST_F(Catalogue, AnOrEvaluatesEveryMember) {
    started_by_installer();
    const auto [verdict, log] = evaluate("Diagnostics file");
    EXPECT_TRUE(verdict);
    const std::string diags = root_.path(kDiags);
    EXPECT_EQ(log, "Evaluating AND Test:\n====================\n"
                   "Evaluating OR Test:\n====================\n"
                   "Evaluating FileTest for File: " +
                       std::string(kDiags) + ", isFolder=NO md5=" + kDiagsMd5 +
                       "\ncheckMD5:forFile: " + diags + " got result " + kDiagsMd5 +
                       "\n -- Test Succeeded\n"
                       "Evaluating FileTest for File: /Users/Shared, isFolder=YES md5=(null)\n"
                       " -- Test Succeeded\n"
                       "====================\n -- Test Succeeded\n"
                       "====================\n -- Test Succeeded\n");
}

TEST_F(Catalogue, MalformedEntriesAreRefusedWhole) {
    auto parse = [](Dictionary d) { return TFLUpdateEntry::updateEntryFromDictionary(d); };
    // Checks that are not an array count as absent: the entry always applies.
    auto no_checks = parse(Dictionary{{"Info", Dictionary{{"Label", "x"}}}, {"Checks", "all"}});
    ASSERT_NE(no_checks, nullptr);
    EXPECT_TRUE(no_checks->evaluateTest());
    EXPECT_EQ(no_checks->checks(), nullptr);
    // A test dictionary with two keys is no test.
    EXPECT_EQ(parse(entry("two keys", {Dictionary{{"IsInstall", true}, {"OR", Array{}}}})),
              nullptr);
    // A version rule with only "Version".
    EXPECT_EQ(
        parse(entry("bare rule", {Dictionary{{"BundleVersion", Dictionary{{"FullPath", kPane},
                                                                          {"Version", "1.0"}}}}})),
        nullptr);
    // A file that would be written outside the download folder.
    for (const char *path : {"/etc/passwd", "../x", "a/../../x", ""})
        EXPECT_EQ(parse(Dictionary{{"Info", Dictionary{{"Label", "x"}}},
                                   {"Files", Array{"ok.tgz", path}}}),
                  nullptr)
            << path;
    auto files = parse(Dictionary{{"Info", Dictionary{{"Label", "x"}, {"Stop", 1}}},
                                  {"Files", Array{"sub/a.dmg", "b..c/d"}}});
    ASSERT_NE(files, nullptr);
    EXPECT_THAT(*files->files(), ElementsAreArray({"sub/a.dmg", "b..c/d"}));
    EXPECT_TRUE(files->stopIfValid());
    EXPECT_TRUE(files->installRequested());
}

TEST_F(Catalogue, OneUnknownCommandRefusesTheEntryAndItsCommands) {
    int made = 0;
    TFLUpdateEntry::setCommandMaker([&](const Dictionary &d, QObject *parent) -> TFLUpdateCmd * {
        if (!d.contains("Restart"))
            return nullptr;
        ++made;
        return new TFLUpdateCmd(parent); // owned by parent
    });
    auto good = TFLUpdateEntry::updateEntryFromDictionary(Dictionary{
        {"Info", Dictionary{{"Label", "x"}}},
        {"Install", Array{Dictionary{{"Restart", true}}, Dictionary{{"Restart", false}}}}});
    ASSERT_NE(good, nullptr);
    EXPECT_EQ(good->commands().size(), 2);
    EXPECT_EQ(good->commands()[0]->parent(), good.get());
    QPointer<QObject> made_first;
    {
        auto bad = TFLUpdateEntry::updateEntryFromDictionary(Dictionary{
            {"Info", Dictionary{{"Label", "x"}}},
            {"Install", Array{Dictionary{{"Restart", true}}, Dictionary{{"Reboot", true}}}}});
        EXPECT_EQ(bad, nullptr);
    }
    EXPECT_EQ(made, 3);
    TFLUpdateEntry::setCommandMaker({});
    EXPECT_EQ(TFLUpdateEntry::updateEntryFromDictionary(
                  Dictionary{{"Info", Dictionary{{"Label", "x"}}},
                             {"Install", Array{Dictionary{{"Restart", true}}}}}),
              nullptr);
}

TEST_F(Catalogue, TestsNestOnlySoDeep) {
    auto nested = [](int levels) {
        Value test = Dictionary{{"IsInstall", false}};
        for (int i = 0; i < levels; ++i)
            test = Dictionary{{i % 2 ? "OR" : "AND", Array{std::move(test)}}};
        return Dictionary{{"Info", Dictionary{{"Label", "deep"}}},
                          {"Checks", Array{std::move(test)}}};
    };
    EXPECT_NE(TFLUpdateEntry::updateEntryFromDictionary(nested(kMaxTestDepth)), nullptr);
    EXPECT_EQ(TFLUpdateEntry::updateEntryFromDictionary(nested(kMaxTestDepth + 1)), nullptr);
    EXPECT_EQ(TFLUpdateEntry::updateEntryFromDictionary(nested(1000)), nullptr);
}

TEST_F(Catalogue, TheScanTrustsOnlyASignedFile) {
    started_by_installer();
    qd::updater::testing::TestSigner signer;
    signer.trust();
    Dictionary root = catalogue_root();
    Dictionary signed_root =
        qd::updater::testing::signed_catalogue_root(*root.find_as<Array>("Updates"), 3);
    const std::string path = root_.dir() + "/TFL/Updates.plist";
    const std::string bytes = qd::updater::testing::catalogue_bytes(signed_root);
    qd::test::write_file(path, bytes);
    qd::test::write_file(path + ".sig", signer.signature_file(bytes));
    CatalogueScan scan = scan_update_information(path);
    EXPECT_EQ(scan.status, 0);
    EXPECT_EQ(scan.applicable.size(), 8u);
    ASSERT_TRUE(scan.catalogue);
    EXPECT_EQ(scan.catalogue->serial(), 3);

    qd::test::write_file(path, bytes + " ");
    scan = scan_update_information(path);
    EXPECT_EQ(scan.status, kTFLNoTrustworthyUpdateInfo);
    ASSERT_TRUE(scan.refusal);
    EXPECT_EQ(scan.refusal->reason, CatalogueRefusal::tampered);
    EXPECT_TRUE(scan.applicable.empty());

    std::remove((path + ".sig").c_str());
    scan = scan_update_information(path);
    EXPECT_EQ(scan.status, kTFLNoTrustworthyUpdateInfo);
    EXPECT_EQ(scan.refusal->reason, CatalogueRefusal::no_signature);

    scan = scan_update_information(root_.dir() + "/TFL/missing.plist");
    EXPECT_EQ(scan.status, -1);
}

} // namespace
