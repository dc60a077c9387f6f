/*
 * Flips y against the container's height to read and set widget frames.
 */
#include "qd_geometry.h"

namespace qd::appkit {

namespace {
double container_height(const QWidget *widget) {
    const QWidget *parent = widget->isWindow() ? nullptr : widget->parentWidget();
    return parent != nullptr ? parent->height() : widget->height();
}
} // namespace

// A child at Qt y 10, 20 high, in a parent 100 high gets y = 100 - 10 - 20 = 70.
Frame frame_of(const QWidget *widget) {
    const QRect g = widget->isWindow() ? QRect(QPoint(0, 0), widget->size()) : widget->geometry();
    return from_qt(QRectF(g), container_height(widget));
}

void set_frame(QWidget *widget, const Frame &frame) {
    const QRectF r = to_qt(frame, container_height(widget));
    widget->setGeometry(r.toRect());
}

} // namespace qd::appkit
