/*
 * Keeps a single flag, whether the session is active, and emits changed() only when it flips. In
 * automatic mode the constructor asks logind over the system bus for the session's object path,
 * subscribes to that object's property changes and reads the current value. A non-empty
 * session_path_ marks this mode from then on and makes set_active() refuse. Values from the
 * signal, from a fresh read and from the manual setter all pass through update().
 */
#include "session_console.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>

#include <unistd.h>

namespace qd::session {

namespace {

const QString kLogin = QStringLiteral("org.freedesktop.login1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSession = QStringLiteral("org.freedesktop.login1.Session");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

} // namespace

ConsoleState::ConsoleState(Source source, QObject *parent) : QObject(parent) {
    // A failed attach is not reported: session_path_ stays empty and the object behaves as a
    // manual one.
    if (source == Source::automatic)
        attach_to_logind();
}

bool ConsoleState::attach_to_logind() {
    QDBusConnection system = QDBusConnection::systemBus();
    if (!system.isConnected() || !system.interface() ||
        !system.interface()->isServiceRegistered(kLogin).value())
        return false;
    // Our session: the one named by the environment, else the one this process belongs to.
    QDBusMessage ask;
    const QByteArray id = qgetenv("XDG_SESSION_ID");
    if (!id.isEmpty()) {
        ask = QDBusMessage::createMethodCall(kLogin, kManagerPath, kManager,
                                             QStringLiteral("GetSession"));
        ask.setArguments({QString::fromLocal8Bit(id)});
    } else {
        ask = QDBusMessage::createMethodCall(kLogin, kManagerPath, kManager,
                                             QStringLiteral("GetSessionByPID"));
        ask.setArguments({uint(::getpid())});
    }
    const QDBusReply<QDBusObjectPath> path = system.call(ask, QDBus::Block, 5000);
    if (!path.isValid())
        return false;
    const QString session_path = path.value().path();
    // Subscribing comes before the first read, so a change that falls between the two still
    // arrives as a signal.
    if (!system.connect(kLogin, session_path, kProperties, QStringLiteral("PropertiesChanged"),
                        this, SLOT(onPropertiesChanged(QDBusMessage))))
        return false;
    // Stored only once the subscription stands, and before the read below, which uses it as the
    // object path.
    session_path_ = session_path;
    read_logind_active();
    return true;
}

void ConsoleState::read_logind_active() {
    QDBusMessage get =
        QDBusMessage::createMethodCall(kLogin, session_path_, kProperties, QStringLiteral("Get"));
    get.setArguments({kSession, QStringLiteral("Active")});
    const QDBusReply<QDBusVariant> reply =
        QDBusConnection::systemBus().call(get, QDBus::Block, 5000);
    // A failed read keeps the previous value.
    if (reply.isValid())
        update(reply.value().variant().toBool());
}

void ConsoleState::onPropertiesChanged(const QDBusMessage &message) {
    const QList<QVariant> args = message.arguments();
    if (args.size() < 2 || args[0].toString() != kSession)
        return;
    const QVariantMap changed = qdbus_cast<QVariantMap>(args[1]);
    if (const auto it = changed.constFind(QStringLiteral("Active")); it != changed.constEnd()) {
        update(it.value().toBool());
        return;
    }
    // The third argument lists properties that changed without their new value being sent, so the
    // value has to be fetched.
    if (args.size() > 2 && args[2].toStringList().contains(QStringLiteral("Active")))
        read_logind_active();
}

bool ConsoleState::set_active(bool active) {
    if (follows_logind())
        return false;
    update(active);
    return true;
}

void ConsoleState::update(bool active) {
    // The flag starts as true, so a first read of true emits nothing. A first read of false emits
    // during construction, before a caller can connect; callers need to look at active()
    // themselves afterwards.
    if (active == active_)
        return;
    active_ = active;
    emit changed(active);
}

} // namespace qd::session
