#include "qd_plist_file.h"
#include "qd_plist_nodes.h"

#include "qd_test_env.h"
#include "qd_test_plists.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace qd::cf;
namespace fs = std::filesystem;

namespace {

// One value of every kind, nested, with text that needs escaping and non-ASCII characters.
Value every_kind() {
    // All 256 byte values, so that NUL, bytes above 0x7F and markup characters all pass through
    // the base64 text of XML and the raw bytes of the binary form.
    Data bytes;
    for (int i = 0; i < 256; ++i)
        bytes.push_back(static_cast<std::uint8_t>(i));
    // Dates count seconds from the start of 2001, so Date{-5} lies just before that moment and
    // covers the negative side. The keys are deliberately not in sorted order, in "nested" too,
    // which lets the callers see whether a writer or reader sorts them.
    return Value(Dictionary{
        {"string", "Café… <&> \"quoted\""},
        {"empty string", ""},
        {"integer", 42},
        {"negative", std::int64_t{-9000000000}},
        {"byte", std::int8_t{-3}},
        {"real", 0.1},
        {"true", true},
        {"false", false},
        {"data", bytes},
        {"date", Date{123456789}},
        {"array", Array{1, "two", Array{}, Dictionary{}}},
        {"nested", Dictionary{{"z", 1}, {"a", Dictionary{{"deeper", Array{Date{-5}}}}}}},
    });
}

// GoogleTest builds a new fixture object for each test, so scratch belongs to one test at a time.
// path() only joins names; it creates nothing, and the tests rely on that when they need a file to
// be missing.
class PlistFile : public ::testing::Test {
protected:
    qd::test::ScratchRoot scratch;
    std::string path(const std::string &name) const { return scratch.dir() + "/" + name; }
};

} // namespace

TEST_F(PlistFile, EveryKindRoundTripsInBothFormats) {
    for (auto format : {PlistFormat::Xml, PlistFormat::Binary}) {
        const std::string file = path(format == PlistFormat::Xml ? "x.plist" : "b.plist");
        ASSERT_TRUE(write_plist(file, every_kind(), format).ok());
        const std::string bytes = qd::test::read_file(file);
        // rfind with start position 0 can match only at the very beginning: it returns 0 when the
        // file starts with the marker and npos otherwise, without searching the rest of the file.
        EXPECT_EQ(bytes.rfind(format == PlistFormat::Xml ? "<?xml" : "bplist00", 0), 0u);
        auto back = read_plist(file);
        ASSERT_TRUE(back.ok()) << back.error().message;
        EXPECT_TRUE(*back == every_kind());
        // Key order survives too.
        EXPECT_EQ(back->as<Dictionary>()->keys(), every_kind().as<Dictionary>()->keys());
        // "z" was put in before "a", so a reader or writer that sorted nested keys would give "a"
        // here.
        EXPECT_EQ(back->as<Dictionary>()->find_as<Dictionary>("nested")->key_at(0), "z");
    }
}

TEST_F(PlistFile, NumbersAndDatesKeepTheirValues) {
    // The binary form is used because it stores a date as a double, so the quarter second in
    // Date{0.25} can survive; the date text of XML has whole seconds only. The two integers are
    // the ends of the signed 64-bit range.
    const Value v(Array{std::numeric_limits<std::int64_t>::min(),
                        std::numeric_limits<std::int64_t>::max(), 1e-300, -0.0, Date{0.25}});
    auto binary = parse_plist(*serialize_plist(v, PlistFormat::Binary));
    ASSERT_TRUE(binary.ok());
    EXPECT_TRUE(*binary == v);
    // Numbers read from a file are 64-bit integers or doubles.
    EXPECT_EQ((*binary->as<Array>())[0].as<Number>()->type(), NumberType::SInt64);
    // Index 2 is 1e-300, which is far below what a 32-bit float can hold, so a narrower type would
    // lose it.
    EXPECT_EQ((*binary->as<Array>())[2].as<Number>()->type(), NumberType::Float64);
}

TEST_F(PlistFile, TopLevelScalarsAreValidPropertyLists) {
    // Serialising without a format argument gives XML.
    auto v = parse_plist(*serialize_plist(Value("just text")));
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v->as<std::string>(), "just text");
    // The same bytes are well formed, so the dictionary variant must answer wrong_type and not
    // corrupt: the two codes separate a damaged file from a sound one of the wrong shape.
    auto d = parse_plist_dictionary(*serialize_plist(Value("just text")));
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error().code, ErrorCode::wrong_type);
}

TEST_F(PlistFile, BadFilesGiveAnErrorAndStayUntouched) {
    // Both strings are sources for the truncated cases. Half of the XML leaves elements open;
    // dropping 10 bytes from the binary cuts into the 32-byte trailer at its end, which a reader
    // needs to find the root object.
    const std::string xml = *serialize_plist(every_kind());
    const std::string bin = *serialize_plist(every_kind(), PlistFormat::Binary);
    // An absent optional means that no file is created, while an empty string creates a file of
    // zero bytes; these must give different codes, not_found and corrupt. The NUL case passes its
    // length of 74 because a string made from the bare literal would stop at the NUL and become a
    // mere truncation.
    struct Case {
        const char *what;
        std::optional<std::string> contents; // nothing: no file
        ErrorCode code;
    } cases[] = {
        {"missing", std::nullopt, ErrorCode::not_found},
        {"empty", std::string(), ErrorCode::corrupt},
        {"truncated XML", xml.substr(0, xml.size() / 2), ErrorCode::corrupt},
        {"truncated binary", bin.substr(0, bin.size() - 10), ErrorCode::corrupt},
        {"not a property list", std::string("hello, world\n"), ErrorCode::corrupt},
        {"array at the top", *serialize_plist(Value(Array{1})), ErrorCode::wrong_type},
        {"NUL in XML text",
         std::string("<plist version=\"1.0\"><dict><key>k</key><string>a\0b</string></dict>"
                     "</plist>",
                     74),
         ErrorCode::corrupt},
    };
    for (const auto &c : cases) {
        const std::string file = path("bad.plist");
        // The cases share one file name, so the file of the previous case has to go first, or a
        // case without contents would find it.
        fs::remove(file);
        if (c.contents)
            qd::test::write_file(file, *c.contents);
        auto r = read_plist_dictionary(file);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().code, c.code) << c.what << ": " << r.error().message;
        // The message has to name the file, since the error code alone does not tell a caller
        // which path failed.
        EXPECT_NE(r.error().message.find(file), std::string::npos) << c.what;
        // A failed read must neither change the file nor create one that was missing.
        if (c.contents)
            EXPECT_EQ(qd::test::read_file(file), *c.contents) << c.what;
        else
            EXPECT_FALSE(fs::exists(file)) << c.what;
    }
    // A folder exists but cannot be read as a file, so it is told apart from both not_found and
    // corrupt.
    EXPECT_EQ(read_plist(scratch.dir()).error().code, ErrorCode::io) << "a folder";
}

