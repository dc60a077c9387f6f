// qdsessiond on a private session bus, with peer processes: Apple Events between processes,
// the process list, the front process, console notifications, the FastUserSwitch plug-in and
// the Finder's "open documents".
#include "qd_apple_events.h"
#include "qd_fast_user_switch.h"
#include "qd_launch_services.h"
#include "qd_paths.h"
#include "qd_process_manager.h"
#include "qd_run_loop.h"
#include "qd_session.h"
#include "qd_session_testing.h"
#include "qd_test_process.h"
#include "session_support.h"

#include <gtest/gtest.h>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QProcess>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace qd::session {
namespace {

using namespace qd::carbon;
using test::wait_until;
using testing::PeerProcess;
using testing::SessionDaemon;

// The peer processes answer events of this class. As the tests use them, gbac returns the short
// the peer was started with, need returns its data doubled, echo returns its parameters, and slow
// delays its answer; nope has no handler.
constexpr AEEventClass kQdtx = four_cc("qdtx");
constexpr AEKeyword kData = four_cc("data");

// Also used after a peer has stopped, to name a process that is no longer there.
ProcessSerialNumber psn_of(const PeerProcess &peer) {
    return {peer.psn_high(), peer.psn_low()};
}

// Blocks until the tool ends and returns its exit code. QProcess::execute gives a negative number
// when the tool can't be started or crashes, so that never passes for one of the codes expected
// here.
int run_qdsessionctl(const QStringList &args) {
    return QProcess::execute(QStringLiteral(QD_SESSIONCTL_PATH), args);
}

class SessionTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(testing::use_private_session_bus());
        EnsureEventLoop();
        // The daemon's system bus is one of the test's own, where the test plays logind.
        system_bus_ = new testing::ChildProcess();
        ASSERT_TRUE(system_bus_->start({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                        "--address=unix:tmpdir=/tmp", "--print-address=1"}));
        ASSERT_TRUE(system_bus_->read_line(system_bus_address_, 5000));
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system_bus_address_.c_str(), 1);
        daemon_ = new SessionDaemon(); // one for the program; ends in TearDownTestSuite
        ASSERT_TRUE(daemon_->running());
        // This test program is a process of the session too, in the background.
        ASSERT_EQ(
            RegisterCurrentProcess({"session test", four_cc("QDTS"), kApplicationType, true, {}}),
            noErr);
    }
    static void TearDownTestSuite() {
        delete daemon_;
        daemon_ = nullptr;
        delete system_bus_;
        system_bus_ = nullptr;
    }

    // Sends one event to the peer, waits for the reply and returns what AESend reports. The
    // timeout counts sixtieths of a second, so the default 600 is ten seconds. With data null the
    // event carries no kData parameter, which the missing-parameter test relies on.
    static OSErr send(const PeerProcess &peer, AEEventID id, AppleEvent &reply, long timeout = 600,
                      const AEDesc *data = nullptr) {
        AppleEvent event(kQdtx, id, AEDesc::from_psn(psn_of(peer)));
        if (data)
            event.put_param(kData, *data);
        return AESend(event, &reply, kAEWaitReply, kAENormalPriority, timeout);
    }

    static SessionDaemon *daemon_;
    static testing::ChildProcess *system_bus_;
    static std::string system_bus_address_;
};

SessionDaemon *SessionTest::daemon_ = nullptr;
testing::ChildProcess *SessionTest::system_bus_ = nullptr;
std::string SessionTest::system_bus_address_;

// logind as the daemon meets it on its system bus: records each Reboot and its argument.
class FakeLogind : public QDBusVirtualObject {
public:
    std::vector<bool> reboots;
    QString introspect(const QString &) const override { return {}; }
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        if (message.interface() != QLatin1String("org.freedesktop.login1.Manager") ||
            message.member() != QLatin1String("Reboot") || message.arguments().size() != 1)
            return false;
        reboots.push_back(message.arguments()[0].toBool());
        connection.send(message.createReply());
        return true;
    }
};

