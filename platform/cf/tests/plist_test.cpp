/*
 * Checks the value types that make up a property list: numbers and their conversions, a dictionary
 * that keeps insertion order, dates, and Value, which can hold any one kind and nest containers.
 * The container tests build a tree from braces, change part of it through the pointers that as and
 * find_as give, and compare the outcome with ==. The last two tests deal with copies that share
 * memory until one is changed, and compare serialised text as well as values, so that a snapshot
 * gone stale shows up in either view. No state passes from one test to the next.
 */
#include "qd_plist.h"
#include "qd_plist_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

using namespace qd::cf;

TEST(Number, KeepsTheStoredTypeOfItsWidth) {
    EXPECT_EQ(Number(std::int8_t{5}).type(), NumberType::SInt8);
    EXPECT_EQ(Number(std::int16_t{5}).type(), NumberType::SInt16);
    EXPECT_EQ(Number(5).type(), NumberType::SInt32);
    EXPECT_EQ(Number(std::int64_t{5}).type(), NumberType::SInt64);
    EXPECT_EQ(Number(1.5f).type(), NumberType::Float32);
    EXPECT_EQ(Number(1.5).type(), NumberType::Float64);
    // CFIndex stays a type of its own: the number is made from a 64-bit integer, yet it must not
    // come back as SInt64.
    EXPECT_EQ(Number::of_type(NumberType::CFIndex, std::int64_t{3}).type(), NumberType::CFIndex);
    EXPECT_STREQ(number_type_name(NumberType::LongLong), "LongLong");
    // 99 is cast past the named enumerators, so the name lookup needs a fallback string for values
    // it doesn't know.
    EXPECT_STREQ(number_type_name(static_cast<NumberType>(99)), "Unknown Number Type");
}

