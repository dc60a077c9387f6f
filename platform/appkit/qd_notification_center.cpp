/*
 * Keeps a list of observations and delivers a posted notification synchronously, calling the
 * observers' slots by name through Qt's meta-object system. add_observer appends to the list, and
 * post works on a copy of it, so slots can change the list while they run. Observers and senders
 * are held by QPointer and read as null once destroyed; post and remove_observer drop the entries
 * whose observer is gone.
 */
#include "qd_notification_center.h"

#include "qd_target_action.h"

#include <QMetaObject>

#include <algorithm>

namespace qd::appkit {

NotificationCenter &NotificationCenter::default_center() {
    static NotificationCenter center;
    return center;
}

bool NotificationCenter::add_observer(QObject *observer, const char *slot, const QString &name,
                                      const QObject *sender) {
    if (!responds_to(observer, slot, "qd::appkit::Notification"))
        return false;
    // The last field remembers that sender was null here. A destroyed sender also reads as null
    // later, and without the flag its observation would start to match every sender.
    observations_.push_back(Observation{observer, slot, name, sender, sender == nullptr});
    return true;
}

void NotificationCenter::remove_observer(QObject *observer, const QString &name) {
    std::erase_if(observations_, [&](const Observation &o) {
        return o.observer.isNull() ||
               (o.observer == observer && (name.isEmpty() || o.name == name));
    });
}

void NotificationCenter::post(const QString &name, QObject *sender, const QVariantMap &user_info) {
    const Notification notification{name, sender, user_info};
    // Observers may add or remove observations while they run: deliver to a snapshot, and
    // skip whoever left meanwhile.
    const std::vector<Observation> snapshot = observations_;
    // An observation added by a slot during this loop is not in the snapshot, so it first hears
    // the next post.
    for (const Observation &o : snapshot) {
        if (o.observer.isNull() || (!o.name.isEmpty() && o.name != name))
            continue;
        if (!o.any_sender && (o.sender.isNull() || o.sender != sender))
            continue;
        const bool still_observing =
            std::any_of(observations_.begin(), observations_.end(), [&](const Observation &c) {
                return c.observer == o.observer && c.slot == o.slot && c.name == o.name;
            });
        if (!still_observing)
            continue;
        QMetaObject::invokeMethod(o.observer.data(), o.slot.constData(), Qt::DirectConnection,
                                  Q_ARG(qd::appkit::Notification, notification));
    }
    std::erase_if(observations_, [](const Observation &o) { return o.observer.isNull(); });
}

// Entries of destroyed observers stay until the next post or removal, so the list's size could be
// too high.
std::size_t NotificationCenter::observation_count() const {
    return static_cast<std::size_t>(
        std::count_if(observations_.begin(), observations_.end(),
                      [](const Observation &o) { return !o.observer.isNull(); }));
}

} // namespace qd::appkit
