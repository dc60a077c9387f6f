// The application sets view: which set the pane edits (the default set or one per
// application), adding a set for a running application or one chosen in an open panel, and
// removing the edited set after asking. The driver's edit set is the only state.
#pragma once

#include "qd_nib.h"
#include "qd_notification_center.h"
#include "qd_popup_button.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QWidget>

#include <utility>
#include <vector>

class ComTavrenholmQDAppsetsView : public QWidget, public qd::appkit::NibObject {
    Q_OBJECT
public:
    explicit ComTavrenholmQDAppsetsView(QWidget *parent = nullptr);
    ~ComTavrenholmQDAppsetsView() override;
    void connectOutlets(const qd::appkit::Nib &nib) override;
    void awakeFromNib() override;

    void buildAppsetsMenu();
    void updateRemoveButtonState();
    // Whether an open panel's choice is something that runs: an application bundle, a
    // desktop entry or an executable file.
    static bool isApplicationPath(const QString &path);
    // The label before the list takes the width its text needs (a larger font); the views
    // after it move right by as much, which widens this view. At the font the nib was drawn
    // for, every view keeps the nib's frame.
    void fitLabel();

    qd::appkit::PopUpButton *addButton() const { return addButton_; }
    qd::appkit::PopUpButton *appsetsList() const { return appsetsList_; }
    QPushButton *removeButton() const { return removeButton_; }

public slots:
    void onReload(const qd::appkit::Notification &notification);
    void buildAddAppsetMenu();
    void onAdd(QObject *sender = nullptr);
    void openSheetDidEnd(int returnCode, const QStringList &files);
    void onRemove(QObject *sender = nullptr);
    void alertSheetDidEnd(int returnValue, QObject *object);
    // The refusal of a choice that is not an application only informs.
    void refusedSheetDidEnd(int, QObject *) {}
    void handleSwitchAppset(QAction *item);
    void onAppsetsList(QObject * = nullptr) {}

private:
    // Edits the set of this application: the one the driver already holds for it, else a
    // new one named after it.
    void editSetForApplication(const QString &name);

    QPointer<qd::appkit::PopUpButton> addButton_;
    QPointer<qd::appkit::PopUpButton> appsetsList_;
    QPointer<QPushButton> removeButton_;
    QPointer<QLabel> label_;
    // The nib's frames of the views and its width: what fitLabel starts from
    // (taken at its first call).
    std::vector<std::pair<QPointer<QWidget>, QRect>> nibFrames_;
    int nibWidth_ = 0;
};
