// The tests of the update catalogue: each entry's "Checks" become a tree of test objects that
// are evaluated against this machine when asked (nothing is cached).
#pragma once

#include "qd_plist.h"
#include "qd_version_tester.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qd::updater {

// What the tests read of the running updater (its main window's context properties); either
// may be absent.
struct UpdateContext {
    std::optional<std::string> installerHelpersPath;
    std::optional<std::string> callingBundleIdentifier;
};
// The main window installs where the context comes from; without one both are absent.
void set_update_context_source(std::function<UpdateContext()> source);
UpdateContext current_update_context();

// How deep AND, OR and NAND may nest; a deeper tree is refused like any malformed test.
inline constexpr int kMaxTestDepth = 32;

} // namespace qd::updater

class TFLUpdateTest {
public:
    virtual ~TFLUpdateTest();
    virtual bool evaluateTest() const = 0;
};

using TFLUpdateTestPtr = std::unique_ptr<TFLUpdateTest>;

class TFLUpdateTestIsInstall : public TFLUpdateTest {
public:
    static std::unique_ptr<TFLUpdateTestIsInstall>
    testFromDictionary(const qd::cf::Dictionary &dictionary);
    explicit TFLUpdateTestIsInstall(bool isInstall) : isInstall_(isInstall) {}
    bool evaluateTest() const override;
    bool isInstall() const { return isInstall_; }

private:
    bool isInstall_;
};

class TFLUpdateTestInstallerIdentifier : public TFLUpdateTest {
public:
    static std::unique_ptr<TFLUpdateTestInstallerIdentifier>
    testFromDictionary(const qd::cf::Dictionary &dictionary);
    TFLUpdateTestInstallerIdentifier(std::string identifier, bool equals)
        : installerIdent_(std::move(identifier)), equals_(equals) {}
    bool evaluateTest() const override;
    const std::string &installerIdent() const { return installerIdent_; }
    bool equals() const { return equals_; }

private:
    std::string installerIdent_;
    bool equals_;
};

class TFLUpdateTestInstallerVersion : public TFLUpdateTest {
public:
    static std::unique_ptr<TFLUpdateTestInstallerVersion>
    testFromDictionary(const qd::cf::Dictionary &dictionary);
    explicit TFLUpdateTestInstallerVersion(std::unique_ptr<TFLUpdateVersionTester> tester)
        : tester_(std::move(tester)) {}
    bool evaluateTest() const override;
    const TFLUpdateVersionTester *tester() const { return tester_.get(); }

private:
    std::unique_ptr<TFLUpdateVersionTester> tester_;
};

class TFLUpdateTestBundleIdentifier : public TFLUpdateTest {
public:
    static std::unique_ptr<TFLUpdateTestBundleIdentifier>
    testFromDictionary(const qd::cf::Dictionary &dictionary);
    TFLUpdateTestBundleIdentifier(std::string identifier, bool equals)
        : bundleIdent_(std::move(identifier)), equals_(equals) {}
    bool evaluateTest() const override;
    const std::string &bundleIdent() const { return bundleIdent_; }
    bool equals() const { return equals_; }

private:
    std::string bundleIdent_;
    bool equals_;
};

class TFLUpdateTestBundleVersion : public TFLUpdateTest {
public:
    static std::unique_ptr<TFLUpdateTestBundleVersion>
    testFromDictionary(const qd::cf::Dictionary &dictionary);
    TFLUpdateTestBundleVersion(std::unique_ptr<TFLUpdateVersionTester> tester,
                               std::string bundlePath)
        : tester_(std::move(tester)), bundlePath_(std::move(bundlePath)) {}
    bool evaluateTest() const override;
    const TFLUpdateVersionTester *tester() const { return tester_.get(); }
    const std::string &bundlePath() const { return bundlePath_; }

private:
    std::unique_ptr<TFLUpdateVersionTester> tester_;
    std::string bundlePath_;
};

