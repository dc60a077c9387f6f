// Pop-up buttons: a push button that opens a menu of items (actions) with a tag, an optional
// represented object and an on/off state. A pop-up shows its selected item's title, and its
// menu is a one-of-many choice with a radio mark on the selected item; a pull-down always
// shows its first item, which is its title and never chosen, and marks none.
#pragma once

#include <QAction>
#include <QActionGroup>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QVariant>

namespace qd::appkit {

class PopUpButton : public QPushButton {
    Q_OBJECT
public:
    explicit PopUpButton(QWidget *parent = nullptr);

    bool pullsDown() const { return pullsDown_; }
    void setPullsDown(bool flag);

    // Appends an item; it is the caller's to retitle, tag and give a target.
    QAction *addItem(const QString &title);
    void addSeparator();
    // Items given as "tag=title" (a nib's list); entries without a tag are skipped.
    void addTaggedItems(const QStringList &entries);
    void removeAllItems();
    QList<QAction *> items() const;
    QAction *itemAtIndex(int index) const;
    QAction *itemWithTag(int tag) const;
    int numberOfItems() const { return static_cast<int>(items().size()); }

    void selectItem(QAction *item);
    void selectItemWithTag(int tag);
    QAction *selectedItem() const { return selected_; }
    // The item chosen last (a pull-down's choice, which it does not select).
    QAction *lastChosenItem() const { return lastChosen_; }

    // Opens the menu (posting willPopUp first), as a click does.
    void popUp();
    // Chooses an item as the user does: selects it (pop-ups), then triggers it.
    void choose(QAction *item);

    QMenu *menu() { return &menu_; }

    static int tag(const QAction *item);
    static void setTag(QAction *item, int tag);
    static QVariant representedObject(const QAction *item) { return item->data(); }
    static void setRepresentedObject(QAction *item, const QVariant &object) {
        item->setData(object);
    }

signals:
    // Before the menu opens: observers may rebuild it.
    void willPopUp();
    // An item was chosen (after its own triggered signal).
    void itemChosen(QAction *item);

private:
    void showSelection();
    void markSelection();

    QMenu menu_;
    QActionGroup choices_{nullptr}; // a pop-up's items; declared after the menu that owns them
    QPointer<QAction> selected_;
    QPointer<QAction> lastChosen_;
    bool pullsDown_ = false;
};

} // namespace qd::appkit
