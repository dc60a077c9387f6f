#include "qd_popup_button.h"

namespace qd::appkit {

namespace {
constexpr char kTagProperty[] = "qdTag";
}

PopUpButton::PopUpButton(QWidget *parent) : QPushButton(parent) {
    choices_.setExclusionPolicy(QActionGroup::ExclusionPolicy::Exclusive);
    connect(this, &QPushButton::clicked, this, &PopUpButton::popUp);
    connect(&menu_, &QMenu::triggered, this, [this](QAction *item) {
        lastChosen_ = item;
        if (!pullsDown_)
            selectItem(item);
        emit itemChosen(item);
    });
}

void PopUpButton::setPullsDown(bool flag) {
    pullsDown_ = flag;
    markSelection();
    showSelection();
}

QAction *PopUpButton::addItem(const QString &title) {
    QAction *item = menu_.addAction(title);
    connect(item, &QAction::changed, this, &PopUpButton::showSelection);
    if (selected_ == nullptr && !pullsDown_)
        selected_ = item;
    markSelection();
    showSelection();
    return item;
}

void PopUpButton::addSeparator() {
    menu_.addSeparator();
}

void PopUpButton::addTaggedItems(const QStringList &entries) {
    for (const QString &entry : entries) {
        const qsizetype equals = entry.indexOf(QLatin1Char('='));
        bool numeric = false;
        // "3 = Large" gives tag 3 and title "Large", and "2=a=b" gives title "a=b". With no "=",
        // nothing before it or text that is not an integer, numeric stays false and the entry is
        // skipped.
        const int value = equals > 0 ? entry.left(equals).trimmed().toInt(&numeric) : 0;
        if (!numeric)
            continue;
        setTag(addItem(entry.mid(equals + 1).trimmed()), value);
    }
}

void PopUpButton::removeAllItems() {
    selected_ = nullptr;
    menu_.clear();
    showSelection();
}

QList<QAction *> PopUpButton::items() const {
    return menu_.actions();
}

QAction *PopUpButton::itemAtIndex(int index) const {
    const QList<QAction *> all = items();
    return index >= 0 && index < all.size() ? all[index] : nullptr;
}

QAction *PopUpButton::itemWithTag(int wanted) const {
    for (QAction *item : items())
        if (!item->isSeparator() && tag(item) == wanted)
            return item;
    return nullptr;
}

void PopUpButton::selectItem(QAction *item) {
    selected_ = item;
    markSelection();
    showSelection();
}

void PopUpButton::selectItemWithTag(int wanted) {
    // With no such tag this selects null, which leaves a pop-up's text empty.
    selectItem(itemWithTag(wanted));
}

void PopUpButton::popUp() {
    emit willPopUp();
    // Returns at once; the choice arrives later through triggered.
    menu_.popup(mapToGlobal(QPoint(0, height())));
}

void PopUpButton::choose(QAction *item) {
    if (item == nullptr || item->isSeparator() || !items().contains(item))
        return;
    item->trigger(); // reaches itemChosen through the menu's triggered signal
}

int PopUpButton::tag(const QAction *item) {
    return item ? item->property(kTagProperty).toInt() : 0;
}

void PopUpButton::setTag(QAction *item, int value) {
    item->setProperty(kTagProperty, value);
}

void PopUpButton::markSelection() {
    for (QAction *item : items()) {
        if (item->isSeparator())
            continue;
        item->setCheckable(!pullsDown_);
        if (pullsDown_)
            choices_.removeAction(item);
        else
            choices_.addAction(item);
    }
    if (selected_ != nullptr && !pullsDown_)
        selected_->setChecked(true);
    else if (QAction *marked = choices_.checkedAction())
        marked->setChecked(false);
}

void PopUpButton::showSelection() {
    // A pull-down's title is its first item; a pop-up shows what is selected.
    QAction *shown = pullsDown_ ? itemAtIndex(0) : selected_.data();
    setText(shown ? shown->text() + QStringLiteral("  ▾") : QString());
}

} // namespace qd::appkit
