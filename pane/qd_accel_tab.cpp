#include "qd_accel_tab.h"

#include "qd_plist.h"
#include "qd_prefs_pane.h"

#include <QPainter>
#include <QPainterPath>
#include <QSignalBlocker>

#include <algorithm>

using qd::appkit::Nib;
using qd::appkit::NotificationCenter;

namespace {

// The row of factors that the two fine sliders edit; the other rows are computed from it.
constexpr int kBaseRow = 4;
constexpr int kLastColumn = QD_ACCEL_COLUMNS - 1;
constexpr std::uint8_t kRead = 2, kWrite = 1;

// A missing value and one that is not a number both give the fallback.
std::int16_t shortValue(const qd::cf::Value *value, std::int16_t otherwise) {
    const auto *number = value ? value->as<qd::cf::Number>() : nullptr;
    return number ? number->get<std::int16_t>() : otherwise;
}

} // namespace

// --- The rotated caption ---

ComTavrenholmQDRotatedLabel::ComTavrenholmQDRotatedLabel(QWidget *parent) : QLabel(parent) {}

// The layout must hear of the change as well, because sizeHint() depends on the angle; a repaint
// alone would leave the caption in its flat space.
void ComTavrenholmQDRotatedLabel::setFrameRotation(int degrees) {
    rotation_ = degrees;
    updateGeometry();
    update();
}

QSize ComTavrenholmQDRotatedLabel::sizeHint() const {
    const QSize flat = QLabel::sizeHint();
    // A flat hint of 80 x 16 becomes 16 x 80. Angles other than 90 are treated as flat, here and
    // in paintEvent.
    return rotation_ == 90 ? flat.transposed() : flat;
}

void ComTavrenholmQDRotatedLabel::paintEvent(QPaintEvent *event) {
    if (rotation_ != 90) {
        QLabel::paintEvent(event);
        return;
    }
    QPainter painter(this);
    // With the origin moved to the bottom left and the axes turned, a text point (x, y) lands at
    // (y, height - x). The text is therefore laid out in a rectangle as long as the widget is
    // high: in a 16 x 80 widget its far corner (80, 16) comes out at (16, 0), the top right.
    painter.translate(0, height());
    painter.rotate(-90);
    painter.setPen(palette().color(foregroundRole()));
    painter.drawText(QRect(0, 0, height(), width()), Qt::AlignCenter, text());
}

// --- The graph ---

ComTavrenholmQDAccelerationGraph::ComTavrenholmQDAccelerationGraph(QWidget *parent)
    : QWidget(parent) {}

void ComTavrenholmQDAccelerationGraph::connectOutlets(const Nib &nib) {
    accelTab_ = qobject_cast<ComTavrenholmQDAccelerationTabView *>(
        qd::appkit::outlet_property(nib, this, "accelTab"));
}

void ComTavrenholmQDAccelerationGraph::paintEvent(QPaintEvent *) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = rect();
    // The palette's text colour, so the frame and the chosen curve read on a dark desktop too;
    // the other levels are drawn halfway between it and the background.
    const QColor ink = palette().color(QPalette::WindowText);
    const QColor paper = palette().color(QPalette::Window);
    const QColor faint((ink.red() + paper.red()) / 2, (ink.green() + paper.green()) / 2,
                       (ink.blue() + paper.blue()) / 2);
    painter.setPen(QPen(ink, 3.0));
    painter.drawRect(bounds);

    // The curves live in a 100 x 200 space with its origin at the bottom left, lifted off the
    // frame by three units; Qt's y runs downwards, so the flip is part of the transform.
    QTransform transform;
    transform.translate(0, bounds.height());
    transform.scale(bounds.width() / 100.0, -bounds.height() / 200.0);
    transform.translate(3, 3);

    accel_settings levels{};
    accel_table table{};
    if (!accelTab_ || !accelTab_->getAccelLevels(&levels) || !accelTab_->getAccelTable(&table))
        return;
    const int level =
        levels.level[ComTavrenholmQDAccelerationTabView::levelIndex(accelTab_->the_type())];
    const int current = level - 1;

    const auto curve = [&](int row) {
        QPainterPath path;
        for (int i = 0; i < QD_ACCEL_COLUMNS; ++i) {
            QPointF point;
            // Level 0 is acceleration off: every row is flat at unity.
            ComTavrenholmQDAccelerationGraph::setPoint(&point, table.speeds[i],
                                                       level == 0 ? 10 : table.factors[row][i]);
            point = transform.map(point);
            if (i == 0)
                path.moveTo(point);
            else
                path.lineTo(point);
        }
        return path;
    };
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(faint, 1.0));
    for (int row = 0; row < QD_ACCEL_LEVELS; ++row)
        if (row != current)
            painter.drawPath(curve(row));
    if (current >= 0 && current < QD_ACCEL_LEVELS) {
        painter.setPen(QPen(ink, 2.5));
        painter.drawPath(curve(current));
    }
}

