#include "qdmenuextra_registration.h"

#include <QCoreApplication>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>

#include <algorithm>

namespace qd::menuextra {

namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
constexpr int kCallTimeoutMs = 5000;
// The first check waits this long; each retry twice as long as the one before, at most
// kMaxRetryDelayMs, kMaxAttempts in all (about half a minute).
constexpr int kFirstDelayMs = 200;
constexpr int kMaxRetryDelayMs = 4000;
constexpr int kMaxAttempts = 12;
// Status items a process may have made, each with a connection of its own.
constexpr int kMaxItemConnections = 64;

// Whether the watcher's list names item: by its bus name or its connection's unique name,
// alone or followed by an object path, as watchers spell it.
bool holds(const QStringList &registered, const QString &item, const QString &owner) {
    return std::any_of(registered.begin(), registered.end(), [&](const QString &entry) {
        for (const QString &name : {item, owner})
            if (!name.isEmpty() && (entry == name || entry.startsWith(name + QLatin1Char('/'))))
                return true;
        return false;
    });
}

// An error that says the watcher's name is taken but its object does not answer yet.
bool watcher_not_ready(const QDBusError &error) {
    switch (error.type()) {
    case QDBusError::UnknownObject:
    case QDBusError::UnknownInterface:
    case QDBusError::UnknownMethod:
    case QDBusError::UnknownProperty:
    case QDBusError::NoReply:
    case QDBusError::Timeout:
    case QDBusError::TimedOut:
        return true;
    default:
        return false;
    }
}

} // namespace

StatusItemRegistration::StatusItemRegistration(QObject *parent)
    : QObject(parent), bus_(QDBusConnection::sessionBus()) {
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &StatusItemRegistration::check);
    if (!bus_.isConnected())
        return;
    watcher_ = new QDBusServiceWatcher(kWatcherService, bus_,
                                       QDBusServiceWatcher::WatchForRegistration, this);
    connect(watcher_, &QDBusServiceWatcher::serviceRegistered, this,
            &StatusItemRegistration::restart);
    bus_.connect(QString(), kWatcherPath, kWatcherService,
                 QStringLiteral("StatusNotifierHostRegistered"), this, SLOT(hostRegistered()));
}

void StatusItemRegistration::setActive(bool active) {
    active_ = active;
    if (active)
        restart();
    else
        timer_.stop();
}

void StatusItemRegistration::hostRegistered() {
    restart();
}

void StatusItemRegistration::restart() {
    if (!active_ || !bus_.isConnected())
        return;
    ++round_;
    attempt_ = 0;
    timer_.start(kFirstDelayMs);
}

void StatusItemRegistration::retry() {
    if (!active_ || ++attempt_ >= kMaxAttempts)
        return;
    timer_.start(std::min(kFirstDelayMs << std::min(attempt_, 8), kMaxRetryDelayMs));
}

QStringList StatusItemRegistration::ownItems() const {
    // Qt gives each status item a connection of its own, named
    // "org.kde.StatusNotifierItem-<pid>-<n>" with n counting the items the process made, and
    // registers that connection's unique name (older versions took the connection's name as a
    // bus name and registered that).
    const qint64 pid = QCoreApplication::applicationPid();
    const QString prefix = QStringLiteral("org.kde.StatusNotifierItem-%1-").arg(pid);
    QStringList items;
    for (int n = 1; n <= kMaxItemConnections; ++n) {
        const QString name = prefix + QString::number(n);
        const QDBusConnection connection(name);
        if (!connection.isConnected())
            continue;
        QDBusConnectionInterface *daemon = connection.interface();
        if (daemon && daemon->isServiceRegistered(name).value())
            items << name;
        else
            items << connection.baseService();
    }
    return items;
}

void StatusItemRegistration::check() {
    if (!active_)
        return;
    const QStringList items = ownItems();
    if (items.isEmpty())
        return;
    QDBusMessage get = QDBusMessage::createMethodCall(
        kWatcherService, kWatcherPath, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    get.setArguments({kWatcherService, QStringLiteral("RegisteredStatusNotifierItems")});
    auto *call = new QDBusPendingCallWatcher(bus_.asyncCall(get, kCallTimeoutMs), this);
    connect(call, &QDBusPendingCallWatcher::finished, this, [this, call, items, round = round_] {
        call->deleteLater();
        if (round != round_ || !active_)
            return;
        const QDBusPendingReply<QDBusVariant> reply = *call;
        if (reply.isError()) {
            if (watcher_not_ready(reply.error()))
                retry();
            return;
        }
        const QStringList registered = reply.value().variant().toStringList();
        for (const QString &item : items) {
            const QString owner =
                item.startsWith(QLatin1Char(':')) ? item : bus_.interface()->serviceOwner(item);
            if (!holds(registered, item, owner))
                registerItem(item);
        }
    });
}

void StatusItemRegistration::registerItem(const QString &item) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, kWatcherService,
                                       QStringLiteral("RegisterStatusNotifierItem"));
    call.setArguments({item});
    auto *pending = new QDBusPendingCallWatcher(bus_.asyncCall(call, kCallTimeoutMs), this);
    connect(pending, &QDBusPendingCallWatcher::finished, this, [this, pending, round = round_] {
        pending->deleteLater();
        if (round == round_ && pending->isError() && watcher_not_ready(pending->error()))
            retry();
    });
}

} // namespace qd::menuextra
