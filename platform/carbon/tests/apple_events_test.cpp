// Descriptors, coercions, the wire form, handler tables and sending through a scripted
// transport.
#include "qd_apple_events.h"
#include "qd_run_loop.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <cstring>

namespace qd::carbon {
namespace {

constexpr AEEventClass kQdtx = four_cc("qdtx");
constexpr AEKeyword kData = four_cc("data");

TEST(FourCharCode, ValueAndText) {
    // The first character lands in the top byte: 's' is 0x73, 'h' 0x68, 'o' 0x6F and 'r' 0x72.
    EXPECT_EQ(four_cc("shor"), 0x73686F72u);
    EXPECT_EQ(four_cc_string(four_cc("psn ")), "'psn '");
    // 0x41 and 0x42 print as A and B, while the unprintable bytes between them are written as hex
    // escapes.
    EXPECT_EQ(four_cc_string(0x41000142u), "'A\\x00\\x01B'");
}

// One row of the coercion table. The result is compared only where noErr is expected, so the
// failing rows leave it empty.
struct Coercion {
    const char *name;
    AEDesc from;
    DescType to;
    OSErr expected;
    AEDesc result;
};

TEST(AEDesc, Coercions) {
    // 40000 is above 32767, the largest 16-bit value, and is refused rather than wrapped. 0x8E is
    // é in Mac OS Roman. U+4E00 has no place in that encoding, so it becomes a question mark and
    // the coercion still succeeds.
    const Coercion cases[] = {
        {"shor to long", AEDesc::from_short(-7), typeSInt32, noErr, AEDesc::from_long(-7)},
        {"long to shor", AEDesc::from_long(300), typeSInt16, noErr, AEDesc::from_short(300)},
        {"long out of shor range", AEDesc::from_long(40000), typeSInt16, errAECoercionFail, {}},
        {"bool to shor", AEDesc::from_boolean(true), typeSInt16, noErr, AEDesc::from_short(1)},
        {"shor 2 to bool", AEDesc::from_short(2), typeBoolean, errAECoercionFail, {}},
        {"TEXT to utxt", AEDesc::from_text("caf\x8E"), typeUnicodeText, noErr,
         AEDesc::from_unicode_text(u"caf\u00E9")},
        {"utxt to TEXT, lossy", AEDesc::from_unicode_text(u"a\u4E00b"), typeChar, noErr,
         AEDesc::from_text("a?b")},
        {"wild card keeps", AEDesc::from_type(four_cc("mous")), typeWildCard, noErr,
         AEDesc::from_type(four_cc("mous"))},
        {"raw bytes do not become shor",
         AEDesc::from_ptr(typeWildCard, "ab", 2),
         typeSInt16,
         errAECoercionFail,
         {}},
        {"psn is no number", AEDesc::from_psn({0, 5}), typeSInt32, errAECoercionFail, {}},
    };
    for (const auto &c : cases) {
        AEDesc out;
        EXPECT_EQ(c.from.coerce(c.to, out), c.expected) << c.name;
        if (c.expected == noErr) {
            EXPECT_EQ(out, c.result) << c.name;
        }
    }
}

TEST(AEDesc, ScalarReadsAndTruncatedCopies) {
    std::int16_t s = 0;
    EXPECT_EQ(AEDesc::from_short(-2).get_short(s), noErr);
    EXPECT_EQ(s, -2);
    std::string utf8;
    EXPECT_EQ(AEDesc::from_text("Gr\x9F\xDB").get_utf8(utf8), noErr); // Mac OS Roman
    EXPECT_EQ(utf8, "Grü€");
    EXPECT_EQ(AEDesc::from_utf8("Grü€").get_text(utf8), noErr);
    EXPECT_EQ(utf8, "Gr\x9F\xDB"); // € sits at 0xDB in Mac OS Roman
    ProcessSerialNumber psn;
    EXPECT_EQ(AEDesc::from_psn({1, 2}).get_psn(psn), noErr);
    EXPECT_EQ(psn, (ProcessSerialNumber{1, 2}));
    // A failed read is reported as a coercion failure, since a short cannot be turned into a
    // process serial number.
    EXPECT_EQ(AEDesc::from_short(1).get_psn(psn), errAECoercionFail);

    // A short buffer gets the first bytes; the size says how much there was.
    const AEDesc raw = AEDesc::from_ptr(typeWildCard, "0123456789", 10);
    char buffer[4] = {};
    std::size_t size = 0;
    DescType type = 0;
    // Truncation still returns noErr, so a caller has to compare the size with its buffer to
    // notice that 6 of the 10 bytes are missing.
    EXPECT_EQ(raw.get_ptr(typeWildCard, &type, buffer, sizeof buffer, &size), noErr);
    EXPECT_EQ(std::string(buffer, 4), "0123");
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(type, typeWildCard);
}

TEST(AEDesc, ListsAndRecords) {
    AEDesc list = AEDesc::list();
    // Positions count from 1 and 0 means append. With one item in the list, 2 appends, 5 would
    // leave a gap and is refused, and the second put at 2 overwrites, which leaves a count of 2.
    EXPECT_EQ(list.put_item(0, AEDesc::from_alias_path("/tmp/a")), noErr);
    EXPECT_EQ(list.put_item(2, AEDesc::from_short(3)), noErr); // count + 1 appends
    EXPECT_EQ(list.put_item(5, AEDesc::from_short(3)), errAEBadListItem);
    EXPECT_EQ(list.put_item(2, AEDesc::from_short(4)), noErr); // replaces
    EXPECT_EQ(list.count(), 2);
    AEDesc item;
    std::string path;
    EXPECT_EQ(list.get_item(1, typeAlias, item), noErr);
    EXPECT_EQ(item.get_alias_path(path), noErr);
    EXPECT_EQ(path, "/tmp/a");
    EXPECT_EQ(list.get_item(3, typeWildCard, item), errAEBadListItem);
    // Something that is not a list fails by its type, before the position matters.
    EXPECT_EQ(AEDesc::from_short(1).put_item(0, item), errAEWrongDataType);

    // A lone alias where a list is wanted becomes a list of one.
    AEDesc one;
    EXPECT_EQ(AEDesc::from_alias_path("/x").coerce(typeAEList, one), noErr);
    EXPECT_EQ(one.count(), 1);

    AEDesc record = AEDesc::record();
    EXPECT_EQ(record.put_key(kData, AEDesc::from_short(1)), noErr);
    // A key occurs once in a record: the second put overwrites the first, so the count stays 1 and
    // a single delete is enough.
    EXPECT_EQ(record.put_key(kData, AEDesc::from_short(2)), noErr);
    EXPECT_EQ(record.count(), 1);
    EXPECT_EQ(record.get_key(four_cc("none"), typeWildCard, item), errAEDescNotFound);
    EXPECT_EQ(record.delete_key(kData), noErr);
    EXPECT_EQ(record.delete_key(kData), errAEDescNotFound);
}

// Builds an event with the shapes the wire form must carry: a process address, a number, raw
// bytes, and a list that holds an alias and a nested record. The raw bytes begin with a zero, so
// their length is passed explicitly; code that treated them as a C string would lose them all.
AppleEvent sample_event() {
    AppleEvent event(kQdtx, four_cc("rdpf"), AEDesc::from_psn({0, 0x123}));
    AEDesc list = AEDesc::list();
    list.put_item(0, AEDesc::from_alias_path("/Applications/iTunes.app"));
    AEDesc nested = AEDesc::record();
    nested.put_key(four_cc("want"), AEDesc::from_type(four_cc("prop")));
    list.put_item(0, nested);
    event.put_param(kData, AEDesc::from_short(2));
    event.put_param(keyDirectObject, list);
    event.put_param(four_cc("mous"), AEDesc::from_ptr(typeWildCard, "\0\1\2", 3));
    return event;
}

TEST(AppleEvent, WireRoundTrip) {
    const AppleEvent event = sample_event();
    AppleEvent back;
    // A failed parse stops the test here, because the comparisons below would say nothing.
    ASSERT_EQ(AppleEvent::unflatten(event.flatten(), back), noErr);
    EXPECT_EQ(back, event);
    // The id has to survive the trip because a reply is expected to carry the id of its event, as
    // WaitReplyGetsTheShortAnswer checks.
    EXPECT_EQ(back.return_id(), event.return_id());
    std::int16_t selector = 0;
    EXPECT_EQ(back.get_param_short(kData, selector), noErr);
    EXPECT_EQ(selector, 2);
}

TEST(AppleEvent, CorruptWireFormsAreRefused) {
    const std::vector<std::uint8_t> good = sample_event().flatten();
    // Every cut short form, and the form with a byte too many.
    for (std::size_t size = 0; size < good.size(); ++size) {
        // The sizes start at 0, the empty buffer, and stop one short of the full form, which is
        // valid.
        AppleEvent out;
        EXPECT_EQ(AppleEvent::unflatten({good.data(), size}, out), errAECorruptData) << size;
    }
    std::vector<std::uint8_t> longer = good;
    // The parser has to use up the whole buffer; a complete event followed by one more byte is
    // refused as well.
    longer.push_back(0);
    AppleEvent out;
    EXPECT_EQ(AppleEvent::unflatten(longer, out), errAECorruptData);

    // A list that claims a billion items.
    AppleEvent small(kQdtx, four_cc("gbac"), AEDesc::from_psn({0, 1}));
    // The empty list is the only parameter, so the flattened form ends with its item count. The
    // patch below depends on that: if the wire form gains anything after the count, it would
    // overwrite something else.
    small.put_param(keyDirectObject, AEDesc::list());
    std::vector<std::uint8_t> lying = small.flatten();
    const std::uint32_t huge = 1000000000;
    std::memcpy(lying.data() + lying.size() - 4, &huge, 4);
    EXPECT_EQ(AppleEvent::unflatten(lying, out), errAECorruptData);

    // Lists nested deeper than anything the system builds.
    AEDesc deep = AEDesc::from_short(1);
    // Each round wraps the previous value in one more list, so the short ends up 40 lists deep.
    // Building and flattening go through; it is unflatten() that sets the limit, which must stay
    // below this depth but above the nesting in sample_event().
    for (int i = 0; i < 40; ++i) {
        AEDesc outer = AEDesc::list();
        outer.put_item(0, deep);
        deep = outer;
    }
    AppleEvent nested(kQdtx, four_cc("gbac"), AEDesc::from_psn({0, 1}));
    nested.put_param(keyDirectObject, deep);
    EXPECT_EQ(AppleEvent::unflatten(nested.flatten(), out), errAECorruptData);
}

TEST(AppleEvent, MissingAndMistypedParameters) {
    AppleEvent event(kQdtx, four_cc("mnex"), AEDesc::from_psn({0, 1}));
    std::int16_t value = 7;
    EXPECT_EQ(event.get_param_short(kData, value), errAEDescNotFound);
    // A failed read leaves the caller's variable alone, so it can hold a default beforehand.
    EXPECT_EQ(value, 7);
    event.put_param(kData, AEDesc::from_text("1"));
    // Text is not parsed as a number, even when it consists of a digit.
    EXPECT_EQ(event.get_param_short(kData, value), errAECoercionFail);
    // A list cannot be made from a plain pointer and length.
    EXPECT_EQ(event.put_param_ptr(kData, typeAEList, nullptr, 0), errAEWrongDataType);
}

TEST(AEHandlerTable, DispatchByClassAndIdWithWildCards) {
    AEHandlerTable table;
    std::vector<std::intptr_t> calls;
    // The handler notes its refcon, which tells the installed entries apart: 1 for the exact pair,
    // 2 for any event of the class, 3 for anything.
    auto record = [&calls](const AppleEvent &, AppleEvent *, std::intptr_t refcon) {
        calls.push_back(refcon);
        return noErr;
    };
    ASSERT_EQ(table.install(kQdtx, four_cc("gbac"), record, 1), noErr);
    ASSERT_EQ(table.install(kQdtx, typeWildCard, record, 2), noErr);
    ASSERT_EQ(table.install(typeWildCard, typeWildCard, record, 3), noErr);
    const ProcessSerialNumber psn{0, 1};
    table.dispatch(AppleEvent(kQdtx, four_cc("gbac"), AEDesc::from_psn(psn)), nullptr);
    table.dispatch(AppleEvent(kQdtx, four_cc("wprf"), AEDesc::from_psn(psn)), nullptr);
    table.dispatch(AppleEvent(kCoreEventClass, kAEQuitApplication, AEDesc::from_psn(psn)), nullptr);
    // The most specific entry wins and runs alone. All three match the first event, yet only 1 is
    // noted; the second has no exact entry and falls to 2; the third is of another class and falls
    // to 3.
    EXPECT_EQ(calls, (std::vector<std::intptr_t>{1, 2, 3}));

    EXPECT_EQ(table.install(kQdtx, four_cc("gbac"), record, 9), noErr); // replaces
    table.dispatch(AppleEvent(kQdtx, four_cc("gbac"), AEDesc::from_psn(psn)), nullptr);
    EXPECT_EQ(calls.back(), 9);
    EXPECT_EQ(table.remove(kQdtx, four_cc("gbac")), noErr);
    // Removal wants the exact pair: the wild card entry of the same class is still installed but
    // does not count as a match.
    EXPECT_EQ(table.remove(kQdtx, four_cc("gbac")), errAEHandlerNotFound);
    // An empty handler is turned away on installation, so dispatch does not come across one.
    EXPECT_EQ(table.install(kQdtx, four_cc("null"), AEEventHandler(), 0), paramErr);
}

TEST(AEHandlerTable, FailuresReachTheReply) {
    AEHandlerTable table;
    table.install(
        kQdtx, four_cc("minf"),
        [](const AppleEvent &, AppleEvent *reply, std::intptr_t) {
            return reply ? noErr : errAEDescNotFound;
        },
        four_cc("minf"));
    const AppleEvent event(kQdtx, four_cc("minf"), AEDesc::from_psn({0, 1}));
    // Without a reply descriptor the handler fails the way the agent's does.
    EXPECT_EQ(table.dispatch(event, nullptr), errAEDescNotFound);

    AppleEvent reply;
    const AppleEvent unknown(kQdtx, four_cc("zzzz"), AEDesc::from_psn({0, 1}));
    // The error shows up twice: as the result of dispatch() and as the error number in the reply,
    // which is where a sender in another process can read it.
    EXPECT_EQ(table.dispatch(unknown, &reply), errAEEventNotHandled);
    std::int32_t errn = 0;
    EXPECT_EQ(reply.get_param_long(keyErrorNumber, errn), noErr);
    EXPECT_EQ(errn, errAEEventNotHandled);
}

// Gives each test two scripted processes, the current one and a System Preferences peer, and a
// transport that records deliveries. Both services are installed for the lifetime of the fixture;
// members are destroyed in reverse order, so the transport is taken out before the process
// manager.
class SendTest : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureEventLoop();
        auto pm = std::make_unique<ScriptedProcessManager>();
        ProcessInfo self;
        self.name = "Quilldeck Background";
        self.signature = four_cc("TQTX");
        self.background_only = true;
        self_ = pm->add(self);
        // Sends addressed to this process number are then handled locally instead of going to the
        // transport.
        pm->set_current(self_);
        ProcessInfo pane;
        pane.name = "System Preferences";
        pane.signature = four_cc("sprf");
        pane_ = pm->add(pane);
        processes_ = std::make_unique<ScopedProcessManager>(std::move(pm));
        auto transport = std::make_unique<ScriptedAETransport>();
        // The pointer is taken before ownership moves into the scoped object; it stays good as
        // long as scoped_transport_ does.
        transport_ = transport.get();
        scoped_transport_ = std::make_unique<ScopedAETransport>(std::move(transport));
    }
    // The handler installed by EventsToTheCurrentProcessRunLocally refers to a local variable of
    // that test, so it must not stay installed for later ones. In the other tests there is nothing
    // to remove and the result is ignored.
    void TearDown() override { AERemoveEventHandler(kQdtx, four_cc("self")); }

