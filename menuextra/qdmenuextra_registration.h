// Keeps a shown status item known to the desktop's StatusNotifierWatcher. Qt registers the item
// when it is shown and once more when a watcher appears, and never again: a watcher that takes
// its bus name before it publishes its object answers that call with UnknownObject, and the item
// stays unknown to the panel. So when the item is shown, a watcher appears or a watcher announces
// a host, this asks the watcher whether it holds the item, registers it when not, and asks again
// for a while as long as the watcher is there but not ready.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QTimer>

class QDBusServiceWatcher;

namespace qd::menuextra {

class StatusItemRegistration : public QObject {
    Q_OBJECT

public:
    explicit StatusItemRegistration(QObject *parent);

    // While active, this process's status items on the session bus are kept registered.
    void setActive(bool active);

private slots:
    void hostRegistered();

private:
    // A new round of checks (a shown item, a new watcher, a new host), the first after a
    // moment so that Qt's own registration is through by then.
    void restart();
    void check();
    void registerItem(const QString &item);
    // A watcher that is there but not ready: ask again later, for a bounded time.
    void retry();
    // The names by which watchers know this process's status items (none when Qt docks the
    // item in an XEmbed tray instead).
    QStringList ownItems() const;

    QDBusConnection bus_;
    QDBusServiceWatcher *watcher_ = nullptr; // a child of this object
    QTimer timer_;
    bool active_ = false;
    int attempt_ = 0;
    // Replies to the calls of an earlier round are ignored.
    unsigned round_ = 0;
};

} // namespace qd::menuextra
