// The application object of a GUI program: whether it is active, its main window, and the
// notifications of becoming active, resigning and terminating (kApplication... names, with
// the Application as sender). The host follows Qt's application state; tests set it.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace qd::appkit {

class Application : public QObject {
    Q_OBJECT
public:
    static Application &shared();

    bool isActive() const { return active_; }
    // Posts the notification when the state changes.
    void setActive(bool active);
    // Posts kApplicationWillTerminate.
    void willTerminate();
    // From now on isActive follows QGuiApplication's state.
    void followQtApplicationState();

    QWidget *mainWindow() const { return main_window_; }
    void setMainWindow(QWidget *window) { main_window_ = window; }

private:
    bool active_ = false;
    QPointer<QWidget> main_window_;
};

} // namespace qd::appkit
