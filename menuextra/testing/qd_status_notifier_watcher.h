// What a desktop panel runs for status items, for tests: a StatusNotifierWatcher with a host
// registered, on a bus of the test's choosing. Items register with it and are dropped when their
// bus name goes. It serves the bus on a thread of its own, so that the test's main thread may
// make blocking calls to the items meanwhile (and items in this very process may ask it).
#pragma once

#include <QString>
#include <QStringList>

#include <memory>

namespace qd::menuextra::testing {

class StatusNotifierWatcher {
public:
    // Connects to the bus at `address` and takes org.kde.StatusNotifierWatcher there. With
    // object_delay_ms, the watcher's object appears that long after its name, as some panels
    // do it: calls in between are answered with UnknownObject.
    explicit StatusNotifierWatcher(const QString &address, int object_delay_ms = 0);
    ~StatusNotifierWatcher();
    StatusNotifierWatcher(const StatusNotifierWatcher &) = delete;
    StatusNotifierWatcher &operator=(const StatusNotifierWatcher &) = delete;

    // False when the bus or the name could not be had; error() says which.
    bool running() const;
    QString error() const;

    // The registered items as they registered: a bus name (or "name/path" when an item gave
    // an object path).
    QStringList items() const;
    // Times an item registered since the watcher started (a registration again counts).
    int registrations() const;

    // Forgets every item, as a watcher that lost them would.
    void drop_items();
    // Signals StatusNotifierHostRegistered, as when a panel's host comes.
    void announce_host();

    struct State;

private:
    std::unique_ptr<State> state_;
};

// The bus name of a registered item ("name/path" → "name").
QString item_service(const QString &item);

} // namespace qd::menuextra::testing