    ProcessSerialNumber self_, pane_;
    ScriptedAETransport *transport_ = nullptr;
    std::unique_ptr<ScopedProcessManager> processes_;
    std::unique_ptr<ScopedAETransport> scoped_transport_;
};

TEST_F(SendTest, WaitReplyGetsTheShortAnswer) {
    transport_->peer(pane_).install(
        kQdtx, four_cc("bdac"),
        [](const AppleEvent &, AppleEvent *reply, std::intptr_t) {
            return reply->put_param(keyDirectObject, AEDesc::from_short(1));
        },
        0);
    // Addressed by creator signature; the delivery checked below shows that it was resolved to the
    // process number of the peer.
    AppleEvent event(kQdtx, four_cc("bdac"), AEDesc::from_signature(four_cc("sprf")));
    AppleEvent reply;
    ASSERT_EQ(AESend(event, &reply, kAEWaitReply, kAEHighPriority, 300), noErr);
    std::int16_t answer = 0;
    std::size_t size = 0;
    EXPECT_EQ(reply.get_param_ptr(keyDirectObject, typeSInt16, nullptr, &answer, 2, &size), noErr);
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(reply.return_id(), event.return_id());
    ASSERT_EQ(transport_->deliveries().size(), 1u);
    EXPECT_EQ(transport_->deliveries()[0].target, pane_);
    // The transport receives the timeout in ticks as given to AESend(): 300 ticks are 5 seconds.
    EXPECT_EQ(transport_->deliveries()[0].timeout_ticks, 300);
}