// --- The tab ---

ComTavrenholmQDAccelerationTabView::ComTavrenholmQDAccelerationTabView(QWidget *parent)
    : ComTavrenholmQDTabView(parent) {}

ComTavrenholmQDAccelerationTabView::~ComTavrenholmQDAccelerationTabView() {
    NotificationCenter::default_center().remove_observer(this);
}

void ComTavrenholmQDAccelerationTabView::connectOutlets(const Nib &nib) {
    ComTavrenholmQDTabView::connectOutlets(nib);
    // For a nib that does not hold this tab's page, the controls stay unset. The other methods
    // check each control for null for that reason.
    if (!holdsPage(nib))
        return;
    const auto outlet = [&](const char *name) {
        return qd::appkit::outlet_property(nib, this, name);
    };
    accelerationSpeed_ = qobject_cast<QSlider *>(outlet("accelerationSpeed"));
    fineSlowSpeed_ = qobject_cast<QSlider *>(outlet("fineSlowSpeed"));
    fineQuickSpeed_ = qobject_cast<QSlider *>(outlet("fineQuickSpeed"));
    ordinateLabelText_ = qobject_cast<ComTavrenholmQDRotatedLabel *>(outlet("ordinateLabelText"));
    accelGraph_ = qobject_cast<ComTavrenholmQDAccelerationGraph *>(outlet("accelGraph"));
    restoreDefaults_ = qobject_cast<QPushButton *>(outlet("restoreDefaults"));
    // valueChanged carries a number while the slots want the sender, so the slider is captured.
    // The signal also fires when the program sets a value, which onReload has to suppress.
    const auto action = [this](QSlider *slider,
                               void (ComTavrenholmQDAccelerationTabView::*act)(QObject *)) {
        if (slider != nullptr)
            connect(slider, &QSlider::valueChanged, this,
                    [this, slider, act] { (this->*act)(slider); });
    };
    action(accelerationSpeed_, &ComTavrenholmQDAccelerationTabView::setAccelSpeed);
    action(fineSlowSpeed_, &ComTavrenholmQDAccelerationTabView::setFineSlow);
    action(fineQuickSpeed_, &ComTavrenholmQDAccelerationTabView::setFineQuick);
    if (restoreDefaults_)
        connect(restoreDefaults_, &QPushButton::clicked, this,
                [this] { onRestoreDefaults(restoreDefaults_); });
}

void ComTavrenholmQDAccelerationTabView::awakeFromNib() {
    NotificationCenter::default_center().add_observer(this, "onReload", kQDReloadNotification,
                                                      pane());
    // The caption may not be there until the page is; pageDidLoad turns it in that case, and
    // turning it twice changes nothing.
    if (ordinateLabelText_)
        ordinateLabelText_->setFrameRotation(90);
}

