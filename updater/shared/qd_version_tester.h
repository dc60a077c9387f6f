// Version rules of the update catalogue and the one grammar that packs a version string
// ("2.0.1b2") into 32 bits: major, minor, bug-fix, stage (d a b r/f), build.
#pragma once

#include "qd_plist.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class TFLUpdateVersionTester {
public:
    // A rule from a test's own dictionary: "Version" and at least one of "Equals", "Greater",
    // "Lesser"; nothing otherwise.
    static std::unique_ptr<TFLUpdateVersionTester>
    versionTesterFromDictionary(const qd::cf::Dictionary &dictionary);

    TFLUpdateVersionTester(std::string version, bool hasEquals, bool equals, bool hasLesser,
                           bool lesser, bool hasGreater, bool greater);

    // True and the packed number when the string follows the grammar.
    static bool deconstructVersionString(std::string_view version, std::uint32_t *longVers);

    // The rule's verdict on the version found on this machine.
    bool evaluateWithVersion(const std::string &found) const;

    const std::string &version() const { return version_; }
    bool hasEquals() const { return hasEquals_; }
    bool equals() const { return equals_; }
    bool hasLesser() const { return hasLesser_; }
    bool lesser() const { return lesser_; }
    bool hasGreater() const { return hasGreater_; }
    bool greater() const { return greater_; }

private:
    std::string version_;
    bool hasEquals_, equals_, hasLesser_, lesser_, hasGreater_, greater_;
};
