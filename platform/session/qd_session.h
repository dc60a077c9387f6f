// Client side of qdsessiond, the login session's daemon on the D-Bus session bus: the process
// registry and front process, the console state of this session, the login items it launched.
//
// The session bus belongs to one user: the bus daemon accepts only connections that
// authenticate as that user, so nothing here can receive a message from another user's
// processes. Nothing below checks a caller's user for that reason.
#pragma once

#include <QDBusArgument>
#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace qd::session {

// Names on the session bus.
inline constexpr char kServiceName[] = "com.tavrenholm.QDSession";
inline constexpr char kObjectPath[] = "/com/tavrenholm/QDSession";
inline constexpr char kProcessesInterface[] = "com.tavrenholm.QDSession.Processes";
inline constexpr char kConsoleInterface[] = "com.tavrenholm.QDSession.Console";
inline constexpr char kLoginItemsInterface[] = "com.tavrenholm.QDSession.LoginItems";
inline constexpr char kDaemonInterface[] = "com.tavrenholm.QDSession.Daemon";
// Every process that takes Apple Events exports this object on its own connection.
inline constexpr char kAppleEventPath[] = "/com/tavrenholm/QDAppleEvent";
inline constexpr char kAppleEventInterface[] = "com.tavrenholm.QDAppleEvent";
// D-Bus error names qdsessiond answers with.
inline constexpr char kErrorNoSuchProcess[] = "com.tavrenholm.QDSession.Error.NoSuchProcess";
inline constexpr char kErrorInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr char kErrorNotSupported[] = "org.freedesktop.DBus.Error.NotSupported";

// Status codes of the client calls (the numbers the Process Manager passes on).
inline constexpr int kOK = 0;
inline constexpr int kBadArgument = -50;
inline constexpr int kNoSuchProcess = -600;
inline constexpr int kUnavailable = -609; // no qdsessiond on the bus, or it failed to answer

// One process of the session. On the bus: (uusuubussb).
struct ProcessEntry {
    std::uint32_t psn_high = 0;
    std::uint32_t psn_low = 0;
    QString name;
    std::uint32_t type = 0;
    std::uint32_t signature = 0;
    bool background_only = false;
    std::uint32_t pid = 0;
    QString bundle_path;
    QString bus_name; // the process's unique connection name; empty for an unregistered one
    bool registered = true;

    friend bool operator==(const ProcessEntry &, const ProcessEntry &) = default;
};

QDBusArgument &operator<<(QDBusArgument &arg, const ProcessEntry &entry);
const QDBusArgument &operator>>(const QDBusArgument &arg, ProcessEntry &entry);
// Registers the D-Bus types above with Qt; safe to call more than once.
void register_dbus_types();

// "TQTX" for 'TQTX'; a code that is not four printable characters is refused.
bool parse_four_cc(const QString &text, std::uint32_t &code);
QString four_cc_text(std::uint32_t code);

// Synchronous calls to qdsessiond. Every call answers kUnavailable when the daemon is not
// running; a call never starts it.
class SessionClient {
public:
    explicit SessionClient(QDBusConnection connection = QDBusConnection::sessionBus());

    bool daemon_running() const;

    // Registers the calling connection as a process; registering again updates it.
    int register_process(const QString &name, std::uint32_t signature, std::uint32_t type,
                         bool background_only, const QString &bundle_path, ProcessEntry &out);
    int unregister_process();
    int processes(QList<ProcessEntry> &out);
    // The process after (high, low) in launch order; (0, 0) asks for the first.
    int next_process(std::uint32_t high, std::uint32_t low, ProcessEntry &out);
    int process_info(std::uint32_t high, std::uint32_t low, ProcessEntry &out);
    int process_for_pid(std::uint32_t pid, ProcessEntry &out);
    int process_for_bus_name(const QString &bus_name, ProcessEntry &out);
    int front_process(ProcessEntry &out);
    int set_front_process(std::uint32_t high, std::uint32_t low);
    // The first process of that name in launch order.
    int set_front_process_by_name(const QString &name);

    // This session's user and whether it is the console session.
    int session_info(std::uint32_t &uid, bool &active);
    // Only where qdsessiond has no systemd-logind to follow.
    int set_console(bool active);
    // Paths of the login items qdsessiond launched at its start.
    int launched_login_items(QStringList &out);
    int quit_daemon();

    QDBusConnection &connection() { return connection_; }

private:
    // Without auto_start a missing daemon is an answer at once; with it, the bus starts the
    // daemon where it can (an installed D-Bus service file) and answers at once where not.
    int call(const char *interface, const char *method, const QList<QVariant> &args,
             QList<QVariant> *results = nullptr, bool auto_start = false);
    int call_entry(const char *interface, const char *method, const QList<QVariant> &args,
                   ProcessEntry &out, bool auto_start = false);

    QDBusConnection connection_;
};

// Delivers qdsessiond's notifications, in the order it sent them: consoleChanged(true) when
// this session became the console session, consoleChanged(false) when it stopped being it;
// the front process (every change of Front()'s answer; (0, 0) for none), processes launched,
// terminated and registered again with other details; and daemonChanged when qdsessiond
// started or went away (serial numbers from before mean nothing then).
class SessionWatcher : public QObject {
    Q_OBJECT
public:
    explicit SessionWatcher(QDBusConnection connection = QDBusConnection::sessionBus(),
                            QObject *parent = nullptr);
    // False when the bus refused the subscription.
    bool is_subscribed() const { return subscribed_; }

    // Emits at once the notifications that have arrived but wait for the event loop, so that
    // a caller that keeps what they say is current without serving the loop. True when that
    // is all there is: called from the watcher's own thread, once notifications flow (Qt
    // holds back the default connections' messages until the program first serves its event
    // loop; the watcher sees the end of that from a signal it sends itself).
    bool deliver_arrived();

signals:
    void consoleChanged(bool active);
    void frontProcessChanged(quint32 psn_high, quint32 psn_low);
    void processLaunched(quint32 psn_high, quint32 psn_low);
    void processTerminated(quint32 psn_high, quint32 psn_low);
    void processChanged(quint32 psn_high, quint32 psn_low);
    void daemonChanged(bool running);

private slots:
    void onConsoleChanged(bool active);
    void onFrontProcessChanged(uint high, uint low);
    void onProcessLaunched(uint high, uint low);
    void onProcessTerminated(uint high, uint low);
    void onProcessChanged(uint high, uint low);
    void onOwnerChanged(const QString &name, const QString &old_owner, const QString &new_owner);
    void onFlowing();

private:
    bool subscribed_ = false;
    bool flowing_ = false;
};

// Tells when the connection to the bus closes (the session's bus daemon went away, which is
// how a login session ends for the processes in it).
class BusDisconnectWatcher : public QObject {
    Q_OBJECT
public:
    explicit BusDisconnectWatcher(QDBusConnection connection = QDBusConnection::sessionBus(),
                                  QObject *parent = nullptr);
    bool is_watching() const { return watching_; }

signals:
    void disconnected();

private slots:
    void onDisconnected();

private:
    bool watching_ = false;
};

} // namespace qd::session

Q_DECLARE_METATYPE(qd::session::ProcessEntry)
