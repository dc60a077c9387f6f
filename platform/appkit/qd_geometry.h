// Geometry the system defines is computed in its own coordinates: origin at the bottom left
// of the containing view, y upwards. This is the one place where it meets Qt's (origin top
// left, y downwards).
#pragma once

#include <QRect>
#include <QRectF>
#include <QWidget>

namespace qd::appkit {

struct Frame {
    double x = 0, y = 0, width = 0, height = 0;

    double max_x() const { return x + width; }
    double max_y() const { return y + height; }
    friend bool operator==(const Frame &, const Frame &) = default;
};

inline QRectF to_qt(const Frame &f, double container_height) {
    return QRectF(f.x, container_height - f.y - f.height, f.width, f.height);
}
inline Frame from_qt(const QRectF &r, double container_height) {
    return Frame{r.x(), container_height - r.y() - r.height(), r.width(), r.height()};
}

// A widget's frame within its parent (or within its own window for a top-level widget's
// contents), and setting it back.
Frame frame_of(const QWidget *widget);
void set_frame(QWidget *widget, const Frame &frame);

} // namespace qd::appkit