TEST_F(PlistFile, UnencodableValuesAreRefusedNotTruncated) {
    const std::string file = path("u.plist");
    // The known contents serve as a witness: they are compared once at the end, after twelve
    // refused writes (six values in two formats), so a single write that emptied or replaced the
    // file would show.
    qd::test::write_file(file, "old");
    // Faults at the top and deep inside, after siblings that were fine.
    const Value bad_deep_string(Dictionary{
        {"ok", 1}, {"list", Array{"fine", Dictionary{{"x", 2}, {"y", std::string("a\0b", 3)}}}}});
    // 0xC3 opens a two-byte UTF-8 sequence, and here nothing follows it. The key sits behind a
    // valid sibling, so the check has to go through all keys and not just the first.
    const Value bad_deep_key(Array{Dictionary{{"a", Array{}}, {"b\xC3", 1}}});
    struct Case {
        const char *what;
        Value value;
    } cases[] = {
        {"NUL in a string", Value(std::string("a\0b", 3))},
        {"NUL in a key", Value(Dictionary{{std::string("k\0", 2), 1}})},
        {"date after 2069", Value(Array{Date{1e10}})},
        {"NUL in a nested string", bad_deep_string},
        {"key not UTF-8 in a nested dictionary", bad_deep_key},
        {"date before 1933 in a nested array", Value(Dictionary{{"d", Array{Array{Date{-3e9}}}}})},
    };
    for (const auto &c : cases) {
        // Both formats must refuse, even where the binary form could hold the value, such as a
        // date of 1e10 seconds, which it stores as a double. What can be written thus does not
        // depend on the format.
        for (auto format : {PlistFormat::Xml, PlistFormat::Binary})
            EXPECT_EQ(write_plist(file, c.value, format).status(),
                      static_cast<int>(ErrorCode::unencodable))
                << c.what;
    }
    EXPECT_EQ(qd::test::read_file(file), "old");
}

TEST_F(PlistFile, XmlOutputIsExactlyLibplistsLayout) {
    // The keys b, a, r are out of order on purpose, and the empty array and empty dictionary must
    // come out as single self-closing tags.
    const Value v(Dictionary{{"b", Array{1, Dictionary{{"z", true}, {"a", "x"}}, Array{}}},
                             {"a", Dictionary{}},
                             {"r", 0.5}});
    // The root dictionary stands at the same indent as the plist tag, and each level below it adds
    // one tab. This literal pins the layout without asking libplist, so a change in the library's
    // own output would be noticed here too.
    EXPECT_EQ(*serialize_plist(v), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                   "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                                   "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                                   "<plist version=\"1.0\">\n"
                                   "<dict>\n"
                                   "\t<key>b</key>\n"
                                   "\t<array>\n"
                                   "\t\t<integer>1</integer>\n"
                                   "\t\t<dict>\n"
                                   "\t\t\t<key>z</key>\n"
                                   "\t\t\t<true/>\n"
                                   "\t\t\t<key>a</key>\n"
                                   "\t\t\t<string>x</string>\n"
                                   "\t\t</dict>\n"
                                   "\t\t<array/>\n"
                                   "\t</array>\n"
                                   "\t<key>a</key>\n"
                                   "\t<dict/>\n"
                                   "\t<key>r</key>\n"
                                   "\t<real>0.5</real>\n"
                                   "</dict>\n"
                                   "</plist>\n");
}

namespace {

// Random trees built twice, once through the values and once straight through libplist's own
// API, so that the two writers can be held to each other.
class TwinTrees {
public:
    // The seed fixes the whole random stream, and every choice below draws from it in turn.
    // Adding, removing or reordering a draw changes the trees that all the seeds stand for.
    explicit TwinTrees(unsigned seed) : random_(seed) {}

    // Returns one tree in two forms; the caller owns the plist_t and must free it. Picks 0 to 6
    // are scalars, 7 an array and 8 a dictionary. From depth 12 on only scalars can be picked,
    // which bounds the recursion.
    std::pair<Value, plist_t> tree(int depth = 0) {
        const int pick = pick_in(0, depth >= 12 ? 6 : 8);
        if (pick == 7) {
            Array a;
            plist_t node = plist_new_array();
            // Zero to four children, so empty containers turn up as well.
            for (int i = pick_in(0, 4); i > 0; --i) {
                auto [value, child] = tree(depth + 1);
                a.push_back(std::move(value));
                // The array takes ownership of the child, which is why freeing the root later
                // frees the whole tree.
                plist_array_append_item(node, child);
            }
            return {Value(std::move(a)), node};
        }
        if (pick == 8) {
            Dictionary d;
            plist_t node = plist_new_dict();
            for (int i = pick_in(0, 4); i > 0; --i) {
                const std::string key = text();
                // A repeated key is skipped before tree() is called, so no child node is made that
                // would have no owner. The turn still counts, so the dictionary may end up smaller
                // than the number drawn.
                if (d.contains(key))
                    continue;
                auto [value, child] = tree(depth + 1);
                d.set(key, std::move(value));
                // The key goes over as a C string; that loses nothing because text() never
                // produces a NUL.
                plist_dict_set_item(node, key.c_str(), child);
            }
            return {Value(std::move(d)), node};
        }
        return scalar(pick);
    }

private:
    // Both ends are included, so callers pass the last valid index and not the size.
    int pick_in(int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random_);
    }

    std::string text() {
        // Each piece is a whole character or more, so any joining of them is valid UTF-8. The
        // piece "&amp;" checks that text which already looks escaped is escaped again, giving
        // "&amp;amp;" in the file, and "]]>" is the mark that would end a CDATA section.
        static const char *const pieces[] = {"a",  "Z",  " ", "<", ">",    "&",    "\"",  "'",
                                             "\t", "\n", "é", "…", "日本", "🖱", "]]>", "&amp;"};
        std::string out;
        // With zero pieces the result is empty, which gives empty strings and, through tree(),
        // empty keys.
        for (int i = pick_in(0, 6); i > 0; --i)
            out += pieces[pick_in(0, std::size(pieces) - 1)];
        return out;
    }

