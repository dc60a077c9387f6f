// Apple Events as D-Bus calls between the registered processes of one session bus. The bus is
// this user's own (the bus daemon only lets the same user connect), so an event can never
// come from another user's process; the sender's unique name is the bus daemon's, not a
// claim of the sender.
#include "qd_apple_event_bus.h"

#include "qd_session.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QHash>

#include <limits>
#include <map>

namespace qd::carbon {

namespace {

// The argument lists must match the code below: Send answers with an int and a byte array, in the
// order handleMessage puts them into its reply and read_answer takes them out. The interface name
// is spelled out here, while handleMessage and deliver use kAppleEventInterface, so the two have
// to change together.
const char kIntrospection[] = R"(  <interface name="com.tavrenholm.QDAppleEvent">
    <method name="Send">
      <arg name="event" type="ay" direction="in"/>
      <arg name="result" type="i" direction="out"/>
      <arg name="reply" type="ay" direction="out"/>
    </method>
    <method name="Post">
      <arg name="event" type="ay" direction="in"/>
      <annotation name="org.freedesktop.DBus.Method.NoReply" value="true"/>
    </method>
  </interface>
)";

// The span borrows the array's memory. Callers here pass a temporary, which lives just until the
// full expression ends, so unflatten must finish with the bytes within that same expression.
std::span<const std::uint8_t> bytes_of(const QByteArray &array) {
    return {reinterpret_cast<const std::uint8_t *>(array.constData()), std::size_t(array.size())};
}

QByteArray to_array(const std::vector<std::uint8_t> &bytes) {
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
}

// A failed lookup yields the all-zero serial number, which sender_of takes as unknown and does not
// cache.
ProcessSerialNumber resolve_through_session(QDBusConnection connection, const QString &name) {
    qd::session::SessionClient client(connection);
    qd::session::ProcessEntry entry;
    if (client.process_for_bus_name(name, entry) != qd::session::kOK)
        return {};
    return {entry.psn_high, entry.psn_low};
}

// The receiving side: decodes an event, stamps it with its sender, runs the process's handlers and
// answers a Send with the result code and the flattened reply.
class Endpoint : public QDBusVirtualObject {
public:
    explicit Endpoint(QDBusConnection connection) : connection_(std::move(connection)) {}

    void set_resolver(SenderResolver resolver) { resolver_ = std::move(resolver); }

    QString introspect(const QString &) const override {
        return QString::fromLatin1(kIntrospection);
    }

    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        if (message.interface() != QLatin1String(qd::session::kAppleEventInterface))
            return false;
        const bool send = message.member() == QLatin1String("Send");
        if (!send && message.member() != QLatin1String("Post"))
            return false;
        // A Send whose caller set the no-reply flag is handled like a Post: the handlers get a
        // null reply and nothing goes back.
        const bool wants_reply = send && message.isReplyRequired();
        const QList<QVariant> args = message.arguments();
        AppleEvent event;
        OSErr err = args.size() == 1 && args[0].metaType() == QMetaType::fromType<QByteArray>()
                        ? AppleEvent::unflatten(bytes_of(args[0].toByteArray()), event)
                        : errAECorruptData;
        // Built even when decoding failed, since the caller's read_answer needs a well-formed
        // event beside the error code. unflatten assigns its output only on success, so the IDs
        // are then those of a default event.
        AppleEvent reply(kCoreEventClass, kAEAnswer, AEDesc(), event.return_id(),
                         event.transaction_id());
        if (err == noErr) {
            // The wire form carries no sender, so it has to be set here, before any handler can
            // ask for it.
            event.set_sender(sender_of(message.service()));
            err = process_event_handlers().dispatch(event, wants_reply ? &reply : nullptr);
        }
        if (wants_reply)
            connection.send(message.createReply({int(err), to_array(reply.flatten())}));
        return true;
    }

private:
    ProcessSerialNumber sender_of(const QString &bus_name) {
        // Unique names are never reused on a bus, so a cached answer cannot go wrong.
        if (const auto found = senders_.constFind(bus_name); found != senders_.constEnd())
            return found.value();
        const ProcessSerialNumber psn =
            resolver_ ? resolver_(bus_name) : resolve_through_session(connection_, bus_name);
        // Only successful answers are kept, so a sender that could not be resolved yet is looked
        // up again with its next event.
        if (psn != ProcessSerialNumber{})
            senders_.insert(bus_name, psn);
        return psn;
    }

    QDBusConnection connection_;
    SenderResolver resolver_;
    QHash<QString, ProcessSerialNumber> senders_;
};

// Owns the endpoints, keyed by Qt's connection name. Registering an object with QtDBus does not
// pass ownership, so it must stay alive here for as long as it is registered.
std::map<QString, std::unique_ptr<Endpoint>> &endpoints() {
    static std::map<QString, std::unique_ptr<Endpoint>> table;
    return table;
}

class DBusTransport : public AETransport {
public:
    // client_ is built from the member, not from the parameter, which has been moved from by then.
    // This relies on connection_ being declared before client_.
    explicit DBusTransport(QDBusConnection connection)
        : connection_(std::move(connection)), client_(connection_) {}

