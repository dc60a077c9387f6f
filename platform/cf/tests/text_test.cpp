#include "qd_text.h"

#include <gtest/gtest.h>

#include <array>

using namespace qd::cf;

TEST(Text, MacRomanRoundTrip) {
    auto roman = encode_text("Café…", Encoding::MacRoman);
    ASSERT_TRUE(roman.ok());
    EXPECT_EQ(*roman, "Caf\x8E\xC9");
    auto back = decode_text(*roman, Encoding::MacRoman);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, "Café…");
    EXPECT_EQ(*decode_text("\xC9", Encoding::MacRoman), "\xE2\x80\xA6"); // the ellipsis
    EXPECT_EQ(*encode_text("\xE2\x80\xA6", system_encoding()), "\xC9");

    // Every byte decodes, and every decoded byte encodes back to itself.
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    auto utf8 = decode_text(all, Encoding::MacRoman);
    ASSERT_TRUE(utf8.ok());
    EXPECT_EQ(*encode_text(*utf8, Encoding::MacRoman), all);
}

TEST(Text, StrictConversionsFail) {
    EXPECT_EQ(encode_text("日本", Encoding::MacRoman).error().code, ErrorCode::unencodable);
    EXPECT_EQ(encode_text("\xFF", Encoding::UTF16).error().code, ErrorCode::unencodable);
    EXPECT_EQ(decode_text("\xC3", Encoding::UTF8).error().code, ErrorCode::corrupt);
    EXPECT_EQ(encode_text("é", Encoding::ASCII).error().code, ErrorCode::unencodable);
    EXPECT_EQ(*encode_text("é", Encoding::ISOLatin1), "\xE9");
}

TEST(Text, LossyConversionPutsQuestionMarks) {
    EXPECT_EQ(encode_text_lossy("a日b€c", Encoding::MacRoman), "a?b\xDB"
                                                               "c");
    EXPECT_EQ(encode_text_lossy("x\xFFy\xE2\x82", Encoding::MacRoman), "x?y?");
    EXPECT_EQ(encode_text_lossy("日", Encoding::ASCII, '_'), "_");
    EXPECT_EQ(encode_text_lossy("", Encoding::MacRoman), "");
    const std::string u16 = encode_text_lossy("a\xFF", Encoding::UTF16LE);
    EXPECT_EQ(u16, std::string("a\0?\0", 4));
    EXPECT_EQ(decode_text_lossy("a\xFF", Encoding::UTF8), "a\xEF\xBF\xBD");
}

TEST(Text, Utf16) {
    EXPECT_EQ(utf8_to_utf16("Café😀"), u"Café😀");
    EXPECT_EQ(utf16_to_utf8(u"Café😀"), "Café😀");
    EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
    EXPECT_EQ(utf8_to_utf16("a\xFF"), u"a\uFFFD");
}

TEST(Text, FixedFieldsReportWhenTheTextDoesNotFit) {
    std::array<char, 10> field;
    field.fill('x');
    EXPECT_EQ(encode_into_field("Café…", field), FieldStatus::ok);
    EXPECT_EQ(std::string(field.data()), "Caf\x8E\xC9");
    EXPECT_EQ(field[9], '\0');
    EXPECT_EQ(decode_field(field), "Café…");

    EXPECT_EQ(encode_into_field("123456789", field), FieldStatus::ok) << "9 bytes and the NUL";
    EXPECT_EQ(encode_into_field("1234567890", field), FieldStatus::too_long);
    EXPECT_EQ(std::string(field.data(), field.size()), std::string(10, '\0'));
    EXPECT_EQ(encode_into_field("日本", field), FieldStatus::unconvertible);
    EXPECT_EQ(std::string(field.data(), field.size()), std::string(10, '\0'));

    const char unterminated[4] = {'a', 'b', 'c', 'd'};
    EXPECT_EQ(decode_field(unterminated), "abcd");
    EXPECT_EQ(max_encoded_size(5, Encoding::UTF8), 15u);
    EXPECT_EQ(max_encoded_size(5, Encoding::MacRoman), 5u);
}

TEST(Text, Utf8Validation) {
    struct Case {
        const char *bytes;
        bool valid;
    } cases[] = {
        {"plain ASCII text longer than eight bytes", true},
        {"Café… 😀", true},
        {"\xC3", false},             // cut off
        {"\xC0\xAF", false},         // overlong "/"
        {"\xE0\x80\xAF", false},     // overlong
        {"\xED\xA0\x80", false},     // surrogate
        {"\xF4\x90\x80\x80", false}, // past U+10FFFF
        {"\xEF\xBF\xBD", true},
        {"abcdefg\xFF", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}