    std::pair<Value, plist_t> scalar(int pick) {
        switch (pick) {
        case 0: {
            const std::string s = text();
            return {Value(s), plist_new_string(s.c_str())};
        }
        case 1: {
            // Half of the integers come from this table, because a random 64-bit number would
            // almost never hit 0, 1 or the ends of the range. 4294967296 is the first value that
            // needs more than 32 bits.
            static const std::int64_t edges[] = {0, 1, -1, INT64_MAX, INT64_MIN, 4294967296};
            const std::int64_t i = pick_in(0, 1) ? edges[pick_in(0, std::size(edges) - 1)]
                                                 : static_cast<std::int64_t>(random_());
            // plist_new_uint takes an unsigned argument, so a negative number travels as its
            // 64-bit pattern: -1 goes in as 18446744073709551615.
            return {Value(i), plist_new_uint(static_cast<std::uint64_t>(i))};
        }
        case 2: {
            double d = 0;
            // One in four reals is an edge case, among them both zeros, the smallest subnormal
            // 5e-324, numbers around a change of notation, NaN and the infinities.
            if (pick_in(0, 3) == 0) {
                static const double edges[] = {0.0,    -0.0,     1.0,      0.1,  1e300,
                                               5e-324, -2.5,     1e17,     1e16, 123456789.125,
                                               NAN,    INFINITY, -INFINITY};
                d = edges[pick_in(0, std::size(edges) - 1)];
            } else {
                // Any 64 random bits taken as a double spread over all exponents, which a uniform
                // distribution would not do. Copying the bytes is the defined way to reinterpret
                // them.
                const std::uint64_t bits = random_();
                std::memcpy(&d, &bits, sizeof d);
            }
            // One in five goes in as a float. libplist gets the same float widened to double,
            // which is exact, so both writers must print the rounded number and not the original
            // d.
            if (pick_in(0, 4) == 0) {
                const float f = static_cast<float>(d);
                return {Value(f), plist_new_real(static_cast<double>(f))};
            }
            return {Value(d), plist_new_real(d)};
        }
        case 3: {
            const bool b = pick_in(0, 1);
            return {Value(b), plist_new_bool(b)};
        }
        case 4: {
            // Lengths 0 to 4 come up half of the time and cover each remainder modulo 3, and so
            // each form of base64 padding. Lengths up to 300 give as many as 400 base64
            // characters.
            Data bytes(static_cast<std::size_t>(pick_in(0, 1) ? pick_in(0, 4) : pick_in(0, 300)));
            for (auto &b : bytes)
                b = static_cast<std::uint8_t>(random_());
            return {Value(bytes),
                    plist_new_data(reinterpret_cast<const char *>(bytes.data()), bytes.size())};
        }
        // Picks 5 and 6 both land here. The bound of 2147483000 stays 647 seconds inside the
        // signed 32-bit range, so neither the floor nor the carry below can overflow the cast.
        default: {
            // Whole and fractional seconds over the years a file can hold.
            const double t =
                std::uniform_real_distribution<double>(-2147483000.0, 2147483000.0)(random_);
            const double seconds = pick_in(0, 1) ? std::floor(t) : t;
            // libplist wants whole seconds and microseconds apart. Floor keeps the fraction from
            // going negative: -1.25 becomes whole -2 and usec 750000, where truncation would give
            // -1 and a negative rest.
            double whole = std::floor(seconds);
            double usec = std::round((seconds - whole) * 1e6);
            // Rounding can reach a full second: a fraction of 0.9999996 becomes 1000000
            // microseconds, which is carried into whole so that usec stays below one million.
            if (usec >= 1e6) {
                whole += 1;
                usec = 0;
            }
            return {Value(Date{seconds}), plist_new_date(static_cast<std::int32_t>(whole),
                                                         static_cast<std::int32_t>(usec))};
        }
        }
    }

    // Yields 64 bits per call, which the integer and real cases use directly as a full-width
    // value. The recursion shares this one stream.
    std::mt19937_64 random_;
};

// Writes the node as XML and copies the text out of the buffer libplist allocated, which has to be
// released here. The node stays the caller's, and a null buffer gives an empty string.
std::string libplist_xml(plist_t node) {
    char *out = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(node, &out, &length);
    std::string xml = out ? std::string(out, length) : std::string();
    std::free(out);
    return xml;
}

} // namespace

TEST_F(PlistFile, XmlOutputMatchesLibplistsWriterOnRandomTrees) {
    for (unsigned seed = 1; seed <= 400; ++seed) {
        TwinTrees twins(seed);
        auto [value, node] = twins.tree();
        const std::string expected = libplist_xml(node);
        // Freed before the first assertion, because a failing ASSERT returns from the test at once
        // and would leak the tree.
        plist_free(node);
        auto written = serialize_plist(value);
        ASSERT_TRUE(written.ok()) << written.error().message;
        ASSERT_EQ(*written, expected) << "seed " << seed;
        // A tree read back writes the same bytes again.
        auto back = parse_plist(*written);
        ASSERT_TRUE(back.ok()) << back.error().message;
        ASSERT_EQ(*serialize_plist(*back), expected) << "seed " << seed;
    }
}