void ComTavrenholmQDAccelerationTabView::pageDidLoad() {
    if (ordinateLabelText_)
        ordinateLabelText_->setFrameRotation(90);
    // A reload that could not reach the controls is run now that they exist, so the sliders do not
    // keep their nib values.
    if (const auto reload = missedReload())
        onReload(*reload);
}

QString ComTavrenholmQDAccelerationTabView::tabName() const {
    auto *p = pane();
    return p ? p->loadQDString("keyTabNameAcceleration") : QStringLiteral("keyTabNameAcceleration");
}

std::int16_t ComTavrenholmQDAccelerationTabView::deviceClass(const qd::cf::Value *tableIndex,
                                                             const qd::cf::Value *devType) {
    // The table index wins whenever it is present: 3 gives class 3 whatever the device type says,
    // and an index that is not a number gives 1 without a look at the type.
    if (tableIndex != nullptr)
        return shortValue(tableIndex, 1);
    if (devType != nullptr) {
        const std::int16_t type = shortValue(devType, 0);
        // Type 1 becomes class 2 and type 2 becomes class 1; other types, and an unreadable one
        // read as 0, become class 5.
        return type == 1 ? 2 : type == 2 ? 1 : 5;
    }
    return 1;
}

int ComTavrenholmQDAccelerationTabView::levelIndex(std::int16_t deviceClass) {
    // Classes 1 to 4 give 0 to 3; anything else, be it 0, 5 or negative, shares index 4, so the
    // result stays within 0 to 4.
    return deviceClass >= 1 && deviceClass <= 4 ? deviceClass - 1 : 4;
}

std::uint8_t ComTavrenholmQDAccelerationTabView::tableItem(std::int16_t deviceClass) {
    // Relies on the table items being numbered consecutively in the order of levelIndex: class 3
    // is the first item plus 2.
    return static_cast<std::uint8_t>(QD_GDATA_ACCEL_TABLE_TBALL2 + levelIndex(deviceClass));
}

void ComTavrenholmQDAccelerationTabView::recomputeType() {
    auto *p = pane();
    if (p == nullptr)
        return;
    // Without a pane the previous class stays, which is 1 at the start.
    the_type_ = deviceClass(p->findDirtKey("AccelerationTableIndex"), p->findDirtKey("DevType"));
}

bool ComTavrenholmQDAccelerationTabView::getAccelLevels(accel_settings *levels) {
    auto *p = pane();
    return p &&
           p->driverAccessGlobalData(QD_GDATA_ACCEL_SETTINGS, kRead, levels, sizeof *levels) > 0;
}

bool ComTavrenholmQDAccelerationTabView::getAccelTable(accel_table *table) {
    auto *p = pane();
    return p && p->driverAccessGlobalData(tableItem(the_type_), kRead, table, sizeof *table) > 0;
}

void ComTavrenholmQDAccelerationTabView::putAccelTable(accel_table table) {
    if (auto *p = pane())
        p->driverAccessGlobalData(tableItem(the_type_), kWrite, &table, sizeof table);
}

// Rebuilds the table from its base row. The caller has already set that row's end columns; this
// fills what lies between and then derives the other rows.
void ComTavrenholmQDAccelerationTabView::interpolateAccelTable(accel_table *table, std::int16_t low,
                                                               std::int16_t high) {
    auto &f = table->factors;
    int span = high - low;
    // When the slow end is above the quick one, the slow one wins: 40 and 20 make the whole base
    // row a flat 40.
    if (low > high) {
        f[kBaseRow][kLastColumn] = static_cast<std::uint8_t>(low);
        span = 0;
    }
    // Whole-number steps between the ends: 10 and 43 have a span of 33, giving 13 in column 1 and
    // 40 in column 10.
    for (int k = 1; k <= 10; ++k)
        f[kBaseRow][k] = static_cast<std::uint8_t>(low + (k * span) / 11);
    // Each row is four fifths of the one above it in index, so the loop must walk away from the
    // base row: 40 gives 32, 25, 20, 16. The floor of 1 keeps a factor from reaching zero.
    for (int r = kBaseRow - 1; r >= 0; --r)
        for (int c = 0; c < QD_ACCEL_COLUMNS; ++c)
            f[r][c] = static_cast<std::uint8_t>(std::max(1, (4 * f[r + 1][c]) / 5));
    // Upwards each row is six fifths of its neighbour: 40 gives 48, then 57. The cap comes before
    // the cast, as 220 would give 264 and wrap around in a byte.
    for (int r = kBaseRow + 1; r < QD_ACCEL_LEVELS; ++r)
        for (int c = 0; c < QD_ACCEL_COLUMNS; ++c)
            f[r][c] = static_cast<std::uint8_t>(std::min(255, (6 * f[r - 1][c]) / 5));
}

