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

// The table as parse_strings_table reads it, after checking that the form a bundle keeps for
// its lookups refuses the same text with the same message, or finds the same value for every
// key and has no other key.
Result<Dictionary> read_both(std::string_view bytes) {
    auto parsed = parse_strings_table(bytes);
    auto kept = StringsTable::read(std::string(bytes));
    EXPECT_EQ(parsed.ok(), kept.ok()) << bytes;
    if (!parsed.ok() || !kept.ok()) {
        if (!parsed.ok() && !kept.ok()) {
            EXPECT_EQ(parsed.error().code, kept.error().code) << bytes;
            EXPECT_EQ(parsed.error().message, kept.error().message) << bytes;
        }
        return parsed;
    }
    EXPECT_EQ(kept->size(), parsed->size()) << bytes;
    for (const auto &entry : *parsed)
        EXPECT_EQ(kept->find(entry.key), entry.value.as<std::string>())
            << bytes << ": key " << entry.key;
    return parsed;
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
    auto t = read_both(text);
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
        auto t = read_both(c.text);
        ASSERT_TRUE(t.ok()) << c.text << " → " << t.error().message;
        EXPECT_EQ(value_of(*t, "k"), c.value) << c.text;
    }
}

TEST(StringsTable, EncodingsAreRecognised) {
    auto utf16 = read_both(utf16le_with_bom(u"\"k\" = \"Caf\u00e9\u2026\";"));
    ASSERT_TRUE(utf16.ok()) << utf16.error().message;
    EXPECT_EQ(value_of(*utf16, "k"), "Café…");

    auto bom8 = read_both("\xEF\xBB\xBF\"k\" = \"v\";");
    ASSERT_TRUE(bom8.ok());
    EXPECT_EQ(value_of(*bom8, "k"), "v");

    auto roman = read_both("\"k\" = \"Caf\x8E\xC9\";"); // not UTF-8: Mac OS Roman
    ASSERT_TRUE(roman.ok());
    EXPECT_EQ(value_of(*roman, "k"), "Café…");

    // UTF-16 big-endian with its mark, and both byte orders without one.
    auto big = read_both(std::string("\xFE\xFF\0\"\0k\0\"\0=\0\"\0\xE9\0\"\0;", 18));
    ASSERT_TRUE(big.ok()) << big.error().message;
    EXPECT_EQ(value_of(*big, "k"), "é");
    auto little = read_both(std::string("\"\0k\0\"\0=\0\"\0v\0\"\0;\0", 16));
    ASSERT_TRUE(little.ok()) << little.error().message;
    EXPECT_EQ(value_of(*little, "k"), "v");

    // Bytes that only look like UTF-8 (an overlong "/", an encoded surrogate) are not: the
    // table is read in the system encoding, as any other table that is not UTF-8.
    for (const char *text : {"\"k\" = \"\xC0\xAF\";", "\"k\" = \"\xED\xA0\x80\";"}) {
        auto t = read_both(text);
        ASSERT_TRUE(t.ok()) << t.error().message;
        EXPECT_EQ(value_of(*t, "k"),
                  *decode_text(std::string_view(text).substr(7, std::string_view(text).size() - 9),
                               system_encoding()))
            << text;
    }

    auto plist = read_both(*serialize_plist(Value(Dictionary{{"k", "v"}, {"n", 1}})));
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
        auto t = read_both(c.text);
        ASSERT_FALSE(t.ok()) << c.text;
        EXPECT_EQ(t.error().code, ErrorCode::corrupt);
        EXPECT_NE(t.error().message.find(c.line), std::string::npos)
            << c.text << " → " << t.error().message;
    }
    EXPECT_TRUE(read_both("").ok()) << "an empty table is a table";
    EXPECT_TRUE(read_both("  // only a comment").ok());
}

TEST(StringsTable, KeysWithEscapesAreFoundByTheirText) {
    const std::string text = R"("a\"b" = "quote";
"caf\U00e9" = "first";
"café" = "second";
"two\nlines";
plain = "x\ty";
"\101BC" = "octal";
)";
    ASSERT_TRUE(read_both(text).ok());
    const auto kept = StringsTable::read(text);
    ASSERT_TRUE(kept.ok()) << kept.error().message;
    EXPECT_EQ(kept->find("a\"b"), "quote");
    EXPECT_EQ(kept->find("café"), "second") << "the same key written two ways is one key";
    EXPECT_EQ(kept->find("two\nlines"), "two\nlines") << "a key standing for itself, decoded";
    EXPECT_EQ(kept->find("plain"), "x\ty");
    EXPECT_EQ(kept->find("ABC"), "octal");
    EXPECT_EQ(kept->find("a\\\"b"), std::nullopt) << "keys are looked up by their text";
    EXPECT_EQ(kept->find("caf\\U00e9"), std::nullopt);
    EXPECT_EQ(kept->size(), 5u);

    // A table kept from a text short enough to live inside its string survives being moved.
    auto tiny = StringsTable::read("k=v;");
    ASSERT_TRUE(tiny.ok());
    StringsTable moved = std::move(*tiny);
    EXPECT_EQ(moved.find("k"), "v");
    EXPECT_EQ(StringsTable().find("k"), std::nullopt) << "an empty table finds nothing";
}

TEST(StringsTable, ThePanesTableReadsTheSameBothWays) {
    const auto bytes = read_file_bytes(std::string(QD_SOURCE_DIR) +
                                       "/pane/resources/English.lproj/Quilldeck.strings");
    ASSERT_TRUE(bytes.ok()) << bytes.error().message;
    const auto table = read_both(*bytes);
    ASSERT_TRUE(table.ok()) << table.error().message;
    EXPECT_GT(table->size(), 100u);
}
