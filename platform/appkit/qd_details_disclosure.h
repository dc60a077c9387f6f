// The one way an error's technical details are shown: below the sentence a user reads, a flat
// "Details" button with a disclosure triangle that shows or hides them (which file, what a
// parser said), selectable so that they can be copied into a report.
#pragma once

#include <QLabel>
#include <QToolButton>
#include <QWidget>

namespace qd::appkit {

class DetailsDisclosure : public QWidget {
    Q_OBJECT
public:
    // The label is named `name`, its button `name` + "Button" (tests find them so).
    DetailsDisclosure(const QString &name, Qt::Alignment button_alignment, QWidget *parent);

    // Closed, and hidden altogether when there are no details.
    void setDetails(const QString &details);
    QString details() const { return label_->text(); }
    void setButtonText(const QString &text) { button_->setText(text); }

    QToolButton *button() const { return button_; }
    QLabel *label() const { return label_; }

private:
    QToolButton *button_;
    QLabel *label_;
};

} // namespace qd::appkit
