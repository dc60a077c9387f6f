// The FastUserSwitch plug-in on qdsessiond. The module is linked "nodelete": the host unloads
// the bundle right after registering, but the subscription (a QObject of this module) must keep
// delivering for the rest of the process's life.
#include "qd_fast_user_switch.h"

#include "qd_session.h"

#include <QCoreApplication>
#include <QPointer>

#include <memory>

namespace {

QPointer<qd::session::SessionWatcher> g_watcher;

} // namespace

extern "C" __attribute__((visibility("default"))) int32_t GetUserSessionInfo(uint32_t *uid,
                                                                             uint8_t *active) {
    if (!uid || !active)
        return qd::session::kBadArgument;
    qd::session::SessionClient client;
    std::uint32_t user = 0;
    bool on_console = false;
    if (const int status = client.session_info(user, on_console))
        return status;
    *uid = user;
    *active = on_console ? 1 : 0;
    return 0;
}

extern "C" __attribute__((visibility("default"))) int32_t
RegisterUserSwitchNotifications(QDUserSwitchHandler activated, QDUserSwitchHandler deactivated) {
    QCoreApplication *app = QCoreApplication::instance();
    if (!activated || !deactivated || !app)
        return qd::session::kBadArgument;
    auto watcher = std::make_unique<qd::session::SessionWatcher>(QDBusConnection::sessionBus());
    if (!watcher->is_subscribed())
        return qd::session::kUnavailable;
    if (g_watcher) {
        // The old handlers hear nothing more, even before the object is gone.
        QObject::disconnect(g_watcher, nullptr, nullptr, nullptr);
        g_watcher->deleteLater();
    }
    QObject::connect(watcher.get(), &qd::session::SessionWatcher::consoleChanged, watcher.get(),
                     [activated, deactivated](bool active) {
                         if (active)
                             activated();
                         else
                             deactivated();
                     });
    // Owned by the application object from here on, so it goes away with it.
    watcher->setParent(app);
    g_watcher = watcher.release();
    return 0;
}
