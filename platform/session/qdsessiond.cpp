// qdsessiond: one per login session on the session bus. Keeps the registry of the session's
// processes and the front process, this session's console state, launches the login items at
// start and stands in for the Finder's "open documents".
//
// Every caller is a process of this user: the session bus admits nobody else (see
// qd_session.h). Registrations are keyed by the caller's unique name as the bus daemon gives
// it, and its PID comes from the bus daemon too, so a process can only register itself.
#include "qd_apple_event_bus.h"
#include "qd_apple_events.h"
#include "qd_process_manager.h"
#include "qd_run_loop.h"
#include "qd_session.h"
#include "session_console.h"
#include "session_login_items.h"
#include "session_registry.h"
#include "session_x11.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCall>
#include <QDBusServiceWatcher>
#include <QDBusVirtualObject>
#include <QElapsedTimer>
#include <QFile>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <unistd.h>

namespace qd::session {
namespace {

using namespace qd::carbon;

// How long the processes of an ending session have to take their 'quit'.
constexpr int kQuitGraceMs = 3000;

// Only describes the object to callers that introspect it. Calls are dispatched by hand in
// handleMessage, so a changed method has to be changed here, in its arity check and in its reply.
// Register, for example, takes s, u, u, b, s here and is checked there against {s, u, u, b, s}.
// The ten-field structure (uusuubussb) has to agree with the way ProcessEntry is marshalled.
const char kIntrospection[] = R"xml(  <interface name="com.tavrenholm.QDSession.Processes">
    <method name="Register">
      <arg name="name" type="s" direction="in"/><arg name="signature" type="u" direction="in"/>
      <arg name="type" type="u" direction="in"/><arg name="background_only" type="b" direction="in"/>
      <arg name="bundle_path" type="s" direction="in"/>
      <arg name="process" type="(uusuubussb)" direction="out"/>
    </method>
    <method name="Unregister"/>
    <method name="List"><arg name="processes" type="a(uusuubussb)" direction="out"/></method>
    <method name="Next"><arg name="high" type="u" direction="in"/><arg name="low" type="u" direction="in"/>
      <arg name="process" type="(uusuubussb)" direction="out"/></method>
    <method name="Info"><arg name="high" type="u" direction="in"/><arg name="low" type="u" direction="in"/>
      <arg name="process" type="(uusuubussb)" direction="out"/></method>
    <method name="ForPID"><arg name="pid" type="u" direction="in"/>
      <arg name="process" type="(uusuubussb)" direction="out"/></method>
    <method name="ForBusName"><arg name="bus_name" type="s" direction="in"/>
      <arg name="process" type="(uusuubussb)" direction="out"/></method>
    <method name="Front"><arg name="process" type="(uusuubussb)" direction="out"/></method>
    <method name="SetFront"><arg name="high" type="u" direction="in"/><arg name="low" type="u" direction="in"/></method>
    <method name="SetFrontByName"><arg name="name" type="s" direction="in"/></method>
    <signal name="FrontProcessChanged"><arg name="high" type="u"/><arg name="low" type="u"/></signal>
    <signal name="ProcessLaunched"><arg name="high" type="u"/><arg name="low" type="u"/></signal>
    <signal name="ProcessTerminated"><arg name="high" type="u"/><arg name="low" type="u"/></signal>
    <signal name="ProcessChanged"><arg name="high" type="u"/><arg name="low" type="u"/></signal>
  </interface>
  <interface name="com.tavrenholm.QDSession.Console">
    <method name="GetSessionInfo"><arg name="uid" type="u" direction="out"/>
      <arg name="active" type="b" direction="out"/></method>
    <method name="SetConsole"><arg name="active" type="b" direction="in"/></method>
    <signal name="ConsoleChanged"><arg name="active" type="b"/></signal>
  </interface>
  <interface name="com.tavrenholm.QDSession.LoginItems">
    <method name="Launched"><arg name="paths" type="as" direction="out"/></method>
  </interface>
  <interface name="com.tavrenholm.QDSession.Daemon">
    <method name="Quit"/>
  </interface>
)xml";

// Names a process that never registered. The kernel ends the text in comm with a newline, which
// trimmed() removes: "xterm\n" becomes "xterm". If the process is already gone or its entry can't
// be read, the name falls back to text such as "pid 4242".
QString command_name(std::uint32_t pid) {
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return QStringLiteral("pid %1").arg(pid);
    return QString::fromLocal8Bit(comm.readAll()).trimmed();
}

class SessionService : public QDBusVirtualObject {
public:
    SessionService(QDBusConnection bus, ConsoleState::Source console_source)
        : bus_(std::move(bus)), console_(console_source),
          windows_(open_x11_active_window_source()) {
        watcher_.setConnection(bus_);
        // A process that crashes or exits without calling Unregister still loses its unique name
        // on the bus, and that loss removes it from the registry through forget.
        watcher_.setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
        QObject::connect(&watcher_, &QDBusServiceWatcher::serviceUnregistered,
                         [this](const QString &name) { forget(name); });
        QObject::connect(&console_, &ConsoleState::changed, [this](bool active) {
            emit_signal(kConsoleInterface, "ConsoleChanged", {active});
        });
        // Without an X11 source there is nothing to listen to, and the front process comes from
        // the registry's own record.
        if (windows_) {
            // Watches the source's descriptor from the main loop, so that a change of the active
            // window is announced without a client having to ask.
            window_events_ =
                std::make_unique<QSocketNotifier>(windows_->event_fd(), QSocketNotifier::Read);
            QObject::connect(window_events_.get(), &QSocketNotifier::activated,
                             [this] { follow_active_window(); });
        }
    }

