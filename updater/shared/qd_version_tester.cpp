#include "qd_version_tester.h"

#include "qd_tfl_utilities.h"
#include "qd_tvx_cocoa_diag.h"

#include <cctype>
#include <limits>

namespace {

// The scanner the grammar was written for: white space before every token is skipped,
// letters match in either case, numbers are decimal with an optional sign.
class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    bool at_end() {
        skip_space();
        return pos_ == text_.size();
    }
    bool scan_char(char wanted) {
        skip_space();
        if (pos_ < text_.size() &&
            std::tolower(static_cast<unsigned char>(text_[pos_])) == wanted) {
            ++pos_;
            return true;
        }
        return false;
    }
    // Saturates far outside any field, so a huge number is refused by the range check.
    bool scan_int(long long *value) {
        skip_space();
        std::size_t p = pos_;
        bool negative = false;
        if (p < text_.size() && (text_[p] == '+' || text_[p] == '-'))
            negative = text_[p++] == '-';
        const std::size_t digits = p;
        long long n = 0;
        while (p < text_.size() && std::isdigit(static_cast<unsigned char>(text_[p]))) {
            if (n < std::numeric_limits<int>::max())
                n = n * 10 + (text_[p] - '0');
            ++p;
        }
        if (p == digits)
            return false;
        pos_ = p;
        *value = negative ? -n : n;
        return true;
    }

private:
    void skip_space() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_])))
            ++pos_;
    }
    std::string_view text_;
    std::size_t pos_ = 0;
};

bool in_field(long long value, long long max) {
    return value >= 0 && value <= max;
}

const char *flag(bool present, bool value) {
    return !present ? " " : value ? "YES  " : "NO  ";
}

} // namespace

std::unique_ptr<TFLUpdateVersionTester>
TFLUpdateVersionTester::versionTesterFromDictionary(const qd::cf::Dictionary &dictionary) {
    const auto version = TFLUtilities::findKeyAs<std::string>("Version", dictionary, false);
    if (!version)
        return nullptr;
    auto read = [&](const char *key, bool *present) {
        const auto flag = TFLUtilities::findFlag(key, dictionary);
        *present = flag.has_value();
        return flag.value_or(false);
    };
    bool hasEquals = false, hasLesser = false, hasGreater = false;
    const bool equals = read("Equals", &hasEquals);
    const bool lesser = read("Lesser", &hasLesser);
    const bool greater = read("Greater", &hasGreater);
    if (!hasEquals && !hasLesser && !hasGreater)
        return nullptr;
    return std::make_unique<TFLUpdateVersionTester>(*version, hasEquals, equals, hasLesser, lesser,
                                                    hasGreater, greater);
}

TFLUpdateVersionTester::TFLUpdateVersionTester(std::string version, bool hasEquals, bool equals,
                                               bool hasLesser, bool lesser, bool hasGreater,
                                               bool greater)
    : version_(std::move(version)), hasEquals_(hasEquals), equals_(equals), hasLesser_(hasLesser),
      lesser_(lesser), hasGreater_(hasGreater), greater_(greater) {}

bool TFLUpdateVersionTester::deconstructVersionString(std::string_view version,
                                                      std::uint32_t *longVers) {
    Scanner scanner(version);
    long long major = 0, minor = 0, bugfix = 0, stage = 3, build = 0;
    if (!scanner.scan_int(&major) || !scanner.scan_char('.') || !scanner.scan_int(&minor))
        return false;
    if (!scanner.at_end()) {
        if (scanner.scan_char('.') && !scanner.scan_int(&bugfix))
            return false;
        if (!scanner.at_end()) {
            if (scanner.scan_char('d'))
                stage = 0;
            else if (scanner.scan_char('a'))
                stage = 1;
            else if (scanner.scan_char('b'))
                stage = 2;
            else if (scanner.scan_char('r') || scanner.scan_char('f'))
                stage = 3;
            else
                return false;
            if (!scanner.scan_int(&build) || !scanner.at_end())
                return false;
        }
    }
    // A field outside its bits would spill into its neighbour and compare wrongly (1.256
    // would equal 1.0), so such a string is no version.
    if (!in_field(major, 255) || !in_field(minor, 255) || !in_field(bugfix, 255) ||
        !in_field(build, 63))
        return false;
    if (longVers != nullptr)
        *longVers = static_cast<std::uint32_t>(major) << 24 |
                    static_cast<std::uint32_t>(minor) << 16 |
                    static_cast<std::uint32_t>(bugfix) << 8 |
                    static_cast<std::uint32_t>(stage) << 6 | static_cast<std::uint32_t>(build);
    return true;
}

bool TFLUpdateVersionTester::evaluateWithVersion(const std::string &found) const {
    TVXInfo("  Evaluating Version test, v1=%@, v2=%@; %@%@%@%@%@%@", found, version_,
            "Equals=", flag(hasEquals_, equals_), "Lesser=", flag(hasLesser_, lesser_),
            "Greater=", flag(hasGreater_, greater_));
    if (hasEquals_ && equals_ && found == version_) {
        TVXInfo(" -- Test Succeeded");
        return true;
    }
    std::uint32_t v1 = 0, v2 = 0;
    if (!deconstructVersionString(found, &v1) || !deconstructVersionString(version_, &v2)) {
        TVXInfo(" -- Test Failed");
        return false;
    }
    TVXInfo("  Testing Numeric Versions, v1=%lx, v2=%lx", v1, v2);
    bool result = false;
    if (hasEquals_)
        result = result || (equals_ ? v1 == v2 : v1 != v2);
    if (hasGreater_)
        result = result || (greater_ ? v1 > v2 : !(v1 > v2));
    if (hasLesser_)
        result = result || (lesser_ ? v1 < v2 : !(v1 < v2));
    TVXInfo(result ? " -- Test Succeeded" : " -- Test Failed");
    return result;
}
