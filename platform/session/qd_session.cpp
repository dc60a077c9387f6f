#include "qd_session.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusReply>
#include <QDBusUnixFileDescriptor>
#include <QEvent>
#include <QThread>

namespace qd::session {

// The order of the fields is the wire format and has to match the signature given at ProcessEntry.
// The daemon must agree with any change here.
QDBusArgument &operator<<(QDBusArgument &arg, const ProcessEntry &e) {
    arg.beginStructure();
    arg << e.psn_high << e.psn_low << e.name << e.type << e.signature << e.background_only << e.pid
        << e.bundle_path << e.bus_name << e.registered;
    arg.endStructure();
    return arg;
}

// Fields are read by position, not by name, so this order must mirror the writer's. Swapping two
// of the same type, such as type and signature, would raise no error and only mix up their values.
const QDBusArgument &operator>>(const QDBusArgument &arg, ProcessEntry &e) {
    arg.beginStructure();
    arg >> e.psn_high >> e.psn_low >> e.name >> e.type >> e.signature >> e.background_only >>
        e.pid >> e.bundle_path >> e.bus_name >> e.registered;
    arg.endStructure();
    return arg;
}

void register_dbus_types() {
    // The initialiser of a function's static runs once, even when several threads arrive together,
    // so later calls cost almost nothing.
    static const bool done = [] {
        // QtDBus's own types too: left to QtDBus, they are registered lazily on its thread,
        // and a short-lived client can see "invalid type" warnings while it exits.
        qRegisterMetaType<QDBusArgument>();
        qRegisterMetaType<QDBusVariant>();
        qRegisterMetaType<QDBusObjectPath>();
        qRegisterMetaType<QDBusSignature>();
        qRegisterMetaType<QDBusUnixFileDescriptor>();
        qRegisterMetaType<QDBusMessage>();
        qRegisterMetaType<QDBusError>();
        // The entry goes before its list, because the list's D-Bus signature is built from that of
        // its element.
        qDBusRegisterMetaType<ProcessEntry>();
        qDBusRegisterMetaType<QList<ProcessEntry>>();
        return true;
    }();
    (void)done;
}

bool parse_four_cc(const QString &text, std::uint32_t &code) {
    const QByteArray latin = text.toLatin1();
    if (text.size() != 4 || latin.size() != 4)
        return false;
    // The first character ends up in the highest byte: "TQTX" gives 0x54515458. The result is
    // built aside, so a refused text leaves the caller's code as it was.
    std::uint32_t value = 0;
    for (char c : latin) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E)
            return false;
        value = (value << 8) | byte;
    }
    code = value;
    return true;
}

// Meant for showing a code: unprintable bytes turn into question marks, so 0x54510058 reads "TQ?X"
// and does not parse back to the same number.
QString four_cc_text(std::uint32_t code) {
    QString out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = static_cast<unsigned char>(code >> shift);
        out += (byte >= 0x20 && byte < 0x7F) ? QChar(byte) : QChar('?');
    }
    return out;
}

namespace {

// Errors without a number of their own, a timeout or kErrorNotSupported among them, all become
// kUnavailable, so that status does not prove that the daemon is gone.
int status_of_error(const QDBusMessage &reply) {
    if (reply.errorName() == QLatin1String(kErrorNoSuchProcess))
        return kNoSuchProcess;
    if (reply.errorName() == QLatin1String(kErrorInvalidArgs))
        return kBadArgument;
    return kUnavailable;
}

} // namespace

SessionClient::SessionClient(QDBusConnection connection) : connection_(std::move(connection)) {
    register_dbus_types();
}

// interface() is null without a connection, and a failed query reads as false. The question goes
// to the bus, so a yes means that the name is owned, not that the daemon answers.
bool SessionClient::daemon_running() const {
    const QDBusConnectionInterface *bus = connection_.interface();
    return bus && bus->isServiceRegistered(QString::fromLatin1(kServiceName)).value();
}

int SessionClient::call(const char *interface, const char *method, const QList<QVariant> &args,
                        QList<QVariant> *results, bool auto_start) {
    if (!connection_.isConnected())
        return kUnavailable;
    QDBusMessage message = QDBusMessage::createMethodCall(
        QString::fromLatin1(kServiceName), QString::fromLatin1(kObjectPath),
        QString::fromLatin1(interface), QString::fromLatin1(method));
    message.setArguments(args);
    message.setAutoStartService(auto_start);
    const QDBusMessage reply = connection_.call(message, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage)
        return status_of_error(reply);
    if (results)
        *results = reply.arguments();
    return kOK;
}