    bool follows_x11() const { return windows_ != nullptr; }
    bool follows_logind() const { return console_.follows_logind(); }

    // The daemon is the session's Finder: it takes "open documents". It has no window, so it
    // is background-only: never the front process, never listed among the applications.
    void register_finder() {
        Registration finder{QStringLiteral("Finder"), four_cc("FNDR"), four_cc("MACS"), true, {}};
        bool is_new = false;
        const ProcessEntry &entry =
            registry_.add(bus_.baseService(), std::uint32_t(::getpid()), finder, is_new);
        finder_ = {entry.psn_high, entry.psn_low};
        update_front();
    }

    // Gives (0, 0) for a bus name that is not registered. The Apple event endpoint uses this to
    // turn a bus name into a process serial number.
    ProcessSerialNumber psn_of_bus_name(const QString &bus_name) const {
        const ProcessEntry *entry = registry_.find_by_bus_name(bus_name);
        return entry ? ProcessSerialNumber{entry->psn_high, entry->psn_low} : ProcessSerialNumber{};
    }

    // The session ends: every process registered in it gets 'quit', as at logout, and a
    // few seconds to take it, so that none outlives its session. The applications go first
    // and the background-only processes after them, so that an application that hands its
    // work to an agent on quitting (the preferences window saving through the agent) still
    // finds it there.
    void quit_processes(int grace_ms) {
        for (const bool background : {false, true})
            quit_processes(background, grace_ms);
    }

    void quit_processes(bool background, int grace_ms) {
        const std::vector<std::uint8_t> flat =
            AppleEvent(kCoreEventClass, kAEQuitApplication, AEDesc()).flatten();
        const QByteArray event(reinterpret_cast<const char *>(flat.data()), qsizetype(flat.size()));
        QList<QDBusPendingCall> pending;
        for (const ProcessEntry &entry : registry_.processes()) {
            if (!entry.registered || entry.bus_name.isEmpty() ||
                entry.bus_name == bus_.baseService() || entry.background_only != background)
                continue;
            QDBusMessage call = QDBusMessage::createMethodCall(
                entry.bus_name, QString::fromLatin1(kAppleEventPath),
                QString::fromLatin1(kAppleEventInterface), QStringLiteral("Send"));
            call.setArguments({event});
            call.setAutoStartService(false);
            pending << bus_.asyncCall(call, grace_ms);
        }
        // Served meanwhile: a process taking the event may ask who sent it.
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < grace_ms &&
               std::any_of(pending.begin(), pending.end(),
                           [](const QDBusPendingCall &call) { return !call.isFinished(); }))
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    }

