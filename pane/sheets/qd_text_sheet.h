// The keystroke editor: a sheet holding the subview in which the user records the keystrokes a
// button types. The user clicks into the keystroke field and presses keys; a watching thread
// polls the keyboard map and every key newly down, with the modifiers held then, becomes one
// keystroke. Keys the field cannot receive (Delete, Tab) come from the Insert menu. The pop-up
// menu editor embeds a second instance of the subview for its keystroke items.
#pragma once

#include "qd_editor_sheet.h"
#include "qd_keymap.h"
#include "qd_popup_button.h"
#include "qd_subview.h"

#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTextEdit>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class ComTavrenholmQDTextSubview;
namespace qd::appkit {
class Timer;
} // namespace qd::appkit

// At most this many keystrokes in one response.
inline constexpr int kQDTextMaxKeystrokes = 512;

// A range of characters or of buffer items, as the text system counts them.
struct QDTextRange {
    int location = 0;
    int length = 0;
    int end() const { return location + length; }
    bool operator==(const QDTextRange &) const = default;
};

// One recorded item: a keystroke ((modifier byte << 16) + key code) or a UTF-16 character.
class ComTavrenholmQDTextStorageEntry {
public:
    ComTavrenholmQDTextStorageEntry() = default;
    static ComTavrenholmQDTextStorageEntry textStorageEntry(std::uint32_t data, bool isKeystroke);
    static ComTavrenholmQDTextStorageEntry textStorageEntryWithKeycode(std::uint16_t keycode,
                                                                       std::uint8_t modifiers);
    static ComTavrenholmQDTextStorageEntry textStorageEntryWithUnicodeChar(char16_t ch);

    // False for a character entry.
    bool keycode(std::uint16_t *keycode, std::uint8_t *modifiers) const;
    // False for a keystroke.
    bool unicodeChar(char16_t *ch) const;
    std::uint32_t data() const { return data_; }
    void setData(std::uint32_t data) { data_ = data; }
    QDTextRange textRange() const { return textRange_; }
    void setTextRange(QDTextRange range) { textRange_ = range; }
    bool isKeystroke() const { return isKeystroke_; }
    void setIsKeystroke(bool flag) { isKeystroke_ = flag; }

    // The item's text for the keystroke field (forLabel false) or a label, into out; the
    // result is the range of its modifier names.
    QDTextRange buildDisplayString(QString *out, bool forLabel) const;

private:
    std::uint32_t data_ = 0;
    QDTextRange textRange_;
    bool isKeystroke_ = true;
};

class ComTavrenholmQDKeystrokesTextView : public QTextEdit {
    Q_OBJECT
public:
    explicit ComTavrenholmQDKeystrokesTextView(QWidget *parent = nullptr);
    ComTavrenholmQDTextSubview *textSubview() const { return textSubview_; }
    void setTextSubview(ComTavrenholmQDTextSubview *subview) { textSubview_ = subview; }
    // The range selected, in characters.
    QDTextRange selectedRange() const;
    void setSelectedRange(QDTextRange range);

protected:
    bool event(QEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void inputMethodEvent(QInputMethodEvent *event) override;
    bool canInsertFromMimeData(const QMimeData *source) const override;
    void insertFromMimeData(const QMimeData *source) override;
    void contextMenuEvent(QContextMenuEvent *event) override;

private:
    // Selections always cover whole keystrokes.
    void normalizeSelection();

    QPointer<ComTavrenholmQDTextSubview> textSubview_;
    bool normalizing_ = false;
    bool mouseSelecting_ = false;
};

class ComTavrenholmQDTextSubview : public ComTavrenholmQDSubview {
    Q_OBJECT
public:
    explicit ComTavrenholmQDTextSubview(QWidget *parent = nullptr);
    ~ComTavrenholmQDTextSubview() override;

    void connectOutlets(const qd::appkit::Nib &nib) override;
    void awakeFromNib() override;

    QString generateLabel() override;
    void clearLabelIfDefault() override;
    void updateLabel() override;
    void updateControls() override;
    void updateWithResponse(ComTavrenholmQDResponse *response) override;
    void synchronizeResponse() override;
    bool isResponseValid() override;
    void onShowSubview() override;
    void onHideSubview() override;
    QWidget *preferredFirstResponder() override;

    bool storageBufferFromResponse(ComTavrenholmQDResponse *response);
    void storageBufferToResponse(ComTavrenholmQDResponse *response) const;
    QDTextRange insertKeystroke(const ComTavrenholmQDTextStorageEntry &entry, QDTextRange atRange,
                                bool force);
    QDTextRange selectionRangeForStorageBuffer(QDTextRange textRange) const;
    QDTextRange storageBufferRangeToTextViewRange(QDTextRange bufferRange) const;
    QDTextRange normalizeSelectionRange(QDTextRange textRange) const;
    void displayStorageBuffer();

    void setWatchForKeystrokes(bool flag) { watchForKeystrokes_ = flag; }
    bool watchForKeystrokes() const { return watchForKeystrokes_; }
    bool threadRunning() const { return threadRunning_; }
    const std::vector<ComTavrenholmQDTextStorageEntry> &storageBuffer() const {
        return storageBuffer_;
    }

    QLabel *info() const { return info_; }
    qd::appkit::PopUpButton *insert() const { return insert_; }
    QLineEdit *label() const { return label_; }
    ComTavrenholmQDKeystrokesTextView *text() const { return text_; }

    bool startThread();
    void stopThread();
    // One pass of the watching thread (it runs them every 10 ms).
    void scanForNewKeystrokes();

public slots:
    void onLabelChange(QObject *sender = nullptr) override;
    void onInsert(QObject *sender);
    // The timer's: moves what the thread found into the buffer.
    void processNewKeystrokes(QObject *timer = nullptr);

protected:
    bool event(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void keystrokeThread();
    ComTavrenholmQDResponse *activeResponse() const;
    void handBack(ComTavrenholmQDResponse *response);

    QPointer<QLabel> info_;
    QPointer<qd::appkit::PopUpButton> insert_;
    QPointer<QLineEdit> label_;
    QPointer<ComTavrenholmQDKeystrokesTextView> text_;
    std::vector<ComTavrenholmQDTextStorageEntry> storageBuffer_;
    QFont modifierFont_, keycodeFont_;
    // Written by the watching thread only, while it runs.
    std::uint8_t currentMods_ = 0;
    qd::carbon::KeyMap currentKeys_{};
    std::vector<ComTavrenholmQDTextStorageEntry> incomingKeystrokes_;
    std::unique_ptr<std::timed_mutex> incomingKeystrokesLock_;
    std::thread thread_;
    std::unique_ptr<qd::appkit::Timer> processTimer_;
    std::atomic<bool> watchForKeystrokes_ = false;
    std::atomic<bool> threadRunning_ = false;
    // Asks the running thread to forget what it saw held (the editor shows another response).
    std::atomic<bool> resetScan_ = false;
    bool threadClean_ = true;
};

class ComTavrenholmQDTextSheet : public ComTavrenholmQDEditorSheet {
    Q_OBJECT
public:
    explicit ComTavrenholmQDTextSheet(QWidget *parent = nullptr);

    ComTavrenholmQDTextSubview *textSubview() const;

protected:
    const char *helpAnchorKey() const override { return "keyHelpTextSheetAnchor"; }
};