// What a file holds beyond what the values show (integers above the signed range, dates past
// 32-bit seconds, references of keyed archives) is written back as libplist writes it.
TEST_F(PlistFile, FilesReadAreWrittenBackAsLibplistWritesThem) {
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">";
    // The numbers sit at or past the limits: 18446744073709551615 is the largest unsigned 64-bit
    // value, 9223372036854775808 is one above the signed maximum, and 99999999999999999999 fits
    // neither. The date 2038-01-19T03:14:08Z is the first second past signed 32-bit Unix time, and
    // 1901-12-13T20:45:52Z is its lowest.
    const std::string bodies[] = {
        "<array><integer>18446744073709551615</integer><integer>-1</integer>"
        "<integer>9223372036854775808</integer><integer>-9223372036854775808</integer>"
        "<integer>99999999999999999999</integer><integer>0x10</integer></array>",
        "<array><date>2100-01-01T00:00:00Z</date><date>1800-06-30T12:00:00Z</date>"
        "<date>2038-01-19T03:14:08Z</date><date>1901-12-13T20:45:52Z</date></array>",
        "<dict><key>a&amp;b</key><string>&lt;x&gt; &#233; &#x1F5B1;</string>"
        "<key>c</key><string><![CDATA[<raw> & ]]></string><!-- note --><key>e</key><string/>"
        "</dict>",
        "<array><real>1.5e3</real><real>-0</real><real>nan</real><real>-inf</real>"
        "<true/><false/><data>AAEC\n  AwQF</data><data></data></array>",
    };
    std::vector<std::string> inputs;
    for (const auto &body : bodies)
        inputs.push_back(head + body + "</plist>");
    // A keyed archive's reference only a binary file can hold.
    plist_t archive = plist_new_dict();
    // The dictionary takes over the reference node, so the single plist_free of the archive
    // releases both.
    plist_dict_set_item(archive, "root", plist_new_uid(7));
    char *binary = nullptr;
    std::uint32_t binary_length = 0;
    plist_to_bin(archive, &binary, &binary_length);
    // Built from pointer and length because binary data can contain NUL bytes. The string holds
    // its own copy, so the buffer can be freed right after.
    inputs.emplace_back(binary, binary_length);
    std::free(binary);
    plist_free(archive);

    for (const auto &input : inputs) {
        plist_t node = nullptr;
        plist_from_memory(input.data(), static_cast<std::uint32_t>(input.size()), &node);
        ASSERT_NE(node, nullptr) << input;
        // What libplist reads and writes back is the standard here, even for input that it changes
        // on the way, such as the integer that does not fit.
        const std::string expected = libplist_xml(node);
        plist_free(node);
        auto value = parse_plist(input);
        ASSERT_TRUE(value.ok()) << value.error().message;
        EXPECT_EQ(*serialize_plist(*value), expected) << input;
    }
}

// The one-pass reader takes the forms writers make and leaves every other one to libplist;
// what it takes it must read exactly as libplist does, and a file reads the same either way.
TEST_F(PlistFile, TheOnePassReaderReadsAsLibplistDoes) {
    const std::string prolog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    const std::string doctype = "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                                "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
    const auto plist = [&](const std::string &body) {
        return prolog + doctype + "<plist version=\"1.0\">\n" + body + "\n</plist>\n";
    };
    struct Case {
        const char *what;
        std::string bytes;
        bool one_pass; // the reader of our own must take it
    } cases[] = {
        {"libplist's own file", *serialize_plist(every_kind()), true},
        {"no prolog", "<plist><dict><key>a</key><integer>1</integer></dict></plist>", true},
        {"comments and CRLF", plist("<!-- c -->\r\n<array>\r\n<!-- d --><true/>\r\n</array>"),
         true},
        {"entities and CDATA",
         plist("<dict><key>&lt;k&gt;</key><string>&amp;&quot;&apos;&#233;&#x1F5B1;"
               "<![CDATA[<raw> & ]]>tail</string></dict>"),
         true},
        {"empty forms",
         plist("<array><string/><string></string><dict/><array/><data/>"
               "<data></data><dict></dict><array></array></array>"),
         true},
        {"data with spaces", plist("<data>\n\tAAEC\n\tAwQ=\n</data>"), true},
        {"repeated key",
         plist("<dict><key>a</key><true/><key>b</key><false/><key>a</key>"
               "<integer>3</integer></dict>"),
         true},
        {"integers",
         plist("<array><integer>0</integer><integer>-1</integer>"
               "<integer>9223372036854775807</integer>"
               "<integer>-9223372036854775808</integer>"
               "<integer>18446744073709551615</integer></array>"),
         true},
        {"reals",
         plist("<array><real>1</real><real>1.5e3</real><real>-0.0</real>"
               "<real>1E-10</real><real>0.10000000000000001</real></array>"),
         true},
        {"dates",
         plist("<array><date>2024-02-29T23:59:59Z</date><date>1950-01-01T00:00:00Z</date>"
               "<date>2100-12-31T12:00:00Z</date></array>"),
         true},
        // Other writers' spellings: an editor's, Python's plistlib, hand-written files.
        {"spaces in tags",
         plist("<dict ><key >a</key ><true /><key>b</key><array\n/><key>c</key><string\t/>"
               "<key>d</key><dict></dict\r\n></dict >"),
         true},
        {"spaces around numbers and dates",
         plist("<array><integer> 7 </integer><integer>\n\t-3\n</integer><integer>+5</integer>"
               "<integer>-0</integer><real> 2.5\n</real><date> 2024-02-29T23:59:59Z </date>"
               "</array>"),
         true},
        {"real forms",
         plist("<array><real>nan</real><real>-inf</real><real>.5</real><real>1.</real>"
               "<real>+1e3</real><real>Infinity</real><real>+infinity</real><real>-NaN</real>"
               "</array>"),
         true},
        {"booleans written out", plist("<array><true></true><false ></false></array>"), true},
        {"comments in text and processing instructions",
         plist("<?editor keep?><array><string>a<!-- note -->b</string><?pi x?><true/></array>"),
         true},
        {"another doctype",
         prolog + "<!DOCTYPE plist SYSTEM \"file://localhost/System/Library/DTDs/"
                  "PropertyList.dtd\">\n<plist version=\"0.9\"><true/></plist>\n",
         true},
        // Left to libplist, whatever it makes of them.
        {"integer forms",
         plist("<array><integer>0x1F</integer><integer>010</integer><integer>5x</integer>"
               "<integer></integer><integer>99999999999999999999</integer></array>"),
         false},
        {"real forms for libplist",
         plist("<array><real>0x10</real><real>1,5</real><real>1e400</real></array>"), false},
        {"odd dates",
         plist("<array><date>2023-02-29T00:00:00Z</date>"
               "<date>2023-01-01T00:00:00.5Z</date></array>"),
         false},
        {"no plist element", prolog + "<dict><key>a</key><true/></dict>", false},
        {"processing instruction with a quote", plist("<array><?p a\"b?><true/></array>"), false},
        {"doctype with an open quote",
         prolog + "<!DOCTYPE plist SYSTEM \"x>\n<plist><true/></plist>\n", false},
        {"booleans with content", plist("<array><true>x</true></array>"), false},
        {"attributes", plist("<string id=\"1\">x</string>"), false},
        {"unknown entity", plist("<string>&nbsp;</string>"), false},
        {"bad base64", plist("<data>A=AA</data>"), false},
        {"mismatched tags", plist("<array><string>x</array></string>"), false},
        {"truncated", plist("<dict><key>a</key>").substr(0, 120), false},
        {"text after the end", plist("<true/>") + "x", false},
    };
    for (const auto &c : cases) {
        const auto fast = detail::read_xml(c.bytes);
        EXPECT_EQ(fast.has_value(), c.one_pass) << c.what;
        const auto slow = detail::read_with_libplist(c.bytes);
        const auto read = parse_plist(c.bytes);
        ASSERT_EQ(read.ok(), slow.ok()) << c.what;
        if (!read)
            continue;
        EXPECT_TRUE(*read == *slow) << c.what;
        const auto written = serialize_plist(*read), expected = serialize_plist(*slow);
        ASSERT_EQ(written.ok(), expected.ok()) << c.what;
        if (written) {
            EXPECT_EQ(*written, *expected) << c.what;
        }
    }
}