    // An item that can't be opened is logged and the rest are still tried. Only the opened ones
    // enter launched_, which is what the Launched method returns.
    void launch_login_items() {
        for (const LoginItem &item : read_login_items()) {
            if (open_item(item.path)) {
                launched_ << QString::fromStdString(item.path);
            } else {
                std::fprintf(stderr, "qdsessiond: could not open login item %s\n",
                             item.path.c_str());
            }
        }
    }

    QString introspect(const QString &) const override {
        return QString::fromLatin1(kIntrospection);
    }

    // Picks the handler by interface, then by member. False leaves the message to QtDBus, which is
    // what happens for other interfaces and for other members of the login items and daemon
    // interfaces; the process and console handlers answer unknown members with an error of their
    // own.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        const QString iface = message.interface();
        const QString member = message.member();
        const QList<QVariant> args = message.arguments();
        QDBusMessage reply;
        if (iface == QLatin1String(kProcessesInterface))
            reply = processes_call(message, member, args);
        else if (iface == QLatin1String(kConsoleInterface))
            reply = console_call(message, member, args);
        else if (iface == QLatin1String(kLoginItemsInterface) &&
                 member == QLatin1String("Launched"))
            reply = message.createReply(QVariant(launched_));
        else if (iface == QLatin1String(kDaemonInterface) && member == QLatin1String("Quit")) {
            reply = message.createReply();
            // Queued, so that the reply is sent below before the main loop ends. The loop's end is
            // what leads main to quit the session's processes.
            QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                                      Qt::QueuedConnection);
        } else
            return false;
        // A caller may mark its call as wanting no reply. The work has been done by now either
        // way.
        if (message.isReplyRequired())
            connection.send(reply);
        return true;
    }

