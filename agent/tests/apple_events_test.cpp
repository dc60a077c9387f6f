// The agent's Apple Event handlers and its events to the pane, against a scripted process
// list and transport. The end-to-end scenarios run the same protocol between real processes.
#include "agent_fixture.h"

#include "qd_agent_apple_events.h"
#include "qd_menu_extra.h"
#include "qd_process_manager.h"

#include <gmock/gmock.h>

#include <cstring>
#include <optional>

namespace qd::agent_test {
namespace {

using namespace qd::carbon;

// The handler table belongs to the whole process, so each test installs the agent's handlers and
// takes them out again. A handler left behind could let a later test pass on an earlier test's
// registration.
class AgentAppleEvents : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        ASSERT_EQ(install_apple_event_handlers(), noErr);
    }
    void TearDown() override {
        // The quit handler sits in the core event class, so the loop over kQDEventClass below does
        // not reach it and it is removed on its own.
        AERemoveEventHandler(kCoreEventClass, kAEQuitApplication);
        for (AEEventID id : {kQDMenuExtraEvent, kQDWritePrefsEvent, kQDRestoreDefaultsEvent,
                             kQDGetActiveEvent, kQDMouseInfoEvent})
            AERemoveEventHandler(kQDEventClass, id);
        AgentTest::TearDown();
    }
    // Dispatches an event as it would arrive from the pane; the handler's result.
    OSErr receive(AEEventID id, std::optional<int16_t> data, AppleEvent *reply) {
        // The event goes straight into the handler table, so no transport or process lookup takes
        // part in these tests.
        AppleEvent event(kQDEventClass, id, AEDesc::from_signature(four_cc("TQTX")));
        // Without data the parameter is left out altogether. That is a different input from 0, and
        // the handlers have to cope with both.
        if (data)
            event.put_param(keyQDData, AEDesc::from_short(*data));
        return process_event_handlers().dispatch(event, reply);
    }
    int16_t short_reply(AEEventID id, std::optional<int16_t> data = std::nullopt) {
        AppleEvent reply(kCoreEventClass, kAEAnswer, AEDesc());
        EXPECT_EQ(receive(id, data, &reply), noErr);
        // No test expects -1, so a value that was never filled in cannot pass for an answer of 0
        // or 1.
        int16_t value = -1;
        EXPECT_EQ(reply.get_param_short(keyDirectObject, value), noErr);
        return value;
    }
};

TEST_F(AgentAppleEvents, EveryEventOfThePaneHasItsHandler) {
    EXPECT_TRUE(process_event_handlers().has(kCoreEventClass, kAEQuitApplication));
    for (AEEventID id : {kQDMenuExtraEvent, kQDWritePrefsEvent, kQDRestoreDefaultsEvent,
                         kQDGetActiveEvent, kQDMouseInfoEvent})
        EXPECT_TRUE(process_event_handlers().has(kQDEventClass, id)) << four_cc_string(id);
}

TEST_F(AgentAppleEvents, AnswersBeforeTheDriverConfirmedTheUser) {
    // No tree was loaded yet: nothing to write or restore, and not active.
    EXPECT_EQ(short_reply(kQDGetActiveEvent), 0);
    EXPECT_EQ(short_reply(kQDWritePrefsEvent), 0);
    EXPECT_EQ(short_reply(kQDRestoreDefaultsEvent, 1), 0);
    // Setting the flag by hand, still without a driver, shows that the answer follows
    // background_app_active alone.
    background_app_active = true;
    EXPECT_EQ(short_reply(kQDGetActiveEvent), 1);
}

TEST_F(AgentAppleEvents, RestoreDefaultsTakesOnlyItsTwoSections) {
    start_driver();
    ASSERT_TRUE(ConnectToDriver());
    // Without a loaded tree every restore answers 0, as the test above shows. Loading it first
    // means that the zeros below come from the section number.
    pref_data = load_user_preferences();
    ASSERT_NE(pref_data, nullptr);
    const struct {
        std::optional<int16_t> what;
        int16_t answer;
    } cases[] = {{1, 1}, {2, 1}, {3, 0}, {0, 0}, {-1, 0}, {std::nullopt, 0}};
    // 99 labels the case with no parameter in a failure message; no case sends that number.
    for (const auto &c : cases)
        EXPECT_EQ(short_reply(kQDRestoreDefaultsEvent, c.what), c.answer) << c.what.value_or(99);
}

