// QDMenuExtra: the status item, its menu and its two pictures. The status item is a
// QSystemTrayIcon, which on Linux desktops is a StatusNotifierItem on the session bus.
#pragma once

#include <QIcon>
#include <QObject>

#include <memory>

class QAction;
class QMenu;
class QSystemTrayIcon;
class QDMenuExtraController;

namespace qd::menuextra {
class StatusItemRegistration;
}

class QDMenuExtra : public QObject {
    Q_OBJECT

public:
    // The nib's objects: the owner and the menu (menuExtraMenu), whose items carry their tag
    // in the property "tag".
    QDMenuExtra(QDMenuExtraController *owner, std::unique_ptr<QMenu> menu);
    // dealloc: hides the item first.
    ~QDMenuExtra() override;

    // Loads the two pictures from the plug-in's bundle.
    void awakeFromNib();
    void setVisible(bool show);
    // The tool tip is the title, and below it the note when there is one.
    void setStatusNote(const QString &note);
    QString toolTip() const;
    // Ticks item 1 and sets the picture from the host's horizontal-scrolling state.
    void update();

    QMenu *menuExtraMenu() const { return menuExtraMenu_.get(); }
    // The status item while it is shown, else null.
    QSystemTrayIcon *statusItem() const { return statusItem_; }
    const QIcon &menuExtraIcon() const { return menuExtraIcon_; }
    const QIcon &menuExtraIconHoriz() const { return menuExtraIconHoriz_; }
    // The picture set on the shown item (null icon when hidden).
    const QIcon &displayIcon() const { return displayIcon_; }

public slots:
    void onMenuItem(QAction *sender);

private:
    QAction *itemWithTag(int tag) const;

    QDMenuExtraController *owner_;
    std::unique_ptr<QMenu> menuExtraMenu_;
    // Qt's tray icon is made once and shown or hidden: a new one per showing would give the
    // menu another D-Bus adaptor each time. statusItem_ is set only while it is shown.
    QSystemTrayIcon *trayIcon_ = nullptr; // a child of this object
    QSystemTrayIcon *statusItem_ = nullptr;
    // Keeps the shown item registered with a watcher that restarts or was not ready.
    qd::menuextra::StatusItemRegistration *registration_ = nullptr; // a child of this object
    QIcon menuExtraIcon_;
    QIcon menuExtraIconHoriz_;
    QIcon displayIcon_;
    QString statusNote_;
};

// Logs a line as the host's messages do: to the system log and to standard error.
void QDMenuExtraLog(const QString &line);