private:
    // Checks the number of arguments and their exact types before anything is converted. QVariant
    // would otherwise convert quietly: a string "abc" passed to SetFront would become 0 and look
    // up the wrong process instead of being refused.
    static bool arity(const QList<QVariant> &args, std::initializer_list<QMetaType> types) {
        if (args.size() != qsizetype(types.size()))
            return false;
        qsizetype i = 0;
        for (const QMetaType &type : types) {
            if (args[i++].metaType() != type)
                return false;
        }
        return true;
    }

    // Turns a lookup's result into a reply, with null becoming kErrorNoSuchProcess. The entry is
    // copied into the reply, so the pointer need not outlive this call.
    static QDBusMessage entry_reply(const QDBusMessage &message, const ProcessEntry *entry) {
        if (!entry)
            return message.createErrorReply(QString::fromLatin1(kErrorNoSuchProcess),
                                            QStringLiteral("no such process"));
        return message.createReply(QVariant::fromValue(*entry));
    }

    static QDBusMessage bad_args(const QDBusMessage &message) {
        return message.createErrorReply(QString::fromLatin1(kErrorInvalidArgs),
                                        QStringLiteral("invalid arguments"));
    }

    QDBusMessage processes_call(const QDBusMessage &message, const QString &member,
                                const QList<QVariant> &args) {
        const QMetaType u = QMetaType::fromType<uint>();
        const QMetaType s = QMetaType::fromType<QString>();
        const QMetaType b = QMetaType::fromType<bool>();
        if (member == QLatin1String("Register")) {
            if (!arity(args, {s, u, u, b, s}))
                return bad_args(message);
            Registration r{args[0].toString(), args[1].toUInt(), args[2].toUInt(), args[3].toBool(),
                           args[4].toString()};
            if (!registration_is_valid(r))
                return bad_args(message);
            const QString caller = message.service();
            const std::uint32_t pid = bus_.interface()->servicePid(caller).value();
            const ProcessEntry *existing = registry_.find_by_bus_name(caller);
            const std::optional<ProcessEntry> before =
                existing ? std::optional<ProcessEntry>(*existing) : std::nullopt;
            bool is_new = false;
            const ProcessEntry entry = registry_.add(caller, pid, r, is_new);
            if (is_new) {
                watcher_.addWatchedService(caller);
                emit_signal(kProcessesInterface, "ProcessLaunched",
                            {entry.psn_high, entry.psn_low});
            } else if (before != entry) {
                // Clients keep what they were told about a process until they hear otherwise.
                emit_signal(kProcessesInterface, "ProcessChanged", {entry.psn_high, entry.psn_low});
            }
            update_front();
            return message.createReply(QVariant::fromValue(entry));
        }
        if (member == QLatin1String("Unregister")) {
            forget(message.service());
            return message.createReply();
        }
        if (member == QLatin1String("List"))
            return message.createReply(QVariant::fromValue(registry_.processes()));
        if (member == QLatin1String("Next") || member == QLatin1String("Info")) {
            if (!arity(args, {u, u}))
                return bad_args(message);
            const std::uint32_t high = args[0].toUInt(), low = args[1].toUInt();
            // The system process is the session's own: this daemon, as the Finder.
            if (member == QLatin1String("Info") && high == 0 && low == qd::carbon::kSystemProcess)
                return entry_reply(message,
                                   registry_.find(finder_.highLongOfPSN, finder_.lowLongOfPSN));
            return entry_reply(message, member == QLatin1String("Next")
                                            ? registry_.next(high, low)
                                            : registry_.find(high, low));
        }
        if (member == QLatin1String("ForPID")) {
            if (!arity(args, {u}))
                return bad_args(message);
            return entry_reply(message, registry_.find_by_pid(args[0].toUInt()));
        }
        if (member == QLatin1String("ForBusName")) {
            if (!arity(args, {s}))
                return bad_args(message);
            return entry_reply(message, registry_.find_by_bus_name(args[0].toString()));
        }
        if (member == QLatin1String("Front")) {
            // Announced before the answer, so that an answer is never newer than the
            // notifications sent before it.
            return entry_reply(message, update_front());
        }
        if (member == QLatin1String("SetFront")) {
            if (!arity(args, {u, u}))
                return bad_args(message);
            const ProcessEntry *entry = registry_.find(args[0].toUInt(), args[1].toUInt());
            return set_front(message, entry);
        }
        if (member == QLatin1String("SetFrontByName")) {
            if (!arity(args, {s}))
                return bad_args(message);
            return set_front(message, registry_.find_by_name(args[0].toString()));
        }
        return message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                        QStringLiteral("no method %1").arg(member));
    }

    QDBusMessage console_call(const QDBusMessage &message, const QString &member,
                              const QList<QVariant> &args) {
        if (member == QLatin1String("GetSessionInfo"))
            return message.createReply({uint(::getuid()), console_.active()});
        if (member == QLatin1String("SetConsole")) {
            if (!arity(args, {QMetaType::fromType<bool>()}))
                return bad_args(message);
            // False means that logind decides the state, and the caller gets kErrorNotSupported.
            // On success the ConsoleChanged signal comes from the connection made in the
            // constructor, not from here.
            if (!console_.set_active(args[0].toBool()))
                return message.createErrorReply(
                    QString::fromLatin1(kErrorNotSupported),
                    QStringLiteral("the console state follows systemd-logind"));
            return message.createReply();
        }
        return message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                        QStringLiteral("no method %1").arg(member));
    }

    // The X11 active window decides when there is a display; the daemon's record otherwise
    // (and when no window is active).
    const ProcessEntry *front() {
        if (windows_) {
            // A PID of 0 means that no window is active or its process isn't known, and the
            // registry's record decides instead.
            if (const std::uint32_t pid = windows_->active_pid()) {
                // An entry found under this PID counts only if its process registered itself.
                // Otherwise the window belongs to a program that never spoke to the daemon, and it
                // is entered under its command name.
                if (const ProcessEntry *entry = registry_.find_by_pid(pid);
                    entry && entry->registered)
                    return entry;
                // Has to come before unregistered(): the reference that call returns is handed to
                // the caller, so nothing may be removed from the registry after it.
                registry_.prune_unregistered();
                return &registry_.unregistered(pid, command_name(pid));
            }
        }
        return registry_.front();
    }

    QDBusMessage set_front(const QDBusMessage &message, const ProcessEntry *entry) {
        if (!entry)
            return entry_reply(message, nullptr);
        // The Finder here is this daemon, which has no window: bringing it forward (as every
        // launch through it does) would only take the front from the user's window.
        if (ProcessSerialNumber{entry->psn_high, entry->psn_low} == finder_)
            return message.createReply();
        if (windows_)
            windows_->activate(entry->pid);
        registry_.bring_to_front(entry->psn_high, entry->psn_low);
        update_front();
        return message.createReply();
    }

    // Sends FrontProcessChanged whenever the answer of Front() changes, whatever decides it:
    // the record, or the X11 active window. (0, 0) says that there is no front process.
    const ProcessEntry *update_front() {
        const ProcessEntry *entry = front();
        const ProcessSerialNumber now =
            entry ? ProcessSerialNumber{entry->psn_high, entry->psn_low} : ProcessSerialNumber{};
        // Compares with the last announcement, not with the registry, so asking Front() repeatedly
        // sends nothing new. If (0, 5) was announced and the front process is still (0, 5), there
        // is no signal; if it goes and nothing follows, (0, 0) is sent.
        if (now != announced_front_) {
            announced_front_ = now;
            emit_signal(kProcessesInterface, "FrontProcessChanged",
                        {now.highLongOfPSN, now.lowLongOfPSN});
        }
        // Replies to the questions just asked may have brought events along.
        if (windows_ && windows_->events_queued() && !follow_pending_) {
            // Events already read from the socket no longer make it readable, so the notifier
            // would stay silent about them. A zero timer handles them from the event loop instead
            // of recursing here, and the flag keeps it to one timer at a time.
            follow_pending_ = true;
            QTimer::singleShot(0, this, [this] {
                // Cleared before the call, because follow_active_window may come back to
                // update_front, which must be able to schedule another round.
                follow_pending_ = false;
                follow_active_window();
            });
        }
        return entry;
    }

    // Reached only from the notifier and from the timer in update_front, both of which exist only
    // when windows_ is set, so there is no null check.
    void follow_active_window() {
        if (windows_->take_active_window_change())
            update_front();
    }

    // Serves both Unregister and the loss of a bus name. The watch is dropped with the
    // registration, and a second call for the same name finds nothing to remove, so
    // ProcessTerminated is sent once per registration.
    void forget(const QString &bus_name) {
        const auto removed = registry_.remove(bus_name);
        watcher_.removeWatchedService(bus_name);
        if (!removed)
            return;
        emit_signal(kProcessesInterface, "ProcessTerminated",
                    {removed->psn_high, removed->psn_low});
        // The process that left may have been the front one. Its end is announced first, then its
        // successor.
        update_front();
    }

    // Broadcasts from the daemon's object path without waiting for anyone. The values in args
    // determine the signature on the wire, so they have to match the signal's entry in the
    // introspection text.
    void emit_signal(const char *iface, const char *name, const QList<QVariant> &args) {
        QDBusMessage signal =
            QDBusMessage::createSignal(QString::fromLatin1(kObjectPath), QString::fromLatin1(iface),
                                       QString::fromLatin1(name));
        signal.setArguments(args);
        bus_.send(signal);
    }

    QDBusConnection bus_;
    ProcessRegistry registry_;
    QDBusServiceWatcher watcher_;
    ConsoleState console_;
    // Declared before window_events_ and therefore destroyed after it: the notifier must be gone
    // before the source whose descriptor it watches.
    std::unique_ptr<ActiveWindowSource> windows_;
    std::unique_ptr<QSocketNotifier> window_events_;
    bool follow_pending_ = false;
    // The last front process sent out by FrontProcessChanged. It starts as (0, 0), so nothing is
    // announced until there is a front process.
    ProcessSerialNumber announced_front_{};
    QStringList launched_;
    ProcessSerialNumber finder_{};
};