// Gone, or a zombie waiting for its parent.
bool has_exited(pid_t pid) {
    const std::string stat = qd::test::read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto end_of_name = stat.rfind(')');
    return end_of_name == std::string::npos || end_of_name + 2 >= stat.size() ||
           stat[end_of_name + 2] == 'Z';
}

TEST_F(SessionTest, EventWithShortReply) {
    PeerProcess agent;
    // The last argument is the number this peer answers to gbac; the test with two peers of one
    // signature uses it to tell who replied.
    ASSERT_TRUE(agent.start("Quilldeck Background", "TQTX", true, 1));
    AppleEvent reply;
    ASSERT_EQ(send(agent, four_cc("gbac"), reply), noErr);
    // Starts at a value other than the expected 1, so the check fails if the call leaves it
    // untouched.
    std::int16_t active = 0;
    std::size_t size = 0;
    EXPECT_EQ(reply.get_param_ptr(keyDirectObject, typeSInt16, nullptr, &active, 2, &size), noErr);
    EXPECT_EQ(active, 1);
    EXPECT_EQ(size, 2u);

    const AEDesc data = AEDesc::from_short(21);
    ASSERT_EQ(send(agent, four_cc("need"), reply, 600, &data), noErr);
    EXPECT_EQ(reply.get_param_short(keyDirectObject, active), noErr);
    EXPECT_EQ(active, 42);

    // Every descriptor kind survives the trip.
    AppleEvent echo(kQdtx, four_cc("echo"), AEDesc::from_psn(psn_of(agent)));
    AEDesc list = AEDesc::list();
    list.put_item(0, AEDesc::from_alias_path("/Applications/Tavrenholm Freshline.app"));
    // Five characters but seven bytes in UTF-8, so a conversion or a character count used as a
    // byte count on the way would show.
    list.put_item(0, AEDesc::from_utf8("Grüße"));
    echo.put_param(keyDirectObject, list);
    // The zero byte in the middle is why the length is given: handling the data as a C string
    // would cut it to one byte.
    echo.put_param(four_cc("mous"), AEDesc::from_ptr(typeWildCard, "\x01\x00\x02", 3));
    echo.put_param(four_cc("psn "), AEDesc::from_psn({0, 77}));
    // Negative and too large for 16 bits, so both a lost sign and a narrowing to a short would be
    // noticed.
    echo.put_param(four_cc("long"), AEDesc::from_long(-100000));
    echo.put_param(four_cc("TEXT"), AEDesc::from_text("Finder"));
    ASSERT_EQ(AESend(echo, &reply, kAEWaitReply, kAEHighPriority, 600), noErr);
    // The whole parameter set is compared, so the reply may not gain an extra one, such as an
    // error number, either.
    EXPECT_EQ(reply.parameters(), echo.parameters());
}

TEST_F(SessionTest, FailuresCarryTheSystemsNumbers) {
    PeerProcess agent;
    ASSERT_TRUE(agent.start("Quilldeck Background", "TQTX", true));
    AppleEvent reply;

    // A handler that needs a parameter the event lacks.
    EXPECT_EQ(send(agent, four_cc("need"), reply), errAEDescNotFound);
    // The handler's failure arrives twice, as the result of AESend and as keyErrorNumber in the
    // reply, and the two must agree.
    std::int32_t errn = 0;
    EXPECT_EQ(reply.get_param_long(keyErrorNumber, errn), noErr);
    EXPECT_EQ(errn, errAEDescNotFound);

    // No handler installed for the event.
    EXPECT_EQ(send(agent, four_cc("nope"), reply), errAEEventNotHandled);

    // No such process in the session.
    AppleEvent lost(kQdtx, four_cc("gbac"), AEDesc::from_psn({0, 0x7777}));
    EXPECT_EQ(AESend(lost, &reply, kAEWaitReply, kAENormalPriority, 60), procNotFound);
    // The missing target is reported even when no reply is wanted, and in that mode the reply
    // pointer may be null.
    EXPECT_EQ(AESend(lost, nullptr, kAENoReply, kAENormalPriority, 60), procNotFound);
}

