// A device view: the picture of the device with one pop-up per button, and red callout lines
// from each pop-up to its button on the picture. The pop-up lists the response kinds and shows
// what the button does now. The buttons view and the direct-launch view of a device's
// button-layout nib derive from the device view.
#pragma once

#include "qd_geometry.h"
#include "qd_nib.h"
#include "qd_notification_center.h"

#include <QColor>
#include <QLabel>
#include <QPainterPath>
#include <QPointF>
#include <QPointer>
#include <QPushButton>

#include <cstdint>
#include <optional>
#include <vector>

class QAction;
class QActionGroup;
class QMenu;

// A marker on the device picture that callout lines lead to; its anchor is the top-left
// corner of its frame (origin x, origin y plus height).
class ComTavrenholmQDDeviceCallout : public QWidget {
    Q_OBJECT
public:
    explicit ComTavrenholmQDDeviceCallout(QWidget *parent = nullptr);
};

// The pop-up of one button.
class ComTavrenholmQDDeviceResponse : public QPushButton, public qd::appkit::NibObject {
    Q_OBJECT
public:
    explicit ComTavrenholmQDDeviceResponse(QWidget *parent = nullptr);
    ~ComTavrenholmQDDeviceResponse() override;
    void connectOutlets(const qd::appkit::Nib &nib) override;
    void awakeFromNib() override;

    std::uint8_t buttonID() const { return buttonID_; }
    void setButtonID(std::uint8_t id) { buttonID_ = id; }
    std::uint8_t buttonModifiers() const { return buttonModifiers_; }
    void setButtonModifiers(std::uint8_t modifiers) { buttonModifiers_ = modifiers; }
    bool rebuildOnReload() const { return rebuildOnReload_; }
    void setRebuildOnReload(bool flag) { rebuildOnReload_ = flag; }
    bool locked() const { return locked_; }
    // Its owner (the scrolling tab, for the wheel) calls it by name.
    Q_INVOKABLE void setLocked(bool flag);

    ComTavrenholmQDDeviceCallout *bottomcallout() const { return bottomcallout_; }
    ComTavrenholmQDDeviceCallout *chord1callout() const { return chord1callout_; }
    ComTavrenholmQDDeviceCallout *chord2callout() const { return chord2callout_; }
    ComTavrenholmQDDeviceCallout *leftcallout() const { return leftcallout_; }
    ComTavrenholmQDDeviceCallout *rightcallout() const { return rightcallout_; }
    ComTavrenholmQDDeviceCallout *topcallout() const { return topcallout_; }

    // The menu and its selection: the chosen item is the selected one, shown with a radio
    // mark by the kind that claims the response. The items, submenus' included, are one
    // exclusive choice.
    QMenu *responseMenu() const { return menu_; }
    void addChoice(QAction *item);
    void removeAllItems();
    QAction *selectedItem() const { return selected_; }
    void selectItem(QAction *item) { selected_ = item; }
    int indexOfSelectedItem() const;
    // Deselects, and takes the check mark off every item and submenu item.
    void clearCheckMarks();

    QString responseTitle() const { return respTitle_; }
    void setResponseTitle(const QString &title);

public slots:
    // The item menu of the pop-up-menu editor is never reloaded from the driver.
    virtual void onReload(const qd::appkit::Notification &notification);
    void onReload() { onReload({}); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QPointer<ComTavrenholmQDDeviceCallout> bottomcallout_, chord1callout_, chord2callout_,
        leftcallout_, rightcallout_, topcallout_;
    std::uint8_t buttonID_ = 0;
    std::uint8_t buttonModifiers_ = 0;
    bool rebuildOnReload_ = false;
    bool locked_ = false;
    QString respTitle_;
    QMenu *menu_ = nullptr;
    QActionGroup *choices_ = nullptr;
    QPointer<QAction> selected_;
};

// Menu items of the response menu: what the kinds give them and read back.
struct QDMenuItemInfo {
    QObject *target = nullptr;
    QByteArray action;
    int tag = 0;
    ComTavrenholmQDDeviceResponse *representedObject = nullptr;
};
void qd_set_menu_item_info(QAction *item, const QDMenuItemInfo &info);
QDMenuItemInfo qd_menu_item_info(const QAction *item);

// The lines over the device picture, stroked in red.
class ComTavrenholmQDDeviceCalloutDisplayView : public QWidget {
    Q_OBJECT
public:
    explicit ComTavrenholmQDDeviceCalloutDisplayView(QWidget *parent = nullptr);
    QPainterPath &calloutLines() { return calloutLines_; }
    // Red, lightened where the palette is dark, so the lines read on either.
    QColor lineColor() const;
    const QPainterPath &calloutLines() const { return calloutLines_; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QPainterPath calloutLines_;
};

// The callout lines of one pop-up, in the device view's own coordinates (origin bottom left):
// each line a polyline from a callout's anchor to the pop-up's edge.
struct QDCalloutFrames {
    std::optional<qd::appkit::Frame> bottom, chord1, chord2, left, right, top;
};
std::vector<std::vector<QPointF>> qd_callout_lines(const qd::appkit::Frame &popup,
                                                   const QDCalloutFrames &callouts);

class ComTavrenholmQDDeviceView : public QWidget, public qd::appkit::NibObject {
    Q_OBJECT
public:
    explicit ComTavrenholmQDDeviceView(QWidget *parent = nullptr);
    void connectOutlets(const qd::appkit::Nib &nib) override;
    void awakeFromNib() override;
    void setupResponseMenu(ComTavrenholmQDDeviceResponse *popup, std::uint8_t buttonID,
                           std::uint8_t modifiers, bool autoReload);
    virtual void selectResponse(ComTavrenholmQDDeviceResponse *) {}

    QLabel *deviceimage() const { return deviceimage_; }
    ComTavrenholmQDDeviceCalloutDisplayView *calloutDisplay() const { return calloutDisplay_; }

private:
    QPointer<QLabel> deviceimage_;
    QPointer<ComTavrenholmQDDeviceCalloutDisplayView> calloutDisplay_;
};

class ComTavrenholmQDDeviceButtonsView : public ComTavrenholmQDDeviceView {
    Q_OBJECT
public:
    // The outlets in the order they are wired, with their buttons.
    struct Outlet {
        const char *name;
        std::uint8_t buttonID;
    };
    static const std::vector<Outlet> &outlets();

    explicit ComTavrenholmQDDeviceButtonsView(QWidget *parent = nullptr);
    void connectOutlets(const qd::appkit::Nib &nib) override;
    void awakeFromNib() override;
    // The pop-up of an outlet (left, right, chord, ..., button_16), or null.
    ComTavrenholmQDDeviceResponse *outlet(const char *name) const;

private:
    std::vector<QPointer<ComTavrenholmQDDeviceResponse>> popups_; // in outlets() order
};

class ComTavrenholmQDDeviceDirectLaunchView : public ComTavrenholmQDDeviceView {
    Q_OBJECT
public:
    explicit ComTavrenholmQDDeviceDirectLaunchView(QWidget *parent = nullptr);
    void connectOutlets(const qd::appkit::Nib &nib) override;
    void awakeFromNib() override;
    // preset1 to preset6 (index 0 to 5), or null.
    ComTavrenholmQDDeviceResponse *preset(int index) const;

private:
    QPointer<ComTavrenholmQDDeviceResponse> presets_[6];
};

// Makes the device views' classes known to the nib loader.
void register_device_view_classes();
