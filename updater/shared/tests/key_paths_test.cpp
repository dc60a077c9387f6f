// Key-path lookups with kind checks and recursion, and completions by target and selector.
#include "qd_tfl_utilities.h"

#include <QObject>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using qd::cf::Array;
using qd::cf::Dictionary;
using qd::cf::Value;
using Kind = qd::cf::Value::Kind;

const Value *find(std::string_view path, const Dictionary &d, std::optional<Kind> kind,
                  bool recursive) {
    return TFLUtilities::findKey(path, d, kind, recursive);
}

TEST(KeyPaths, WalkNestedDictionariesAndCheckTheKind) {
    const Dictionary d{
        {"Info", Dictionary{{"Label", "Fix"}, {"Stop", true}}},
        {"Version", 3},
    };
    ASSERT_NE(find("Info/Label", d, Kind::String, false), nullptr);
    EXPECT_EQ(*find("Info/Label", d, Kind::String, false), Value("Fix"));
    EXPECT_EQ(*find("Info/Label", d, std::nullopt, false), Value("Fix"));
    EXPECT_NE(find("/Info/Label/", d, Kind::String, false), nullptr);
    EXPECT_EQ(find("Info/Label", d, Kind::Number, false), nullptr);
    EXPECT_EQ(find("Version", d, Kind::String, false), nullptr);
    EXPECT_EQ(find("Info/Missing", d, std::nullopt, false), nullptr);
    EXPECT_EQ(find("Version/Deeper", d, std::nullopt, false), nullptr);
    EXPECT_EQ(find("", d, std::nullopt, false), nullptr);
    const bool *stop = TFLUtilities::findKeyAs<bool>("Info/Stop", d, false);
    ASSERT_NE(stop, nullptr);
    EXPECT_TRUE(*stop);
    EXPECT_FALSE(TFLUtilities::findKeyAs<std::string>("Info/Stop", d, false).has_value());
}

TEST(KeyPaths, RecursionLooksTheWholePathUpInNestedDictionaries) {
    // "Info" is a string at the top; the path exists only one level down.
    const Dictionary d{
        {"Info", "not a dictionary"},
        {"Array", Array{Dictionary{{"Info", Dictionary{{"Label", "in an array"}}}}}},
        {"First", Dictionary{{"Info", Dictionary{{"Label", 7}}}}},
        {"Second", Dictionary{{"Deeper", Dictionary{{"Info", Dictionary{{"Label", "deep"}}}}}}},
        {"Third", Dictionary{{"Info", Dictionary{{"Label", "later"}}}}},
    };
    EXPECT_EQ(find("Info/Label", d, Kind::String, false), nullptr);
    const Value *found = find("Info/Label", d, Kind::String, true);
    ASSERT_NE(found, nullptr);
    // Enumeration order: "First" holds a number (wrong kind), "Second" holds it deeper.
    EXPECT_EQ(*found, Value("deep"));
    EXPECT_EQ(*find("Info/Label", d, Kind::Number, true), Value(7));
    EXPECT_EQ(find("Nowhere", d, std::nullopt, true), nullptr);
}

TEST(KeyPaths, RecursionStopsAtItsDepthLimit) {
    auto nested = [](int levels) {
        Value v = Dictionary{{"Key", "found"}};
        for (int i = 0; i < levels; ++i)
            v = Dictionary{{"Level", std::move(v)}};
        return *v.as<Dictionary>();
    };
    EXPECT_NE(find("Key", nested(TFLUtilities::kMaxRecursionDepth), Kind::String, true), nullptr);
    EXPECT_EQ(find("Key", nested(TFLUtilities::kMaxRecursionDepth + 1), Kind::String, true),
              nullptr);
}

class Receiver : public QObject {
    Q_OBJECT
public:
    std::vector<std::pair<int, QObject *>> calls;
public slots:
    void checkDidEnd(int status, QObject *context) { calls.emplace_back(status, context); }
    void wrongSignature(int status) { calls.emplace_back(status, nullptr); }
};

TEST(CompletionDispatch, CallsTheTargetAtOnceOrDropsTheCompletion) {
    Receiver receiver;
    QObject context;
    TFLUtilities::dispatchCompletion(-10002, &receiver, "checkDidEnd", &context);
    ASSERT_EQ(receiver.calls.size(), 1u);
    EXPECT_EQ(receiver.calls[0], std::make_pair(-10002, &context));
    TFLUtilities::dispatchCompletion(1, nullptr, "checkDidEnd", &context);
    TFLUtilities::dispatchCompletion(1, &receiver, "noSuchSlot", &context);
    TFLUtilities::dispatchCompletion(1, &receiver, "wrongSignature", &context);
    TFLUtilities::dispatchCompletion(1, &receiver, nullptr, &context);
    EXPECT_EQ(receiver.calls.size(), 1u);
}

} // namespace

#include "key_paths_test.moc"