    // The first attempt may use a cached bus name and the second always asks the session again.
    // With a null reply the event is posted without waiting, so noErr then means only that it was
    // queued, and a stale name goes unnoticed.
    OSErr deliver(const ProcessSerialNumber &target, const AppleEvent &event, AppleEvent *reply,
                  long timeout_ticks) override {
        if (!connection_.isConnected())
            return connectionInvalid;
        const QByteArray flat = to_array(event.flatten());
        // One retry with a fresh lookup: a cached name may belong to a process that quit.
        for (int attempt = 0; attempt < 2; ++attempt) {
            QString bus_name;
            if (const OSErr err = lookup(target, attempt > 0, bus_name))
                return err;
            QDBusMessage call = QDBusMessage::createMethodCall(
                bus_name, QString::fromLatin1(qd::session::kAppleEventPath),
                QString::fromLatin1(qd::session::kAppleEventInterface),
                reply ? QStringLiteral("Send") : QStringLiteral("Post"));
            call.setArguments({flat});
            // Without this the bus could try to launch a service for a name that has gone, instead
            // of reporting that it has no owner.
            call.setAutoStartService(false);
            if (!reply)
                return connection_.send(call) ? noErr : connectionInvalid;

            // A negative value stands for no limit and becomes the largest int, because QtDBus
            // reads -1 as its own default timeout.
            const int ms = ae_timeout_milliseconds(timeout_ticks);
            const QDBusMessage answer =
                connection_.call(call, QDBus::Block, ms < 0 ? std::numeric_limits<int>::max() : ms);
            if (answer.type() == QDBusMessage::ReplyMessage)
                return read_answer(answer, *reply);
            const QString error = answer.errorName();
            // Not retried: the target may already have acted on the event, and a second call could
            // run it twice.
            if (error == QLatin1String("org.freedesktop.DBus.Error.NoReply") ||
                error == QLatin1String("org.freedesktop.DBus.Error.Timeout"))
                return errAETimeout;
            if (error == QLatin1String("org.freedesktop.DBus.Error.UnknownObject") ||
                error == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod") ||
                error == QLatin1String("org.freedesktop.DBus.Error.UnknownInterface"))
                return errAEEventNotHandled;
            // Only these two errors show that nobody received the call, so only they lead to
            // another attempt.
            if (error != QLatin1String("org.freedesktop.DBus.Error.ServiceUnknown") &&
                error != QLatin1String("org.freedesktop.DBus.Error.NameHasNoOwner"))
                return connectionInvalid;
            // Dropped even though the retry bypasses the cache, so that a failed retry leaves no
            // dead name for later events.
            names_.remove(key(target));
        }
        return connectionInvalid;
    }

private:
    static quint64 key(const ProcessSerialNumber &psn) {
        // The high half is widened before the shift, or its bits would be lost. High 1 and low 5
        // give 4294967296 + 5 = 4294967301.
        return (quint64(psn.highLongOfPSN) << 32) | psn.lowLongOfPSN;
    }

    OSErr lookup(const ProcessSerialNumber &target, bool fresh, QString &bus_name) {
        if (!fresh) {
            if (const auto found = names_.constFind(key(target)); found != names_.constEnd()) {
                bus_name = found.value();
                return noErr;
            }
        }
        qd::session::ProcessEntry entry;
        const int status = client_.process_info(target.highLongOfPSN, target.lowLongOfPSN, entry);
        // On a retry the target had been found a moment ago, so its absence now reads as a lost
        // connection, not as a process that never existed.
        if (status == qd::session::kNoSuchProcess)
            return fresh ? connectionInvalid : procNotFound;
        if (status != qd::session::kOK)
            return procNotFound;
        // A process seen only as a window owner never registered: nobody takes its events.
        if (entry.bus_name.isEmpty())
            return errAEEventNotHandled;
        names_.insert(key(target), entry.bus_name);
        bus_name = entry.bus_name;
        return noErr;
    }

    // A handler's error is returned with the reply filled in; a malformed answer returns its own
    // error and leaves reply untouched.
    static OSErr read_answer(const QDBusMessage &answer, AppleEvent &reply) {
        const QList<QVariant> args = answer.arguments();
        if (args.size() != 2 || args[1].metaType() != QMetaType::fromType<QByteArray>())
            return errAECorruptData;
        const OSErr result = OSErr(args[0].toInt());
        AppleEvent decoded;
        if (const OSErr err = AppleEvent::unflatten(bytes_of(args[1].toByteArray()), decoded))
            return err;
        reply = std::move(decoded);
        return result;
    }

    QDBusConnection connection_;
    qd::session::SessionClient client_;
    QHash<quint64, QString> names_;
};

} // namespace

bool export_apple_event_endpoint(QDBusConnection connection, SenderResolver resolve_sender) {
    auto &table = endpoints();
    const QString name = connection.name();
    // A second export on the same connection only swaps the resolver; the registered object and
    // its cached senders stay.
    if (const auto found = table.find(name); found != table.end()) {
        found->second->set_resolver(std::move(resolve_sender));
        return true;
    }
    auto endpoint = std::make_unique<Endpoint>(connection);
    endpoint->set_resolver(std::move(resolve_sender));
    // If registration fails, the endpoint is destroyed on return and the table stays unchanged, so
    // a later call can try again. Moving the unique_ptr into the table afterwards keeps the
    // object's address, which QtDBus holds.
    if (!connection.registerVirtualObject(QString::fromLatin1(qd::session::kAppleEventPath),
                                          endpoint.get(), QDBusConnection::SingleNode))
        return false;
    table.emplace(name, std::move(endpoint));
    return true;
}

std::unique_ptr<AETransport> make_dbus_ae_transport(QDBusConnection connection) {
    return std::make_unique<DBusTransport>(std::move(connection));
}

std::unique_ptr<AETransport> make_session_ae_transport() {
    return make_dbus_ae_transport(QDBusConnection::sessionBus());
}

} // namespace qd::carbon
