#include "qd_update_tests.h"

#include "qd_paths.h"
#include "qd_plist_file.h"
#include "qd_strings.h"
#include "qd_tfl_cmd_line.h"
#include "qd_tfl_utilities.h"
#include "qd_tvx_cocoa_diag.h"
#include "qd_update_entry.h"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>

namespace qd::updater {

namespace {
std::function<UpdateContext()> &context_source() {
    static std::function<UpdateContext()> source;
    return source;
}
} // namespace

void set_update_context_source(std::function<UpdateContext()> source) {
    context_source() = std::move(source);
}

UpdateContext current_update_context() {
    return context_source() ? context_source()() : UpdateContext{};
}

} // namespace qd::updater

namespace {

using qd::cf::Dictionary;
using qd::cf::Value;

constexpr char kSucceeded[] = " -- Test Succeeded";
constexpr char kFailed[] = " -- Test Failed";
constexpr char kBlockLine[] = "====================";

const char *verdict(bool result) {
    return result ? kSucceeded : kFailed;
}

// The one key of a test dictionary, when it has exactly one.
const std::string *only_key(const Dictionary &dictionary) {
    return dictionary.size() == 1 ? &dictionary.key_at(0) : nullptr;
}

bool has_root_key(const Dictionary &dictionary, std::string_view key) {
    const std::string *k = only_key(dictionary);
    return k != nullptr && *k == key;
}

qd::cf::Copied<std::string> string_at(std::string_view path, const Dictionary &dictionary) {
    return TFLUtilities::findKeyAs<std::string>(path, dictionary, false);
}

// Catalogue paths are the system's absolute paths ("~" is the user's home), resolved below
// this machine's root.
std::string local_path(const std::string &path) {
    if (path == "~" || path.rfind("~/", 0) == 0)
        return qd::cf::home_directory() + path.substr(1);
    return qd::cf::system_path(path);
}

std::optional<Dictionary> read_dictionary(const std::string &path) {
    auto dictionary = qd::cf::read_plist_dictionary(path);
    if (!dictionary)
        return std::nullopt;
    return std::move(*dictionary);
}

// "TVXInfo.plist" of the installer's helpers folder.
std::optional<Dictionary> installer_info() {
    const auto helpers = qd::updater::current_update_context().installerHelpersPath;
    if (!helpers)
        return std::nullopt;
    return read_dictionary(*helpers + "/TVXInfo.plist");
}

std::unique_ptr<TFLUpdateVersionTester> tester_at(const Dictionary &dictionary,
                                                  std::string_view root) {
    const Dictionary *inner = dictionary.find_as<Dictionary>(root);
    return inner ? TFLUpdateVersionTester::versionTesterFromDictionary(*inner) : nullptr;
}

} // namespace

TFLUpdateTest::~TFLUpdateTest() = default;

// ---------------------------------------------------------------------------------------
// IsInstall

std::unique_ptr<TFLUpdateTestIsInstall>
TFLUpdateTestIsInstall::testFromDictionary(const Dictionary &dictionary) {
    if (!has_root_key(dictionary, "IsInstall"))
        return nullptr;
    const auto value = TFLUtilities::findFlag("IsInstall", dictionary);
    if (!value)
        return nullptr;
    return std::make_unique<TFLUpdateTestIsInstall>(*value);
}

bool TFLUpdateTestIsInstall::evaluateTest() const {
    const bool installing = qd::updater::current_update_context().installerHelpersPath.has_value();
    const bool result = installing ? isInstall_ : !isInstall_;
    TVXInfo("  Evaluating IsInstall test, isInstall = %@ %@", isInstall_, verdict(result));
    return result;
}

// ---------------------------------------------------------------------------------------
// InstallerIdentifier and InstallerVersion

std::unique_ptr<TFLUpdateTestInstallerIdentifier>
TFLUpdateTestInstallerIdentifier::testFromDictionary(const Dictionary &dictionary) {
    if (!has_root_key(dictionary, "InstallerIdentifier"))
        return nullptr;
    auto identifier = string_at("InstallerIdentifier/Identifier", dictionary);
    if (!identifier)
        return nullptr;
    return std::make_unique<TFLUpdateTestInstallerIdentifier>(
        *identifier,
        TFLUtilities::findFlag("InstallerIdentifier/Equals", dictionary).value_or(true));
}

bool TFLUpdateTestInstallerIdentifier::evaluateTest() const {
    bool result = false;
    if (const auto info = installer_info())
        if (const auto found = info->find_as<std::string>("Identifier"))
            result = (*found == installerIdent_) ? equals_ : !equals_;
    TVXInfo("  Evaluating InstallerIdentifier test for ID: %@ %@", installerIdent_,
            verdict(result));
    return result;
}

std::unique_ptr<TFLUpdateTestInstallerVersion>
TFLUpdateTestInstallerVersion::testFromDictionary(const Dictionary &dictionary) {
    if (!has_root_key(dictionary, "InstallerVersion"))
        return nullptr;
    auto tester = tester_at(dictionary, "InstallerVersion");
    if (!tester)
        return nullptr;
    return std::make_unique<TFLUpdateTestInstallerVersion>(std::move(tester));
}

