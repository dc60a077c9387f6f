// Version strings packed into 32 bits, and the version rules built on the packed numbers.
#include "qd_updater_testing.h"
#include "qd_version_tester.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

namespace {

using qd::cf::Dictionary;

struct PackCase {
    const char *text;
    std::optional<std::uint32_t> packed; // nothing: not a version
};

class VersionPacking : public ::testing::TestWithParam<PackCase> {};

TEST_P(VersionPacking, PacksEveryFieldOrRefusesTheString) {
    const PackCase &c = GetParam();
    std::uint32_t packed = 0xdeadbeef;
    const bool ok = TFLUpdateVersionTester::deconstructVersionString(c.text, &packed);
    ASSERT_EQ(ok, c.packed.has_value()) << '"' << c.text << '"';
    if (ok) {
        EXPECT_EQ(packed, *c.packed) << '"' << c.text << "\" packed to " << std::hex << packed;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, VersionPacking,
    ::testing::Values(
        // major.minor: stage 3 (release), bug-fix and build 0
        PackCase{"1.2", 0x010200C0}, PackCase{"0.0", 0x000000C0},
        // bug-fix
        PackCase{"1.2.3", 0x010203C0}, PackCase{"2.0.1", 0x020001C0},
        // every stage letter, with and without a bug-fix number
        PackCase{"2.0b5", 0x02000085}, PackCase{"2.0.1d3", 0x02000103},
        PackCase{"2.0.1a2", 0x02000142}, PackCase{"2.0.1b2", 0x02000182},
        PackCase{"2.0.1r1", 0x020001C1}, PackCase{"2.0.1f1", 0x020001C1},
        PackCase{"1.2b4", 0x01020084},
        // letters in either case, white space before each token, signs on numbers
        PackCase{"1.0B2", 0x01000082}, PackCase{"1.0F9", 0x010000C9},
        PackCase{" 1 . 2 . 3 b 4 ", 0x01020384}, PackCase{"+1.+2", 0x010200C0},
        PackCase{"1.2\n", 0x010200C0},
        // the limits of each field
        PackCase{"255.255.255f63", 0xFFFFFFFF}, PackCase{"0.0.0d0", 0x00000000},
        PackCase{"0.0d63", 0x0000003F},
        // not versions: too few or too many parts, a stage without build, leftovers
        PackCase{"2", {}}, PackCase{"1.", {}}, PackCase{"1.2.", {}}, PackCase{"1.2.3.4", {}},
        PackCase{"1.2b", {}}, PackCase{"1.2.3b4x", {}}, PackCase{"V1.2", {}}, PackCase{"", {}},
        PackCase{".2", {}}, PackCase{"1..2", {}}, PackCase{"1.2x1", {}}, PackCase{"1.0rc1", {}},
        PackCase{"1.2 3", {}}, PackCase{"1,2", {}},
        // fields outside their bits would spill into the next one
        PackCase{"256.0", {}}, PackCase{"1.256", {}}, PackCase{"1.2.256", {}},
        PackCase{"1.2b64", {}}, PackCase{"-1.2", {}}, PackCase{"1.-2", {}},
        PackCase{"99999999999999999999.1", {}}));

struct RuleCase {
    const char *found;
    const char *version;
    std::optional<bool> equals, greater, lesser;
    bool holds;
};

class VersionRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(VersionRule, ComparesThePackedNumbers) {
    const RuleCase &c = GetParam();
    TFLUpdateVersionTester tester(c.version, c.equals.has_value(), c.equals.value_or(false),
                                  c.lesser.has_value(), c.lesser.value_or(false),
                                  c.greater.has_value(), c.greater.value_or(false));
    EXPECT_EQ(tester.evaluateWithVersion(c.found), c.holds)
        << "found " << c.found << " against " << c.version;
}

INSTANTIATE_TEST_SUITE_P(Table, VersionRule,
                         ::testing::Values(
                             // beta below release below release candidate numbering
                             RuleCase{"2.0.1b2", "2.0.1", {}, {}, true, true},
                             RuleCase{"2.0.1", "2.0.1r1", {}, {}, true, true},
                             RuleCase{"1.2.3", "1.2.3b1", {}, true, {}, true},
                             RuleCase{"1.2.3b1", "1.2.3", {}, true, {}, false},
                             // "at most": lesser or equal
                             RuleCase{"2.0.1", "2.0.1", true, {}, true, true},
                             RuleCase{"2.0.2", "2.0.1", true, {}, true, false},
                             // conditions valued NO
                             RuleCase{"1.0", "1.0", false, {}, {}, false},
                             RuleCase{"1.1", "1.0", false, {}, {}, true},
                             RuleCase{"1.1", "1.0", {}, false, {}, false},
                             RuleCase{"1.0", "1.0", {}, false, {}, true},
                             RuleCase{"1.0", "1.1", {}, {}, false, false},
                             // equal numbers from different strings
                             RuleCase{"1.0", "1.0.0", true, {}, {}, true},
                             RuleCase{"1.0B2", "1.0b2", true, {}, {}, true},
                             // unparsable: only identical strings under Equals YES hold
                             RuleCase{"build 7", "build 7", true, {}, {}, true},
                             RuleCase{"build 7", "build 7", {}, true, {}, false},
                             RuleCase{"build 7", "1.0", true, {}, {}, false},
                             RuleCase{"1.0", "soon", {}, {}, true, false}));

TEST(VersionRuleFromDictionary, NeedsAVersionAndAtLeastOneCondition) {
    EXPECT_EQ(TFLUpdateVersionTester::versionTesterFromDictionary(Dictionary{{"Version", "1.0"}}),
              nullptr);
    EXPECT_EQ(TFLUpdateVersionTester::versionTesterFromDictionary(Dictionary{{"Equals", true}}),
              nullptr);
    EXPECT_EQ(TFLUpdateVersionTester::versionTesterFromDictionary(
                  Dictionary{{"Version", 1}, {"Equals", true}}),
              nullptr);
    EXPECT_EQ(TFLUpdateVersionTester::versionTesterFromDictionary(
                  Dictionary{{"Version", "1.0"}, {"Equals", "YES"}}),
              nullptr);
    auto tester = TFLUpdateVersionTester::versionTesterFromDictionary(
        Dictionary{{"Version", "2.0.1"}, {"Lesser", true}, {"Equals", 0}});
    ASSERT_NE(tester, nullptr);
    EXPECT_EQ(tester->version(), "2.0.1");
    EXPECT_TRUE(tester->hasLesser() && tester->lesser());
    EXPECT_TRUE(tester->hasEquals() && !tester->equals());
    EXPECT_FALSE(tester->hasGreater());
}

TEST(VersionRuleLog, ShowsBothStringsTheFlagsAndThePackedNumbers) {
    qd::updater::testing::CapturedDiagnostics diagnostics;
    TFLUpdateVersionTester tester("2.0.1", true, true, true, true, false, false);
    EXPECT_TRUE(tester.evaluateWithVersion("2.0.1b2"));
    EXPECT_THAT(diagnostics.lines(),
                ::testing::ElementsAre("  Evaluating Version test, v1=2.0.1b2, v2=2.0.1; "
                                       "Equals=YES  Lesser=YES  Greater= ",
                                       "  Testing Numeric Versions, v1=2000182, v2=20001c0",
                                       " -- Test Succeeded"));
}

} // namespace
