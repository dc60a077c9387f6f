#include "qd_more_clicks_sheet.h"

#include "qd_device_response.h"
#include "qd_prefs_pane.h"
#include "qd_response_kinds.h"
#include "qd_text.h"

#include <array>

namespace {

// The press and release acts of one button, with the ch12 that both items carry. The last two
// buttons share their acts, so 4 or 5 in ch12 is all that tells them apart when a list is read
// back.
struct Button {
    std::int16_t press, release;
    std::uint16_t ch12;
};
// By popupValue: left, right, middle, button 4, button 5.
constexpr std::array<Button, 5> kButtons{{
    {QD_ACT_LEFT_DOWN, QD_ACT_LEFT_UP, 0},
    {QD_ACT_RIGHT_DOWN, QD_ACT_RIGHT_UP, 0},
    {QD_ACT_MIDDLE_DOWN, QD_ACT_MIDDLE_UP, 0},
    {QD_ACT_OTHER_DOWN, QD_ACT_OTHER_UP, 4},
    {QD_ACT_OTHER_DOWN, QD_ACT_OTHER_UP, 5},
}};

// The click texts by double click and drag, then by button.
constexpr const char *kClickTexts[2][2][5] = {
    {{"keyMoreClicksLeftClick", "keyMoreClicksRightClick", "keyMoreClicksMiddleClick",
      "keyMoreClicksButton4Click", "keyMoreClicksButton5Click"},
     {"keyMoreClicksDragLeft", "keyMoreClicksDragRight", "keyMoreClicksDragMiddle",
      "keyMoreClicksDragButton4", "keyMoreClicksDragButton5"}},
    {{"keyMoreClicksDoubleLeft", "keyMoreClicksDoubleRight", "keyMoreClicksDoubleMiddle",
      "keyMoreClicksDoubleButton4", "keyMoreClicksDoubleButton5"},
     {"keyMoreClicksDoubleDragLeft", "keyMoreClicksDoubleDragRight",
      "keyMoreClicksDoubleDragMiddle", "keyMoreClicksDoubleDragButton4",
      "keyMoreClicksDoubleDragButton5"}},
};

// A response name keeps 31 bytes.
constexpr int kLabelBytes = 32;

} // namespace

// --- The choice ---

std::uint16_t QDMoreClicksChoice::mods() const {
    return static_cast<std::uint16_t>((shift ? QD_MOD_SHIFT : 0) | (control ? QD_MOD_CTRL : 0) |
                                      (option ? QD_MOD_OPTION : 0) | (command ? QD_MOD_CMD : 0));
}

std::vector<act_item> QDMoreClicksChoice::actions() const {
    // A popupValue outside 0 to 4 falls back to entry 0, which keeps the index inside the table.
    const Button &b =
        kButtons[popupValue >= 0 && popupValue < static_cast<int>(kButtons.size()) ? popupValue
                                                                                   : 0];
    // A drag differs from a click only in the sequence of the final release.
    const std::uint8_t last = drag ? QD_SEQ_LATCH_RELEASE : QD_SEQ_RELEASE;
    const act_item press = act_item_make(b.press, QD_SEQ_PRESS, b.ch12, mods());
    if (!dclick)
        return {press, act_item_make(b.release, last, b.ch12, mods())};
    // In a double click the first release still carries QD_SEQ_PRESS, so only the fourth item ends
    // the sequence. With popupValue 3, dclick and drag, the list is other-down, other-up,
    // other-down, other-up, each with ch12 4, and the last one has QD_SEQ_LATCH_RELEASE.
    return {press, act_item_make(b.release, QD_SEQ_PRESS, b.ch12, mods()), press,
            act_item_make(b.release, last, b.ch12, mods())};
}

// The inverse of actions(). Button and modifiers come from the first item alone, the double click
// from the length and the drag from the last item, so a change to the layout in actions() must be
// matched here.
std::optional<QDMoreClicksChoice>
QDMoreClicksChoice::fromResponse(const ComTavrenholmQDResponse *response) {
    // The reads of a[0] and a.back() below rely on this check letting only non-empty lists
    // through.
    if (response == nullptr || !qd_is_click_list(response->actions()))
        return std::nullopt;
    const std::vector<act_item> &a = response->actions();
    QDMoreClicksChoice c;
    c.shift = a[0].mods & QD_MOD_SHIFT;
    c.option = a[0].mods & QD_MOD_OPTION;
    c.control = a[0].mods & QD_MOD_CTRL;
    c.command = a[0].mods & QD_MOD_CMD;
    switch (a[0].act) {
    case QD_ACT_RIGHT_DOWN:
        c.popupValue = 1;
        break;
    case QD_ACT_MIDDLE_DOWN:
        c.popupValue = 2;
        break;
    case QD_ACT_OTHER_DOWN:
        // Another button is 4 or 5 by its number; any other number clicks the left one.
        c.popupValue = act_item_ch12(a[0]) == 4 ? 3 : act_item_ch12(a[0]) == 5 ? 4 : 0;
        break;
    default: // the left button, and both together
        c.popupValue = 0;
        break;
    }
    // Four items are press, release, press, release; a single click has two.
    c.dclick = a.size() == 4;
    c.drag = a.back().act_seq == QD_SEQ_LATCH_RELEASE;
    return c;
}

