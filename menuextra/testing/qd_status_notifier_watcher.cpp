#include "qd_status_notifier_watcher.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QEventLoop>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QSemaphore>
#include <QThread>
#include <QTimer>

namespace qd::menuextra::testing {

namespace {

constexpr const char *kWatcherService = "org.kde.StatusNotifierWatcher";
constexpr const char *kWatcherPath = "/StatusNotifierWatcher";

} // namespace

class WatcherObject;

struct StatusNotifierWatcher::State {
    mutable QMutex mutex;
    WatcherObject *object = nullptr; // lives on the thread
    QStringList items;
    int registrations = 0;
    QString error;
    bool running = false;
    QThread thread;
    QSemaphore started;
};

// The watcher's D-Bus object; it lives on the watcher's thread.
class WatcherObject : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredItems)
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)

public:
    WatcherObject(StatusNotifierWatcher::State &state, const QDBusConnection &bus)
        : state_(state), bus_(bus),
          names_(QString(), bus_, QDBusServiceWatcher::WatchForUnregistration) {
        connect(&names_, &QDBusServiceWatcher::serviceUnregistered, this, &WatcherObject::forget);
    }

    QStringList registeredItems() const {
        QMutexLocker lock(&state_.mutex);
        return state_.items;
    }
    // Items that ask are told a host is present, though none needs to register.
    bool hostRegistered() const { return true; }
    int protocolVersion() const { return 0; }

public slots:
    void RegisterStatusNotifierItem(const QString &service) {
        // An object path names an item on the caller's own connection.
        const QString owner = message().service();
        // From caller ":1.5", "/StatusNotifierItem" becomes ":1.5/StatusNotifierItem"; a plain
        // service name is kept as given.
        const QString item = service.startsWith(QLatin1Char('/')) ? owner + service : service;
        const QString name = item_service(item);
        {
            QMutexLocker lock(&state_.mutex);
            if (!state_.items.contains(item))
                state_.items.append(item);
            // Counts repeats too: the same item registered twice gives one entry and a count of 2.
            ++state_.registrations;
        }
        names_.addWatchedService(name);
        // Emitted after the lock is released: the mutex is not recursive, so a directly connected
        // slot that read the items would otherwise deadlock.
        emit StatusNotifierItemRegistered(item);
    }
    void RegisterStatusNotifierHost(const QString &) {}

    void dropItems() {
        QStringList gone;
        {
            QMutexLocker lock(&state_.mutex);
            gone.swap(state_.items);
        }
        for (const QString &item : gone) {
            names_.removeWatchedService(item_service(item));
            emit StatusNotifierItemUnregistered(item);
        }
    }
    void announceHost() { emit StatusNotifierHostRegistered(); }

signals:
    void StatusNotifierItemRegistered(const QString &item);
    void StatusNotifierItemUnregistered(const QString &item);
    void StatusNotifierHostRegistered();

private:
    // One connection may own several items, and all of them go with it. They are gathered first
    // because removing from the list while looping over it would invalidate the loop.
    void forget(const QString &name) {
        QStringList gone;
        {
            QMutexLocker lock(&state_.mutex);
            for (const QString &item : state_.items)
                if (item_service(item) == name)
                    gone << item;
            for (const QString &item : gone)
                state_.items.removeAll(item);
        }
        names_.removeWatchedService(name);
        for (const QString &item : gone)
            emit StatusNotifierItemUnregistered(item);
    }

    StatusNotifierWatcher::State &state_;
    QDBusConnection bus_;
    QDBusServiceWatcher names_;
};

// ":1.5/StatusNotifierItem" gives ":1.5"; an item without a slash is a service name already and
// comes back whole.
QString item_service(const QString &item) {
    const int slash = item.indexOf(QLatin1Char('/'));
    return slash < 0 ? item : item.left(slash);
}

StatusNotifierWatcher::StatusNotifierWatcher(const QString &address, int object_delay_ms)
    : state_(std::make_unique<State>()) {
    State *state = state_.get();
    const QString connection_name = QStringLiteral("qd-sni-watcher-%1").arg(quintptr(state));
    QObject::connect(&state->thread, &QThread::started, [=] {
        QDBusConnection bus = QDBusConnection::connectToBus(address, connection_name);
        auto *watcher = new WatcherObject(*state, bus); // ends with the thread's loop
        QObject::connect(QThread::currentThread(), &QThread::finished, watcher,
                         &QObject::deleteLater);
        auto publish = [bus, watcher]() mutable {
            return bus.registerObject(QString::fromLatin1(kWatcherPath), watcher,
                                      QDBusConnection::ExportAllSlots |
                                          QDBusConnection::ExportAllSignals |
                                          QDBusConnection::ExportAllProperties);
        };
        QString error;
        if (!bus.isConnected())
            error = QStringLiteral("no bus at ") + address;
        else if (object_delay_ms == 0 && !publish())
            error = QStringLiteral("cannot export the watcher");
        else if (!bus.registerService(QString::fromLatin1(kWatcherService)))
            error = QStringLiteral("org.kde.StatusNotifierWatcher is taken");
        else if (object_delay_ms > 0)
            QTimer::singleShot(object_delay_ms, watcher, publish);
        {
            QMutexLocker lock(&state->mutex);
            state->error = error;
            state->running = error.isEmpty();
            state->object = watcher;
        }
        state->started.release();
    });
    state->thread.start();
    state->started.acquire();
}

StatusNotifierWatcher::~StatusNotifierWatcher() {
    // The thread has to end first: the watcher object holds a reference to the State and uses the
    // connection that is closed below.
    state_->thread.quit();
    state_->thread.wait();
    QDBusConnection::disconnectFromBus(
        QStringLiteral("qd-sni-watcher-%1").arg(quintptr(state_.get())));
}

bool StatusNotifierWatcher::running() const {
    QMutexLocker lock(&state_->mutex);
    return state_->running;
}

QString StatusNotifierWatcher::error() const {
    QMutexLocker lock(&state_->mutex);
    return state_->error;
}

QStringList StatusNotifierWatcher::items() const {
    QMutexLocker lock(&state_->mutex);
    return state_->items;
}

// The total since start-up; it does not fall when items leave.
int StatusNotifierWatcher::registrations() const {
    QMutexLocker lock(&state_->mutex);
    return state_->registrations;
}

void StatusNotifierWatcher::drop_items() {
    QMetaObject::invokeMethod(state_->object, &WatcherObject::dropItems,
                              Qt::BlockingQueuedConnection);
}

void StatusNotifierWatcher::announce_host() {
    QMetaObject::invokeMethod(state_->object, &WatcherObject::announceHost,
                              Qt::BlockingQueuedConnection);
}

} // namespace qd::menuextra::testing

#include "qd_status_notifier_watcher.moc"
