#include "qd_popup_menu_sheet.h"

#include "qd_pane_views.h"
#include "qd_prefs_pane.h"
#include "qd_response_kinds.h"
#include "qd_transfer.h"

#include <QBoxLayout>

#include <vector>

namespace {

// A response of its own with the same actions, data and name, through its response block.
std::unique_ptr<ComTavrenholmQDResponse> copyOf(const ComTavrenholmQDResponse &response) {
    // The first call has no buffer and only asks for the size through used; the second fills a
    // block of that size. A failure at any step gives null, and setActiveResponse() then leaves
    // the selected item as it is.
    std::uint32_t used = 0;
    if (!response.buildResponseBlock(nullptr, 0, &used))
        return nullptr;
    std::vector<std::uint8_t> block(used);
    // The second pass must report the same size as the first, or the block would be parsed with a
    // tail that was never filled.
    if (!response.buildResponseBlock(block.data(), used, &used) || used != block.size())
        return nullptr;
    std::uint32_t payloadLength = 0;
    const std::uint8_t *payload = QDTransferValidate(block.data(), used, &payloadLength);
    auto copy = std::make_unique<ComTavrenholmQDResponse>();
    if (payload == nullptr || !copy->setupResponseFromResponseBlock(payload, payloadLength, false))
        return nullptr;
    return copy;
}

} // namespace

// --- The item menu ---

ComTavrenholmQDPopUpResponseMenu::ComTavrenholmQDPopUpResponseMenu(QWidget *parent)
    : ComTavrenholmQDDeviceResponse(parent) {}

void ComTavrenholmQDPopUpResponseMenu::onReload(const qd::appkit::Notification &) {
    // Nothing: its sheet checks it against the item being edited.
}

// Defined here because the header has only a forward declaration of the sheet where this class
// stands, and the conversion to QObject needs the full type. Null once the sheet is gone, through
// the QPointer.
QObject *ComTavrenholmQDPopUpResponseMenu::popupSheetObject() const {
    return popupSheet_.data();
}

// --- The sheet ---

ComTavrenholmQDPopUpMenuSheet::ComTavrenholmQDPopUpMenuSheet(QWidget *parent)
    : ComTavrenholmQDSheet(parent) {}

// A running sheet is cancelled here, while this class's members still exist: onCancel() reloads
// the pop-up and takes the sheet down. By the time the base destructor runs, the sheet is no
// longer marked visible and nothing is left for it to end.
ComTavrenholmQDPopUpMenuSheet::~ComTavrenholmQDPopUpMenuSheet() {
    if (sheetIsRunning())
        onCancel();
    // The subviews go with the holder; nothing may reach them through the sheet meanwhile.
    menuResponse_.reset();
}

void ComTavrenholmQDPopUpMenuSheet::connectOutlets(const qd::appkit::Nib &nib) {
    ComTavrenholmQDSheet::connectOutlets(nib);
    ok_ = nib.outlet<QPushButton>("ok");
    cancel_ = nib.outlet<QPushButton>("cancel");
    addButton_ = nib.outlet<QPushButton>("addButton");
    removeButton_ = nib.outlet<QPushButton>("removeButton");
    stepUp_ = nib.outlet<QPushButton>("stepUpButton");
    stepDown_ = nib.outlet<QPushButton>("stepDownButton");
    label_ = nib.outlet<QLineEdit>("label");
    subviewHolder_ = nib.outlet<QWidget>("subviewHolder");
    browser_ = nib.outlet<QListWidget>("browser");
    menuItemResponseMenu_ = nib.outlet<ComTavrenholmQDPopUpResponseMenu>("menuItemResponseMenu");
    if (menuItemResponseMenu_)
        menuItemResponseMenu_->setPopupSheet(this);
    const std::pair<QPushButton *, void (ComTavrenholmQDPopUpMenuSheet::*)(QObject *)> buttons[] = {
        {ok_, &ComTavrenholmQDPopUpMenuSheet::onOK},
        {cancel_, &ComTavrenholmQDPopUpMenuSheet::onCancel},
        {addButton_, &ComTavrenholmQDPopUpMenuSheet::onAdd},
        {removeButton_, &ComTavrenholmQDPopUpMenuSheet::onRemove},
        {stepUp_, &ComTavrenholmQDPopUpMenuSheet::onStepUp},
        {stepDown_, &ComTavrenholmQDPopUpMenuSheet::onStepDown},
    };
    for (const auto &[button, slot] : buttons) {
        // An outlet the nib does not have is skipped. The captured button is used only inside its
        // own click, so the raw pointer is alive whenever the lambda runs.
        if (button != nullptr)
            connect(button, &QPushButton::clicked, this,
                    [this, button, slot] { (this->*slot)(button); });
    }
    if (helpButton())
        connect(helpButton(), &QAbstractButton::clicked, this, [this] { onHelp(helpButton()); });
    if (browser_)
        connect(browser_, &QListWidget::currentRowChanged, this, [this] {
            // The list also reports a new current row when the program fills it or selects in it.
            // Only a change by the user may reach onBrowser(), which writes the shown subview back
            // and moves the selection.
            if (!reloadingBrowser_)
                onBrowser(browser_);
        });
}