// The reader of binary files of our own takes the files writers make and leaves rarer forms
// to libplist; what it takes it reads exactly as libplist does.
TEST_F(PlistFile, TheBinaryReaderReadsAsLibplistDoes) {
    const auto binary = [](const Value &v) { return *serialize_plist(v, PlistFormat::Binary); };
    Array many;
    for (int i = 0; i < 300; ++i)
        many.push_back(Dictionary{{"n" + std::to_string(i), i}, {"Größe", i * 0.5}});
    struct Case {
        const char *what;
        std::string bytes;
        bool ours; // the reader of our own must take it
    } cases[] = {
        {"every kind", binary(every_kind()), true},
        {"text beyond the BMP", binary(Value("🖱 and 🐭")), true},
        {"many entries", binary(Value(many)), true},
        {"a float", binary(Value(1.5f)), true},
        {"a date before 2001 with a fraction", binary(Value(Date{-5.75})), false},
        {"an integer above the signed range",
         binary(
             *parse_plist(std::string("<plist><integer>18446744073709551615</integer></plist>"))),
         false},
    };
    for (const auto &c : cases) {
        ASSERT_EQ(detail::check_binary(c.bytes), detail::BinaryCheck::ok) << c.what;
        const auto ours = detail::read_binary(c.bytes);
        EXPECT_EQ(ours.has_value(), c.ours) << c.what;
        const auto slow = detail::read_with_libplist(c.bytes);
        ASSERT_TRUE(slow.ok()) << c.what;
        if (ours) {
            EXPECT_TRUE(*ours == *slow) << c.what;
        }
        const auto read = parse_plist(c.bytes);
        ASSERT_TRUE(read.ok()) << c.what;
        EXPECT_TRUE(*read == *slow) << c.what;
    }
}

// A file whose lines end in CR LF (or a CR alone) reads as one with LF line ends, in texts,
// keys and CDATA sections alike, whichever reader takes it; a CR spelled as a character
// reference stays, and so does one in a binary file.
TEST_F(PlistFile, LineEndsInTextReadAsLf) {
    const std::string prolog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                               "<plist version=\"1.0\">\r\n";
    struct Case {
        const char *what;
        std::string body;
        std::string key, text;
    } cases[] = {
        {"CR LF", "<string>first\r\nsecond\r\n</string>", "", "first\nsecond\n"},
        {"CR alone", "<string>a\rb\r\r\nc\r</string>", "", "a\nb\n\nc\n"},
        {"in a key", "<dict><key>k\r\ney</key><string>v\r\n</string></dict>", "k\ney", "v\n"},
        {"in CDATA", "<string><![CDATA[x\r\ny\rz]]>\r\n</string>", "", "x\ny\nz\n"},
        {"as a reference", "<string>a&#13;&#10;b&#xD;</string>", "", "a\r\nb\r"},
    };
    for (const auto &c : cases) {
        const std::string bytes = prolog + c.body + "\r\n</plist>\r\n";
        const auto text_of = [&](const Value &v) -> std::optional<std::string> {
            if (c.key.empty())
                return v.as<std::string>();
            const auto *dict = v.as<Dictionary>();
            const Value *found = dict ? dict->find(c.key) : nullptr;
            return found ? found->as<std::string>() : std::nullopt;
        };
        const auto read = parse_plist(bytes);
        ASSERT_TRUE(read.ok()) << c.what << ": " << read.error().message;
        EXPECT_EQ(text_of(*read), c.text) << c.what;
        const auto fast = detail::read_xml(bytes);
        ASSERT_TRUE(fast.has_value()) << c.what;
        EXPECT_EQ(text_of(*fast), c.text) << c.what;
        const auto slow = detail::read_with_libplist(bytes);
        ASSERT_TRUE(slow.ok()) << c.what;
        EXPECT_EQ(text_of(*slow), c.text) << c.what;
        // Saved again, it reads back as it was read, and no raw CR is written.
        const auto saved = serialize_plist(*read);
        ASSERT_TRUE(saved.ok());
        EXPECT_EQ(saved->find('\r'), std::string::npos) << c.what;
        EXPECT_EQ(text_of(*parse_plist(*saved)), c.text) << c.what;
    }
    const auto binary = serialize_plist(Value("a\r\nb"), PlistFormat::Binary);
    ASSERT_TRUE(binary.ok());
    EXPECT_EQ(parse_plist(*binary)->as<std::string>(), "a\r\nb");
}