TEST_F(SendTest, ResultsOfFailedSends) {
    AppleEvent reply;
    // No process with that creator.
    AppleEvent to_nobody(kQdtx, four_cc("cord"), AEDesc::from_signature(four_cc("TQDT")));
    EXPECT_EQ(AESend(to_nobody, &reply, kAEWaitReply, kAENormalPriority, kAEDefaultTimeout),
              procNotFound);
    // A peer without that handler.
    transport_->peer(pane_);
    AppleEvent unhandled(kQdtx, four_cc("cord"), AEDesc::from_psn(pane_));
    EXPECT_EQ(AESend(unhandled, &reply, kAEWaitReply, kAENormalPriority, kAEDefaultTimeout),
              errAEEventNotHandled);
    // Without a reply the sender learns nothing of the handler.
    EXPECT_EQ(AESend(unhandled, nullptr, kAENoReply, kAEHighPriority, kNoTimeOut), noErr);
    // An address of a kind nobody resolves.
    AppleEvent odd(kQdtx, four_cc("cord"), AEDesc::from_text("Finder"));
    EXPECT_EQ(AESend(odd, &reply, kAEWaitReply, kAENormalPriority, kAEDefaultTimeout),
              errAEUnknownAddressType);
    // Waiting needs a reply to fill.
    EXPECT_EQ(AESend(unhandled, nullptr, kAEWaitReply, kAENormalPriority, 60), paramErr);
}