void ComTavrenholmQDAccelerationTabView::onReload(const qd::appkit::Notification &) {
    // Has to come first, since both reads below depend on the class.
    recomputeType();
    accel_settings levels{};
    if (!getAccelLevels(&levels))
        return;
    if (accelerationSpeed_) {
        // Without the blocker, setting the value would run setAccelSpeed and write to the driver
        // during a mere display.
        const QSignalBlocker quiet(accelerationSpeed_);
        accelerationSpeed_->setValue(levels.level[levelIndex(the_type_)]);
    }
    accel_table table{};
    if (!getAccelTable(&table))
        return;
    if (fineSlowSpeed_) {
        // Here an unblocked signal would do more harm: setFine would rebuild the stored table from
        // this new value and the other slider's old one.
        const QSignalBlocker quiet(fineSlowSpeed_);
        fineSlowSpeed_->setValue(table.factors[kBaseRow][0]);
    }
    if (fineQuickSpeed_) {
        const QSignalBlocker quiet(fineQuickSpeed_);
        fineQuickSpeed_->setValue(table.factors[kBaseRow][kLastColumn]);
    }
    if (accelGraph_)
        accelGraph_->update();
}

void ComTavrenholmQDAccelerationTabView::setAccelSpeed(QObject *sender) {
    auto *slider = qobject_cast<QSlider *>(sender);
    auto *p = pane();
    accel_settings levels{};
    // The whole record is read first because it is written back whole; the levels of the other
    // classes must survive.
    if (slider == nullptr || p == nullptr || !getAccelLevels(&levels))
        return;
    levels.level[levelIndex(the_type_)] = static_cast<std::uint8_t>(slider->value());
    p->driverAccessGlobalData(QD_GDATA_ACCEL_SETTINGS, kWrite, &levels, sizeof levels);
    if (accelGraph_)
        accelGraph_->update();
}

void ComTavrenholmQDAccelerationTabView::setFine(bool slow) {
    accel_table table{};
    if (!fineSlowSpeed_ || !fineQuickSpeed_ || !getAccelTable(&table))
        return;
    const int low = fineSlowSpeed_->value(), high = fineQuickSpeed_->value();
    // Only the moved slider's end is set here. The rest of the table, its speeds included, stays
    // as the driver had it until the interpolation recomputes the factors.
    table.factors[kBaseRow][slow ? 0 : kLastColumn] = static_cast<std::uint8_t>(slow ? low : high);
    interpolateAccelTable(&table, static_cast<std::int16_t>(low), static_cast<std::int16_t>(high));
    putAccelTable(table);
    if (accelGraph_)
        accelGraph_->update();
}

void ComTavrenholmQDAccelerationTabView::setFineSlow(QObject *) {
    setFine(true);
}

void ComTavrenholmQDAccelerationTabView::setFineQuick(QObject *) {
    setFine(false);
}

void ComTavrenholmQDAccelerationTabView::onRestoreDefaults(QObject *) {
    auto *p = pane();
    if (p == nullptr)
        return;
    // Defaults go in before the reload is announced, so that onReload reads the restored values.
    p->restoreDefaultPrefs(2);
    p->notifyReload();
}
