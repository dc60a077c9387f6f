// The pop-up-menu editor: a button's menu of up to 20 items, each a response of a kind of the
// item menu. The selected item is edited in place by its kind's subview, one of each kind
// embedded in the sheet, all hidden but the one shown. Stored as one response set on OK.
#pragma once

#include "qd_device_response.h"
#include "qd_sheet.h"
#include "qd_subview.h"

#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QPushButton>

#include <cstdint>
#include <memory>

class ComTavrenholmQDPopUpMenuSheet;
class ComTavrenholmQDResponse;

// At most this many items in a button's pop-up menu.
inline constexpr unsigned kQDPopUpMenuMaxItems = 20;

// The item menu of the pop-up-menu editor: the kind of the selected item. Reloading never
// rebuilds or re-reads it; the sheet checks it against its active response.
class ComTavrenholmQDPopUpResponseMenu : public ComTavrenholmQDDeviceResponse {
    Q_OBJECT
    // The kinds reach the editor through this.
    Q_PROPERTY(QObject *popupSheet READ popupSheetObject)
public:
    explicit ComTavrenholmQDPopUpResponseMenu(QWidget *parent = nullptr);
    ComTavrenholmQDPopUpMenuSheet *popupSheet() const { return popupSheet_; }
    void setPopupSheet(ComTavrenholmQDPopUpMenuSheet *sheet) { popupSheet_ = sheet; }

public slots:
    void onReload(const qd::appkit::Notification &notification) override;

private:
    QObject *popupSheetObject() const;
    QPointer<ComTavrenholmQDPopUpMenuSheet> popupSheet_;
};

class ComTavrenholmQDPopUpMenuSheet : public ComTavrenholmQDSheet,
                                      public ComTavrenholmQDResponseSheet {
    Q_OBJECT
public:
    explicit ComTavrenholmQDPopUpMenuSheet(QWidget *parent = nullptr);
    ~ComTavrenholmQDPopUpMenuSheet() override;

    void connectOutlets(const qd::appkit::Nib &nib) override;
    void awakeFromNib() override;

    // The selected item. A response other than the selected item itself (a fresh one of a
    // kind the user chose) takes its place as a copy; the caller keeps its own.
    void setActiveResponse(ComTavrenholmQDResponse *response) override;
    ComTavrenholmQDResponse *activeResponse() const override;
    void runResponseSheet() override;
    void setResponse(ComTavrenholmQDDeviceResponse *popup) override;
    // Shown (also back from a subview's file dialog), the shown subview's first field or the
    // menu's name takes the keyboard.
    void showSheet() override;
    void finishSheet() override;

    void updateControls();
    QString generateLabel() const;
    void clearLabelIfDefault();
    void updateLabel();

    ComTavrenholmQDResponse *menuResponse() const { return menuResponse_.get(); }
    unsigned selectedMenuItem() const { return selectedMenuItem_; }
    ComTavrenholmQDSubview *currentSubview() const { return currentSubview_; }
    ComTavrenholmQDPopUpResponseMenu *menuItemResponseMenu() const { return menuItemResponseMenu_; }
    QWidget *subviewHolder() const { return subviewHolder_; }
    QListWidget *browser() const { return browser_; }
    QPushButton *ok() const { return ok_; }
    QPushButton *cancel() const { return cancel_; }
    QPushButton *addButton() const { return addButton_; }
    QPushButton *removeButton() const { return removeButton_; }
    QPushButton *stepUpButton() const { return stepUp_; }
    QPushButton *stepDownButton() const { return stepDown_; }
    QLineEdit *label() const { return label_; }

public slots:
    // The kinds call it (by name) with their subview, or null for a kind without one.
    void displaySubview(QObject *subview);
    void onAdd(QObject *sender = nullptr);
    void onRemove(QObject *sender = nullptr);
    void onBrowser(QObject *sender = nullptr);
    void onStepUp(QObject *sender = nullptr);
    void onStepDown(QObject *sender = nullptr);
    void onLabelChange(QObject *sender = nullptr);
    void onOK(QObject *sender = nullptr);
    void onCancel(QObject *sender = nullptr);
    void onHelp(QObject *sender = nullptr);
    void reject() override { onCancel(); }

private:
    void initSubviews();
    // The browser's column: one row per item, titled with its label.
    void reloadBrowser();
    // Add, Remove, the steps and OK, for the item count and the shown subview.
    void updateButtons();
    void selectRow(unsigned row);
    unsigned itemCount() const;
    // Before the selection leaves the shown item (another row, Add, a step): the shown subview
    // hands its edits to the item. False, and nothing changes, while the subview is invalid.
    bool synchronizeShownItem();

    QPointer<QPushButton> ok_, cancel_, addButton_, removeButton_, stepUp_, stepDown_;
    QPointer<QLineEdit> label_;
    QPointer<QWidget> subviewHolder_;
    QPointer<QListWidget> browser_;
    QPointer<ComTavrenholmQDPopUpResponseMenu> menuItemResponseMenu_;
    QPointer<ComTavrenholmQDSubview> currentSubview_;
    QPointer<ComTavrenholmQDDeviceResponse> responseMenu_;
    std::unique_ptr<ComTavrenholmQDResponse> menuResponse_;
    unsigned selectedMenuItem_ = 0;
    unsigned subviewMenuItem_ = kNoSubviewItem;
    static constexpr unsigned kNoSubviewItem = 0xFFFF;
    // Set while the browser is filled by the program, not clicked.
    bool reloadingBrowser_ = false;
};