int SessionClient::call_entry(const char *interface, const char *method,
                              const QList<QVariant> &args, ProcessEntry &out, bool auto_start) {
    register_dbus_types();
    QList<QVariant> results;
    if (const int status = call(interface, method, args, &results, auto_start))
        return status;
    if (results.size() != 1 || !results[0].canConvert<QDBusArgument>())
        return kUnavailable;
    results[0].value<QDBusArgument>() >> out;
    return kOK;
}

int SessionClient::register_process(const QString &name, std::uint32_t signature,
                                    std::uint32_t type, bool background_only,
                                    const QString &bundle_path, ProcessEntry &out) {
    // Joining the session is what starts its daemon when it is installed for D-Bus
    // activation; every other call takes a missing daemon as the answer.
    return call_entry(kProcessesInterface, "Register",
                      {name, signature, type, background_only, bundle_path}, out,
                      /*auto_start=*/true);
}

int SessionClient::unregister_process() {
    return call(kProcessesInterface, "Unregister", {});
}

// Fetches the whole registry in one reply, whereas walking it with next_process() takes a call for
// each step, and the registry may change between two of them.
int SessionClient::processes(QList<ProcessEntry> &out) {
    register_dbus_types();
    QList<QVariant> results;
    if (const int status = call(kProcessesInterface, "List", {}, &results))
        return status;
    if (results.size() != 1 || !results[0].canConvert<QDBusArgument>())
        return kUnavailable;
    // Up to this point the caller's list is as it was, so a failed call does not empty it.
    out.clear();
    results[0].value<QDBusArgument>() >> out;
    return kOK;
}

int SessionClient::next_process(std::uint32_t high, std::uint32_t low, ProcessEntry &out) {
    return call_entry(kProcessesInterface, "Next", {high, low}, out);
}

int SessionClient::process_info(std::uint32_t high, std::uint32_t low, ProcessEntry &out) {
    return call_entry(kProcessesInterface, "Info", {high, low}, out);
}

int SessionClient::process_for_pid(std::uint32_t pid, ProcessEntry &out) {
    return call_entry(kProcessesInterface, "ForPID", {pid}, out);
}

int SessionClient::process_for_bus_name(const QString &bus_name, ProcessEntry &out) {
    return call_entry(kProcessesInterface, "ForBusName", {bus_name}, out);
}

int SessionClient::front_process(ProcessEntry &out) {
    return call_entry(kProcessesInterface, "Front", {}, out);
}

int SessionClient::set_front_process(std::uint32_t high, std::uint32_t low) {
    return call(kProcessesInterface, "SetFront", {high, low});
}

int SessionClient::set_front_process_by_name(const QString &name) {
    return call(kProcessesInterface, "SetFrontByName", {name});
}

int SessionClient::session_info(std::uint32_t &uid, bool &active) {
    QList<QVariant> results;
    if (const int status = call(kConsoleInterface, "GetSessionInfo", {}, &results))
        return status;
    // The two values come as separate arguments, not as a structure, so they need no unpacking;
    // neither is written unless both are there.
    if (results.size() != 2)
        return kUnavailable;
    uid = results[0].toUInt();
    active = results[1].toBool();
    return kOK;
}

int SessionClient::set_console(bool active) {
    return call(kConsoleInterface, "SetConsole", {active});
}

int SessionClient::launched_login_items(QStringList &out) {
    QList<QVariant> results;
    if (const int status = call(kLoginItemsInterface, "Launched", {}, &results))
        return status;
    if (results.size() != 1)
        return kUnavailable;
    // QtDBus unpacks an array of strings by itself, so this needs no QDBusArgument as the process
    // list does.
    out = results[0].toStringList();
    return kOK;
}

int SessionClient::quit_daemon() {
    return call(kDaemonInterface, "Quit", {});
}

// ---------------------------------------------------------------------------------------
// SessionWatcher

namespace {

// A signal each watcher sends to itself: Qt holds back incoming messages of the default
// connections until the program first serves its event loop, and this one arriving shows
// that delivery has begun.
constexpr char kWatcherInterface[] = "com.tavrenholm.QDSession.Watcher";
constexpr char kWatcherFlowing[] = "Flowing";

} // namespace