TEST_F(SessionTest, WaitEndsWithTimeOut) {
    PeerProcess slow;
    ASSERT_TRUE(slow.start("Slowpoke", "SLOW", true));
    const AEDesc two_seconds = AEDesc::from_long(2000);
    AppleEvent reply;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(send(slow, four_cc("slow"), reply, 30, &two_seconds), errAETimeout); // 0.5 s
    const auto waited = std::chrono::steady_clock::now() - start;
    // The timeout of 30 ticks is 500 ms; 450 leaves a little slack below it. The upper bound stays
    // well under the two seconds asked of the peer, so waiting for its answer instead of timing
    // out would fail the test.
    EXPECT_GE(waited, std::chrono::milliseconds(450));
    EXPECT_LT(waited, std::chrono::milliseconds(1500));
}

TEST_F(SessionTest, EventToAProcessThatQuit) {
    PeerProcess pane;
    ASSERT_TRUE(pane.start("System Preferences", "sprf"));
    AppleEvent reply;
    // Shows that events reach this peer while it runs, so the later failure can be put down to its
    // quitting.
    ASSERT_EQ(send(pane, four_cc("gbac"), reply), noErr);
    AppleEvent quit(kCoreEventClass, kAEQuitApplication, AEDesc::from_psn(psn_of(pane)));
    ASSERT_EQ(AESend(quit, &reply, kAEWaitReply, kAENormalPriority, 600), noErr);
    EXPECT_EQ(pane.stop(), 0);
    ProcessInfo info;
    // The daemon learns of the exit a moment after it happens, hence the polling.
    ASSERT_TRUE(
        wait_until([&] { return GetProcessInformation(psn_of(pane), info) == procNotFound; }));
    // A process that was known and has gone gives connectionInvalid, unlike the serial number
    // 0x7777 in the test above, which gives procNotFound.
    EXPECT_EQ(send(pane, four_cc("gbac"), reply), connectionInvalid);
}

TEST_F(SessionTest, TwoProcessesWithTheSameSignature) {
    PeerProcess first, second;
    ASSERT_TRUE(first.start("Quilldeck Background", "TQTX", true));
    ASSERT_TRUE(second.start("Quilldeck Background", "TQTX", true, 0));
    ProcessSerialNumber psn;
    ProcessInfo info;
    ASSERT_EQ(FindProcessBySignature(four_cc("TQTX"), kApplicationType, psn, &info), noErr);
    // With two matches the search returns the one launched first.
    EXPECT_EQ(psn, psn_of(first));
    EXPECT_EQ(info.pid, first.pid());
    EXPECT_TRUE(info.background_only);
    EXPECT_TRUE(info.registered);

    // The walk is in launch order and begins with the session's Finder.
    std::vector<ProcessSerialNumber> order;
    // kNoProcess starts the walk; GetNextProcess replaces walk with the following process and
    // returns an error after the last one, which ends the loop.
    ProcessSerialNumber walk{0, kNoProcess};
    while (GetNextProcess(walk) == noErr)
        order.push_back(walk);
    // The Finder, this test program and the two peers make four. More are allowed because the
    // daemon is shared with the other tests.
    ASSERT_GE(order.size(), 4u);
    ASSERT_EQ(GetProcessInformation(order[0], info), noErr);
    EXPECT_EQ(info.signature, four_cc("FNDR"));
    EXPECT_EQ(info.type, four_cc("MACS"));
    // Turns a serial number into its place in the walk, so that launch order can be compared as
    // iterators.
    const auto at = [&order](ProcessSerialNumber p) {
        return std::find(order.begin(), order.end(), p);
    };
    EXPECT_LT(at(psn_of(first)), at(psn_of(second)));

    first.stop();
    // Type 0 leaves the type open. Once the daemon has dropped the first peer, the same signature
    // must lead to the second.
    ASSERT_TRUE(wait_until([&] {
        return FindProcessBySignature(four_cc("TQTX"), 0, psn) == noErr && psn == psn_of(second);
    }));
    AppleEvent event(kQdtx, four_cc("gbac"), AEDesc::from_signature(four_cc("TQTX")));
    AppleEvent reply;
    ASSERT_EQ(AESend(event, &reply, kAEWaitReply, kAENormalPriority, 600), noErr);
    // Starts at -1 so that the expected 0 can't be a leftover.
    std::int16_t answer = -1;
    EXPECT_EQ(reply.get_param_short(keyDirectObject, answer), noErr);
    EXPECT_EQ(answer, 0); // the second one's answer
}