bool TFLUpdateTestInstallerVersion::evaluateTest() const {
    TVXInfo("Evaluating InstallerVersion Test:");
    if (tester_)
        if (const auto info = installer_info())
            if (const auto version = info->find_as<std::string>("Version"))
                return tester_->evaluateWithVersion(*version);
    TVXInfo("Evaluating InstallerVersion Test -- Test Failed (version not found)");
    return false;
}

// ---------------------------------------------------------------------------------------
// BundleIdentifier, BundleVersion and PlistVersion

std::unique_ptr<TFLUpdateTestBundleIdentifier>
TFLUpdateTestBundleIdentifier::testFromDictionary(const Dictionary &dictionary) {
    if (!has_root_key(dictionary, "BundleIdentifier"))
        return nullptr;
    auto identifier = string_at("BundleIdentifier/Identifier", dictionary);
    if (!identifier)
        return nullptr;
    return std::make_unique<TFLUpdateTestBundleIdentifier>(
        *identifier, TFLUtilities::findFlag("BundleIdentifier/Equals", dictionary).value_or(true));
}

bool TFLUpdateTestBundleIdentifier::evaluateTest() const {
    bool result = false;
    if (const auto calling = qd::updater::current_update_context().callingBundleIdentifier)
        result = (*calling == bundleIdent_) ? equals_ : !equals_;
    TVXInfo("  Evaluating BundleIdentifier test for ID: %@ %@", bundleIdent_, verdict(result));
    return result;
}

std::unique_ptr<TFLUpdateTestBundleVersion>
TFLUpdateTestBundleVersion::testFromDictionary(const Dictionary &dictionary) {
    if (!has_root_key(dictionary, "BundleVersion"))
        return nullptr;
    auto path = string_at("BundleVersion/FullPath", dictionary);
    auto tester = tester_at(dictionary, "BundleVersion");
    if (!path || !tester)
        return nullptr;
    return std::make_unique<TFLUpdateTestBundleVersion>(std::move(tester), *path);
}

bool TFLUpdateTestBundleVersion::evaluateTest() const {
    TVXInfo("  Evaluating BundleVersion test for Bundle: %@:", bundlePath_);
    if (tester_)
        if (const auto info = read_dictionary(local_path(bundlePath_) + "/Contents/Info.plist"))
            if (const auto version = info->find_as<std::string>("CFBundleVersion"))
                return tester_->evaluateWithVersion(*version);
    TVXInfo("  Test Failed (version not found)");
    return false;
}

std::unique_ptr<TFLUpdateTestPlistVersion>
TFLUpdateTestPlistVersion::testFromDictionary(const Dictionary &dictionary) {
    if (!has_root_key(dictionary, "PlistVersion"))
        return nullptr;
    auto path = string_at("PlistVersion/FullPath", dictionary);
    auto key = string_at("PlistVersion/KeyName", dictionary);
    auto tester = tester_at(dictionary, "PlistVersion");
    if (!path || !key || !tester)
        return nullptr;
    return std::make_unique<TFLUpdateTestPlistVersion>(std::move(tester), *path, *key);
}

bool TFLUpdateTestPlistVersion::evaluateTest() const {
    TVXInfo("  Evaluating PlistVersion test for Plist: %@, Key: %@:", plistPath_, keyName_);
    if (tester_)
        if (const auto plist = read_dictionary(local_path(plistPath_)))
            if (const auto version = TFLUtilities::findKeyAs<std::string>(keyName_, *plist, true))
                return tester_->evaluateWithVersion(*version);
    TVXInfo("  Test Failed (version not found)");
    return false;
}

// ---------------------------------------------------------------------------------------
// FileTest and StringValue

std::unique_ptr<TFLUpdateTestFileOrFolder>
TFLUpdateTestFileOrFolder::testFromDictionary(const Dictionary &dictionary) {
    if (!has_root_key(dictionary, "FileTest"))
        return nullptr;
    auto path = string_at("FileTest/FullPath", dictionary);
    if (!path)
        return nullptr;
    auto md5 = string_at("FileTest/MD5", dictionary);
    return std::make_unique<TFLUpdateTestFileOrFolder>(
        *path, md5 ? std::optional<std::string>(*md5) : std::nullopt,
        TFLUtilities::findFlag("FileTest/IsFolder", dictionary).value_or(false));
}

bool TFLUpdateTestFileOrFolder::evaluateTest() const {
    TVXInfo("Evaluating FileTest for File: %@, isFolder=%@ md5=%@", fullPath_, isFolder_,
            md5_ ? *md5_ : std::string("(null)"));
    char resolved[PATH_MAX];
    struct stat st {};
    if (::realpath(local_path(fullPath_).c_str(), resolved) == nullptr ||
        ::stat(resolved, &st) != 0) {
        TVXInfo("  Failed existance check");
        return false;
    }
    if (S_ISDIR(st.st_mode) != isFolder_) {
        TVXInfo("  Failed folder/not folder check");
        return false;
    }
    if (!isFolder_ && md5_ &&
        !TFLCmdLine::checkMD5(QString::fromStdString(*md5_), QString::fromUtf8(resolved))) {
        TVXInfo("  Failed MD5 Check");
        return false;
    }
    TVXInfo(kSucceeded);
    return true;
}