// Containers nested deeper than any real file are refused as corrupt by every path, before
// anything that recurses sees them; up to the bound, files read as libplist reads them.
TEST_F(PlistFile, DeeplyNestedFilesAreCorruptNotACrash) {
    using qd::test::binary_arrays;
    using qd::test::nested_binary;
    using qd::test::nested_xml;
    constexpr unsigned kBound = detail::kMaxNesting;
    const std::string too_deep = detail::kTooDeep;
    // Objects 0 .. n-1 chained, then what is given after them.
    const auto chain = [](unsigned n, std::vector<std::vector<std::uint32_t>> more = {}) {
        std::vector<std::vector<std::uint32_t>> arrays(n);
        for (unsigned i = 0; i + 1 < n; ++i)
            arrays[i] = {i + 1};
        arrays.insert(arrays.end(), more.begin(), more.end());
        return arrays;
    };
    const auto doubling = [](unsigned n) {
        std::vector<std::vector<std::uint32_t>> arrays(n);
        for (unsigned i = 0; i + 1 < n; ++i)
            arrays[i] = {i + 1, i + 1};
        return arrays;
    };
    // {"a<NUL>b" = true}, one-byte offsets and references.
    const std::string nul_key("bplist00\xD1\x01\x02\x53"
                              "a\0b\x09"     // objects at 8, 11, 15
                              "\x08\x0B\x0F" // offset table at 16
                              "\0\0\0\0\0\0\x01\x01"
                              "\0\0\0\0\0\0\0\x03\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x10",
                              8 + 8 + 3 + 32);
    struct Case {
        const char *what;
        std::string bytes;
        std::string error; // empty: reads
    } cases[] = {
        {"XML arrays, 20000 levels", nested_xml(20000), too_deep},
        {"XML dictionaries, 20000 levels", nested_xml(20000, true), too_deep},
        {"XML at the bound", nested_xml(kBound), ""},
        {"XML dictionaries at the bound", nested_xml(kBound, true), ""},
        {"XML one past the bound", nested_xml(kBound + 1), too_deep},
        // Not UTF-8, so only libplist could read it.
        {"XML for libplist, 20000 levels", nested_xml(20000) + "<!-- \xFF -->", too_deep},
        {"XML with comments and CDATA",
         "<plist><array><!-- <array> --><string><![CDATA[<dict>]]>"
         "</string><array/></array></plist>",
         ""},
        {"binary, 20000 levels", nested_binary(20000), too_deep},
        {"binary at the bound", nested_binary(kBound), ""},
        {"binary one past the bound", nested_binary(kBound + 1), too_deep},
        // Object 0 holds the chain's head twice through object kBound: its second path is one
        // level longer than its first, and the object is walked once.
        {"binary shared, deeper the second way",
         binary_arrays(chain(kBound, {{1, kBound + 1}, {1}}), kBound), too_deep},
        {"binary shared, within the bound", binary_arrays(chain(kBound, {{1, 1}}), kBound), ""},
        // 64 levels, each array holding the next one twice: 2^64 nodes once unfolded.
        {"binary shared over and over", binary_arrays(doubling(64)), detail::kTooMany},
        {"binary shared a little", binary_arrays(doubling(18)), ""},
        {"binary key with a NUL", nul_key, detail::kHoldsNul},
        {"binary holding itself", binary_arrays({{1}, {0}}), detail::kNotAPropertyList},
        {"binary reference past the table", binary_arrays({{7}}), detail::kNotAPropertyList},
    };
    for (const auto &c : cases) {
        const auto read = parse_plist(c.bytes);
        if (c.error.empty()) {
            EXPECT_TRUE(read.ok()) << c.what << ": " << read.error().message;
            continue;
        }
        ASSERT_FALSE(read.ok()) << c.what;
        EXPECT_EQ(read.error().code, ErrorCode::corrupt) << c.what;
        EXPECT_EQ(read.error().message, c.error) << c.what;
    }
    // A file says so with its name, as for any corrupt file.
    const std::string file = path("deep.plist");
    ASSERT_TRUE(write_file_atomically(file, nested_binary(20000)).ok());
    const auto read = read_plist(file);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message, file + ": " + too_deep);
}

// libplist switches to a lookup table for dictionaries of more than 250 entries and arrays of
// more than 100; order and contents must survive on both sides of that.
TEST_F(PlistFile, LargeContainersKeepOrderAndContents) {
    Dictionary big;
    Array list;
    for (int i = 0; i < 700; ++i) {
        // Keys out of sorted order, so that insertion order is what is checked.
        big.set("k" + std::to_string(i * 7919 % 1000), Array{i, Dictionary{{"half", i * 0.5}}});
        list.push_back("item " + std::to_string(i));
    }
    // This adds entry 701 and nests a 700-element array, so both kinds of container are past their
    // thresholds in one value.
    big.set("list", list);
    const Value v(big);
    for (auto format : {PlistFormat::Xml, PlistFormat::Binary}) {
        auto back = parse_plist(*serialize_plist(v, format));
        ASSERT_TRUE(back.ok()) << back.error().message;
        EXPECT_TRUE(*back == v);
        EXPECT_EQ(back->as<Dictionary>()->keys(), big.keys());
    }
}

TEST_F(PlistFile, AtomicWriteKeepsTheModeAndLeavesNoTemporaryFile) {
    const std::string file = path("mode.plist");
    qd::test::write_file(file, "old");
    // 0640 is set explicitly so that a replacement file created with common default permissions,
    // such as 0644, would be noticed.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    ASSERT_TRUE(write_plist(file, Value(1)).ok());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask 07777 takes in the set-id and sticky bits too, so the write may not add any of
    // those either.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    // The file does not exist yet, so the mode argument decides. The expected value is 0604 with
    // the bits of umask 022 removed, which is still 0604; a stricter umask such as 077 would leave
    // 0600, so this check presumes a common one.
    ASSERT_TRUE(write_file_atomically(path("new.txt"), "x", 0604).ok());
    ASSERT_EQ(::stat(path("new.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u & ~0022u & 0777u) << "umask applies to new files";

    // Temporary files have names that start with a dot, as the test with the killed writer also
    // relies on.
    for (const auto &e : fs::directory_iterator(scratch.dir()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << "left behind: " << e.path();
}

TEST_F(PlistFile, WriteIntoAMissingFolderFails) {
    // The writer does not create missing parent folders; it reports not_found. An empty path is
    // turned down as an invalid argument instead.
    auto r = write_plist(path("no/such/folder/x.plist"), Value(1));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, ErrorCode::not_found);
    EXPECT_EQ(write_file_atomically("", "x").error().code, ErrorCode::invalid_argument);
}

// A writer killed at any moment leaves the previous file whole.
TEST_F(PlistFile, WriterKilledMidwayLeavesTheOldFileIntact) {
    const std::string file = path("big.plist");
    const Value old_value(Dictionary{{"version", "old"}});
    ASSERT_TRUE(write_plist(file, old_value).ok());
    const std::string old_bytes = qd::test::read_file(file);

    // 48 MiB of payload, about 64 MiB once in base64, makes the write last long enough for the
    // parent to see a half-written file.
    Data big(48u << 20, 0x5A);
    const Value big_value(Dictionary{{"version", "new"}, {"payload", big}});
    // Serialised before the fork, so the child spends its time on the write itself and the parent
    // knows the full size to compare against.
    const std::string bytes = *serialize_plist(big_value);

    bool killed_midway = false;
    // Catching the child midway depends on timing, so up to five tries are allowed; the first one
    // caught ends the loop.
    for (int attempt = 0; attempt < 5 && !killed_midway; ++attempt) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto r = write_file_atomically(file, bytes);
            // _exit ends the child without running exit handlers or flushing stdio buffers copied
            // from the parent, so it cannot repeat the test program's output or cleanup.
            _exit(r.ok() ? 0 : 1);
        }
        // Kill the child as soon as its temporary file has some, but not all, of the bytes.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!killed_midway && std::chrono::steady_clock::now() < deadline) {
            for (const auto &e : fs::directory_iterator(scratch.dir())) {
                const auto name = e.path().filename().string();
                std::error_code ec;
                // The file may be renamed or vanish between listing and asking its size. The
                // overload with an error code reports that instead of throwing, and such an entry
                // is skipped.
                const auto size = fs::file_size(e.path(), ec);
                if (name.starts_with(".big.plist.tmp") && !ec && size > 0 && size < bytes.size()) {
                    ::kill(child, SIGKILL);
                    killed_midway = true;
                    break;
                }
            }
            int status = 0;
            // WNOHANG returns at once while the child still runs. When it has finished, this call
            // also reaps it, so no second wait is needed on that path.
            if (!killed_midway && waitpid(child, &status, WNOHANG) == child)
                break; // finished before we caught it: try again
        }
        int status = 0;
        if (killed_midway) {
            // A blocking wait makes sure the child is gone before the file is examined, and
            // WIFSIGNALED confirms that the signal ended it and not a normal exit.
            ASSERT_EQ(waitpid(child, &status, 0), child);
            EXPECT_TRUE(WIFSIGNALED(status));
        }
        if (!killed_midway) {
            // A child that finished has put the new contents in place, so the old value is written
            // again before the next try.
            ASSERT_TRUE(write_plist(file, old_value).ok());
        }
    }
    // Without this the test could pass having never interrupted a write.
    ASSERT_TRUE(killed_midway) << "the writer always finished before it could be killed";
    EXPECT_EQ(qd::test::read_file(file), old_bytes);
    auto back = read_plist(file);
    ASSERT_TRUE(back.ok());
    EXPECT_TRUE(*back == old_value);
}

TEST_F(PlistFile, TextThatIsNotUtf8IsRefused) {
    // 0xFF cannot occur anywhere in UTF-8, whatever surrounds it.
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist><dict>"
                            "<key>a\xFF</key><string>b</string></dict></plist>";
    auto parsed = parse_plist(xml);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().code, ErrorCode::corrupt);
    // The same fault has a different code in each direction: corrupt when it comes from a file,
    // unencodable when it comes from a value in memory.
    EXPECT_EQ(serialize_plist(Value("bad \xC3")).error().code, ErrorCode::unencodable);
}