TEST(Number, ConvertsLikeACastButWithoutUndefinedResults) {
    // Integers narrow by keeping the low bits: 300 is 256 + 44, so eight bits leave 44, and -1 in
    // sixteen unsigned bits is 0xFFFF.
    EXPECT_EQ(Number(300).get<std::int8_t>(), 44);
    EXPECT_EQ(Number(-1).get<std::uint16_t>(), 0xFFFF);
    EXPECT_EQ(Number(2.9).get<int>(), 2);
    EXPECT_EQ(Number(-2.9).get<int>(), -2);
    // In C++ a plain cast of a real outside the target's range, or of NaN, is undefined. Here get
    // must clamp 1e300 to the largest int32 and turn NaN into 0.
    EXPECT_EQ(Number(1e300).get<std::int32_t>(), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(Number(std::nan("")).get<std::int64_t>(), 0);
    EXPECT_DOUBLE_EQ(Number(7).get<double>(), 7.0);
}

TEST(Number, ExactOnlyWhenNothingIsLost) {
    // exact gives an optional that is empty when the value would change. 127 is the top of int8,
    // so 128 is the first integer to fail.
    EXPECT_EQ(Number(127).exact<std::int8_t>(), std::int8_t{127});
    EXPECT_FALSE(Number(128).exact<std::int8_t>());
    EXPECT_FALSE(Number(-1).exact<std::uint32_t>());
    EXPECT_EQ(Number(3.0).exact<int>(), 3);
    EXPECT_FALSE(Number(3.5).exact<int>());
    // 9.3e18 lies above the int64 maximum of about 9.22e18 but below the uint64 maximum of about
    // 1.84e19, so the same real fails as signed and passes as unsigned.
    EXPECT_FALSE(Number(9.3e18).exact<std::int64_t>());
    EXPECT_EQ(Number(9.3e18).exact<std::uint64_t>(), 9300000000000000000ull);
    // The double nearest to 0.1 has more significant bits than a float can keep, while 0.5 is a
    // power of two and survives unchanged.
    EXPECT_FALSE(Number(0.1).exact<float>());
    EXPECT_EQ(Number(0.5).exact<float>(), 0.5f);
    // 2^53 + 1 is the first positive integer a double cannot represent; it would round to a
    // neighbour, so exact has to refuse it.
    EXPECT_FALSE(Number(std::int64_t{(1ll << 53) + 1}).exact<double>());
}

TEST(Dictionary, EnumeratesInInsertionOrderAndReplacesInPlace) {
    Dictionary d;
    d.set("zeta", 1);
    d.set("alpha", 2);
    d.set("mid", 3);
    // Setting an existing key swaps its value, here even for one of another kind, and leaves the
    // key in its first position.
    d.set("zeta", "replaced");
    EXPECT_EQ(d.keys(), (std::vector<std::string>{"zeta", "alpha", "mid"}));
    EXPECT_EQ(*d.find_as<std::string>("zeta"), "replaced");
    EXPECT_EQ(d.find_as<Number>("zeta"), nullptr) << "a value of another kind counts as absent";
    // remove tells whether the key was there, so the second call on the same key gives false.
    EXPECT_TRUE(d.remove("alpha"));
    EXPECT_FALSE(d.remove("alpha"));
    EXPECT_EQ(d.keys(), (std::vector<std::string>{"zeta", "mid"}));
    EXPECT_EQ(d.find("nothing"), nullptr);
}

TEST(Dictionary, LargeDictionariesFindEveryKeyAfterRemovals) {
    Dictionary d;
    for (int i = 0; i < 1000; ++i)
        d.set("key" + std::to_string(i), i);
    // Removes 0, 3, ... 999, which is 334 keys, so 666 remain. Each removal shifts the entries
    // behind it, and lookups must still land on the right ones.
    for (int i = 0; i < 1000; i += 3)
        ASSERT_TRUE(d.remove("key" + std::to_string(i)));
    for (int i = 0; i < 1000; ++i) {
        const Number *n = d.find_as<Number>("key" + std::to_string(i));
        if (i % 3 == 0)
            EXPECT_EQ(n, nullptr) << i;
        else
            ASSERT_TRUE(n && n->get<int>() == i) << i;
    }
    // key0 is among the removed, so key1 moves up to position 0.
    EXPECT_EQ(d.key_at(0), "key1");
    EXPECT_EQ(d.size(), 666u);
}

TEST(Dictionary, ReservingKeepsEveryKeyFindable) {
    // Reserved before, between and after the index is made, for more and for fewer entries
    // than there are; the filling goes past what was reserved.
    for (std::size_t before : {0u, 5u, 20u}) {
        // Twelve combinations in all. Reserving 3 when 20 entries exist must drop nothing, and
        // reserving 100 is still too little for the 150 that follow.
        for (std::size_t reserved : {0u, 3u, 12u, 100u}) {
            Dictionary d;
            for (std::size_t i = 0; i < before; ++i)
                d.set("key" + std::to_string(i), static_cast<int>(i));
            d.reserve(reserved);
            for (std::size_t i = before; i < 150; ++i) {
                d.set("key" + std::to_string(i), static_cast<int>(i));
                // Looks up all keys so far after each insertion, so a lost key is reported at the
                // very step that lost it, not just at the end.
                for (std::size_t j = 0; j <= i; ++j)
                    ASSERT_TRUE(d.contains("key" + std::to_string(j)))
                        << j << " of " << i << " after " << before << " then " << reserved;
            }
            // By now key7 is present in all combinations, so the size stays 150 and key149 stays
            // last.
            d.set("key7", -7); // replaced, not added
            ASSERT_EQ(d.size(), 150u) << before << " then " << reserved;
            for (std::size_t i = 0; i < 150; ++i) {
                const Number *n = d.find_as<Number>("key" + std::to_string(i));
                ASSERT_TRUE(n && n->get<int>() == (i == 7 ? -7 : static_cast<int>(i)))
                    << i << " after " << before << " then " << reserved;
            }
            EXPECT_EQ(d.key_at(149), "key149");
        }
    }
}

TEST(Value, CopiesAreDeepAndMutable) {
    Dictionary inner{{"n", 1}};
    Value original(Dictionary{{"inner", inner}, {"list", Array{1, 2}}});
    Value copy = original;
    // Both changes go two levels down into the copy. If a nested container were still shared with
    // the original, its n would read 2 and its list would have 3 elements.
    copy.as<Dictionary>()->find_as<Dictionary>("inner")->set("n", 2);
    copy.as<Dictionary>()->find_as<Array>("list")->push_back(3);
    EXPECT_EQ(
        original.as<Dictionary>()->find_as<Dictionary>("inner")->find_as<Number>("n")->get<int>(),
        1);
    EXPECT_EQ(original.as<Dictionary>()->find_as<Array>("list")->size(), 2u);
    EXPECT_FALSE(copy == original);
}

TEST(Value, BooleansAreNotNumbers) {
    // A bool converts to int implicitly in C++, so Value must pick Boolean for it before any
    // numeric kind.
    Value b(true);
    EXPECT_EQ(b.kind(), Value::Kind::Boolean);
    EXPECT_TRUE(b.is<bool>());
    EXPECT_EQ(Value(1).kind(), Value::Kind::Number);
    EXPECT_STREQ(Value(Data{}).kind_name(), "Data");
}

// Deep equality: one row per rule.
struct EqualityCase {
    // Printed when the row fails, since the loop itself can't show which rule broke.
    const char *what;
    Value a, b;
    bool equal;
};

TEST(Value, DeepEquality) {
    const Dictionary d1{{"a", 1}, {"b", Array{"x", true}}};
    const Dictionary d1_reordered{{"b", Array{"x", true}}, {"a", 1}};
    const EqualityCase cases[] = {
        {"different kinds", Value("1"), Value(1), false},
        {"boolean against number", Value(true), Value(1), false},
        {"numbers of different widths", Value(std::int8_t{7}), Value(std::int64_t{7}), true},
        {"integer against equal real", Value(2), Value(2.0), true},
        {"integer against other real", Value(2), Value(2.5), false},
        {"NaN equals its copy", Value(std::nan("")), Value(std::nan("")), true},
        {"strings", Value("abc"), Value("abc"), true},
        {"strings differ in case", Value("abc"), Value("ABC"), false},
        {"data", Value(Data{1, 2}), Value(Data{1, 2}), true},
        {"data differs", Value(Data{1, 2}), Value(Data{1, 3}), false},
        {"dates", Value(Date{10}), Value(Date{10}), true},
        {"arrays in order", Value(Array{1, 2}), Value(Array{1, 2}), true},
        {"arrays out of order", Value(Array{1, 2}), Value(Array{2, 1}), false},
        {"arrays of different count", Value(Array{1}), Value(Array{1, 1}), false},
        {"empty containers of different kind", Value(Array{}), Value(Dictionary{}), false},
        {"dictionaries whatever the order", Value(d1), Value(d1_reordered), true},
        {"dictionary with extra key", Value(d1),
         Value(Dictionary{{"a", 1}, {"b", Array{"x", true}}, {"c", 0}}), false},
        {"dictionary with different nested value", Value(d1),
         Value(Dictionary{{"a", 1}, {"b", Array{"x", false}}}), false},
        {"same count, different keys", Value(Dictionary{{"a", 1}}), Value(Dictionary{{"b", 1}}),
         false},
    };
    for (const auto &c : cases) {
        // Compared in both directions because a one-sided check can miss a difference: all keys of
        // d1 are found with equal values in the dictionary with the extra key "c", and just the
        // reverse look, or a count, tells them apart.
        EXPECT_EQ(c.a == c.b, c.equal) << c.what;
        EXPECT_EQ(c.b == c.a, c.equal) << c.what << " (reversed)";
    }
}

TEST(Date, ConvertsFromUnixTime) {
    // 978307200 is the Unix time of the start of 2001 UTC, the zero point of Date. Converting back
    // adds it again: 60 + 978307200 = 978307260.
    EXPECT_DOUBLE_EQ(Date::from_unix(978307200.0).seconds_since_2001, 0.0);
    EXPECT_DOUBLE_EQ(Date{60}.unix_time(), 978307260.0);
    EXPECT_GT(Date::now().seconds_since_2001, 7e8); // after 2023
}

// Copies of containers share what they were copied from until one side changes: every side
// must still see only its own changes, through memory and through the file formats.
TEST(Value, SharedCopiesSeeOnlyTheirOwnChanges) {
    const auto xml = [](const Value &v) { return *serialize_plist(v); };
    Value original(
        Dictionary{{"inner", Dictionary{{"n", 1}, {"list", Array{1, 2}}}}, {"name", "Orbit"}});
    // Taken before any copy exists, so it is an independent record of what the copies should look
    // like.
    const std::string original_xml = xml(original);

    Value copy = original;
    // A part of a copy read through const access shares the copy's snapshot.
    Value part = *std::as_const(copy).as<Dictionary>()->find("inner");
    // Reaches two levels into the same snapshot, so original, copy, part and part_of_part now
    // overlap. The changes below are made from different sides in turn.
    Value part_of_part = *std::as_const(part).as<Dictionary>()->find("list");
    EXPECT_EQ(xml(copy), original_xml);
    EXPECT_EQ(xml(part), xml(*original.as<Dictionary>()->find("inner")));
    EXPECT_TRUE(*parse_plist(*serialize_plist(part, PlistFormat::Binary)) == part);

    // Changes the side that was copied from: the copy must keep "Orbit".
    original.as<Dictionary>()->set("name", "changed");
    EXPECT_EQ(*copy.as<Dictionary>()->find_as<std::string>("name"), "Orbit");

    // Changes the copy after part was taken out of it, so part must keep n at 1.
    copy.as<Dictionary>()->find_as<Dictionary>("inner")->set("n", 2);
    EXPECT_EQ(part.as<Dictionary>()->find_as<Number>("n")->get<int>(), 1);

    // part's list grows to three elements, while part_of_part and the list inside the copy stay at
    // two.
    part.as<Dictionary>()->find_as<Array>("list")->push_back(3);
    EXPECT_EQ(part_of_part.as<Array>()->size(), 2u);
    EXPECT_EQ(copy.as<Dictionary>()->find_as<Dictionary>("inner")->find_as<Array>("list")->size(),
              2u);

    // The last holder of a snapshot keeps it alive and can still change its part.
    copy = Value();
    part = Value();
    part_of_part.as<Array>()->push_back("own");
    EXPECT_TRUE(part_of_part == Value(Array{1, 2, "own"}));
    EXPECT_EQ(xml(part_of_part), xml(Value(Array{1, 2, "own"})));
}

TEST(Value, SharedCopiesPutIntoContainersAreTheirs) {
    Value source(Dictionary{{"k", Array{"a"}}});
    Value copy = source;
    Array holder;
    holder.push_back(copy);            // copied in
    holder.push_back(std::move(copy)); // taken over: nothing else shares its snapshot
    // Grows the source's list to a and b; both elements of holder must keep the single "a".
    source.as<Dictionary>()->find_as<Array>("k")->push_back("b");
    // Goes into the first element alone. The expected value therefore has "added" in one
    // dictionary and not in the other, though both came from the same copy.
    holder[0].as<Dictionary>()->set("added", true);
    const Value expected(
        Array{Dictionary{{"k", Array{"a"}}, {"added", true}}, Dictionary{{"k", Array{"a"}}}});
    EXPECT_TRUE(Value(holder) == expected);
    EXPECT_EQ(*serialize_plist(Value(holder)), *serialize_plist(expected));
    EXPECT_EQ(source.as<Dictionary>()->find_as<Array>("k")->size(), 2u);
}