TEST_F(SessionTest, FrontProcessChanges) {
    SessionWatcher watcher;
    ASSERT_TRUE(watcher.is_subscribed());
    std::vector<ProcessSerialNumber> changes;
    QObject::connect(&watcher, &SessionWatcher::frontProcessChanged,
                     [&changes](quint32 h, quint32 l) {
                         changes.push_back({h, l});
                     });

    PeerProcess safari, mail;
    ASSERT_TRUE(safari.start("Safari", "sfri"));
    ProcessSerialNumber front;
    // A launched application comes to the front; background-only ones never do.
    ASSERT_TRUE(
        wait_until([&] { return GetFrontProcess(front) == noErr && front == psn_of(safari); }));
    // Mail starts only after Safari is seen in front; without that wait the order of the two
    // launches in the expected list would not be fixed.
    ASSERT_TRUE(mail.start("Mail", "emal"));
    ASSERT_TRUE(
        wait_until([&] { return GetFrontProcess(front) == noErr && front == psn_of(mail); }));

    ASSERT_EQ(SetFrontProcess(psn_of(safari)), noErr);
    // No polling here: the change is in force by the time SetFrontProcess returns.
    ASSERT_EQ(GetFrontProcess(front), noErr);
    EXPECT_EQ(front, psn_of(safari));
    ProcessInfo info;
    ASSERT_EQ(GetProcessInformation(front, info), noErr);
    EXPECT_EQ(info.name, "Safari");
    EXPECT_EQ(info.signature, four_cc("sfri"));

    EXPECT_EQ(run_qdsessionctl({"front", "Mail"}), 0);
    ASSERT_EQ(GetFrontProcess(front), noErr);
    EXPECT_EQ(front, psn_of(mail));
    // A refusal in words and nothing else: no framework warnings around it.
    const qd::test::ProgramRun nosuch =
        qd::test::run_program(QD_SESSIONCTL_PATH, {"front", "No Such Application"});
    EXPECT_EQ(nosuch.status, 1);
    EXPECT_EQ(nosuch.err, "qdsessionctl: No Such Application: no such process\n");
    EXPECT_EQ(nosuch.out, "");
    EXPECT_EQ(SetFrontProcess({0, 0x7777}), procNotFound);

    // The front one quits: the one in front before it comes back.
    mail.stop();
    ASSERT_TRUE(
        wait_until([&] { return GetFrontProcess(front) == noErr && front == psn_of(safari); }));
    // Waited for separately, because asking for the front process can give the new answer before
    // the notification has been delivered.
    ASSERT_TRUE(wait_until([&] { return !changes.empty() && changes.back() == psn_of(safari); }));
    // In order: Safari launched, Mail launched, Safari set by SetFrontProcess, Mail by the tool,
    // Safari again after Mail quit. The exact comparison also shows that the two refused requests
    // announced nothing.
    const std::vector<ProcessSerialNumber> expected = {psn_of(safari), psn_of(mail), psn_of(safari),
                                                       psn_of(mail), psn_of(safari)};
    EXPECT_EQ(changes, expected);
}