// --- The subview ---

ComTavrenholmQDMoreClicksSubview::ComTavrenholmQDMoreClicksSubview(QWidget *parent)
    : ComTavrenholmQDSubview(parent) {}

void ComTavrenholmQDMoreClicksSubview::connectOutlets(const qd::appkit::Nib &nib) {
    ComTavrenholmQDSubview::connectOutlets(nib);
    buttonPopup_ = nib.outlet<QComboBox>("buttonPopup");
    command_ = nib.outlet<QCheckBox>("command");
    control_ = nib.outlet<QCheckBox>("control");
    dclick_ = nib.outlet<QCheckBox>("dclick");
    drag_ = nib.outlet<QCheckBox>("drag");
    label_ = nib.outlet<QLineEdit>("label");
    option_ = nib.outlet<QCheckBox>("option");
    shift_ = nib.outlet<QCheckBox>("shift");
}

// Runs after connectOutlets, since it wires the controls found there and skips those that are
// null.
void ComTavrenholmQDMoreClicksSubview::awakeFromNib() {
    // The items' tags are the values of popupValue, in the nib's order.
    if (buttonPopup_) {
        // updateControls finds the entry by this data, so an item without a tag gets its own
        // index.
        for (int i = 0; i < buttonPopup_->count(); ++i) {
            if (!buttonPopup_->itemData(i).isValid())
                buttonPopup_->setItemData(i, i);
        }
    }
    // Only what the user does: the controls are set again by updateControls.
    if (buttonPopup_)
        connect(buttonPopup_, &QComboBox::activated, this, [this] { onButton(buttonPopup_); });
    // The clicked signal is not emitted by setChecked, so updateControls can set the boxes without
    // running these slots again.
    const std::pair<QCheckBox *, void (ComTavrenholmQDMoreClicksSubview::*)(QObject *)> boxes[] = {
        {shift_, &ComTavrenholmQDMoreClicksSubview::onShift},
        {option_, &ComTavrenholmQDMoreClicksSubview::onOption},
        {control_, &ComTavrenholmQDMoreClicksSubview::onControl},
        {command_, &ComTavrenholmQDMoreClicksSubview::onCommand},
        {dclick_, &ComTavrenholmQDMoreClicksSubview::onDclick},
        {drag_, &ComTavrenholmQDMoreClicksSubview::onDrag},
    };
    for (const auto &[box, slot] : boxes) {
        if (box != nullptr)
            connect(box, &QCheckBox::clicked, this, [this, box, slot] { (this->*slot)(box); });
    }
    if (label_)
        connect(label_, &QLineEdit::textEdited, this, [this] { onLabelChange(label_); });
}

// A non-null result implies a sheet, which is why callers that have tested it use responseSheet()
// without a further check.
ComTavrenholmQDResponse *ComTavrenholmQDMoreClicksSubview::active() const {
    return responseSheet() ? responseSheet()->activeResponse() : nullptr;
}

// Joins the modifier texts, in a fixed order whatever the order of ticking, with the click text
// for choice_. The result is shortened from the end until it encodes to at most 31 bytes: 35
// single-byte characters lose four.
QString ComTavrenholmQDMoreClicksSubview::generateLabel() {
    if (active() == nullptr)
        return QString(QLatin1String(""));
    QString text;
    const std::pair<bool, const char *> modifiers[] = {
        {choice_.shift, "keyMoreClicksShift"},
        {choice_.option, "keyMoreClicksOption"},
        {choice_.control, "keyMoreClicksControl"},
        {choice_.command, "keyMoreClicksCommand"},
    };
    for (const auto &[on, key] : modifiers) {
        if (on)
            text += qdString(key);
    }
    if (choice_.popupValue >= 0 && choice_.popupValue < 5)
        text += qdString(kClickTexts[choice_.dclick][choice_.drag][choice_.popupValue]);
    // Cut as the response name keeps it: its bytes in the system encoding.
    while (qd::cf::encode_text_lossy(text.toStdString(), qd::cf::system_encoding()).size() >=
           kLabelBytes)
        text.chop(1);
    return text.isEmpty() ? QString(QLatin1String("")) : text;
}

// Empties the label only when it matches the current choice_, so a typed label stays. Call it
// before choice_ changes.
void ComTavrenholmQDMoreClicksSubview::clearLabelIfDefault() {
    ComTavrenholmQDResponse *response = active();
    if (response == nullptr || response->label() != generateLabel())
        return;
    response->setLabel(QString(QLatin1String("")));
    responseSheet()->setActiveResponse(response);
}

// Fills an empty label only; paired with clearLabelIfDefault it replaces a generated label and
// leaves a typed one.
void ComTavrenholmQDMoreClicksSubview::updateLabel() {
    ComTavrenholmQDResponse *response = active();
    if (response == nullptr || !response->label().isEmpty())
        return;
    response->setLabel(generateLabel());
    responseSheet()->setActiveResponse(response);
}