void ComTavrenholmQDPopUpMenuSheet::awakeFromNib() {
    ComTavrenholmQDSheet::awakeFromNib();
    currentSubview_ = nullptr;
    responseMenu_ = nullptr;
    menuResponse_.reset();
    selectedMenuItem_ = 0;
    subviewMenuItem_ = kNoSubviewItem;
    initSubviews();
    if (menuItemResponseMenu_) {
        menuItemResponseMenu_->setButtonID(kQDEditorButtonID);
        menuItemResponseMenu_->setButtonModifiers(0);
        menuItemResponseMenu_->setRebuildOnReload(false);
        ComTavrenholmQDResponse::initResponseMenu(menuItemResponseMenu_);
    }
    if (label_)
        connect(label_, &QLineEdit::textChanged, this, [this] { onLabelChange(label_); });
}

// Walks the pane's linked list of prototypes and sees that each kind with a subview has it in this
// sheet's holder, hidden. The prototype keeps the subview, so a later call finds it there and
// loads no second one.
void ComTavrenholmQDPopUpMenuSheet::initSubviews() {
    ComTavrenholmQDPrefsPane *p = pane();
    if (p == nullptr || !subviewHolder_)
        return;
    auto *proto = qobject_cast<ComTavrenholmQDResponse *>(p->responseList());
    for (; proto != nullptr; proto = proto->nextResponse()) {
        auto *subview = qobject_cast<ComTavrenholmQDSubview *>(proto->popupSubview());
        if (subview == nullptr && proto->popupSubviewNib() != nullptr) {
            // A kind whose subview cannot be loaded is edited without one.
            subview = load_pane_subview(*p, proto->popupSubviewNib(), this, subviewHolder_);
            proto->setPopupSubview(subview);
        } else if (subview != nullptr && subview->parentWidget() != subviewHolder_) {
            subview->setParent(subviewHolder_);
            subview->setResponseSheet(this);
            if (subviewHolder_->layout() != nullptr)
                subviewHolder_->layout()->addWidget(subview);
        }
        if (subview == nullptr)
            continue;
        subview->onHideSubview();
        comTavrenholmQDHideView(subview);
    }
    // The sheet grows to the shown subview (never below what it asks for); a smaller one
    // stays at the top.
    if (auto *column = qobject_cast<QBoxLayout *>(subviewHolder_->layout()))
        column->addStretch(1);
}

// Must come before runResponseSheet(), which does nothing without a pop-up. finishSheet() clears
// it, so each run needs it set again.
void ComTavrenholmQDPopUpMenuSheet::setResponse(ComTavrenholmQDDeviceResponse *popup) {
    responseMenu_ = popup;
}

unsigned ComTavrenholmQDPopUpMenuSheet::itemCount() const {
    return menuResponse_ ? menuResponse_->menuItemCount() : 0;
}

// Null without a menu or with a selection past its end. The item belongs to menuResponse_; do not
// keep the pointer across a replacement or removal.
ComTavrenholmQDResponse *ComTavrenholmQDPopUpMenuSheet::activeResponse() const {
    return menuResponse_ && selectedMenuItem_ < itemCount()
               ? menuResponse_->menuItemAtIndex(selectedMenuItem_)
               : nullptr;
}