// The Finder here is qdsessiond, which has no window: it is never the front process and never
// among the applications, although every launch through it asks to bring it forward.
TEST_F(SessionTest, TheWindowlessFinderNeverComesToTheFront) {
    PeerProcess editor;
    ASSERT_TRUE(editor.start("Editor", "EDIT"));
    ProcessSerialNumber front, finder;
    ASSERT_TRUE(
        wait_until([&] { return GetFrontProcess(front) == noErr && front == psn_of(editor); }));
    ProcessInfo info;
    ASSERT_EQ(FindProcessBySignature(four_cc("FNDR"), four_cc("MACS"), finder, &info), noErr);
    EXPECT_TRUE(info.background_only);
    EXPECT_EQ(SetFrontProcess(finder), noErr);
    EXPECT_EQ(run_qdsessionctl({"front", "Finder"}), 0);
    ASSERT_EQ(GetFrontProcess(front), noErr);
    EXPECT_EQ(front, psn_of(editor));
}

TEST_F(SessionTest, ConsoleNotificationsReachASubscriber) {
    SessionWatcher watcher;
    ASSERT_TRUE(watcher.is_subscribed());
    std::vector<bool> seen;
    QObject::connect(&watcher, &SessionWatcher::consoleChanged,
                     [&seen](bool active) { seen.push_back(active); });
    SessionClient client;
    std::uint32_t uid = 0;
    bool active = false;
    ASSERT_EQ(client.session_info(uid, active), kOK);
    EXPECT_EQ(uid, ::getuid());
    EXPECT_TRUE(active);

    EXPECT_EQ(run_qdsessionctl({"console", "off"}), 0);
    ASSERT_TRUE(wait_until([&] { return seen.size() == 1; }));
    ASSERT_EQ(client.session_info(uid, active), kOK);
    EXPECT_FALSE(active);
    EXPECT_EQ(client.set_console(false), kOK); // no change, no notification
    // Besides producing the second notification, this leaves the shared daemon with an active
    // console, which the plug-in test expects at its start.
    EXPECT_EQ(client.set_console(true), kOK);
    ASSERT_TRUE(wait_until([&] { return seen.size() == 2; }));
    // Had the repeated "off" been announced, the second element would be false.
    EXPECT_EQ(seen, (std::vector<bool>{false, true}));
    // Exit code 2 marks an argument the tool doesn't understand, as against 1 for the unknown
    // application name above.
    EXPECT_EQ(run_qdsessionctl({"console", "sideways"}), 2);
}

// Global because the plug-in takes plain function pointers without a context argument, so the
// callbacks have nowhere else to leave their result.
std::vector<int> g_switches; // 1 activated, 0 deactivated
int32_t on_activated() {
    g_switches.push_back(1);
    return 0;
}
int32_t on_deactivated() {
    g_switches.push_back(0);
    return 0;
}