// Every way of changing a value in place, applied one after another to a value read from a
// file: after each, what gets written must read back as the value in memory, in its order.
TEST_F(PlistFile, EditsInPlaceReachTheWrittenFile) {
    const Value start(Dictionary{
        {"name", "Orbit"},
        {"nested", Dictionary{{"a", 1}, {"b", Array{"x", "y", "z"}}}},
        {"list", Array{Dictionary{{"k", 1}}, 2, Data{1, 2, 3}}},
        {"big",
         [] {
             Dictionary d; // large enough for both sides to index it by hash
             for (int i = 0; i < 600; ++i)
                 d.set("key" + std::to_string(i), i);
             return d;
         }()},
    });
    // Starting from a parsed value, not from start itself, makes the edits act on contents that
    // came from a file.
    Value v = *parse_plist(*serialize_plist(start));
    // These look the containers up afresh on each call. The edits replace, clear and move whole
    // containers, so a reference taken once could refer to something no longer in the tree.
    auto root = [&]() -> Dictionary & { return *v.as<Dictionary>(); };
    auto nested = [&]() -> Dictionary & { return *root().find_as<Dictionary>("nested"); };
    auto list = [&]() -> Array & { return *root().find_as<Array>("list"); };

    struct Edit {
        const char *what;
        std::function<void()> apply;
    };
    // The edits build on each other and must keep this order. The list goes from three elements to
    // five by the two inserts, so index 3 is then the number 2; removing "first" brings the
    // dictionary back to index 0 for the edit after it. "fresh" is needed by the later copy, and
    // the last edit replaces the root, after which the list can no longer be found.
    const Edit edits[] = {
        {"add a key to a nested dictionary", [&] { nested().set("c", Date{42}); }},
        {"replace a value by one of another kind", [&] { nested().set("a", Array{true}); }},
        {"assign through a nested value",
         [&] {
             *nested().find("b") = Dictionary{{"q", 0.5}};
         }},
        {"assign a dictionary in place",
         [&] {
             *root().find_as<Dictionary>("nested") = Dictionary{{"fresh", "yes"}, {"b", 1}};
         }},
        {"insert at the front of an array", [&] { list().insert(0, "first"); }},
        {"insert in the middle of an array",
         [&] {
             list().insert(2, Array{1, 2});
         }},
        {"assign an array element", [&] { list()[3] = std::int16_t{-7}; }},
        {"remove an array element", [&] { EXPECT_TRUE(list().remove(0)); }},
        {"change a dictionary inside an array",
         [&] { list()[0].as<Dictionary>()->set("k", "changed"); }},
        {"append to an array",
         [&] {
             list().push_back(Dictionary{{"end", true}});
         }},
        {"remove a key", [&] { EXPECT_TRUE(root().remove("name")); }},
        {"replace a key of a hashed dictionary",
         [&] { root().find_as<Dictionary>("big")->set("key300", "three hundred"); }},
        {"remove a key of a hashed dictionary",
         [&] { EXPECT_TRUE(root().find_as<Dictionary>("big")->remove("key7")); }},
        {"moving out of a container copies",
         [&] {
             // std::move has no emptying effect here: the entry in the tree must still equal what
             // was taken, so that a container never holds a hollow value.
             Value taken = std::move(*root().find("nested"));
             EXPECT_TRUE(taken == *root().find("nested"));
         }},
        {"a copy put elsewhere is independent",
         [&] {
             root().set("copy", *root().find("nested"));
             root().find_as<Dictionary>("copy")->set("fresh", "no");
             // "copy" was changed to "no" a line earlier; the source still saying "yes" shows that
             // the two do not share state.
             EXPECT_EQ(*nested().find_as<std::string>("fresh"), "yes");
         }},
        {"the whole value assigned into itself", [&] { *nested().find("b") = v; }},
        {"clear a nested array", [&] { list().clear(); }},
        {"refill the cleared array", [&] { list().push_back("again"); }},
        {"clear a nested dictionary", [&] { root().find_as<Dictionary>("copy")->clear(); }},
        {"the whole value replaced by a part of it", [&] { v = *root().find("nested"); }},
    };
    for (const auto &edit : edits) {
        edit.apply();
        auto xml = serialize_plist(v);
        ASSERT_TRUE(xml) << edit.what << ": " << xml.error().message;
        auto back = parse_plist(*xml);
        ASSERT_TRUE(back) << edit.what;
        EXPECT_TRUE(*back == v) << edit.what << "\n" << *xml;
        // Comparing the text of the value read back with the first text catches a changed key
        // order, which the comparison of values is not relied on to show.
        EXPECT_EQ(*serialize_plist(*back), *xml) << edit.what << ": order differs";
    }
}

