#include "qd_text_sheet.h"

#include "qd_device_response.h"
#include "qd_physical_keys.h"
#include "qd_popup_button.h"
#include "qd_prefs_pane.h"
#include "qd_response.h"
#include "qd_text.h"
#include "qd_timer.h"
#include "qd_workspace.h"

#include <QKeyEvent>
#include <QTextCursor>

#include <algorithm>
#include <chrono>

using qd::appkit::PopUpButton;

namespace {

constexpr std::uint16_t kKeyTab = 48;
constexpr std::uint16_t kKeyDelete = 51;
// Stands in a response for "no keystrokes": storageBufferToResponse writes it for an empty buffer
// and storageBufferFromResponse reads it back as one. It lies outside the codes 0 to 127 that the
// scan can record.
constexpr std::uint16_t kEmptyKeystroke = 0xFFFF;
// The label a response gets from its keystrokes, in 8-bit characters.
constexpr qsizetype kMaxLabelLength = 30;
// Bounds the wait for the queue's lock on both sides, the scan and the timer's slot.
constexpr auto kLockWait = std::chrono::seconds(10);

// The Insert menu: its items' tags and the keystrokes they insert.
struct InsertItem {
    int tag;
    std::uint16_t keycode;
    std::uint8_t modifiers;
};
// onInsert looks up the chosen item's tag here, so the tags must match those of the menu's items;
// an unmatched tag inserts nothing. The Tab rows are repeated as modifier sets in insertKeystroke,
// so a new Tab row belongs in that list too.
constexpr InsertItem kInsertItems[] = {
    {1, kKeyDelete, 0},
    {2, kKeyTab, 0},
    {3, kKeyTab, QD_MOD_SHIFT},
    {4, kKeyTab, QD_MOD_CTRL},
    {5, kKeyTab, QD_MOD_CMD},
    {6, kKeyTab, QD_MOD_SHIFT | QD_MOD_CTRL},
    {7, kKeyTab, QD_MOD_CMD | QD_MOD_SHIFT},
};

// The modifier keys of the keyboard map and the modifier bits they stand for.
struct ModifierKey {
    std::uint16_t keycode;
    std::uint8_t bit;
};
// The scan turns these keys into modifier bits and takes them out of the map. A modifier key
// missing here would be recorded as a keystroke of its own.
constexpr ModifierKey kModifierKeys[] = {
    {qd::carbon::kVK_Command, QD_MOD_CMD},       {qd::carbon::kVK_Shift, QD_MOD_SHIFT},
    {qd::carbon::kVK_CapsLock, QD_MOD_CAPSLOCK}, {qd::carbon::kVK_Option, QD_MOD_OPTION},
    {qd::carbon::kVK_Control, QD_MOD_CTRL},
};

// The modifier names of a keystroke, in the order they are shown.
struct ModifierName {
    std::uint8_t bit;
    const char *labelKey;
    const char *displayKey;
};
constexpr ModifierName kModifierNames[] = {
    {QD_MOD_CAPSLOCK, "keyTextLabelModsCapsLock", "keyTextModsCapsLock"},
    {QD_MOD_CMD, "keyTextLabelModsCommand", "keyTextModsCommand"},
    {QD_MOD_OPTION, "keyTextLabelModsOption", "keyTextModsOption"},
    {QD_MOD_CTRL, "keyTextLabelModsControl", "keyTextModsControl"},
    {QD_MOD_SHIFT, "keyTextLabelModsShift", "keyTextModsShift"},
};

// The length of a label as the driver keeps it: its 8-bit form.
qsizetype labelLength(const QString &text) {
    return static_cast<qsizetype>(
        qd::cf::encode_text_lossy(text.toStdString(), qd::cf::Encoding::MacRoman).size());
}

// Falls back when there is no pane or the font does not load, so the caller gets a usable font
// either way.
QFont paneFont(const char *key, const QFont &fallback) {
    auto *p = pane();
    const std::optional<QFont> font = p ? p->loadQDFont(QString::fromLatin1(key)) : std::nullopt;
    return font ? *font : fallback;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Storage entries

ComTavrenholmQDTextStorageEntry
ComTavrenholmQDTextStorageEntry::textStorageEntry(std::uint32_t data, bool isKeystroke) {
    ComTavrenholmQDTextStorageEntry entry;
    entry.data_ = data;
    entry.isKeystroke_ = isKeystroke;
    return entry;
}

// The modifiers go above the 16-bit key code, so the two cannot overlap: modifiers 2 with key code
// 48 (0x30) give 0x20030, which keycode() splits back into 0x30 and 2.
ComTavrenholmQDTextStorageEntry
ComTavrenholmQDTextStorageEntry::textStorageEntryWithKeycode(std::uint16_t keycode,
                                                             std::uint8_t modifiers) {
    return textStorageEntry((static_cast<std::uint32_t>(modifiers) << 16) + keycode, true);
}

ComTavrenholmQDTextStorageEntry
ComTavrenholmQDTextStorageEntry::textStorageEntryWithUnicodeChar(char16_t ch) {
    return textStorageEntry(ch, false);
}

// Either pointer may be null when the caller wants just the other value. For a character entry the
// outputs are left untouched, so callers set them beforehand.
bool ComTavrenholmQDTextStorageEntry::keycode(std::uint16_t *keycode,
                                              std::uint8_t *modifiers) const {
    if (!isKeystroke_)
        return false;
    if (keycode != nullptr)
        *keycode = static_cast<std::uint16_t>(data_ & 0xFFFF);
    if (modifiers != nullptr)
        *modifiers = static_cast<std::uint8_t>(data_ >> 16);
    return true;
}

bool ComTavrenholmQDTextStorageEntry::unicodeChar(char16_t *ch) const {
    if (isKeystroke_)
        return false;
    if (ch != nullptr)
        *ch = static_cast<char16_t>(data_ & 0xFFFF);
    return true;
}

QDTextRange ComTavrenholmQDTextStorageEntry::buildDisplayString(QString *out, bool forLabel) const {
    std::uint16_t key = 0;
    std::uint8_t modifiers = 0;
    if (!keycode(&key, &modifiers))
        return {};
    QString text;
    for (const ModifierName &m : kModifierNames)
        if (modifiers & m.bit)
            text += qdString(forLabel ? m.labelKey : m.displayKey);
    const QDTextRange modifierRange{0, static_cast<int>(text.size())};
    // The key as the user's layout prints it, when the editor has seen it; else its name.
    const QString layoutName = qd_layout_key_name(key);
    text += !layoutName.isEmpty()
                ? layoutName
                : qdString(QStringLiteral("keyCodeName%1").arg(key).toLatin1().constData());
    text += qdString("keyCodeSeparator");
    if (out != nullptr)
        *out = text;
    return modifierRange;
}

// ---------------------------------------------------------------------------------------
// Keystroke field

ComTavrenholmQDKeystrokesTextView::ComTavrenholmQDKeystrokesTextView(QWidget *parent)
    : QTextEdit(parent) {
    setAcceptRichText(false);
    // The text is a drawing of the storage buffer, so undoing an edit to it would leave the two
    // out of step.
    setUndoRedoEnabled(false);
    setAcceptDrops(false);
    setContextMenuPolicy(Qt::NoContextMenu);
    setTabChangesFocus(true);
    // Typed characters never enter the field: the watching thread records the keys.
    setAttribute(Qt::WA_InputMethodEnabled, false);
    // Both signals are needed: the cursor can move without a selection, and a selection can change
    // by keyboard or mouse.
    connect(this, &QTextEdit::cursorPositionChanged, this, [this] { normalizeSelection(); });
    connect(this, &QTextEdit::selectionChanged, this, [this] { normalizeSelection(); });
}

QDTextRange ComTavrenholmQDKeystrokesTextView::selectedRange() const {
    const QTextCursor cursor = textCursor();
    return {cursor.selectionStart(), cursor.selectionEnd() - cursor.selectionStart()};
}

// The positions are clamped because the range may come from a buffer that no longer matches the
// text. characterCount() includes the final paragraph separator, so ten visible characters count
// as 11 and the last valid position is 10.
void ComTavrenholmQDKeystrokesTextView::setSelectedRange(QDTextRange range) {
    QTextCursor cursor(document());
    const int last = std::max(0, document()->characterCount() - 1);
    cursor.setPosition(std::clamp(range.location, 0, last));
    cursor.setPosition(std::clamp(range.end(), 0, last), QTextCursor::KeepAnchor);
    setTextCursor(cursor);
}

// Rounds the selection to whole keystrokes through the subview. setSelectedRange emits the very
// signals that lead here, so normalizing_ stops the nested call.
void ComTavrenholmQDKeystrokesTextView::normalizeSelection() {
    // Not under a dragging mouse: moving the cursor would end the drag.
    if (normalizing_ || mouseSelecting_ || textSubview_ == nullptr)
        return;
    const QDTextRange range = selectedRange();
    const QDTextRange whole = textSubview_->normalizeSelectionRange(range);
    if (whole == range)
        return;
    normalizing_ = true;
    setSelectedRange(whole);
    normalizing_ = false;
}

bool ComTavrenholmQDKeystrokesTextView::event(QEvent *event) {
    switch (event->type()) {
    case QEvent::ShortcutOverride:
        // Claimed, so that no shortcut or mnemonic of the window fires while keys are recorded.
        event->accept();
        return true;
    case QEvent::KeyPress:
        // Here rather than through QWidget::event, which would take every Tab for the focus.
        keyPressEvent(static_cast<QKeyEvent *>(event));
        return true;
    case QEvent::KeyRelease:
        keyReleaseEvent(static_cast<QKeyEvent *>(event));
        return true;
    default:
        return QTextEdit::event(event);
    }
}

void ComTavrenholmQDKeystrokesTextView::keyPressEvent(QKeyEvent *event) {
    event->accept();
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    if (event->key() == Qt::Key_Tab && modifiers == Qt::NoModifier) {
        focusNextChild();
        return;
    }
    if (event->key() == Qt::Key_Backtab ||
        (event->key() == Qt::Key_Tab && modifiers == Qt::ShiftModifier)) {
        focusPreviousChild();
        return;
    }
    if (!event->isAutoRepeat()) {
        qd_learn_layout_key_name(*event);
        qd::carbon::post_key_code_event(qd_physical_key_code(*event), event->modifiers(), true);
    }
}

void ComTavrenholmQDKeystrokesTextView::keyReleaseEvent(QKeyEvent *event) {
    event->accept();
    // By its place: a key may report another character going up than going down (a modifier
    // let go first), and must still come up.
    if (!event->isAutoRepeat())
        qd::carbon::post_key_code_event(qd_physical_key_code(*event), event->modifiers(), false);
}

void ComTavrenholmQDKeystrokesTextView::focusInEvent(QFocusEvent *event) {
    if (textSubview_)
        textSubview_->setWatchForKeystrokes(true);
    QTextEdit::focusInEvent(event);
}

// Stops the recording first, then lets go of the posted keys: the release of a key still held goes
// to the widget that gets the focus next, so it would otherwise stay down in the posted state.
void ComTavrenholmQDKeystrokesTextView::focusOutEvent(QFocusEvent *event) {
    if (textSubview_)
        textSubview_->setWatchForKeystrokes(false);
    qd::carbon::release_posted_keys();
    QTextEdit::focusOutEvent(event);
}

void ComTavrenholmQDKeystrokesTextView::mousePressEvent(QMouseEvent *event) {
    mouseSelecting_ = true;
    if (event->button() == Qt::LeftButton) {
        // A press in the selection starts a new one: keystrokes are not dragged out as text.
        normalizing_ = true;
        setTextCursor(cursorForPosition(event->position().toPoint()));
        normalizing_ = false;
    }
    QTextEdit::mousePressEvent(event);
}

void ComTavrenholmQDKeystrokesTextView::mouseReleaseEvent(QMouseEvent *event) {
    QTextEdit::mouseReleaseEvent(event);
    // Cleared after the base class has handled the release, since that may still move the cursor,
    // and before normalizeSelection, which does nothing while the flag is set.
    mouseSelecting_ = false;
    normalizeSelection(); // a drag ends on whole keystrokes
}

void ComTavrenholmQDKeystrokesTextView::inputMethodEvent(QInputMethodEvent *event) {
    event->accept();
}

// Pasted text would appear in the field without an entry in the storage buffer, so no data is
// accepted.
bool ComTavrenholmQDKeystrokesTextView::canInsertFromMimeData(const QMimeData *) const {
    return false;
}

void ComTavrenholmQDKeystrokesTextView::insertFromMimeData(const QMimeData *) {}

void ComTavrenholmQDKeystrokesTextView::contextMenuEvent(QContextMenuEvent *event) {
    event->accept();
}

// ---------------------------------------------------------------------------------------
// Subview

ComTavrenholmQDTextSubview::ComTavrenholmQDTextSubview(QWidget *parent)
    : ComTavrenholmQDSubview(parent) {}

// A std::thread destroyed while joinable ends the program, and the thread uses this object's
// members, so it has to be joined before they go.
ComTavrenholmQDTextSubview::~ComTavrenholmQDTextSubview() {
    if (!threadClean_)
        stopThread();
}

void ComTavrenholmQDTextSubview::connectOutlets(const qd::appkit::Nib &nib) {
    ComTavrenholmQDSubview::connectOutlets(nib);
    info_ = nib.outlet<QLabel>("info");
    insert_ = nib.outlet<PopUpButton>("insert");
    label_ = nib.outlet<QLineEdit>("label");
    text_ = nib.outlet<ComTavrenholmQDKeystrokesTextView>("text");
}

// Needs the outlets, so it runs after connectOutlets. The field records nothing and leaves
// selections alone until setTextSubview has linked it to this subview.
void ComTavrenholmQDTextSubview::awakeFromNib() {
    storageBuffer_.clear();
    threadClean_ = true;
    currentMods_ = 0;
    currentKeys_.fill(0);
    if (text_) {
        text_->setTextSubview(this);
        modifierFont_ = paneFont("keyTextModsFont", text_->font());
        keycodeFont_ = paneFont("keyCodeNameFont", text_->font());
    }
    if (label_) {
        // The driver keeps a name of up to 31 bytes; the field takes no more.
        label_->setMaxLength(static_cast<int>(sizeof(action_list_info::name_str)) - 1);
        connect(label_, &QLineEdit::textEdited, this, [this] { onLabelChange(label_); });
    }
    if (insert_) {
        insert_->setPullsDown(true);
        insert_->addTaggedItems(insert_->property("items").toStringList());
        // Choosing from it leaves the keyboard with the keystroke field.
        insert_->setFocusPolicy(Qt::TabFocus);
        connect(insert_, &PopUpButton::itemChosen, this, [this] { onInsert(insert_); });
    }
}

ComTavrenholmQDResponse *ComTavrenholmQDTextSubview::activeResponse() const {
    return responseSheet() ? responseSheet()->activeResponse() : nullptr;
}

void ComTavrenholmQDTextSubview::handBack(ComTavrenholmQDResponse *response) {
    if (responseSheet() != nullptr)
        responseSheet()->setActiveResponse(response);
}

// Loads another response into the editor. The buffer is emptied before the field, so that a cursor
// signal from clearing the text finds no old entries to select. A null response leaves everything
// blank.
void ComTavrenholmQDTextSubview::updateWithResponse(ComTavrenholmQDResponse *response) {
    storageBuffer_.clear();
    if (text_)
        text_->clear();
    if (label_)
        label_->clear();
    if (threadRunning_) {
        // The scan state is the thread's while it runs: it starts over on its next pass.
        resetScan_ = true;
        // The thread may be adding to the queue at this moment. Emptying it keeps keys pressed for
        // the former response out of the new one.
        std::lock_guard lock(*incomingKeystrokesLock_);
        incomingKeystrokes_.clear();
    } else {
        currentMods_ = 0;
        currentKeys_.fill(0);
    }
    watchForKeystrokes_ = false;
    if (response == nullptr)
        return;
    // A response with no actions, or with some that are not keystrokes, is rewritten to hold just
    // what the buffer took from it.
    if (!storageBufferFromResponse(response)) {
        response->emptyActionList();
        storageBufferToResponse(response);
    }
    clearLabelIfDefault();
    updateLabel();
    updateControls();
    // A location equal to the buffer's size maps to the end of the last entry, so recording
    // continues after the existing keystrokes. This must follow updateControls, which sets the
    // entries' text ranges.
    if (text_)
        text_->setSelectedRange(
            storageBufferRangeToTextViewRange({static_cast<int>(storageBuffer_.size()), 0}));
}

// Returns true if the response held nothing but keystrokes, including the lone empty marker, which
// leaves the buffer empty. For keystroke, other action, keystroke, the buffer gets two entries and
// the result is false.
bool ComTavrenholmQDTextSubview::storageBufferFromResponse(ComTavrenholmQDResponse *response) {
    storageBuffer_.clear();
    if (response == nullptr || response->actionCount() == 0)
        return false;
    const std::vector<act_item> &actions = response->actions();
    if (actions.size() == 1 && actions[0].act == QD_ACT_KEYSTROKE &&
        act_item_ch12(actions[0]) == kEmptyKeystroke)
        return true;
    bool allKeystrokes = true;
    for (const act_item &a : actions) {
        if (a.act != QD_ACT_KEYSTROKE) {
            allKeystrokes = false;
            continue;
        }
        storageBuffer_.push_back(ComTavrenholmQDTextStorageEntry::textStorageEntryWithKeycode(
            act_item_ch12(a), static_cast<std::uint8_t>(a.mods & 0xFF)));
    }
    return allKeystrokes;
}

// Replaces the response's actions with the buffer's keystrokes. Character entries are skipped,
// because keycode() refuses them, and an empty buffer is written as the empty marker so the action
// list is not left blank.
void ComTavrenholmQDTextSubview::storageBufferToResponse(ComTavrenholmQDResponse *response) const {
    if (response == nullptr)
        return;
    // Only the actions: the name and flags stay the response's.
    response->setActionCount(0);
    if (storageBuffer_.empty()) {
        response->appendActionItem(act_item_make(QD_ACT_KEYSTROKE, 2, kEmptyKeystroke, 0));
        return;
    }
    for (const ComTavrenholmQDTextStorageEntry &entry : storageBuffer_) {
        std::uint16_t key = 0;
        std::uint8_t modifiers = 0;
        if (entry.keycode(&key, &modifiers))
            response->appendActionItem(act_item_make(QD_ACT_KEYSTROKE, 2, key, modifiers));
    }
}

// Brings the response up to date with the buffer. The label is settled first, so the response
// handed back carries both label and actions.
void ComTavrenholmQDTextSubview::synchronizeResponse() {
    updateLabel();
    ComTavrenholmQDResponse *response = activeResponse();
    storageBufferToResponse(response);
    handBack(response);
}

void ComTavrenholmQDTextSubview::onLabelChange(QObject *) {
    ComTavrenholmQDResponse *response = activeResponse();
    if (response == nullptr || !label_)
        return;
    response->setLabel(label_->text());
    handBack(response);
}

void ComTavrenholmQDTextSubview::onInsert(QObject *sender) {
    if (sender == nullptr || sender != insert_.data())
        return;
    const int tag = PopUpButton::tag(insert_->lastChosenItem());
    const auto item = std::find_if(std::begin(kInsertItems), std::end(kInsertItems),
                                   [tag](const InsertItem &i) { return i.tag == tag; });
    if (item == std::end(kInsertItems))
        return;
    // Must come before the buffer changes: it recognizes a default label by generating one from
    // the current entries. updateLabel below then builds the new one.
    clearLabelIfDefault();
    const QDTextRange range =
        selectionRangeForStorageBuffer(text_ ? text_->selectedRange() : QDTextRange{});
    // Forced, so that Delete and Tab are stored as keystrokes rather than erasing or being
    // ignored.
    const QDTextRange after =
        insertKeystroke(ComTavrenholmQDTextStorageEntry::textStorageEntryWithKeycode(
                            item->keycode, item->modifiers),
                        range, true);
    updateLabel();
    updateControls();
    if (text_)
        text_->setSelectedRange(storageBufferRangeToTextViewRange(after));
}

// Replaces the entries in atRange with the new one and returns the caret after it, in buffer
// indexes. Unforced, a plain Delete edits instead of being stored: at {3, 0} it becomes {2, 1},
// entry 2 is erased and {2, 0} is returned. With a selection it erases just that.
QDTextRange
ComTavrenholmQDTextSubview::insertKeystroke(const ComTavrenholmQDTextStorageEntry &entry,
                                            QDTextRange atRange, bool force) {
    std::uint16_t key = 0;
    std::uint8_t modifiers = 0;
    entry.keycode(&key, &modifiers);
    const bool plainDelete = entry.isKeystroke() && key == kKeyDelete && modifiers == 0;
    if (!force) {
        // The field's own Tabs move the focus; these come from the Insert menu only.
        static constexpr std::uint8_t kTabsOfTheMenu[] = {0,           QD_MOD_SHIFT,
                                                          QD_MOD_CTRL, QD_MOD_SHIFT | QD_MOD_CTRL,
                                                          QD_MOD_CMD,  QD_MOD_CMD | QD_MOD_SHIFT};
        // The modifiers must match exactly, so Tab with Option held, for example, is still
        // recorded. An ignored Tab leaves the selection and its entries as they were.
        if (entry.isKeystroke() && key == kKeyTab &&
            std::find(std::begin(kTabsOfTheMenu), std::end(kTabsOfTheMenu), modifiers) !=
                std::end(kTabsOfTheMenu))
            return atRange;
        if (plainDelete && atRange.length == 0 && atRange.location > 0)
            atRange = {atRange.location - 1, 1};
    }
    const int count = static_cast<int>(storageBuffer_.size());
    const int start = std::clamp(atRange.location, 0, count);
    const int end = std::clamp(atRange.end(), start, count);
    storageBuffer_.erase(storageBuffer_.begin() + start, storageBuffer_.begin() + end);
    int position = start;
    // Checked after the erase, so a full buffer still accepts a keystroke that replaces a
    // selection. Without one the keystroke is dropped and the caret stays at start.
    if (static_cast<int>(storageBuffer_.size()) < kQDTextMaxKeystrokes &&
        !(plainDelete && !force)) {
        storageBuffer_.insert(storageBuffer_.begin() + position, entry);
        ++position;
    }
    return {position, 0};
}

// An entry is covered if its midpoint lies in the range, counting the start but not the end. Take
// two entries of 4 and 6 characters, with midpoints 2 and 7: characters 3 to 8 give {1, 1}, the
// second entry alone, while a caret at 3 gives {1, 0}, between the two. It relies on the ranges
// set by the last displayStorageBuffer.
QDTextRange
ComTavrenholmQDTextSubview::selectionRangeForStorageBuffer(QDTextRange textRange) const {
    const int count = static_cast<int>(storageBuffer_.size());
    if (count == 0)
        return {0, 0};
    const auto midpoint = [this](int i) {
        const QDTextRange r = storageBuffer_[static_cast<std::size_t>(i)].textRange();
        return r.location + r.length / 2;
    };
    int first = 0;
    while (first < count && midpoint(first) < textRange.location)
        ++first;
    if (first == count)
        return {count, 0};
    int last = first;
    while (last < count && midpoint(last) < textRange.end())
        ++last;
    return {first, last - first};
}

// The way back from buffer indexes to characters. With entries of 4 and 6 characters, {1, 1} gives
// {4, 6} and {1, 0} gives a caret at 4. Locations past the end become a caret after the last
// entry, and lengths are cut to the buffer.
QDTextRange
ComTavrenholmQDTextSubview::storageBufferRangeToTextViewRange(QDTextRange bufferRange) const {
    const int count = static_cast<int>(storageBuffer_.size());
    if (count == 0)
        return {0, 0};
    if (bufferRange.location >= count)
        return {storageBuffer_.back().textRange().end(), 0};
    const int first = std::max(0, bufferRange.location);
    const QDTextRange start = storageBuffer_[static_cast<std::size_t>(first)].textRange();
    if (bufferRange.length <= 0)
        return {start.location, 0};
    const int last = std::min(first + bufferRange.length, count) - 1;
    return {start.location,
            storageBuffer_[static_cast<std::size_t>(last)].textRange().end() - start.location};
}

QDTextRange ComTavrenholmQDTextSubview::normalizeSelectionRange(QDTextRange textRange) const {
    return storageBufferRangeToTextViewRange(selectionRangeForStorageBuffer(textRange));
}

// Redraws the field and records where each entry's text lies, which the selection mappings depend
// on. Callers therefore set the selection after this, not before.
void ComTavrenholmQDTextSubview::displayStorageBuffer() {
    if (!text_)
        return;
    // Clearing and inserting move the cursor; with signals on, normalizeSelection would run
    // against text ranges that are only partly updated.
    const QSignalBlocker quiet(text_.data());
    text_->clear();
    QTextCursor cursor(text_->document());
    QTextCharFormat modifierFormat, keycodeFormat;
    modifierFormat.setFont(modifierFont_);
    keycodeFormat.setFont(keycodeFont_);
    int position = 0;
    for (ComTavrenholmQDTextStorageEntry &entry : storageBuffer_) {
        QString display;
        const QDTextRange modifiers = entry.buildDisplayString(&display, false);
        cursor.insertText(display.left(modifiers.length), modifierFormat);
        cursor.insertText(display.mid(modifiers.length), keycodeFormat);
        entry.setTextRange({position, static_cast<int>(display.size())});
        position += static_cast<int>(display.size());
    }
}

QString ComTavrenholmQDTextSubview::generateLabel() {
    QString text = qdString("keyTextLabelStart");
    const QString truncated = qdString("keyTextLabelTruncated");
    for (const ComTavrenholmQDTextStorageEntry &entry : storageBuffer_) {
        QString item;
        entry.buildDisplayString(&item, true);
        // The truncation mark is counted along with the item, so an item is added only if the mark
        // would still fit after it. When the next one is too long, the label can be cut here
        // without exceeding the limit through the mark.
        if (labelLength(text + item + truncated) > kMaxLabelLength)
            return text + truncated;
        text += item;
    }
    return text + qdString("keyTextLabelEnd");
}

// Empties a label that still equals the generated one, so that updateLabel can replace it once the
// buffer has changed. A label the user typed differs and is kept.
void ComTavrenholmQDTextSubview::clearLabelIfDefault() {
    ComTavrenholmQDResponse *response = activeResponse();
    if (response == nullptr)
        return;
    if (response->label() == generateLabel())
        response->setLabel(QString());
    handBack(response);
}

void ComTavrenholmQDTextSubview::updateLabel() {
    ComTavrenholmQDResponse *response = activeResponse();
    if (response == nullptr)
        return;
    if (response->label().isEmpty())
        response->setLabel(generateLabel());
    handBack(response);
}

void ComTavrenholmQDTextSubview::updateControls() {
    displayStorageBuffer();
    if (label_) {
        const ComTavrenholmQDResponse *response = activeResponse();
        // setText does not emit textEdited, so this does not come back through onLabelChange.
        label_->setText(response ? response->label() : QString());
        if (!text_ || !text_->hasFocus())
            label_->selectAll();
    }
    if (info_)
        info_->setText(qdString("keyTextInfo")
                           .replace(QStringLiteral("%d"), QString::number(storageBuffer_.size())));
}

bool ComTavrenholmQDTextSubview::isResponseValid() {
    return !storageBuffer_.empty();
}

// While keys are recorded, those that reach this widget are swallowed here, so they do not travel
// on to its parents and trigger something there.
bool ComTavrenholmQDTextSubview::event(QEvent *event) {
    if (watchForKeystrokes_ &&
        (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress)) {
        event->accept();
        return true;
    }
    return ComTavrenholmQDSubview::event(event);
}

void ComTavrenholmQDTextSubview::keyPressEvent(QKeyEvent *event) {
    if (watchForKeystrokes_) {
        event->accept();
        return;
    }
    ComTavrenholmQDSubview::keyPressEvent(event);
}

void ComTavrenholmQDTextSubview::onShowSubview() {
    ComTavrenholmQDSubview::onShowSubview();
    startThread();
}

void ComTavrenholmQDTextSubview::onHideSubview() {
    ComTavrenholmQDSubview::onHideSubview();
    stopThread();
}

QWidget *ComTavrenholmQDTextSubview::preferredFirstResponder() {
    return text_;
}

// ---------------------------------------------------------------------------------------
// Watching thread

bool ComTavrenholmQDTextSubview::startThread() {
    if (threadRunning_)
        return true;
    if (!threadClean_)
        stopThread();
    threadClean_ = false;
    // The lock, the queue and the scan state are prepared before the thread exists, so it can use
    // them from its first pass. threadRunning_ must also be set by then, or its loop would end at
    // once.
    incomingKeystrokesLock_ = std::make_unique<std::timed_mutex>();
    incomingKeystrokes_.clear();
    incomingKeystrokes_.reserve(20);
    currentMods_ = 0;
    currentKeys_.fill(0);
    resetScan_ = false;
    threadRunning_ = true;
    thread_ = std::thread([this] { keystrokeThread(); });
    processTimer_ = qd::appkit::Timer::scheduled(0.2, this, "processNewKeystrokes", true);
    return true;
}

void ComTavrenholmQDTextSubview::keystrokeThread() {
    while (threadRunning_) {
        scanForNewKeystrokes();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Compares the keyboard map with that of the previous pass and queues the keys that are newly
// down. With Shift held and key 12 pressed, the first pass queues 12 with QD_MOD_SHIFT; later
// passes find 12 in currentKeys_ and skip it until it is released and pressed again.
void ComTavrenholmQDTextSubview::scanForNewKeystrokes() {
    if (!watchForKeystrokes_)
        return;
    if (resetScan_.exchange(false)) {
        currentMods_ = 0;
        currentKeys_.fill(0);
    }
    qd::carbon::KeyMap keys{};
    qd::carbon::GetKeys(keys);
    for (const ModifierKey &m : kModifierKeys) {
        if (qd::carbon::key_map_has(keys, m.keycode))
            currentMods_ = static_cast<std::uint8_t>(currentMods_ | m.bit);
        else
            currentMods_ = static_cast<std::uint8_t>(currentMods_ & ~m.bit);
        // Removed so that the loop below does not queue the modifier as a key.
        qd::carbon::key_map_set(keys, m.keycode, false);
    }
    for (std::uint16_t code = 0; code < 128; ++code) {
        if (!qd::carbon::key_map_has(keys, code) || qd::carbon::key_map_has(currentKeys_, code))
            continue;
        std::unique_lock lock(*incomingKeystrokesLock_, std::defer_lock);
        if (!lock.try_lock_for(kLockWait))
            continue;
        incomingKeystrokes_.push_back(
            ComTavrenholmQDTextStorageEntry::textStorageEntryWithKeycode(code, currentMods_));
    }
    currentKeys_ = keys;
}

// Inserts the queued keystrokes in order, the caret returned for one being the place for the next,
// so a selection is replaced by the first and the rest follow it. After stopThread the lock is
// gone and a late call does nothing.
void ComTavrenholmQDTextSubview::processNewKeystrokes(QObject *) {
    if (!incomingKeystrokesLock_)
        return;
    std::unique_lock lock(*incomingKeystrokesLock_, std::defer_lock);
    if (!lock.try_lock_for(kLockWait))
        return; // the next tick tries again
    if (incomingKeystrokes_.empty())
        return;
    clearLabelIfDefault();
    QDTextRange range =
        selectionRangeForStorageBuffer(text_ ? text_->selectedRange() : QDTextRange{});
    for (const ComTavrenholmQDTextStorageEntry &entry : incomingKeystrokes_)
        range = insertKeystroke(entry, range, false);
    incomingKeystrokes_.clear();
    // Released before the label and field are redrawn, so that the scan need not wait for the
    // drawing.
    lock.unlock();
    updateLabel();
    updateControls();
    if (text_) {
        text_->setSelectedRange(storageBufferRangeToTextViewRange(range));
        text_->ensureCursorVisible();
    }
}

// The queue and its lock are freed after the join, since the thread may be using them until then.
// Keystrokes still queued are discarded, not moved into the buffer. It can be called with no
// thread running.
void ComTavrenholmQDTextSubview::stopThread() {
    // The thread sees the flag within one pass; joining is the wait for its end.
    threadRunning_ = false;
    if (thread_.joinable())
        thread_.join();
    incomingKeystrokes_.clear();
    incomingKeystrokesLock_.reset();
    if (processTimer_)
        processTimer_->invalidate();
    processTimer_.reset();
    threadClean_ = true;
}

// ---------------------------------------------------------------------------------------
// Sheet

ComTavrenholmQDTextSheet::ComTavrenholmQDTextSheet(QWidget *parent)
    : ComTavrenholmQDEditorSheet(parent) {}

// Null if the sheet's subview is of another kind.
ComTavrenholmQDTextSubview *ComTavrenholmQDTextSheet::textSubview() const {
    return qobject_cast<ComTavrenholmQDTextSubview *>(subview());
}