TEST_F(SessionTest, FastUserSwitchPlugInOutlivesItsUnloading) {
    const std::string path = std::string(QD_FAST_USER_SWITCH_PATH);
    // RTLD_NOW resolves the module's functions at once, so an unresolved symbol fails here with a
    // readable message and not in a later call.
    void *module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << ::dlerror();
    // decltype takes the signature from the header without referring to the function itself; the
    // address comes from the loaded module.
    auto get_info =
        reinterpret_cast<decltype(&GetUserSessionInfo)>(::dlsym(module, "GetUserSessionInfo"));
    auto subscribe = reinterpret_cast<decltype(&RegisterUserSwitchNotifications)>(
        ::dlsym(module, "RegisterUserSwitchNotifications"));
    ASSERT_NE(get_info, nullptr);
    ASSERT_NE(subscribe, nullptr);

    std::uint32_t uid = 0;
    // Neither 0 nor 1, so a call that doesn't write the flag can't pass.
    std::uint8_t active = 9;
    ASSERT_EQ(get_info(&uid, &active), 0);
    EXPECT_EQ(uid, ::getuid());
    EXPECT_EQ(active, 1);
    // -50 is paramErr: a null result pointer is refused, and so is a null callback below.
    EXPECT_EQ(get_info(nullptr, &active), -50);
    EXPECT_EQ(subscribe(nullptr, on_deactivated), -50);
    // The module must keep its code mapped after the dlclose below. The notifications arrive
    // later, and delivering one through unmapped code would crash the program.
    ASSERT_EQ(subscribe(on_activated, on_deactivated), 0);
    // The agent unloads the bundle right after registering.
    ::dlclose(module);

    g_switches.clear();
    SessionClient client;
    ASSERT_EQ(client.set_console(false), kOK);
    ASSERT_TRUE(wait_until([] { return g_switches.size() == 1; }));
    // Sent only after the first callback has been seen, so the two are told apart; it also
    // restores the active console for later tests.
    ASSERT_EQ(client.set_console(true), kOK);
    ASSERT_TRUE(wait_until([] { return g_switches.size() == 2; }));
    EXPECT_EQ(g_switches, (std::vector<int>{0, 1}));
}

TEST_F(SessionTest, FinderOpensPanesInThePreferencesHost) {
    // The daemon resolves the host below this program's root, where it was started.
    const std::string host =
        cf::system_path("/Applications/System Preferences.app/Contents/MacOS/System Preferences");
    const std::string marker = cf::system_path("/pane-host-arguments");
    qd::test::write_file(host, "#!/bin/sh\necho \"$@\" >> '" + marker + "'\n");
    ::chmod(host.c_str(), 0755);
    const std::string pane = cf::system_path("/Library/PreferencePanes/Quilldeck.prefPane");
    qd::test::write_file(pane + "/Contents/Info.plist", "<plist version=\"1.0\"><dict/></plist>\n");

    // Launch Services asks the Finder.
    ASSERT_EQ(LSOpenItemAtPath(pane), noErr);
    // The launched script runs on its own, so its output may appear after LSOpenItemAtPath has
    // returned.
    EXPECT_TRUE(wait_until([&] { return qd::test::read_file(marker) == "--pane " + pane + "\n"; }));
    // A relative path is refused as a bad parameter, although the same path below the root names
    // the pane just opened.
    EXPECT_EQ(LSOpenItemAtPath("Library/PreferencePanes/Quilldeck.prefPane"), paramErr);

    // Without a host the pane cannot be shown, and it is not handed to xdg-open either.
    ::unlink(host.c_str());
    // The pane itself still exists; the file not found is the host.
    EXPECT_EQ(LSOpenItemAtPath(pane), fnfErr);
}

// "Restart" to the system process, as the updater sends it: the session's applications quit,
// then logind is asked to restart the machine (interactively). Without logind the daemon says
// so and stays.
TEST_F(SessionTest, RestartQuitsTheApplicationsAndAsksLogind) {
    QDBusConnection system =
        QDBusConnection::connectToBus(QString::fromStdString(system_bus_address_), "fake-system");
    ASSERT_TRUE(system.isConnected());
    FakeLogind logind;
    ASSERT_TRUE(system.registerVirtualObject(QStringLiteral("/org/freedesktop/login1"), &logind,
                                             QDBusConnection::SingleNode));
    ASSERT_TRUE(system.registerService(QStringLiteral("org.freedesktop.login1")));
    PeerProcess editor;
    ASSERT_TRUE(editor.start("Editor", "EDIT"));

    const AppleEvent restart(kCoreEventClass, four_cc("rest"),
                             AEDesc::from_psn({0, kSystemProcess}));
    ASSERT_EQ(AESend(restart, nullptr, kAENoReply | kAENeverInteract, kAENormalPriority,
                     kAEDefaultTimeout),
              noErr);
    EXPECT_TRUE(wait_until([&] { return logind.reboots.size() == 1; }, 10000));
    EXPECT_EQ(logind.reboots, std::vector<bool>{true});
    EXPECT_TRUE(wait_until([&] { return has_exited(editor.pid()); }, 5000))
        << "the application did not quit before the restart";

    system.unregisterService(QStringLiteral("org.freedesktop.login1"));
    QDBusConnection::disconnectFromBus("fake-system");
    AppleEvent reply;
    EXPECT_EQ(AESend(restart, &reply, kAEWaitReply, kAENormalPriority, 600), errAEEventNotHandled);
    EXPECT_EQ(logind.reboots.size(), 1u);
    EXPECT_EQ(run_qdsessionctl({"list"}), 0) << "the daemon went with the failed restart";
}