TEST_F(AgentAppleEvents, MouseInfoNeedsAReplyDescriptor) {
    start_driver();
    ASSERT_TRUE(ConnectToDriver());
    AppleEvent reply(kCoreEventClass, kAEAnswer, AEDesc());
    ASSERT_EQ(receive(kQDMouseInfoEvent, std::nullopt, &reply), noErr);
    AEDesc mouse;
    // The wildcard asks for the descriptor in whatever type it has. The next check then shows that
    // the handler stored it under typeWildCard itself.
    ASSERT_EQ(reply.get_param(keyQDMouseInfo, typeWildCard, mouse), noErr);
    EXPECT_EQ(mouse.type(), typeWildCard);
    // This has to stop the test on a mismatch, because the copy below reads sizeof(info) bytes
    // from the descriptor.
    ASSERT_EQ(mouse.data().size(), sizeof(mouse_version_info));
    mouse_version_info info{};
    std::memcpy(&info, mouse.data().data(), sizeof info);
    EXPECT_EQ(info.info_size, 180);
    EXPECT_EQ(info.driver_version, 0x0300);
    EXPECT_EQ(info.driver_revision, 1);

    // With nowhere to put the answer the handler reports an error, unlike the menu extra event
    // below, which succeeds with a null reply.
    EXPECT_EQ(receive(kQDMouseInfoEvent, std::nullopt, nullptr), errAEDescNotFound);
}

TEST_F(AgentAppleEvents, MenuExtraWishFollowsTheParameter) {
    const struct {
        std::optional<int16_t> data;
        bool visible;
    } cases[] = {{1, true}, {0, false}, {1, true}, {std::nullopt, false}, {2, false}};
    // The order of the cases matters, since menuExtraVisible carries over from one to the next.
    // The 1 before the missing parameter turns it on, so that case proves it is switched off; the
    // final 2 proves only that values other than 1 do not switch it on.
    for (const auto &c : cases) {
        EXPECT_EQ(receive(kQDMenuExtraEvent, c.data, nullptr), noErr);
        EXPECT_EQ(menuExtraVisible, c.visible) << c.data.value_or(99);
    }
}

// The events to the pane's host.
class AgentToPane : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        auto pm = std::make_unique<ScriptedProcessManager>();
        // The plain pointer is taken before ownership moves into the scope object. It is valid
        // until TearDown resets that scope.
        processes_ = pm.get();
        process_scope_.emplace(std::move(pm));
        auto transport = std::make_unique<ScriptedAETransport>();
        transport_ = transport.get();
        transport_scope_.emplace(std::move(transport));
    }
    void TearDown() override {
        // The scopes end in the reverse order of SetUp, and both before the base fixture is torn
        // down.
        transport_scope_.reset();
        process_scope_.reset();
        AgentTest::TearDown();
    }
    ProcessSerialNumber add(const char *name, OSType signature) {
        ProcessInfo info;
        info.name = name;
        info.signature = signature;
        // The path is derived from the name: "Pane One" gives "/Applications/Pane One.app", which
        // the lookup test below expects.
        info.bundle_path = std::string("/Applications/") + name + ".app";
        return processes_->add(info);
    }

    ScriptedProcessManager *processes_ = nullptr;
    ScriptedAETransport *transport_ = nullptr;
    std::optional<ScopedProcessManager> process_scope_;
    std::optional<ScopedAETransport> transport_scope_;
};

TEST_F(AgentToPane, FindsTheFirstProcessOfACreator) {
    // A process with another creator comes first, so returning simply the head of the list would
    // fail.
    add("Finder", four_cc("FNDR"));
    const ProcessSerialNumber first = add("Pane One", kQDPaneSignature);
    add("Pane Two", kQDPaneSignature);
    ProcessSerialNumber psn;
    std::string path;
    ASSERT_EQ(find_running_app_by_signature(kQDPaneSignature, &psn, &path), noErr);
    EXPECT_EQ(psn, first);
    EXPECT_EQ(path, "/Applications/Pane One.app");
    EXPECT_EQ(find_running_app_by_signature(four_cc("none"), &psn, nullptr), procNotFound);
}

