#include "qd_subview.h"

#include <QLineEdit>
#include <QSignalBlocker>

ComTavrenholmQDResponseSheet::~ComTavrenholmQDResponseSheet() = default;

ComTavrenholmQDResponseSheet *response_sheet_of(QObject *object) {
    return dynamic_cast<ComTavrenholmQDResponseSheet *>(object);
}

void qd::pane::show_text(QLineEdit *field, const QString &text) {
    if (field == nullptr)
        return;
    const QSignalBlocker quiet(field);
    field->setText(text);
}

ComTavrenholmQDSubview::ComTavrenholmQDSubview(QWidget *parent) : QWidget(parent) {}

void ComTavrenholmQDSubview::connectOutlets(const qd::appkit::Nib &nib) {
    // Designer cannot draw an outlet to a sibling view: it is a property naming it.
    nextSubview_ = qobject_cast<ComTavrenholmQDSubview *>(
        qd::appkit::outlet_property(nib, this, "nextSubview"));
}