// "Open documents" to the Finder: every alias of the direct object is opened.
OSErr open_documents(const AppleEvent &event, AppleEvent *, std::intptr_t) {
    AEDesc items;
    if (const OSErr err = event.get_param(keyDirectObject, typeAEList, items))
        return err;
    OSErr result = noErr;
    // Apple event lists count from 1, so the last index is count() itself.
    for (long i = 1; i <= items.count(); ++i) {
        AEDesc item;
        std::string path;
        if (const OSErr err = items.get_item(i, typeAlias, item); err != noErr) {
            // An item that fails doesn't stop the ones after it, and a later success doesn't clear
            // the error. The sender gets the last failure: with a bad alias first, a good item
            // second and one that can't be opened third, the result is -43.
            result = err;
            continue;
        }
        item.get_alias_path(path);
        if (!open_item(path))
            result = -43; // fnfErr: nothing there to open
    }
    return result;
}

// "Restart" to the system process: the session's programs quit as at logout (applications
// first, so that what they save still finds the agents), then logind restarts the machine,
// asking the user for permission where its policy wants that.
OSErr restart_machine(SessionService &service) {
    service.quit_processes(kQuitGraceMs);
    QDBusMessage reboot = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
        QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("Reboot"));
    reboot.setArguments({true}); // interactive
    const QDBusMessage answer = QDBusConnection::systemBus().call(reboot, QDBus::Block, 30000);
    if (answer.type() == QDBusMessage::ErrorMessage) {
        std::fprintf(stderr, "qdsessiond: the machine was not restarted: %s\n",
                     qPrintable(answer.errorMessage().isEmpty() ? answer.errorName()
                                                                : answer.errorMessage()));
        return errAEEventNotHandled; // nobody here could restart it
    }
    std::fprintf(stderr, "qdsessiond: restarting the machine\n");
    return noErr;
}