TEST_F(AgentToPane, SystemPreferencesComesBeforeAPaneOfItsOwn) {
    const ProcessSerialNumber pane = add("Quilldeck", kQDPaneSignature);
    AppleEvent event;
    ASSERT_TRUE(make_cp_apple_event(kQDEventClass, kQDChordEvent, &event));
    EXPECT_EQ(event.target(), AEDesc::from_psn(pane));
    EXPECT_EQ(event.transaction_id(), kAnyTransactionID);

    // The host is added after the pane and still wins, so the target is chosen by signature and
    // not by launch order. The same event object is reused, and its old target must be replaced.
    const ProcessSerialNumber host = add("System Preferences", kSystemPreferencesSignature);
    ASSERT_TRUE(make_cp_apple_event(kQDEventClass, kQDChordEvent, &event));
    EXPECT_EQ(event.target(), AEDesc::from_psn(host));
}

TEST_F(AgentToPane, NotificationsAreSentWithoutWaiting) {
    const ProcessSerialNumber host = add("System Preferences", kSystemPreferencesSignature);
    transport_->peer(host); // answers nothing: the agent does not care
    update_mice();
    send_chord_ae_to_cp();
    send_bkg_activate_ae_to_cp();
    ASSERT_EQ(transport_->deliveries().size(), 3u);
    // The ids stand in the order of the three calls above, because deliveries are compared by
    // position.
    const AEEventID ids[] = {kQDUpdateMiceEvent, kQDChordEvent, kQDActivatedEvent};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto &d = transport_->deliveries()[i];
        EXPECT_EQ(d.target, host);
        EXPECT_EQ(d.event.event_class(), kQDEventClass);
        EXPECT_EQ(d.event.event_id(), ids[i]);
        EXPECT_FALSE(d.wants_reply);
    }
}

TEST_F(AgentToPane, NothingIsSentWithoutThePanesHost) {
    add("Finder", four_cc("FNDR"));
    update_mice();
    send_chord_ae_to_cp();
    send_bkg_activate_ae_to_cp();
    // Deactivation is the one call of the four that returns an answer, and without a host that
    // answer is false.
    EXPECT_FALSE(send_bkg_deactivate_ae_to_cp());
    EXPECT_TRUE(transport_->deliveries().empty());
}

TEST_F(AgentToPane, DeactivationIsTrueOnlyWhenThePaneAnswersOne) {
    const ProcessSerialNumber host = add("System Preferences", kSystemPreferencesSignature);
    // The value 1 counts as a short or as a long. An answer of 1 is still refused when the send
    // itself fails, as the errAETimeout case shows.
    const struct {
        const char *what;
        std::optional<AEDesc> answer;
        OSErr result;
        bool expected;
    } cases[] = {
        {"one", AEDesc::from_short(1), noErr, true},
        {"zero", AEDesc::from_short(0), noErr, false},
        {"two", AEDesc::from_short(2), noErr, false},
        {"one as a long", AEDesc::from_long(1), noErr, true},
        {"no answer", std::nullopt, noErr, false},
        {"failure with one", AEDesc::from_short(1), errAETimeout, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Deliveries pile up across the loop, so without this the count of one would fail from the
        // second case on.
        transport_->clear_deliveries();
        // Each pass installs a handler for the same event again, bound to its own case by
        // reference; the cases array outlives every send.
        transport_->peer(host).install(
            kQDEventClass, kQDDeactivatedEvent,
            [&c](const AppleEvent &, AppleEvent *reply, std::intptr_t) {
                if (c.answer && reply)
                    reply->put_param(keyDirectObject, *c.answer);
                return c.result;
            },
            0);
        EXPECT_EQ(send_bkg_deactivate_ae_to_cp(), c.expected);
        ASSERT_EQ(transport_->deliveries().size(), 1u);
        // Unlike the notifications, this event waits for its reply, so it must carry a time limit.
        EXPECT_TRUE(transport_->deliveries()[0].wants_reply);
        EXPECT_EQ(transport_->deliveries()[0].timeout_ticks, kQDDeactivateTimeoutTicks);
    }
}

} // namespace
} // namespace qd::agent_test