std::unique_ptr<TFLUpdateTestStringValue>
TFLUpdateTestStringValue::testFromDictionary(const Dictionary &dictionary) {
    if (!has_root_key(dictionary, "StringValue"))
        return nullptr;
    auto path = string_at("StringValue/FullPath", dictionary);
    auto name = string_at("StringValue/StringName", dictionary);
    auto value = string_at("StringValue/Value", dictionary);
    if (!path || !name || !value)
        return nullptr;
    return std::make_unique<TFLUpdateTestStringValue>(
        *path, *name, *value,
        TFLUtilities::findFlag("StringValue/Substring", dictionary).value_or(false));
}

bool TFLUpdateTestStringValue::evaluateTest() const {
    bool result = false;
    if (auto bytes = qd::cf::read_file_bytes(local_path(fullPath_)))
        if (auto table = qd::cf::parse_strings_table(*bytes))
            if (auto found = TFLUtilities::findKeyAs<std::string>(stringName_, *table, false))
                result = isSubstring_ ? found->find(stringValue_) != std::string::npos
                                      : *found == stringValue_;
    TVXInfo("  Evaluating StringValue test: File=%@ Key=%@ Value=%@ Substring=%@ %@", fullPath_,
            stringName_, stringValue_, isSubstring_, verdict(result));
    return result;
}

// ---------------------------------------------------------------------------------------
// AND, OR, NAND

std::optional<std::vector<TFLUpdateTestPtr>>
TFLUpdateTestAND::testArrayFromArray(const qd::cf::Array &array, int depth) {
    std::vector<TFLUpdateTestPtr> tests;
    tests.reserve(array.size());
    for (const Value &element : array) {
        const Dictionary *dictionary = element.as<Dictionary>();
        if (dictionary == nullptr) {
            TVXInfo("Test not a dictionary: %@", element);
            return std::nullopt;
        }
        TFLUpdateTestPtr test = TFLUpdateEntry::testFromDictionary(*dictionary, depth);
        if (!test)
            return std::nullopt;
        tests.push_back(std::move(test));
    }
    return tests;
}

std::optional<std::vector<TFLUpdateTestPtr>>
TFLUpdateTestAND::testArrayFromDictionary(const Dictionary &dictionary, const char *rootKey,
                                          int depth) {
    if (!has_root_key(dictionary, rootKey))
        return std::nullopt;
    if (depth >= qd::updater::kMaxTestDepth) {
        TVXInfo("Tests nested deeper than %d levels", qd::updater::kMaxTestDepth);
        return std::nullopt;
    }
    const qd::cf::Array *members = dictionary.find_as<qd::cf::Array>(rootKey);
    if (members == nullptr)
        return std::nullopt;
    return testArrayFromArray(*members, depth + 1);
}

std::unique_ptr<TFLUpdateTestAND> TFLUpdateTestAND::testFromDictionary(const Dictionary &dictionary,
                                                                       int depth) {
    auto tests = testArrayFromDictionary(dictionary, "AND", depth);
    return tests ? std::make_unique<TFLUpdateTestAND>(std::move(*tests)) : nullptr;
}

std::unique_ptr<TFLUpdateTestOR> TFLUpdateTestOR::testFromDictionary(const Dictionary &dictionary,
                                                                     int depth) {
    auto tests = testArrayFromDictionary(dictionary, "OR", depth);
    return tests ? std::make_unique<TFLUpdateTestOR>(std::move(*tests)) : nullptr;
}

std::unique_ptr<TFLUpdateTestNAND>
TFLUpdateTestNAND::testFromDictionary(const Dictionary &dictionary, int depth) {
    auto tests = testArrayFromDictionary(dictionary, "NAND", depth);
    return tests ? std::make_unique<TFLUpdateTestNAND>(std::move(*tests)) : nullptr;
}

bool TFLUpdateTestAND::evaluateTest() const {
    TVXInfo("Evaluating AND Test:");
    TVXInfo(kBlockLine);
    bool result = true;
    for (const auto &test : tests_)
        if (!test->evaluateTest()) {
            result = false;
            break;
        }
    TVXInfo(kBlockLine);
    TVXInfo(verdict(result));
    return result;
}

bool TFLUpdateTestOR::evaluateTest() const {
    TVXInfo("Evaluating OR Test:");
    TVXInfo(kBlockLine);
    bool result = false;
    // Every member runs, even after a YES: each may log or compute what a support person reads.
    for (const auto &test : tests_)
        result = test->evaluateTest() || result;
    TVXInfo(kBlockLine);
    TVXInfo(verdict(result));
    return result;
}

bool TFLUpdateTestNAND::evaluateTest() const {
    TVXInfo("Evaluating NAND Test:");
    TVXInfo(kBlockLine);
    bool result = false;
    for (const auto &test : tests_)
        if (!test->evaluateTest()) {
            result = true;
            break;
        }
    TVXInfo(kBlockLine);
    TVXInfo(verdict(result));
    return result;
}
