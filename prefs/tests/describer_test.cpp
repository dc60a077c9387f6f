// Golden texts of the property-list describer.
#include "qd_describer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

using qd::cf::Array;
using qd::cf::Data;
using qd::cf::Date;
using qd::cf::Dictionary;
using qd::cf::Number;
using qd::cf::NumberType;
using qd::cf::Value;

// What a describer call writes.
std::string capture(const std::function<void(std::FILE *)> &print) {
    // The stream stores the text's address and length in these two variables when it is flushed or
    // closed, so they are read only after fclose. The buffer is allocated for the caller, who
    // copies it into a string and then frees it. The length is passed along because the copy
    // should not depend on finding a NUL.
    char *buffer = nullptr;
    std::size_t size = 0;
    std::FILE *out = open_memstream(&buffer, &size);
    print(out);
    std::fclose(out);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

std::string show(const std::string &title, const Value *value) {
    return capture([&](std::FILE *out) { QDCFKeyShow(title, value, out); });
}

std::string show_number(const Number &number) {
    return capture([&](std::FILE *out) { QDCFShowNumber(number, out); });
}

TEST(Describer, DictionaryWithOneNumber) {
    // The key column is as wide as the longest indented key plus 4. Here "A" is indented by 2,
    // which makes 3, so the kind starts 7 characters after the counts on both lines: "T" gets 6
    // blanks, "A" gets 4.
    Value v = Dictionary{{"A", 1}};
    EXPECT_EQ(show("T", &v), "( 1/ 1)T      Dict          <1 key/value pairs>\n"
                             "( 1/ 1)  A    Number    1 (SInt32)\n");
}

TEST(Describer, EveryKindInOneTree) {
    // Each level indents by 2, and array elements are labelled by their position, counted from 1.
    // "Deep" sits three levels down, so it takes 6 + 4 = 10 characters and sets the key column to
    // 14 for the whole tree, including the title line.
    Value v = Dictionary{
        {"Name", "Orbit"},
        {"Wheel", true},
        {"Ring", false},
        {"Speed", 1.5},
        {"Empty", Dictionary{}},
        {"None", Array{}},
        {"List", Array{"x", Dictionary{{"Deep", 7}}}},
    };
    EXPECT_EQ(show("Device", &v), "( 1/ 1)Device        Dict          <7 key/value pairs>\n"
                                  "( 1/ 1)  Name        String    Orbit\n"
                                  "( 1/ 1)  Wheel       Boolean   YES\n"
                                  "( 1/ 1)  Ring        Boolean   NO\n"
                                  "( 1/ 1)  Speed       Number    1.500000 (Float64)\n"
                                  "( 1/ 1)  Empty       Dict      <zero key/value pairs>\n"
                                  "( 1/ 1)  None        Array         <0 objects>\n"
                                  "( 1/ 1)  List        Array         <2 objects>\n"
                                  "( 1/ 1)    1         String    x\n"
                                  "( 1/ 1)    2         Dict          <1 key/value pairs>\n"
                                  "( 1/ 1)      Deep    Number    7 (SInt32)\n");
}

TEST(Describer, NullAndKindsWithoutAShowingAreUnknown) {
    // A null value shows 0 as the second count, where a present value shows 1.
    EXPECT_EQ(show("X", nullptr), "( 1/ 0)X    Unknown   NULL\n");
    // The loop variable must be a reference: the expected text holds the address of the very
    // object passed to show, and a copy made in between would have another one.
    for (const Value &v : {Value(Data{1, 2}), Value(Date{5})}) {
        char expected[64];
        std::snprintf(expected, sizeof expected, "( 1/ 1)X    Unknown   0x%lx\n",
                      reinterpret_cast<unsigned long>(&v));
        EXPECT_EQ(show("X", &v), expected);
    }
}

TEST(Describer, NumbersByStoredType) {
    struct Case {
        Number number;
        const char *text;
    };
    // The SInt64 pair marks the limit of what is shown: 2147483647 is the largest signed 32-bit
    // number, and one more gives the "can't get long" text. LongLong is refused whatever its
    // value, even for 11, and 99 matches no named type, so it reaches the fallback name.
    const Case cases[] = {
        {Number::of_type(NumberType::SInt8, int64_t(-5)), "-5 (SInt8)\n"},
        {Number::of_type(NumberType::SInt16, int64_t(300)), "300 (SInt16)\n"},
        {Number::of_type(NumberType::SInt32, int64_t(-70000)), "-70000 (SInt32)\n"},
        {Number::of_type(NumberType::SInt64, int64_t(2147483647)), "2147483647 (SInt64)\n"},
        {Number::of_type(NumberType::SInt64, int64_t(2147483648)), "can't get long (SInt64)\n"},
        {Number::of_type(NumberType::Float32, 0.25), "0.250000 (Float32)\n"},
        {Number::of_type(NumberType::Float64, -2.5), "-2.500000 (Float64)\n"},
        {Number::of_type(NumberType::Char, int64_t(65)), "65 (Char)\n"},
        {Number::of_type(NumberType::Short, int64_t(-1)), "-1 (Short)\n"},
        {Number::of_type(NumberType::Int, int64_t(9)), "9 (Int)\n"},
        {Number::of_type(NumberType::Long, int64_t(10)), "10 (Long)\n"},
        {Number::of_type(NumberType::LongLong, int64_t(11)), "undisplayable (LongLong)\n"},
        {Number::of_type(NumberType::Float, 12.0), "12.000000 (Float)\n"},
        {Number::of_type(NumberType::Double, 13.5), "13.500000 (Double)\n"},
        {Number::of_type(NumberType::CFIndex, int64_t(-14)), "-14 (CFIndex)\n"},
        {Number::of_type(static_cast<NumberType>(99), int64_t(1)),
         "undisplayable (Unknown Number Type)\n"},
    };
    for (const Case &c : cases) {
        // Names the row in a failure message, since all rows share one expectation.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(show_number(c.number), c.text);
    }
}

TEST(Describer, TitleLongerThanEveryKeySetsTheWidth) {
    // The title has 34 characters. The longest key below it is "bb", two levels down, with 4 + 2 =
    // 6, so the title alone decides the width and the kinds start at column 7 + 34 + 4 = 45.
    const std::string title = "TQDPersonagen - Writing New plist:";
    Value v = Dictionary{{"a", Dictionary{{"bb", "c"}}}, {"ccc", Array{1}}};
    std::string text = show(title, &v);
    EXPECT_EQ(QDCFGetMaxKeyLength(title, &v, 0), long(title.size()));
    // After the counts, indentation, key and padding take the title's length plus 4.
    const std::size_t kind_column = 7 + title.size() + 4;
    std::size_t start = 0, lines = 0;
    // Each line ends in a newline and start moves one past it, so the walk stops once the last
    // newline has been used.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        // Has to be fatal: the next checks index the line at this column and would run past the
        // end of a shorter one.
        ASSERT_GT(line.size(), kind_column) << line;
        EXPECT_EQ(line[kind_column - 1], ' ') << line;
        // Six characters hold the longest kind expected here, so the shorter "Dict" and "Array"
        // are compared together with their padding.
        std::string kind = line.substr(kind_column, 6);
        EXPECT_TRUE(kind == "Dict  " || kind == "String" || kind == "Array " || kind == "Number")
            << line;
        start = end + 1;
        ++lines;
    }
    // The title, "a", "bb", "ccc" and the one array element.
    EXPECT_EQ(lines, 5u);
}