TEST_F(PlistFile, AKeyThatCannotBeWrittenCanBeRemovedAgain) {
    Dictionary d{{"ok", 1}};
    // The explicit length keeps the NUL and the x; without it the key would be just "k" and the
    // same as the one set below.
    const std::string nul_key("k\0x", 3);
    d.set(nul_key, 2);
    d.set("k", 3); // what libplist would make of the NUL key: must stay a key of its own
    EXPECT_EQ(d.size(), 3u);
    EXPECT_EQ(d.find_as<Number>(nul_key)->get<int>(), 2);
    // The dictionary accepts such a key in memory, and only serialising refuses it, so the caller
    // can still find it, remove it and write the rest.
    EXPECT_EQ(serialize_plist(Value(d)).error().code, ErrorCode::unencodable);
    EXPECT_TRUE(d.remove(nul_key));
    auto back = parse_plist(*serialize_plist(Value(d)));
    ASSERT_TRUE(back);
    // After the removal "k" must still hold 3, which shows that the two keys were never confused.
    EXPECT_TRUE(*back == Value(Dictionary{{"ok", 1}, {"k", 3}}));
}

TEST_F(PlistFile, ARepeatedKeyKeepsItsFirstPlaceAndItsLastValue) {
    const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist><dict>"
                            "<key>a</key><integer>1</integer><key>b</key><integer>2</integer>"
                            "<key>a</key><string>last</string></dict></plist>";
    auto parsed = parse_plist(xml);
    ASSERT_TRUE(parsed);
    const Dictionary &d = *parsed->as<Dictionary>();
    // The second "a" overwrites the value at position 0 and is not added behind "b", so 1 is gone
    // and the order stays a, b.
    EXPECT_EQ(d.keys(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(*d.find_as<std::string>("a"), "last");
    EXPECT_TRUE(*parse_plist(*serialize_plist(*parsed)) == *parsed);
}

// What a file holds gets its handles when it is first used: a repeated key or a keyed-archive
// reference deep in the tree reads the same as at the top, in the value itself and in a copy
// made before anything was looked at, and each side changed keeps to itself.
TEST_F(PlistFile, ContentsReadLaterGiveWhatTheFileHeld) {
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist><dict><key>sets</key><array>"
        "<dict><key>a</key><integer>1</integer><key>b</key><integer>2</integer>"
        "<key>a</key><string>last</string></dict>"
        "<dict><key>CF$UID</key><integer>7</integer></dict>"
        "<array><string>x</string><dict/></array></array></dict></plist>";
    // Spelled out by hand: the repeated key has collapsed to one entry, and the CF$UID dictionary
    // stays an ordinary dictionary holding a number.
    const Value expected(
        Dictionary{{"sets", Array{Dictionary{{"a", "last"}, {"b", 2}}, Dictionary{{"CF$UID", 7}},
                                  Array{"x", Dictionary{}}}}});
    auto parsed = parse_plist(xml);
    ASSERT_TRUE(parsed);
    // This copy, the shared value and its part must be taken before the first lookup in parsed;
    // moved below it, they would no longer cover contents that nobody has looked at.
    const Value untouched_copy = *parsed;
    const Value shared = Value::shared(*parse_plist(xml));
    const Value part_of_shared = *shared.as<Dictionary>()->find("sets");

    const Array &sets = *parsed->as<Dictionary>()->find_as<Array>("sets");
    ASSERT_EQ(sets.size(), 3u);
    EXPECT_EQ(sets[0].as<Dictionary>()->keys(), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(*parsed == expected);
    EXPECT_TRUE(untouched_copy == expected);
    EXPECT_TRUE(shared == expected);
    EXPECT_TRUE(part_of_shared == *expected.as<Dictionary>()->find("sets"));

    // Only parsed gains a fourth element. The copy and the shared value must still equal the
    // expected three, both in memory and, for the copy, once written out.
    parsed->as<Dictionary>()->find_as<Array>("sets")->push_back("added");
    EXPECT_TRUE(untouched_copy == expected);
    EXPECT_TRUE(shared == expected);
    auto written = serialize_plist(*parsed);
    ASSERT_TRUE(written);
    auto back = parse_plist(*written);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->as<Dictionary>()->find_as<Array>("sets")->size(), 4u);
    EXPECT_TRUE(*parse_plist(*serialize_plist(untouched_copy)) == expected);
}

// Text is checked when the file is read, even where nothing looks until later: bytes that are
// not UTF-8 deep in the tree refuse the file; a character reference is read as what it spells.
TEST_F(PlistFile, TextThatIsNotUtf8IsRefusedWhereverItLies) {
    // Puts the given entries into a dictionary inside an array inside the root, behind a valid
    // sibling, so that the bad text lies well below the top.
    const auto xml = [](const std::string &inner) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist><dict><key>ok</key>"
               "<integer>1</integer><key>deep</key><array><dict>" +
               inner + "</dict></array></dict></plist>";
    };
    // One case has the bad bytes in a key and the other in a string, since both kinds of text must
    // be checked. Nothing is looked up before the refusal is expected.
    for (const std::string inner :
         {"<key>b\xC3</key><integer>1</integer>", "<key>s</key><string>caf\xFF</string>"}) {
        auto parsed = parse_plist(xml(inner));
        ASSERT_FALSE(parsed.ok()) << inner;
        EXPECT_EQ(parsed.error().code, ErrorCode::corrupt) << inner;
    }
    auto referenced = parse_plist(xml("<key>s</key><string>caf&#233;</string>"));
    ASSERT_TRUE(referenced);
    const Value &deep = *referenced->as<Dictionary>()->find("deep");
    // Character 233 is U+00E9, which takes two bytes in UTF-8: 0xC3 carries the upper bits and
    // 0xA9 the lower six.
    EXPECT_EQ(*(*deep.as<Array>())[0].as<Dictionary>()->find_as<std::string>("s"), "caf\xC3\xA9");
}
