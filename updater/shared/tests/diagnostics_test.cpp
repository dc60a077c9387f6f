// The level filter, its override through "TVXDiagLevel", and what reaches the system log.
#include "qd_preferences.h"
#include "qd_tvx_cocoa_diag.h"
#include "qd_updater_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::uint32_t kInitialFilter = 0x80000000; // category 0x8000, priority 0
constexpr char kApp[] = "com.tavrenholm.diagtest";

const std::vector<std::pair<const char *, std::uint32_t>> kLevels = {
    {"severe", kTVXSevereLevel},       {"error", kTVXErrorLevel},     {"warning", kTVXWarningLevel},
    {"info", kTVXInfoLevel},           {"generic", kTVXGenericLevel}, {"startup", kTVXStartupLevel},
    {"echo", kTVXPrivilegedEchoLevel},
};

void set_override(std::optional<qd::cf::Value> value) {
    const qd::cf::PreferenceDomain domain{kApp, qd::cf::PreferenceUser::current,
                                          qd::cf::PreferenceHost::any};
    qd::cf::set_preference("TVXDiagLevel", std::move(value), domain);
    ASSERT_TRUE(qd::cf::synchronize_preferences(domain).ok());
}

// The names of the levels that reach the log.
std::vector<std::string> shown_levels() {
    qd::updater::testing::CapturedDiagnostics diagnostics(kInitialFilter);
    TVXCocoaDiag::sharedTVXCocoaDiag().identifyApp("diagtest", kApp);
    for (const auto &[name, level] : kLevels)
        TVXDiag(level, name);
    std::vector<std::string> shown;
    for (const QString &line : diagnostics.lines())
        shown.push_back(line.toStdString());
    return shown;
}

struct OverrideCase {
    const char *name;
    std::optional<qd::cf::Value> value;
    std::vector<std::string> shown;
};

TEST(Diagnostics, TheOverrideDecidesWhatIsShown) {
    const std::vector<std::string> all = {"severe",  "error",   "warning", "info",
                                          "generic", "startup", "echo"};
    const std::vector<OverrideCase> cases = {
        {"no override", std::nullopt, {}},
        {"string ffffffff", qd::cf::Value("ffffffff"), all},
        {"string 00808000", qd::cf::Value("00808000"), {"severe", "error", "warning"}},
        {"string 00018000", qd::cf::Value("00018000"), {"info"}},
        {"0x prefix", qd::cf::Value("0x00018000"), {"info"}},
        {"number", qd::cf::Value(0x808000), {"severe", "error", "warning"}},
        {"unreadable string", qd::cf::Value("lots"), {}},
        {"boolean", qd::cf::Value(true), {}},
    };
    for (const OverrideCase &c : cases) {
        set_override(c.value);
        EXPECT_EQ(shown_levels(), c.shown) << c.name;
    }
    set_override(std::nullopt);
}

TEST(Diagnostics, AnOverrideWinsOverTheProgramsInitialLevel) {
    set_override(qd::cf::Value("00018000"));
    qd::updater::testing::CapturedDiagnostics diagnostics(kInitialFilter);
    TVXCocoaDiag::sharedTVXCocoaDiag().identifyApp("diagtest", kApp);
    TVXDiagInit(0xffffffff);
    TVXError("an error");
    TVXInfo("some information");
    EXPECT_THAT(diagnostics.lines(), ElementsAre("some information"));
    set_override(std::nullopt);
}

TEST(Diagnostics, TheInitialLevelAppliesWithoutOverride) {
    qd::updater::testing::CapturedDiagnostics diagnostics(kInitialFilter);
    TVXInfo("hidden");
    TVXDiagInit(0x00808000);
    TVXInfo("still hidden");
    TVXWarning("a warning");
    TVXDiagInit(0xffffffff); // only the first initial level counts
    TVXInfo("hidden as well");
    EXPECT_THAT(diagnostics.lines(), ElementsAre("a warning"));
}

TEST(Diagnostics, ShownTextIsNotInterpretedAgain) {
    qd::updater::testing::CapturedDiagnostics diagnostics;
    TVXInfo("%@", "100%@ sure %d");
    TVXCocoaDiag::tvxDiagnostic("%@ as it is", kTVXErrorLevel);
    EXPECT_THAT(diagnostics.lines(), ElementsAre("100%@ sure %d", "%@ as it is"));
}

TEST(Diagnostics, ObjectsAreShownByTheirDescription) {
    qd::updater::testing::CapturedDiagnostics diagnostics;
    TVXShow(kTVXGenericLevel,
            qd::cf::Value(qd::cf::Array{"a.dmg", "sub dir/b.sh", qd::cf::Dictionary{{"n", 3}}}));
    EXPECT_THAT(
        diagnostics.lines(),
        ElementsAre("(\n    a.dmg,\n    \"sub dir/b.sh\",\n    {\n        n = 3;\n    }\n)"));
}

TEST(DiagnosticsFormat, FillsEachConversionFromItsArgument) {
    EXPECT_EQ(TVXFormat("Installaton of update \"%@\" complete with status: %d", {"Fix", -10101}),
              "Installaton of update \"Fix\" complete with status: -10101");
    EXPECT_EQ(TVXFormat("v1=%lx, v2=%lx", {0x2000182u, 0x20001c0u}), "v1=2000182, v2=20001c0");
    EXPECT_EQ(TVXFormat("Error=%ld", {-60005L}), "Error=-60005");
    EXPECT_EQ(TVXFormat("isInstall = %@", {true}), "isInstall = YES");
    EXPECT_EQ(TVXFormat("100%% of %s", {std::string("it")}), "100% of it");
    EXPECT_EQ(TVXFormat("left %@ and %d", {"one"}), "left one and %d");
    EXPECT_EQ(TVXFormat("a lone %", {}), "a lone %");
}

} // namespace
