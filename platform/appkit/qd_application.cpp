/*
 * Turns Qt's application state into an active flag and posts a notification when that flag changes
 * or the program is about to end.
 */
#include "qd_application.h"

#include "qd_notification_center.h"

#include <QGuiApplication>

namespace qd::appkit {

Application &Application::shared() {
    static Application *app = new Application; // lives as long as the program
    return *app;
}

void Application::setActive(bool active) {
    if (active == active_)
        return;
    // Stored before posting, so an observer that asks isActive() already gets the new state.
    active_ = active;
    NotificationCenter::default_center().post(
        active ? kApplicationDidBecomeActive : kApplicationDidResignActive, this);
}

void Application::willTerminate() {
    NotificationCenter::default_center().post(kApplicationWillTerminate, this);
}

// Needs an existing QGuiApplication, otherwise nothing is connected. The starting state is stored
// without a notification; later changes go through setActive, which posts.
void Application::followQtApplicationState() {
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (app == nullptr)
        return;
    // The offscreen platform never reports a state: its one window counts as active.
    active_ = app->applicationState() == Qt::ApplicationActive ||
              QGuiApplication::platformName() == "offscreen";
    QObject::connect(
        app, &QGuiApplication::applicationStateChanged, this,
        [this](Qt::ApplicationState state) { setActive(state == Qt::ApplicationActive); });
}

} // namespace qd::appkit