// The handler writes to [1] and the main loop reads from [0]. Both stay -1 until main creates the
// pipe, which is why the handlers are installed only after that.
int g_signal_pipe[2] = {-1, -1};

// Runs in signal context, where few functions are allowed. write() is one of them and
// QCoreApplication::quit() is not, so the handler only makes the pipe readable and leaves the
// quitting to the main loop.
void on_terminate(int) {
    const char byte = 1;
    [[maybe_unused]] const auto ignored = ::write(g_signal_pipe[1], &byte, 1);
}

// How often the daemon looks whether its session bus is still there.
constexpr int kBusWatchMs = 500;

constexpr const char *kUsage = "usage: qdsessiond [--no-login-items] [--console=auto|manual]\n";

void print_help() {
    std::printf("%s"
                "\n"
                "The login session's services for Quilldeck on the session bus (%s): the\n"
                "process list and front process, the console state and user switches, the\n"
                "login items started at session start, and opening documents. One runs per\n"
                "session bus; an installed suite has D-Bus start it on demand.\n"
                "\n"
                "  --no-login-items   do not start the session's login items\n"
                "  --console=auto     follow the console state from logind (the default)\n"
                "  --console=manual   keep the console state that qdsessionctl sets\n"
                "  --help, -h         this text\n"
                "  --version          the version\n",
                kUsage, kServiceName);
}