TEST_F(SendTest, EventsToTheCurrentProcessRunLocally) {
    int calls = 0;
    AEInstallEventHandler(
        kQdtx, four_cc("self"),
        [&calls](const AppleEvent &, AppleEvent *reply, std::intptr_t) {
            ++calls;
            // The second send below asks for no reply, so the handler has to cope with a null one.
            return reply ? reply->put_param(keyDirectObject, AEDesc::from_short(5)) : noErr;
        },
        0);
    // kCurrentProcess stands for whichever process is calling. The second event names the same
    // process by its real number, and both forms have to stay local.
    AppleEvent event(kQdtx, four_cc("self"), AEDesc::from_psn({0, kCurrentProcess}));
    AppleEvent reply;
    // A send that waits runs the local handler before it returns, so the count is already 1 on the
    // next line.
    EXPECT_EQ(AESend(event, &reply, kAEWaitReply, kAENormalPriority, 60), noErr);
    EXPECT_EQ(calls, 1);
    // Queued: the handler runs from the event loop, not inside the send.
    AppleEvent again(kQdtx, four_cc("self"), AEDesc::from_psn(self_));
    EXPECT_EQ(AESend(again, nullptr, kAENoReply, kAENormalPriority, 60), noErr);
    EXPECT_EQ(calls, 1);
    // One pass of the event loop delivers the queued event and takes the count from 1 to 2.
    QCoreApplication::processEvents();
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(transport_->deliveries().empty());
}

TEST(AETimeout, TicksToMilliseconds) {
    EXPECT_EQ(ae_timeout_milliseconds(kAEDefaultTimeout), 60000);
    EXPECT_EQ(ae_timeout_milliseconds(kNoTimeOut), -1);
    // A tick is a sixtieth of a second: 30 * 1000 / 60 = 500. The default timeout comes out as a
    // full minute, and kNoTimeOut as -1, which is a marker and not a length of time.
    EXPECT_EQ(ae_timeout_milliseconds(30), 500);
}

} // namespace
} // namespace qd::carbon