void ComTavrenholmQDPopUpMenuSheet::setActiveResponse(ComTavrenholmQDResponse *response) {
    // Null, or the selected item itself, replaces nothing. The controls are refreshed in every
    // case, so after a refused replacement the item menu is checked against the item that stayed.
    if (response != nullptr && selectedMenuItem_ < itemCount() && response != activeResponse()) {
        // A menu is refused as an item: the selected item stays.
        if (auto copy = copyOf(*response))
            menuResponse_->replaceMenuItemAtIndex(selectedMenuItem_, std::move(copy));
    }
    updateControls();
}

void ComTavrenholmQDPopUpMenuSheet::runResponseSheet() {
    // Once at a time: the menu being edited stays until OK or Cancel.
    if (!responseMenu_ || sheetIsRunning())
        return;
    menuResponse_.reset();
    auto response = ComTavrenholmQDResponse::responseForButtonID(
        responseMenu_->buttonID(), responseMenu_->buttonModifiers(), 0);
    // Without the stored response there is nothing to edit, and the sheet does not open.
    if (!response->loadResponse())
        return;
    if (response->menuItemCount() == 0) {
        // Not a menu yet: a new one whose only item clicks.
        response->emptyActionList();
        // The editor counts on at least one item: index 0 is selected below, and onRemove()
        // refuses to take the last one.
        if (!response->appendActionItem(act_item_make(QD_ACT_POPUP_MENU, QD_SEQ_PRESS)) ||
            !response->insertMenuItem(std::make_unique<ComTavrenholmQDClickResponse>(), 0))
            return;
    }
    menuResponse_ = std::move(response);
    selectedMenuItem_ = 0;
    subviewMenuItem_ = kNoSubviewItem;
    if (browser_) {
        browser_->setSelectionMode(QAbstractItemView::SingleSelection);
        browser_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    }
    // Together these two calls turn an empty name into the default text, leave a default name as
    // it was and keep any other name.
    clearLabelIfDefault();
    updateLabel();
    // Hides what an earlier run may have left showing and forgets the current subview, so the one
    // shown for item 0 loads its settings afresh.
    displaySubview(nullptr);
    updateControls();
    // No target is told of the end: onOK() and onCancel() reload the pop-up themselves.
    startSheetAndRespond(nullptr, nullptr);
}

// Hides every subview in the holder but the wanted one. Null, or an object that is not a subview,
// hides them all and leaves the sheet without a current one.
void ComTavrenholmQDPopUpMenuSheet::displaySubview(QObject *object) {
    auto *wanted = qobject_cast<ComTavrenholmQDSubview *>(object);
    const QPointer<ComTavrenholmQDSubview> remembered = currentSubview_;
    currentSubview_ = nullptr;
    QWidget *firstResponder = label_;
    if (!subviewHolder_)
        return;
    const auto subviews =
        subviewHolder_->findChildren<ComTavrenholmQDSubview *>(Qt::FindDirectChildrenOnly);
    for (ComTavrenholmQDSubview *subview : subviews) {
        if (subview != wanted) {
            subview->onHideSubview();
            comTavrenholmQDHideView(subview);
            continue;
        }
        currentSubview_ = subview;
        const bool wasShowing = subview->isShowing();
        // Loads the item only if the subview or the selection has changed. Going from item 0 to
        // item 2 of the same kind finds 0 remembered against 2 and loads; a repeated call for item
        // 2 does not, so edits not yet written back survive.
        if (subview != remembered || subviewMenuItem_ != selectedMenuItem_) {
            subviewMenuItem_ = selectedMenuItem_;
            subview->updateWithResponse(activeResponse());
        }
        // A subview that was already up keeps the keyboard where the user has it; only a newly
        // shown one moves the focus, to its preferred field or else to the menu's name.
        if (wasShowing)
            firstResponder = nullptr;
        else if (QWidget *preferred = subview->preferredFirstResponder())
            firstResponder = preferred;
        subview->onShowSubview();
        comTavrenholmQDShowView(subview);
    }
    if (firstResponder != nullptr)
        firstResponder->setFocus();
    subviewHolder_->update();
    // A subview shown by the item menu may be invalid from the start (an empty file).
    updateButtons();
}