// The subscriptions are joined with &&, so the first refusal skips the rest and leaves subscribed_
// false. NameOwnerChanged is filtered by its first argument, so the bus reports only the daemon's
// name and not every program that comes and goes.
SessionWatcher::SessionWatcher(QDBusConnection connection, QObject *parent) : QObject(parent) {
    register_dbus_types();
    const QString service = QString::fromLatin1(kServiceName);
    const QString path = QString::fromLatin1(kObjectPath);
    const QString processes = QString::fromLatin1(kProcessesInterface);
    // The match rules name the service, so the bus follows its owner across restarts of
    // qdsessiond. Every notification comes to this one object, so they keep their order.
    subscribed_ =
        connection.connect(service, path, QString::fromLatin1(kConsoleInterface),
                           QStringLiteral("ConsoleChanged"), this, SLOT(onConsoleChanged(bool))) &&
        connection.connect(service, path, processes, QStringLiteral("FrontProcessChanged"), this,
                           SLOT(onFrontProcessChanged(uint, uint))) &&
        connection.connect(service, path, processes, QStringLiteral("ProcessLaunched"), this,
                           SLOT(onProcessLaunched(uint, uint))) &&
        connection.connect(service, path, processes, QStringLiteral("ProcessTerminated"), this,
                           SLOT(onProcessTerminated(uint, uint))) &&
        connection.connect(service, path, processes, QStringLiteral("ProcessChanged"), this,
                           SLOT(onProcessChanged(uint, uint))) &&
        connection.connect(
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
            QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameOwnerChanged"), {service},
            QString(), this, SLOT(onOwnerChanged(QString, QString, QString))) &&
        connection.connect(connection.baseService(), path, QString::fromLatin1(kWatcherInterface),
                           QString::fromLatin1(kWatcherFlowing), this, SLOT(onFlowing()));
    // The signal is sent only after its own match is in place, as it would otherwise be missed and
    // deliver_arrived() would stay false. That match names this connection's own address, so
    // another program's watcher cannot set it off.
    if (subscribed_)
        connection.send(QDBusMessage::createSignal(path, QString::fromLatin1(kWatcherInterface),
                                                   QString::fromLatin1(kWatcherFlowing)));
}

// The service name is empty because no service on the bus sends this signal. A connection that is
// already closed is not watched, since its closing has passed.
BusDisconnectWatcher::BusDisconnectWatcher(QDBusConnection connection, QObject *parent)
    : QObject(parent) {
    // libdbus delivers this signal locally, never from the bus, when the connection closes.
    watching_ = connection.isConnected() &&
                connection.connect(QString(), QStringLiteral("/org/freedesktop/DBus/Local"),
                                   QStringLiteral("org.freedesktop.DBus.Local"),
                                   QStringLiteral("Disconnected"), this, SLOT(onDisconnected()));
}

void BusDisconnectWatcher::onDisconnected() {
    emit disconnected();
}

bool SessionWatcher::deliver_arrived() {
    // Qt lets posted events be sent only from the thread that owns the receiver, and without an
    // application object there is no event delivery to rely on.
    if (thread() != QThread::currentThread() || !QCoreApplication::instance())
        return false;
    // The bus thread hands every notification to this object as a posted meta-call.
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
    // Read after the delivery, because the signal that sets it may be among the events just
    // handled. Handlers connected to this watcher in the same thread have already run by now,
    // inside this call.
    return flowing_;
}

void SessionWatcher::onFlowing() {
    // This is not reset: once the connection's messages flow, they are not held back again.
    flowing_ = true;
}

// This slot and those below are bound by name through SLOT() in the constructor. The compiler does
// not check those strings, so a changed name or parameter list must be changed there too, or the
// subscription fails at run time.
void SessionWatcher::onConsoleChanged(bool active) {
    emit consoleChanged(active);
}
void SessionWatcher::onFrontProcessChanged(uint high, uint low) {
    emit frontProcessChanged(high, low);
}
void SessionWatcher::onProcessLaunched(uint high, uint low) {
    emit processLaunched(high, low);
}
void SessionWatcher::onProcessTerminated(uint high, uint low) {
    emit processTerminated(high, low);
}
void SessionWatcher::onProcessChanged(uint high, uint low) {
    emit processChanged(high, low);
}
// An empty new owner means that the daemon left the bus. A start goes from no owner to one and
// emits true; a direct handover between two owners also emits true, with no false before it.
void SessionWatcher::onOwnerChanged(const QString &name, const QString &,
                                    const QString &new_owner) {
    if (name == QLatin1String(kServiceName))
        emit daemonChanged(!new_owner.isEmpty());
}

} // namespace qd::session
