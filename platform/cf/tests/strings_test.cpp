#include "qd_strings.h"

#include "qd_plist_file.h"
#include "qd_text.h"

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

TEST(StringsTable, EscapesBetweenPlainText) {
    struct Case {
        const char *text;
        const char *value;
    } cases[] = {
        {R"("k" = "";)", ""},
        {R"("k" = "\n";)", "\n"},
        {R"("k" = "a\\";)", "a\\"},
        {R"("k" = "\"a\"b\"";)", "\"a\"b\""},
        {R"("k" = "'";)", "'"},
        {R"('k' = '"\'';)", "\"'"},
        {R"("k" = "x\UD83D";)", "x\xEF\xBF\xBD"},   // a high surrogate at the end
        {R"("k" = "\UD83Dx";)", "\xEF\xBF\xBDx"},   // followed by text
        {R"("k" = "\UD83D\n";)", "\xEF\xBF\xBD\n"}, // followed by an escape
        {R"("k" = "\UDE00";)", "\xEF\xBF\xBD"},     // a low one alone
        {R"("k" = "\UD83D\UD83D\UDE00";)", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
        {R"("k" = "a/*b*/c//d";)", "a/*b*/c//d"}, // no comments inside strings
        {"\"k\" = \"two\nlines\";", "two\nlines"},
        {R"(k = a$b+c;)", "a$b+c"},
    };
    for (const auto &c : cases) {
        auto t = parse_strings_table(c.text);
        ASSERT_TRUE(t.ok()) << c.text << " → " << t.error().message;
        EXPECT_EQ(value_of(*t, "k"), c.value) << c.text;
    }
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

    // UTF-16 big-endian with its mark, and both byte orders without one.
    auto big = parse_strings_table(std::string("\xFE\xFF\0\"\0k\0\"\0=\0\"\0\xE9\0\"\0;", 18));
    ASSERT_TRUE(big.ok()) << big.error().message;
    EXPECT_EQ(value_of(*big, "k"), "é");
    auto little = parse_strings_table(std::string("\"\0k\0\"\0=\0\"\0v\0\"\0;\0", 16));
    ASSERT_TRUE(little.ok()) << little.error().message;
    EXPECT_EQ(value_of(*little, "k"), "v");

    // Bytes that only look like UTF-8 (an overlong "/", an encoded surrogate) are not: the
    // table is read in the system encoding, as any other table that is not UTF-8.
    for (const char *text : {"\"k\" = \"\xC0\xAF\";", "\"k\" = \"\xED\xA0\x80\";"}) {
        auto t = parse_strings_table(text);
        ASSERT_TRUE(t.ok()) << t.error().message;
        EXPECT_EQ(value_of(*t, "k"),
                  *decode_text(std::string_view(text).substr(7, std::string_view(text).size() - 9),
                               system_encoding()))
            << text;
    }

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
