// ComTavrenholmQDEditorSheet: what every response editor sheet with one subview shares. It
// loads the button's response, hands it to its subview (shown while the sheet runs), enables
// OK while the subview says the response is valid, stores it on OK and reloads the pop-up;
// cancelled, it reloads the pop-up too, so that it shows the stored response again.
#pragma once

#include "qd_sheet.h"
#include "qd_subview.h"

#include <QPointer>
#include <QPushButton>

#include <memory>

class ComTavrenholmQDDeviceResponse;
class ComTavrenholmQDResponse;

class ComTavrenholmQDEditorSheet : public ComTavrenholmQDSheet,
                                   public ComTavrenholmQDResponseSheet {
    Q_OBJECT
public:
    explicit ComTavrenholmQDEditorSheet(QWidget *parent = nullptr);
    ~ComTavrenholmQDEditorSheet() override;

    void connectOutlets(const qd::appkit::Nib &nib) override;

    void setActiveResponse(ComTavrenholmQDResponse *response) override;
    ComTavrenholmQDResponse *activeResponse() const override { return currentResponse_.get(); }
    void runResponseSheet() override;
    void setResponse(ComTavrenholmQDDeviceResponse *popup) override;
    // Shown, the subview's first field takes the keyboard.
    void showSheet() override;
    void finishSheet() override;

    bool isEditSheet() const { return isEditSheet_; }
    QPushButton *ok() const { return ok_; }
    QPushButton *cancel() const { return cancel_; }
    ComTavrenholmQDSubview *subview() const { return subview_; }
    ComTavrenholmQDDeviceResponse *responseMenu() const { return responseMenu_; }

public slots:
    void setEdit(bool flag) { isEditSheet_ = flag; }
    void onOK(QObject *sender = nullptr);
    void onHelp(QObject *sender = nullptr);

protected:
    virtual const char *helpAnchorKey() const = 0;

private:
    QPointer<QPushButton> ok_, cancel_;
    QPointer<ComTavrenholmQDSubview> subview_;
    QPointer<ComTavrenholmQDDeviceResponse> responseMenu_;
    std::unique_ptr<ComTavrenholmQDResponse> currentResponse_;
    bool isEditSheet_ = false;
};
