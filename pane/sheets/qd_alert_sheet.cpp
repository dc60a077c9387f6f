#include "qd_alert_sheet.h"

#include "qd_geometry.h"
#include "qd_prefs_pane.h"

#include <QFontMetricsF>

#include <algorithm>

using qd::appkit::Frame;
using qd::appkit::frame_of;

ComTavrenholmQDAlertSheet::ComTavrenholmQDAlertSheet(QWidget *parent)
    : ComTavrenholmQDSheet(parent) {}

void ComTavrenholmQDAlertSheet::connectOutlets(const qd::appkit::Nib &nib) {
    ComTavrenholmQDSheet::connectOutlets(nib);
    alertMessage_ = nib.outlet<QLabel>("alertMessage");
    infoMessage_ = nib.outlet<QLabel>("infoMessage");
    okButton_ = nib.outlet<QPushButton>("okButton");
    cancelButton_ = nib.outlet<QPushButton>("cancelButton");
    displayIcon_ = nib.outlet<QLabel>("displayIcon");
    if (okButton_)
        connect(okButton_, &QPushButton::clicked, this, [this] { onOK(okButton_); });
    if (cancelButton_)
        connect(cancelButton_, &QPushButton::clicked, this, [this] { onCancel(cancelButton_); });
    if (helpButton())
        connect(helpButton(), &QAbstractButton::clicked, this, [this] { onHelp(helpButton()); });
}

void ComTavrenholmQDAlertSheet::awakeFromNib() {
    ComTavrenholmQDSheet::awakeFromNib();
    helpID_.clear();
    if (!okButton_ || !cancelButton_ || !alertMessage_ || !infoMessage_ || !displayIcon_)
        return;
    defaultOKText_ = okButton_->text();
    defaultCancelText_ = cancelButton_->text();
    const Frame ok = frame_of(okButton_), cancel = frame_of(cancelButton_);
    const Frame message = frame_of(alertMessage_), info = frame_of(infoMessage_);
    const Frame icon = frame_of(displayIcon_);
    buttonMinimumWidth_ = ok.width;
    rightMargin_ = ok.max_x();
    buttonDelta_ = ok.x - cancel.max_x();
    topMargin_ = height() - message.max_y();
    textDelta_ = message.y - info.max_y();
    iconDelta_ = icon.max_y() - message.max_y();
    nibInfo_ = info;
    nibMessage_ = message;
    nibIcon_ = icon;
    nibOK_ = ok;
    nibCancel_ = cancel;
}

double ComTavrenholmQDAlertSheet::idealTextFieldHeight(const QLabel *field) {
    const QFontMetricsF metrics(field->font());
    // The height of 10000000 puts no real limit on the text, so only the field's present width
    // decides the wrapping. Set the text before calling.
    const QRectF used = metrics.boundingRect(QRectF(0, 0, field->width(), 10000000),
                                             Qt::TextWordWrap, field->text());
    return used.height() + 2.0;
}

void ComTavrenholmQDAlertSheet::setAlertText(const QString &message, const QString &secondaryText,
                                             const QString &okTitle, const QString &cancelTitle,
                                             const QString &helpIdentifier) {
    if (!okButton_ || !cancelButton_ || !alertMessage_ || !infoMessage_ || !displayIcon_)
        return;
    // Everything is computed in the panel's own coordinates (y upwards) and placed at the end,
    // once the panel has its new height.
    infoMessage_->setText(secondaryText);
    Frame info = nibInfo_;
    info.height = idealTextFieldHeight(infoMessage_);

    alertMessage_->setText(message);
    Frame msg = nibMessage_;
    msg.height = idealTextFieldHeight(alertMessage_);
    msg.y = info.max_y() + textDelta_;

    Frame icon = nibIcon_;
    icon.y = msg.max_y() + iconDelta_ - icon.height;
    if (icon.y < info.y) {
        const double lift = info.y - icon.y;
        const double oldBottom = info.y;
        info.y += lift;
        msg.y += lift;
        icon.y = oldBottom;
    }
    const double contentHeight = msg.max_y() + topMargin_;

    okButton_->setText(okTitle.isNull() ? defaultOKText_ : okTitle);
    Frame ok = nibOK_;
    ok.width = std::max<double>(okButton_->sizeHint().width(), buttonMinimumWidth_);
    ok.x = rightMargin_ - ok.width;

    Frame cancel = nibCancel_;
    const bool hasCancel = !cancelTitle.isNull();
    if (hasCancel) {
        cancelButton_->setText(cancelTitle);
        cancel.width = std::max<double>(cancelButton_->sizeHint().width(), buttonMinimumWidth_);
        cancel.x = ok.x - (buttonDelta_ + cancel.width);
    }

    helpID_ = helpIdentifier;

    // The buttons keep their distance from the bottom; the texts move with the new height.
    setFixedSize(width(), static_cast<int>(std::lround(contentHeight)));
    qd::appkit::set_frame(infoMessage_, info);
    qd::appkit::set_frame(alertMessage_, msg);
    qd::appkit::set_frame(displayIcon_, icon);
    qd::appkit::set_frame(okButton_, ok);
    qd::appkit::set_frame(cancelButton_, cancel);
    cancelButton_->setVisible(hasCancel);
    if (helpButton())
        helpButton()->setVisible(!helpID_.isNull());
    okButton_->setDefault(true);
}

void ComTavrenholmQDAlertSheet::onOK(QObject *) {
    setReturnValue(1);
    finishSheet();
}

void ComTavrenholmQDAlertSheet::onCancel(QObject *) {
    setReturnValue(0);
    finishSheet();
}

void ComTavrenholmQDAlertSheet::onHelp(QObject *) {
    auto *pane = ComTavrenholmQDPrefsPane::sharedCTQPrefsPane();
    if (pane == nullptr)
        return;
    pane->openHelp(helpID_, this);
}
