#include "qd_details_disclosure.h"

#include <QVBoxLayout>

namespace qd::appkit {

DetailsDisclosure::DetailsDisclosure(const QString &name, Qt::Alignment button_alignment,
                                     QWidget *parent)
    : QWidget(parent), button_(new QToolButton(this)), label_(new QLabel(this)) {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    button_->setObjectName(name + "Button");
    button_->setText(QStringLiteral("Details"));
    button_->setCheckable(true);
    button_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    button_->setArrowType(Qt::RightArrow);
    button_->setAutoRaise(true);
    layout->addWidget(button_, 0, button_alignment);
    label_->setObjectName(name);
    label_->setWordWrap(true);
    label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label_->setVisible(false);
    layout->addWidget(label_);
    connect(button_, &QToolButton::toggled, this, [this](bool shown) {
        button_->setArrowType(shown ? Qt::DownArrow : Qt::RightArrow);
        label_->setVisible(shown);
    });
    setVisible(false);
}

void DetailsDisclosure::setDetails(const QString &details) {
    label_->setText(details);
    button_->setChecked(false);
    setVisible(!details.isEmpty());
}

} // namespace qd::appkit