void ComTavrenholmQDPopUpMenuSheet::reloadBrowser() {
    if (!browser_)
        return;
    // Taking away the current row makes the list choose another and report it. Without the flag
    // onBrowser() would take that for a click and could write the shown subview into the wrong
    // item.
    reloadingBrowser_ = true;
    // Rows are retitled in place: this may run while the browser reports a click.
    const int rows = static_cast<int>(itemCount());
    // takeItem() hands the row over to the caller, hence the delete. With 5 rows and 3 items, rows
    // 4 and 3 go, and the rest are retitled below.
    while (browser_->count() > rows)
        delete browser_->takeItem(browser_->count() - 1);
    while (browser_->count() < rows)
        browser_->addItem(QString());
    for (int row = 0; row < rows; ++row) {
        const ComTavrenholmQDResponse *item = menuResponse_->menuItemAtIndex(row);
        const QString title = item ? item->label() : QString();
        browser_->item(row)->setText(title.isEmpty() ? QStringLiteral(" ") : title);
    }
    reloadingBrowser_ = false;
}

void ComTavrenholmQDPopUpMenuSheet::selectRow(unsigned row) {
    if (!browser_)
        return;
    reloadingBrowser_ = true;
    browser_->setCurrentRow(static_cast<int>(row));
    reloadingBrowser_ = false;
}

void ComTavrenholmQDPopUpMenuSheet::updateControls() {
    reloadBrowser();
    selectRow(selectedMenuItem_);
    if (menuItemResponseMenu_)
        ComTavrenholmQDResponse::checkResponseMenu(menuItemResponseMenu_);
    updateButtons();
    if (label_) {
        const QString text = menuResponse_ ? menuResponse_->label() : QString();
        if (label_->text() != text)
            qd::pane::show_text(label_, text);
        label_->update();
    }
}

// An item without a subview counts as valid. With a single item, Remove and both steps are off;
// with 20, Add is off.
void ComTavrenholmQDPopUpMenuSheet::updateButtons() {
    const unsigned count = itemCount();
    const bool valid = !currentSubview_ || currentSubview_->isResponseValid();
    if (addButton_)
        addButton_->setEnabled(count < kQDPopUpMenuMaxItems && valid);
    if (removeButton_)
        removeButton_->setEnabled(count > 1);
    if (stepUp_)
        stepUp_->setEnabled(selectedMenuItem_ > 0 && selectedMenuItem_ < count);
    // Written as an addition because count is unsigned: with no items, count - 1 would wrap round
    // to a huge number.
    if (stepDown_)
        stepDown_->setEnabled(selectedMenuItem_ + 1 < count);
    if (ok_)
        ok_->setEnabled(valid);
}

void ComTavrenholmQDPopUpMenuSheet::onAdd(QObject *) {
    if (!menuResponse_ || !synchronizeShownItem())
        return;
    const unsigned count = itemCount();
    if (count >= kQDPopUpMenuMaxItems)
        return;
    if (menuResponse_->insertMenuItem(std::make_unique<ComTavrenholmQDClickResponse>(), count)) {
        selectedMenuItem_ = count;
        updateControls();
    }
}

void ComTavrenholmQDPopUpMenuSheet::onRemove(QObject *) {
    const unsigned count = itemCount();
    if (count <= 1 || selectedMenuItem_ >= count)
        return;
    menuResponse_->deleteMenuItem(activeResponse());
    // Removing index 3 of 4 moves the selection to 2; removing index 1 leaves it at 1, where the
    // following item now stands.
    if (selectedMenuItem_ >= itemCount())
        selectedMenuItem_ = itemCount() - 1;
    // Another item is at the selection now: its subview must load it, or it would write the
    // removed item's settings over it.
    subviewMenuItem_ = kNoSubviewItem;
    updateControls();
}

void ComTavrenholmQDPopUpMenuSheet::onBrowser(QObject *) {
    if (!menuResponse_ || !browser_)
        return;
    const int row = browser_->currentRow();
    if (row < 0 || static_cast<unsigned>(row) >= itemCount() ||
        static_cast<unsigned>(row) == selectedMenuItem_)
        return;
    if (!synchronizeShownItem()) {
        updateControls(); // the selection goes back
        return;
    }
    selectedMenuItem_ = static_cast<unsigned>(row);
    updateControls();
}

