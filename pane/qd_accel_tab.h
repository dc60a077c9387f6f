// The Acceleration tab: the active device class's level and the two ends of its base curve,
// read from and written to the driver's global items at once, and a graph of the curves.
#pragma once

#include "qd_pane_views.h"
#include "qd_records.h"

#include <QLabel>
#include <QPointF>
#include <QPointer>
#include <QPushButton>
#include <QSlider>

#include <cstdint>

namespace qd::cf {
class Value;
}

class ComTavrenholmQDAccelerationTabView;

// A caption whose frame can be turned by a quarter (the graph's y-axis caption reads upwards).
class ComTavrenholmQDRotatedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ComTavrenholmQDRotatedLabel(QWidget *parent = nullptr);
    // 0 or 90 (counter-clockwise) degrees.
    void setFrameRotation(int degrees);
    int frameRotation() const { return rotation_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int rotation_ = 0;
};

class ComTavrenholmQDAccelerationGraph : public QWidget, public qd::appkit::NibObject {
    Q_OBJECT
public:
    explicit ComTavrenholmQDAccelerationGraph(QWidget *parent = nullptr);
    void connectOutlets(const qd::appkit::Nib &nib) override;
    ComTavrenholmQDAccelerationTabView *accelTab() const { return accelTab_; }
    static void setPoint(QPointF *point, float x, float y) { *point = QPointF(x, y); }

protected:
    // drawRect:
    void paintEvent(QPaintEvent *event) override;

private:
    QPointer<ComTavrenholmQDAccelerationTabView> accelTab_;
};

class ComTavrenholmQDAccelerationTabView : public ComTavrenholmQDTabView {
    Q_OBJECT
public:
    explicit ComTavrenholmQDAccelerationTabView(QWidget *parent = nullptr);
    ~ComTavrenholmQDAccelerationTabView() override;
    void connectOutlets(const qd::appkit::Nib &nib) override;
    void awakeFromNib() override;
    QString tabName() const override;
    bool canDisplayTab() const override { return true; }

    bool getAccelLevels(accel_settings *levels);
    bool getAccelTable(accel_table *table);
    void putAccelTable(accel_table table);
    static void interpolateAccelTable(accel_table *table, std::int16_t low, std::int16_t high);

    std::int16_t the_type() const { return the_type_; }
    // The device class of a database entry from its two keys (either may be missing).
    static std::int16_t deviceClass(const qd::cf::Value *tableIndex, const qd::cf::Value *devType);
    // The byte of accel_settings and the global item of the table for a device class.
    static int levelIndex(std::int16_t deviceClass);
    static std::uint8_t tableItem(std::int16_t deviceClass);

    QSlider *accelerationSpeed() const { return accelerationSpeed_; }
    QSlider *fineSlowSpeed() const { return fineSlowSpeed_; }
    QSlider *fineQuickSpeed() const { return fineQuickSpeed_; }
    ComTavrenholmQDAccelerationGraph *accelGraph() const { return accelGraph_; }
    QPushButton *restoreDefaults() const { return restoreDefaults_; }

public slots:
    void setAccelSpeed(QObject *slider);
    void setFineSlow(QObject *slider);
    void setFineQuick(QObject *slider);
    void onReload(const qd::appkit::Notification &notification);
    void onRestoreDefaults(QObject *sender = nullptr);

protected:
    void pageDidLoad() override;

private:
    void recomputeType();
    void setFine(bool slow);

    QPointer<QSlider> accelerationSpeed_;
    QPointer<QSlider> fineSlowSpeed_;
    QPointer<QSlider> fineQuickSpeed_;
    QPointer<ComTavrenholmQDRotatedLabel> ordinateLabelText_;
    QPointer<ComTavrenholmQDAccelerationGraph> accelGraph_;
    QPointer<QPushButton> restoreDefaults_;
    std::int16_t the_type_ = 1;
};