TEST_F(SessionTest, FinderOpensDocuments) {
    const qd::test::ScratchRoot scratch;
    const std::string marker = scratch.dir() + "/opened";
    // The space in the name checks that the path reaches the launch as one word.
    const std::string script = scratch.dir() + "/Launch Me";
    test::write_marker_script(script, marker);

    AppleEvent odoc(kCoreEventClass, kAEOpenDocuments, AEDesc::from_signature(four_cc("FNDR")));
    AEDesc list = AEDesc::list();
    list.put_item(0, AEDesc::from_alias_path(script));
    odoc.put_param(keyDirectObject, list);
    AppleEvent reply;
    ASSERT_EQ(AESend(odoc, &reply, kAEWaitReply, kAENormalPriority, 600), noErr);
    EXPECT_TRUE(wait_until([&] { return qd::test::read_file(marker) == "ran\n"; }));

    // No direct object at all: the Finder answers with the same error number a peer gives for its
    // missing parameter.
    AppleEvent empty(kCoreEventClass, kAEOpenDocuments, AEDesc::from_signature(four_cc("FNDR")));
    EXPECT_EQ(AESend(empty, &reply, kAEWaitReply, kAENormalPriority, 600), errAEDescNotFound);
    // A copy keeps the event and its target, so the list of files is what differs from the request
    // that worked. -43 is fnfErr.
    AppleEvent missing = odoc;
    AEDesc gone = AEDesc::list();
    gone.put_item(0, AEDesc::from_alias_path(scratch.dir() + "/not there"));
    missing.put_param(keyDirectObject, gone);
    EXPECT_EQ(AESend(missing, &reply, kAEWaitReply, kAENormalPriority, 600), -43);
}

} // namespace
} // namespace qd::session

namespace qd::session {
namespace {

// A session's bus ends with the session: a qdsessiond the bus started (D-Bus activation)
// must end with it instead of staying behind.
TEST(SessionDaemonLifetime, EndsWhenItsBusGoes) {
    testing::ChildProcess bus;
    ASSERT_TRUE(bus.start({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                           "--address=unix:tmpdir=/tmp", "--print-address=1"}));
    std::string address;
    ASSERT_TRUE(bus.read_line(address, 5000));
    // The daemon takes its bus from the environment it starts with.
    const char *outer_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string outer = outer_bus ? outer_bus : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    testing::ChildProcess daemon;
    const bool started =
        daemon.start({testing::qdsessiond_path(), "--console=manual", "--no-login-items"});
    if (outer_bus)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", outer.c_str(), 1);
    else
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_TRUE(started);
    {
        QDBusConnection connection =
            QDBusConnection::connectToBus(QString::fromStdString(address), "lifetime-test");
        ASSERT_TRUE(wait_until(
            [&] {
                return connection.interface()
                    ->isServiceRegistered(QString::fromLatin1(kServiceName))
                    .value();
            },
            5000));
    }
    QDBusConnection::disconnectFromBus("lifetime-test");
    bus.stop(1000);
    EXPECT_TRUE(wait_until([&] { return !daemon.running(); }, 5000))
        << "qdsessiond outlived its session bus";
}

} // namespace
} // namespace qd::session
