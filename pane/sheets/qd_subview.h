// The response editors' common parts: the protocol every editor sheet adopts, and the base of
// every editor subview. A subview edits its sheet's active response and hands each change
// back; the same subview class serves its own sheet and, as a second instance, the pop-up-menu
// editor, which embeds one subview of each kind.
#pragma once

#include "qd_nib.h"

#include <QPointer>
#include <QString>
#include <QWidget>

class QLineEdit;
class ComTavrenholmQDDeviceResponse;
class ComTavrenholmQDResponse;

class ComTavrenholmQDResponseSheet {
public:
    virtual ~ComTavrenholmQDResponseSheet();
    // The subview hands back the response it has just changed.
    virtual void setActiveResponse(ComTavrenholmQDResponse *response) = 0;
    virtual ComTavrenholmQDResponse *activeResponse() const = 0;
    // Loads the button's response and starts the sheet.
    virtual void runResponseSheet() = 0;
    // The pop-up whose button is edited; kept until the sheet finishes.
    virtual void setResponse(ComTavrenholmQDDeviceResponse *popup) = 0;
};

// The protocol of an editor sheet known only as an object (a kind's outlet), or null.
ComTavrenholmQDResponseSheet *response_sheet_of(QObject *object);

namespace qd::pane {
// The editors' fields act on every change of their text (typed, pasted, or set by an assistive
// technology); what an editor shows itself goes in through here, so it never reads as an edit.
void show_text(QLineEdit *field, const QString &text);
} // namespace qd::pane

class ComTavrenholmQDSubview : public QWidget, public qd::appkit::NibObject {
    Q_OBJECT
public:
    explicit ComTavrenholmQDSubview(QWidget *parent = nullptr);

    void connectOutlets(const qd::appkit::Nib &nib) override;

    virtual QString generateLabel() { return QString(); }
    virtual void clearLabelIfDefault() {}
    virtual void updateLabel() {}
    virtual void updateControls() {}
    virtual void updateWithResponse(ComTavrenholmQDResponse *) {}
    virtual void synchronizeResponse() {}
    virtual bool isResponseValid() { return true; }
    virtual void onShowSubview() { isShowing_ = true; }
    virtual void onHideSubview() { isShowing_ = false; }
    bool isShowing() const { return isShowing_; }
    virtual QWidget *preferredFirstResponder() { return nullptr; }

    ComTavrenholmQDSubview *nextSubview() const { return nextSubview_; }
    ComTavrenholmQDResponseSheet *responseSheet() const { return responseSheet_; }
    void setResponseSheet(ComTavrenholmQDResponseSheet *sheet) { responseSheet_ = sheet; }

public slots:
    virtual void onLabelChange(QObject *sender = nullptr) { (void)sender; }

private:
    QPointer<ComTavrenholmQDSubview> nextSubview_;
    // The sheet that owns this subview (its ancestor widget), so it outlives it.
    ComTavrenholmQDResponseSheet *responseSheet_ = nullptr;
    bool isShowing_ = false;
};
