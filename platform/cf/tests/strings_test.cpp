#include "qd_strings.h"

#include "qd_plist_file.h"

#include <gtest/gtest.h>

using namespace qd::cf;

namespace {

std::string value_of(const Dictionary &d, const char *key) {
    const auto s = d.find_as<std::string>(key);
    return s ? *s : "<missing>";
}

// UTF-16 bytes with a byte-order mark, as tables are traditionally saved.
std::string utf16le_with_bom(std::u16string_view text) {
    std::string out = "\xFF\xFE";
    for (char16_t c : text) {
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}

} // namespace

TEST(StringsTable, CommentsEscapesAndShortForms) {
    const char *text = R"(/* A block comment
   over two lines with "quotes" = "inside"; */
"keyTitle" = "Quilldeck";   // trailing comment
"keyEscapes" = "Tab\there\nnew line, \"quoted\", back\\slash, \U00e9t\u00E9, \101";
"key with spaces"="no spaces around =";
keyUnquoted = value.with/odd:chars-1;
"keyItself";
'keySingle' = 'single quotes';
"keyEmoji" = "\UD83D\UDE00";
"keyRepeated" = "first";
"keyRepeated" = "second";
"keyUnicode" = "Café…";
)";
    auto t = parse_strings_table(text);
    ASSERT_TRUE(t.ok()) << t.error().message;
    EXPECT_EQ(value_of(*t, "keyTitle"), "Quilldeck");
    EXPECT_EQ(value_of(*t, "keyEscapes"),
              "Tab\there\nnew line, \"quoted\", back\\slash, \xC3\xA9t\xC3\xA9, A");
    EXPECT_EQ(value_of(*t, "key with spaces"), "no spaces around =");
    EXPECT_EQ(value_of(*t, "keyUnquoted"), "value.with/odd:chars-1");
    EXPECT_EQ(value_of(*t, "keyItself"), "keyItself");
    EXPECT_EQ(value_of(*t, "keySingle"), "single quotes");
    EXPECT_EQ(value_of(*t, "keyEmoji"), "\xF0\x9F\x98\x80");
    EXPECT_EQ(value_of(*t, "keyRepeated"), "second");
    EXPECT_EQ(value_of(*t, "keyUnicode"), "Café…");
    EXPECT_FALSE(t->contains("inside")) << "nothing inside a comment counts";
    EXPECT_EQ(t->size(), 9u);
}

TEST(StringsTable, EncodingsAreRecognised) {
    auto utf16 = parse_strings_table(utf16le_with_bom(u"\"k\" = \"Caf\u00e9\u2026\";"));
    ASSERT_TRUE(utf16.ok()) << utf16.error().message;
    EXPECT_EQ(value_of(*utf16, "k"), "Café…");

    auto bom8 = parse_strings_table("\xEF\xBB\xBF\"k\" = \"v\";");
    ASSERT_TRUE(bom8.ok());
    EXPECT_EQ(value_of(*bom8, "k"), "v");

    auto roman = parse_strings_table("\"k\" = \"Caf\x8E\xC9\";"); // not UTF-8: Mac OS Roman
    ASSERT_TRUE(roman.ok());
    EXPECT_EQ(value_of(*roman, "k"), "Café…");

    auto plist = parse_strings_table(*serialize_plist(Value(Dictionary{{"k", "v"}, {"n", 1}})));
    ASSERT_TRUE(plist.ok());
    EXPECT_EQ(value_of(*plist, "k"), "v");
    EXPECT_FALSE(plist->contains("n")) << "only strings belong in a strings table";
}

TEST(StringsTable, SyntaxErrorsNameTheLine) {
    struct Case {
        const char *text;
        const char *line;
    } cases[] = {
        {"\"a\" = \"b\"\n\"c\" = \"d\";", "line 2"}, // missing ;
        {"\"a\" = \"b;\n", "line 2"},                // unterminated string
        {"/* never closed", "line 1"},
        {"\"a\" = ;", "line 1"},
        {"\"a\" = \"\\U\";", "line 1"},
        {"= \"b\";", "line 1"},
    };
    for (const auto &c : cases) {
        auto t = parse_strings_table(c.text);
        ASSERT_FALSE(t.ok()) << c.text;
        EXPECT_EQ(t.error().code, ErrorCode::corrupt);
        EXPECT_NE(t.error().message.find(c.line), std::string::npos)
            << c.text << " → " << t.error().message;
    }
    EXPECT_TRUE(parse_strings_table("").ok()) << "an empty table is a table";
    EXPECT_TRUE(parse_strings_table("  // only a comment").ok());
}
