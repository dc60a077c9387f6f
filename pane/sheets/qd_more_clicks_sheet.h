// The more-clicks editor: which mouse button is clicked, with which modifiers, once or twice,
// as a click or a drag. The subview serves its own sheet and, as a second instance, the
// pop-up-menu editor; it talks only to the sheet that holds it.
#pragma once

#include "qd_editor_sheet.h"
#include "qd_records.h"
#include "qd_subview.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class ComTavrenholmQDResponse;

// What the controls say, and the click list they stand for.
struct QDMoreClicksChoice {
    std::int16_t popupValue = 0; // 0 left, 1 right, 2 middle, 3 button 4, 4 button 5
    bool shift = false, option = false, control = false, command = false;
    bool dclick = false, drag = false;

    std::uint16_t mods() const;
    // Two or four items (an out-of-range button clicks the left one).
    std::vector<act_item> actions() const;
    // The choice a response's list makes, or none when it is no click list.
    static std::optional<QDMoreClicksChoice> fromResponse(const ComTavrenholmQDResponse *response);
};

class ComTavrenholmQDMoreClicksSubview : public ComTavrenholmQDSubview {
    Q_OBJECT
public:
    explicit ComTavrenholmQDMoreClicksSubview(QWidget *parent = nullptr);

    void connectOutlets(const qd::appkit::Nib &nib) override;
    void awakeFromNib() override;

    QString generateLabel() override;
    void clearLabelIfDefault() override;
    void updateLabel() override;
    void updateControls() override;
    void updateWithResponse(ComTavrenholmQDResponse *response) override;
    void synchronizeResponse() override;
    QWidget *preferredFirstResponder() override { return label_; }

    const QDMoreClicksChoice &choice() const { return choice_; }
    QComboBox *buttonPopup() const { return buttonPopup_; }
    QCheckBox *shift() const { return shift_; }
    QCheckBox *option() const { return option_; }
    QCheckBox *control() const { return control_; }
    QCheckBox *command() const { return command_; }
    QCheckBox *dclick() const { return dclick_; }
    QCheckBox *drag() const { return drag_; }
    QLineEdit *label() const { return label_; }

public slots:
    void onButton(QObject *sender = nullptr);
    void onShift(QObject *sender = nullptr);
    void onOption(QObject *sender = nullptr);
    void onControl(QObject *sender = nullptr);
    void onCommand(QObject *sender = nullptr);
    void onDclick(QObject *sender = nullptr);
    void onDrag(QObject *sender = nullptr);
    void onLabelChange(QObject *sender = nullptr) override;

private:
    ComTavrenholmQDResponse *active() const;
    // A control changed: the label follows it unless the user typed one.
    void change(const std::function<void()> &apply);

    QPointer<QComboBox> buttonPopup_;
    QPointer<QCheckBox> command_, control_, dclick_, drag_, option_, shift_;
    QPointer<QLineEdit> label_;
    QDMoreClicksChoice choice_;
};

// The sheet is the one the data editors use.
class ComTavrenholmQDMoreClicksSheet : public ComTavrenholmQDEditorSheet {
    Q_OBJECT
public:
    explicit ComTavrenholmQDMoreClicksSheet(QWidget *parent = nullptr);
    ComTavrenholmQDMoreClicksSubview *moreClicksSubview() const;

protected:
    const char *helpAnchorKey() const override { return "keyHelpMoreClicksSheetAnchor"; }
};
