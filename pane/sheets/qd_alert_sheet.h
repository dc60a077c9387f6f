// ComTavrenholmQDAlertSheet: the shared alert. Its texts and buttons are set at run time and
// it lays itself out to fit them with distances measured once from its nib.
#pragma once

#include "qd_geometry.h"
#include "qd_sheet.h"

#include <QLabel>
#include <QPushButton>

class ComTavrenholmQDAlertSheet : public ComTavrenholmQDSheet {
    Q_OBJECT
public:
    explicit ComTavrenholmQDAlertSheet(QWidget *parent = nullptr);

    void connectOutlets(const qd::appkit::Nib &nib) override;
    void awakeFromNib() override;

    // A null ok or cancel title: the nib's OK title / no cancel button; a null help anchor:
    // no help button.
    void setAlertText(const QString &message, const QString &secondaryText, const QString &okButton,
                      const QString &cancelButton, const QString &helpIdentifier);
    QString defaultOKText() const { return defaultOKText_; }
    QString defaultCancelText() const { return defaultCancelText_; }
    static double idealTextFieldHeight(const QLabel *field);

    QLabel *alertMessage() const { return alertMessage_; }
    QLabel *infoMessage() const { return infoMessage_; }
    QPushButton *okButton() const { return okButton_; }
    QPushButton *cancelButton() const { return cancelButton_; }
    QLabel *displayIcon() const { return displayIcon_; }
    QString helpID() const { return helpID_; }

public slots:
    void onOK(QObject *sender = nullptr);
    void onCancel(QObject *sender = nullptr);
    void onHelp(QObject *sender = nullptr);
    // Escape.
    void reject() override { onCancel(); }

private:
    QPointer<QLabel> alertMessage_, infoMessage_;
    QPointer<QPushButton> okButton_, cancelButton_;
    QPointer<QLabel> displayIcon_;
    QString defaultOKText_, defaultCancelText_;
    QString helpID_;
    double buttonMinimumWidth_ = 0, rightMargin_ = 0, buttonDelta_ = 0;
    double topMargin_ = 0, textDelta_ = 0, iconDelta_ = 0;
    // Where the nib puts them: every layout starts from there, not from the last one.
    qd::appkit::Frame nibInfo_, nibMessage_, nibIcon_, nibOK_, nibCancel_;
};