TEST(Describer, StringsThatDoNotConvert) {
    // No Mac OS Roman form: shown as unconvertable, counted as nothing for the width.
    const std::string kanji = "\xE6\x97\xA5\xE6\x9C\xAC";
    EXPECT_EQ(QDCFGetStringLength(kanji), 0);
    EXPECT_EQ(QDCFGetStringLength("caf\xC3\xA9"), 4); // one system-encoding character for é
    // The two long values lie on either side of the length limit: 1023 characters are printed in
    // full, 1024 are replaced by the placeholder.
    Value v =
        Dictionary{{kanji, "ok"}, {"k", std::string(1023, 'x')}, {"l", std::string(1024, 'y')}};
    std::string text = show("T", &v);
    // The kanji key counts as 0, so the widest key is an indented "k" with 3 and the column is 7.
    // The placeholder is longer than that, which leaves no padding before "String".
    EXPECT_NE(text.find("( 1/ 1)  <Unconvertable string>String    ok\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("String    " + std::string(1023, 'x') + "\n"), std::string::npos);
    // The leading "String" ties this match to the value of "l"; the placeholder shown for the
    // kanji key stands before its kind, not after it.
    EXPECT_NE(text.find("String    <Unconvertable string>\n"), std::string::npos);
    // Non-ASCII text that converts keeps its columns by characters, not bytes.
    Value accented = Dictionary{{"caf\xC3\xA9", 1}, {"abcd", 2}};
    // Both keys count as 4 characters. Counted in bytes, the accented one would be 5 and "abcd"
    // would get five blanks instead of four.
    std::string lines = show("T", &accented);
    EXPECT_NE(lines.find("  caf\xC3\xA9    Number"), std::string::npos) << lines;
    EXPECT_NE(lines.find("  abcd    Number"), std::string::npos) << lines;
}

TEST(Describer, ShowStringOfValues) {
    Value text = "abc", number = 3;
    // The result is the number of characters written, 14 for the placeholder. It is checked inside
    // the lambda because capture returns only the text.
    EXPECT_EQ(capture([&](std::FILE *out) { EXPECT_EQ(QDCFShowString(&text, out), 3); }), "abc");
    EXPECT_EQ(capture([&](std::FILE *out) { EXPECT_EQ(QDCFShowString(&number, out), 14); }),
              "<not a string>");
    EXPECT_EQ(capture([&](std::FILE *out) { QDCFShowString(nullptr, out); }), "<not a string>");
}

} // namespace
