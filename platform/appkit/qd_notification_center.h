// The default notification centre: named broadcasts with an object as sender. An observer
// names one of its slots taking (const qd::appkit::Notification &); it can restrict itself to
// one sender. Observers that are destroyed leave by themselves.
#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>

#include <vector>

namespace qd::appkit {

struct Notification {
    QString name;
    QObject *object = nullptr;
    QVariantMap user_info;
};

// The application's notifications, posted by the host with the Application as sender.
inline constexpr char kApplicationDidBecomeActive[] = "NSApplicationDidBecomeActiveNotification";
inline constexpr char kApplicationDidResignActive[] = "NSApplicationDidResignActiveNotification";
inline constexpr char kApplicationWillTerminate[] = "NSApplicationWillTerminateNotification";
// The workspace's, with the Workspace as sender.
inline constexpr char kWorkspaceDidLaunchApplication[] =
    "NSWorkspaceDidLaunchApplicationNotification";
inline constexpr char kWorkspaceDidTerminateApplication[] =
    "NSWorkspaceDidTerminateApplicationNotification";

class NotificationCenter : public QObject {
    Q_OBJECT
public:
    static NotificationCenter &default_center();

    // name empty: every notification; sender null: from anyone. Returns false (and adds
    // nothing) when the observer has no such slot.
    bool add_observer(QObject *observer, const char *slot, const QString &name,
                      const QObject *sender);
    // Every observation of observer (name empty), or those of one name.
    void remove_observer(QObject *observer, const QString &name = {});
    // Delivers to the matching observers at once, in the order they were added.
    void post(const QString &name, QObject *sender, const QVariantMap &user_info = {});

    std::size_t observation_count() const;

private:
    struct Observation {
        QPointer<QObject> observer;
        QByteArray slot;
        QString name;
        QPointer<const QObject> sender;
        bool any_sender = true;
    };
    std::vector<Observation> observations_;
};

} // namespace qd::appkit

Q_DECLARE_METATYPE(qd::appkit::Notification)
