// ComTavrenholmQDSheet: every dialog of the pane. It runs as a sheet on the main window (or
// as a free dialog), reports its end to a target and selector, and steps aside for a
// sub-sheet or an open panel, coming back when that is done (a window carries one sheet at a
// time). Also the ComTavrenholmQDViewHiding functions.
#pragma once

#include "qd_nib.h"
#include "qd_target_action.h"

#include <QAbstractButton>
#include <QDialog>
#include <QPointer>
#include <QStringList>

#include <cstdint>
#include <optional>

class ComTavrenholmQDSheet : public QDialog, public qd::appkit::NibObject {
    Q_OBJECT
public:
    explicit ComTavrenholmQDSheet(QWidget *parent = nullptr);
    ~ComTavrenholmQDSheet() override;

    void connectOutlets(const qd::appkit::Nib &nib) override;
    void awakeFromNib() override;

    void startSheetAndRespond(QObject *target, const char *endSelector);
    // Editor sheets change how they show themselves and what finishing releases.
    virtual void showSheet();
    void hideSheet();
    virtual void finishSheet();
    void setReturnValue(int value) { returnValue_ = value; }
    void setReturnObject(QObject *object) { returnObject_ = object; }
    static bool dispatchReturnValue(int value, QObject *object, QObject *target,
                                    const char *selector);
    // The system's end of the sheet.
    void sheetDidEnd(int returnCode);

    void deferToSubSheet(ComTavrenholmQDSheet *sheet, QObject *target, const char *endSelector);
    void deferToOpenSheet(const QString &directory, const QString &file, const QStringList &types,
                          QObject *target, const char *endSelector, bool asDialog = false);
    void openSheetDidEnd(int returnCode, const QStringList &files);

    bool displayAsDialog() const { return displayAsDialog_; }
    void setDisplayAsDialog(bool flag) { displayAsDialog_ = flag; }
    bool sheetIsRunning() const { return sheetIsRunning_; }
    bool sheetIsVisible() const { return sheetIsVisible_; }
    int returnValue() const { return returnValue_; }
    QAbstractButton *helpButton() const { return helpButton_; }

public slots:
    void subSheetDidEnd(int returnValue, QObject *object);
    // Escape: the sheet's cancel (return value 0).
    void reject() override;
    // Return with no default button: nothing; Qt's accept() would close behind our back.
    void accept() override;

private:
    // Shown on the main window as its sheet (not as a free dialog).
    bool parentWindowCarriesThis() const;

    QPointer<QAbstractButton> helpButton_;
    bool sheetIsRunning_ = false;
    bool sheetIsVisible_ = false;
    bool displayAsDialog_ = false;
    qd::appkit::TargetAction end_;
    QPointer<ComTavrenholmQDSheet> subSheet_;
    qd::appkit::TargetAction sub_;
    struct PendingOpen {
        QString directory, file;
        QStringList types;
    };
    std::optional<PendingOpen> openSheet_;
    qd::appkit::TargetAction open_;
    int returnValue_ = 0;
    QPointer<QObject> returnObject_;
};

// Views hidden without removing them: 15000 units to the left (and out of the tab order).
bool comTavrenholmQDHideView(QWidget *view);
bool comTavrenholmQDShowView(QWidget *view);
