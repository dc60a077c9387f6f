#include "qd_editor_sheet.h"

#include "qd_device_response.h"
#include "qd_prefs_pane.h"
#include "qd_response.h"

ComTavrenholmQDEditorSheet::ComTavrenholmQDEditorSheet(QWidget *parent)
    : ComTavrenholmQDSheet(parent) {}

ComTavrenholmQDEditorSheet::~ComTavrenholmQDEditorSheet() {
    responseMenu_ = nullptr; // the pane is going: no pop-up to bring back
    if (sheetIsRunning()) {
        setReturnValue(0);
        finishSheet();
    }
}

void ComTavrenholmQDEditorSheet::connectOutlets(const qd::appkit::Nib &nib) {
    ComTavrenholmQDSheet::connectOutlets(nib);
    ok_ = nib.outlet<QPushButton>("ok");
    cancel_ = nib.outlet<QPushButton>("cancel");
    subview_ = nib.outlet<ComTavrenholmQDSubview>("subview");
    if (ok_)
        connect(ok_, &QPushButton::clicked, this, [this] { onOK(ok_); });
    if (cancel_)
        connect(cancel_, &QPushButton::clicked, this, [this] { reject(); });
    if (helpButton())
        connect(helpButton(), &QAbstractButton::clicked, this, [this] { onHelp(helpButton()); });
}

void ComTavrenholmQDEditorSheet::setActiveResponse(ComTavrenholmQDResponse *response) {
    // Our subview only ever edits the response this sheet holds.
    if (response != currentResponse_.get() || !ok_)
        return;
    ok_->setEnabled(subview_ && subview_->isResponseValid());
}

void ComTavrenholmQDEditorSheet::setResponse(ComTavrenholmQDDeviceResponse *popup) {
    responseMenu_ = popup;
}

void ComTavrenholmQDEditorSheet::runResponseSheet() {
    if (!responseMenu_ || !subview_ || sheetIsRunning())
        return;
    currentResponse_ = ComTavrenholmQDResponse::loadActionForButtonID(
        responseMenu_->buttonID(), responseMenu_->buttonModifiers(), 0);
    if (!currentResponse_)
        return;
    // The response must already be in currentResponse_, because a subview may ignore one that is
    // not activeResponse().
    subview_->updateWithResponse(currentResponse_.get());
    subview_->onShowSubview();
    setActiveResponse(currentResponse_.get());
    startSheetAndRespond(nullptr, nullptr);
}

void ComTavrenholmQDEditorSheet::showSheet() {
    ComTavrenholmQDSheet::showSheet();
    // Also when the sheet comes back from the file dialog.
    if (sheetIsVisible() && subview_ && subview_->preferredFirstResponder() != nullptr)
        subview_->preferredFirstResponder()->setFocus();
}

void ComTavrenholmQDEditorSheet::onOK(QObject *) {
    // Return reaches here too: an invalid response is never stored.
    if (!currentResponse_ || !subview_ || !subview_->isResponseValid())
        return;
    subview_->synchronizeResponse();
    if (isEditSheet_ && currentResponse_->isFirstPreset()) {
        // Editing the newest entry of a preset's menu changes that entry in place.
        currentResponse_->setButtonMenuIndex(1);
        currentResponse_->storeActionList();
    } else {
        // Also taken when editing an entry that is not the first preset.
        currentResponse_->storeNewAction();
    }
    // Must come before finishSheet(), which clears responseMenu_.
    if (responseMenu_)
        responseMenu_->onReload();
    setReturnValue(1);
    finishSheet();
}

void ComTavrenholmQDEditorSheet::finishSheet() {
    const bool cancelled = sheetIsRunning() && returnValue() != 1;
    ComTavrenholmQDSheet::finishSheet();
    if (sheetIsRunning())
        return;
    if (subview_)
        subview_->onHideSubview();
    currentResponse_.reset();
    const QPointer<ComTavrenholmQDDeviceResponse> popup = responseMenu_;
    responseMenu_ = nullptr;
    isEditSheet_ = false;
    // Cancelled (the sheet or its file dialog): the pop-up shows what the button holds again,
    // not the kind chosen to open the editor.
    if (cancelled && popup)
        popup->onReload();
}

void ComTavrenholmQDEditorSheet::onHelp(QObject *) {
    if (auto *p = ComTavrenholmQDPrefsPane::sharedCTQPrefsPane())
        p->openHelp(qdString(helpAnchorKey()), this);
}