void ComTavrenholmQDMoreClicksSubview::updateControls() {
    const std::pair<QCheckBox *, bool> boxes[] = {
        {shift_, choice_.shift},     {option_, choice_.option}, {control_, choice_.control},
        {command_, choice_.command}, {dclick_, choice_.dclick}, {drag_, choice_.drag},
    };
    for (const auto &[box, on] : boxes) {
        if (box != nullptr)
            box->setChecked(on);
    }
    // findData gives -1 for a value no item carries, which leaves the pop-up with nothing
    // selected.
    if (buttonPopup_)
        buttonPopup_->setCurrentIndex(buttonPopup_->findData(choice_.popupValue));
    if (label_) {
        const ComTavrenholmQDResponse *response = active();
        label_->setText(response ? response->label() : QString());
        label_->selectAll();
        label_->update();
    }
}

// Loads the choice first, then the label, then the controls, as each step reads the one before.
// The label steps work on active(), so the response passed in has to be the sheet's active one.
void ComTavrenholmQDMoreClicksSubview::updateWithResponse(ComTavrenholmQDResponse *response) {
    if (label_)
        label_->clear();
    // With a null response this reset is what the controls show: a plain left click.
    choice_ = {};
    if (const auto recognised = QDMoreClicksChoice::fromResponse(response)) {
        choice_ = *recognised;
    } else if (response != nullptr) {
        // Not a click list: it becomes the plain left click, in place.
        response->emptyActionList();
        // choice_ already holds this same default, so the new list and the controls agree without
        // reading it back.
        for (const act_item &a : QDMoreClicksChoice{}.actions())
            response->appendActionItem(a);
        if (responseSheet())
            responseSheet()->setActiveResponse(response);
    }
    clearLabelIfDefault();
    updateLabel();
    updateControls();
}

// Writes choice_ into the active response. A label the user left empty is generated here.
void ComTavrenholmQDMoreClicksSubview::synchronizeResponse() {
    ComTavrenholmQDResponse *response = active();
    if (response == nullptr)
        return;
    // The whole list is written before anyone looks at it again; the label stays.
    response->setActionCount(0);
    for (const act_item &a : choice_.actions())
        response->appendActionItem(a);
    updateLabel();
    responseSheet()->setActiveResponse(response);
}

// The order matters: if apply ran first, the old generated label would be compared with the one
// for the new choice, look typed and stay. Ticking shift on a plain click thus clears the plain
// label, sets the flag, then generates the label with shift.
void ComTavrenholmQDMoreClicksSubview::change(const std::function<void()> &apply) {
    clearLabelIfDefault();
    apply();
    updateLabel();
    updateControls();
}

void ComTavrenholmQDMoreClicksSubview::onButton(QObject *) {
    if (!buttonPopup_)
        return;
    // With no current item the tag is invalid and converts to 0, the left button.
    const QVariant tag = buttonPopup_->currentData();
    change([&] { choice_.popupValue = static_cast<std::int16_t>(tag.toInt()); });
}

void ComTavrenholmQDMoreClicksSubview::onShift(QObject *) {
    change([this] { choice_.shift = shift_ && shift_->isChecked(); });
}
void ComTavrenholmQDMoreClicksSubview::onOption(QObject *) {
    change([this] { choice_.option = option_ && option_->isChecked(); });
}
void ComTavrenholmQDMoreClicksSubview::onControl(QObject *) {
    change([this] { choice_.control = control_ && control_->isChecked(); });
}
void ComTavrenholmQDMoreClicksSubview::onCommand(QObject *) {
    change([this] { choice_.command = command_ && command_->isChecked(); });
}
void ComTavrenholmQDMoreClicksSubview::onDclick(QObject *) {
    change([this] { choice_.dclick = dclick_ && dclick_->isChecked(); });
}
void ComTavrenholmQDMoreClicksSubview::onDrag(QObject *) {
    change([this] { choice_.drag = drag_ && drag_->isChecked(); });
}

// Stores the typed text uncut. It does not call updateControls, whose selectAll would make the
// next key replace what was typed. An emptied label stays empty until the next control change or
// synchronizeResponse fills it.
void ComTavrenholmQDMoreClicksSubview::onLabelChange(QObject *) {
    ComTavrenholmQDResponse *response = active();
    if (response == nullptr || !label_)
        return;
    response->setLabel(label_->text());
    responseSheet()->setActiveResponse(response);
}

// --- The sheet ---

ComTavrenholmQDMoreClicksSheet::ComTavrenholmQDMoreClicksSheet(QWidget *parent)
    : ComTavrenholmQDEditorSheet(parent) {}

// Null when the sheet holds no subview or one of another type.
ComTavrenholmQDMoreClicksSubview *ComTavrenholmQDMoreClicksSheet::moreClicksSubview() const {
    return qobject_cast<ComTavrenholmQDMoreClicksSubview *>(subview());
}