int usage_error(const QString &arg) {
    std::fprintf(stderr, "qdsessiond: unknown option '%s'\n%sRun 'qdsessiond --help' for more.\n",
                 qPrintable(arg), kUsage);
    return 2;
}

} // namespace
} // namespace qd::session

int main(int argc, char **argv) {
    using namespace qd::session;
    QCoreApplication app(argc, argv);
    bool login_items = true;
    ConsoleState::Source console = ConsoleState::Source::automatic;
    for (const QString &arg : app.arguments().mid(1)) {
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            print_help();
            return 0;
        }
        if (arg == QLatin1String("--version")) {
            std::printf("qdsessiond %s\n", QD_VERSION);
            return 0;
        }
    }
    for (const QString &arg : app.arguments().mid(1)) {
        if (arg == QLatin1String("--no-login-items")) {
            login_items = false;
        } else if (arg == QLatin1String("--console=manual")) {
            console = ConsoleState::Source::manual;
        } else if (arg == QLatin1String("--console=auto")) {
            console = ConsoleState::Source::automatic;
        } else {
            return usage_error(arg);
        }
    }

    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) {
        std::fprintf(stderr, "qdsessiond: no session bus (%s)\n",
                     qPrintable(bus.lastError().message()));
        return 1;
    }
    register_dbus_types();
    SessionService service(bus, console);
    if (!bus.registerVirtualObject(QString::fromLatin1(kObjectPath), &service,
                                   QDBusConnection::SingleNode)) {
        std::fprintf(stderr, "qdsessiond: could not export %s\n", kObjectPath);
        return 1;
    }
    service.register_finder();
    qd::carbon::export_apple_event_endpoint(
        bus, [&service](const QString &name) { return service.psn_of_bus_name(name); });
    qd::carbon::AEInstallEventHandler(qd::carbon::kCoreEventClass, qd::carbon::kAEOpenDocuments,
                                      open_documents, 0);
    qd::carbon::AEInstallEventHandler(
        qd::carbon::kCoreEventClass, qd::carbon::four_cc("rest"),
        [&service](const qd::carbon::AppleEvent &, qd::carbon::AppleEvent *, std::intptr_t) {
            return restart_machine(service);
        },
        0);

    const auto owner = bus.interface()->registerService(
        QString::fromLatin1(kServiceName), QDBusConnectionInterface::DontQueueService,
        QDBusConnectionInterface::DontAllowReplacement);
    if (!owner.isValid() || owner.value() != QDBusConnectionInterface::ServiceRegistered) {
        std::fprintf(stderr, "qdsessiond: %s is taken: another qdsessiond runs on this bus\n",
                     kServiceName);
        return 1;
    }

    // SIGTERM and SIGINT end the loop from the main thread.
    if (::pipe(g_signal_pipe) != 0)
        return 1;
    std::signal(SIGTERM, on_terminate);
    std::signal(SIGINT, on_terminate);
    auto terminate = qd::carbon::FileDescriptorSource::add(g_signal_pipe[0],
                                                           [](int) { QCoreApplication::quit(); });

    std::fprintf(stderr, "qdsessiond: running (front process from %s, console from %s)\n",
                 service.follows_x11() ? "the X11 active window" : "the daemon's record",
                 service.follows_logind() ? "systemd-logind" : "qdsessionctl");
    // A session ends with its bus; a daemon the bus started must not outlive it.
    QTimer bus_watch;
    QObject::connect(&bus_watch, &QTimer::timeout, [&bus] {
        if (!bus.isConnected()) {
            std::fprintf(stderr, "qdsessiond: the session bus went away\n");
            QCoreApplication::quit();
        }
    });
    bus_watch.start(kBusWatchMs);
    if (login_items)
        service.launch_login_items();
    const int status = app.exec();
    service.quit_processes(kQuitGraceMs);
    bus.unregisterService(QString::fromLatin1(kServiceName));
    bus.unregisterObject(QString::fromLatin1(kObjectPath));
    return status;
}