bool ComTavrenholmQDPopUpMenuSheet::synchronizeShownItem() {
    if (!currentSubview_)
        return true;
    if (!currentSubview_->isResponseValid())
        return false;
    currentSubview_->synchronizeResponse();
    return true;
}

void ComTavrenholmQDPopUpMenuSheet::onStepUp(QObject *) {
    if (!menuResponse_ || selectedMenuItem_ == 0 || selectedMenuItem_ >= itemCount() ||
        !synchronizeShownItem())
        return;
    if (menuResponse_->swapMenuItemAtIndex(selectedMenuItem_, selectedMenuItem_ - 1))
        --selectedMenuItem_;
    updateControls();
}

void ComTavrenholmQDPopUpMenuSheet::onStepDown(QObject *) {
    if (!menuResponse_ || selectedMenuItem_ + 1 >= itemCount() || !synchronizeShownItem())
        return;
    if (menuResponse_->swapMenuItemAtIndex(selectedMenuItem_, selectedMenuItem_ + 1))
        ++selectedMenuItem_;
    updateControls();
}

void ComTavrenholmQDPopUpMenuSheet::onLabelChange(QObject *) {
    if (menuResponse_ && label_)
        menuResponse_->setLabel(label_->text());
}

QString ComTavrenholmQDPopUpMenuSheet::generateLabel() const {
    return qdString("keyPopUpMenuDefaultLabel");
}

void ComTavrenholmQDPopUpMenuSheet::clearLabelIfDefault() {
    // Goes by the text alone, so a name the user typed that equals the default counts as the
    // default too.
    if (menuResponse_ && menuResponse_->label() == generateLabel())
        menuResponse_->setLabel(QString(QLatin1String("")));
}

void ComTavrenholmQDPopUpMenuSheet::updateLabel() {
    if (menuResponse_ && menuResponse_->label().isEmpty())
        menuResponse_->setLabel(generateLabel());
}

void ComTavrenholmQDPopUpMenuSheet::onOK(QObject *) {
    if (!sheetIsRunning() || !menuResponse_)
        return;
    updateLabel();
    if (currentSubview_) {
        if (!currentSubview_->isResponseValid())
            return; // the sheet stays open
        currentSubview_->synchronizeResponse();
    }
    // A failed store shows in the pop-up, which reloads from the driver.
    menuResponse_->storeResponse();
    menuResponse_.reset();
    // Has to come after the store, so that the pop-up reads the new state, and before
    // finishSheet(), which lets go of the pop-up.
    if (responseMenu_)
        responseMenu_->onReload();
    setReturnValue(1);
    finishSheet();
}

void ComTavrenholmQDPopUpMenuSheet::onCancel(QObject *) {
    if (!sheetIsRunning())
        return;
    // The working copy is dropped without being stored. The pop-up is still reloaded, to return to
    // what the button really has.
    menuResponse_.reset();
    if (responseMenu_)
        responseMenu_->onReload();
    setReturnValue(0);
    finishSheet();
}

void ComTavrenholmQDPopUpMenuSheet::onHelp(QObject *) {
    if (auto *p = ComTavrenholmQDPrefsPane::sharedCTQPrefsPane())
        p->openHelp(qdString("keyHelpPopUpMenuSheetAnchor"), this);
}

void ComTavrenholmQDPopUpMenuSheet::showSheet() {
    ComTavrenholmQDSheet::showSheet();
    // The base shows nothing if the sheet is not running or the presenter refuses it; the focus is
    // then left alone.
    if (!sheetIsVisible())
        return;
    QWidget *first = currentSubview_ ? currentSubview_->preferredFirstResponder() : nullptr;
    if (first == nullptr)
        first = label_;
    if (first != nullptr)
        first->setFocus();
}

void ComTavrenholmQDPopUpMenuSheet::finishSheet() {
    ComTavrenholmQDSheet::finishSheet();
    // Every subview hidden: none keeps working (the keystroke one watches the keyboard).
    displaySubview(nullptr);
    menuResponse_.reset();
    responseMenu_ = nullptr;
    currentSubview_ = nullptr;
}