class TFLUpdateTestPlistVersion : public TFLUpdateTest {
public:
    static std::unique_ptr<TFLUpdateTestPlistVersion>
    testFromDictionary(const qd::cf::Dictionary &dictionary);
    TFLUpdateTestPlistVersion(std::unique_ptr<TFLUpdateVersionTester> tester, std::string plistPath,
                              std::string keyName)
        : tester_(std::move(tester)), plistPath_(std::move(plistPath)),
          keyName_(std::move(keyName)) {}
    bool evaluateTest() const override;
    const TFLUpdateVersionTester *tester() const { return tester_.get(); }
    const std::string &plistPath() const { return plistPath_; }
    const std::string &keyName() const { return keyName_; }

private:
    std::unique_ptr<TFLUpdateVersionTester> tester_;
    std::string plistPath_;
    std::string keyName_;
};

class TFLUpdateTestFileOrFolder : public TFLUpdateTest {
public:
    static std::unique_ptr<TFLUpdateTestFileOrFolder>
    testFromDictionary(const qd::cf::Dictionary &dictionary);
    TFLUpdateTestFileOrFolder(std::string fullPath, std::optional<std::string> md5, bool isFolder)
        : fullPath_(std::move(fullPath)), md5_(std::move(md5)), isFolder_(isFolder) {}
    bool evaluateTest() const override;
    const std::string &fullPath() const { return fullPath_; }
    const std::optional<std::string> &md5() const { return md5_; }
    bool isFolder() const { return isFolder_; }

private:
    std::string fullPath_;
    std::optional<std::string> md5_;
    bool isFolder_;
};

class TFLUpdateTestStringValue : public TFLUpdateTest {
public:
    static std::unique_ptr<TFLUpdateTestStringValue>
    testFromDictionary(const qd::cf::Dictionary &dictionary);
    TFLUpdateTestStringValue(std::string fullPath, std::string stringName, std::string value,
                             bool isSubstring)
        : fullPath_(std::move(fullPath)), stringName_(std::move(stringName)),
          stringValue_(std::move(value)), isSubstring_(isSubstring) {}
    bool evaluateTest() const override;
    const std::string &fullPath() const { return fullPath_; }
    const std::string &stringName() const { return stringName_; }
    const std::string &stringValue() const { return stringValue_; }
    bool isSubstring() const { return isSubstring_; }

private:
    std::string fullPath_;
    std::string stringName_;
    std::string stringValue_;
    bool isSubstring_;
};

class TFLUpdateTestAND : public TFLUpdateTest {
public:
    // depth: how many AND/OR/NAND enclose this dictionary (parsing refuses kMaxTestDepth).
    static std::unique_ptr<TFLUpdateTestAND>
    testFromDictionary(const qd::cf::Dictionary &dictionary, int depth = 0);
    // The members of a one-key dictionary whose key is rootKey and whose value is an array.
    static std::optional<std::vector<TFLUpdateTestPtr>>
    testArrayFromDictionary(const qd::cf::Dictionary &dictionary, const char *rootKey,
                            int depth = 0);
    // Every element parsed as a test; nothing when one is not a dictionary or no test.
    static std::optional<std::vector<TFLUpdateTestPtr>>
    testArrayFromArray(const qd::cf::Array &array, int depth = 0);

    explicit TFLUpdateTestAND(std::vector<TFLUpdateTestPtr> tests) : tests_(std::move(tests)) {}
    bool evaluateTest() const override;
    const std::vector<TFLUpdateTestPtr> &tests() const { return tests_; }

protected:
    // Evaluates each member once, logging the member block around it.
    std::vector<TFLUpdateTestPtr> tests_;
};

class TFLUpdateTestOR : public TFLUpdateTestAND {
public:
    static std::unique_ptr<TFLUpdateTestOR> testFromDictionary(const qd::cf::Dictionary &dictionary,
                                                               int depth = 0);
    using TFLUpdateTestAND::TFLUpdateTestAND;
    bool evaluateTest() const override;
};

class TFLUpdateTestNAND : public TFLUpdateTestAND {
public:
    static std::unique_ptr<TFLUpdateTestNAND>
    testFromDictionary(const qd::cf::Dictionary &dictionary, int depth = 0);
    using TFLUpdateTestAND::TFLUpdateTestAND;
    bool evaluateTest() const override;
};
