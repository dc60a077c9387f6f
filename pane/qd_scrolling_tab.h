// The Click Speed tab (chording speed, and an icon that flashes when the user chords over it)
// and the Scrolling tab (speed, ring direction and axis swap of the edited application set,
// and whether the menu-bar extra shows).
#pragma once

#include "qd_pane_views.h"
#include "qd_popup_button.h"
#include "qd_records.h"
#include "qd_timer.h"

#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QRadioButton>
#include <QSlider>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

// A picture the user cannot click.
class ComTavrenholmQDChordIconImageView : public QLabel {
    Q_OBJECT
public:
    // Until a picture is shown, shownImage() returns a null string, because the name member starts
    // out empty.
    explicit ComTavrenholmQDChordIconImageView(QWidget *parent = nullptr);
    // The picture shown, by the pane resource's name (for tests and accessibility).
    QString shownImage() const { return shownImage_; }
    // Name and picture come in together because a QImage does not carry the resource name that
    // shownImage() reports.
    void showImage(const QString &name, const QImage &image);

protected:
    // Overrides QLabel's handling, so a press on the picture is decided here and not by the base
    // class.
    void mousePressEvent(QMouseEvent *event) override;

private:
    QString shownImage_;
};

class ComTavrenholmQDClickSpeedTabView : public ComTavrenholmQDTabView {
    Q_OBJECT
public:
    explicit ComTavrenholmQDClickSpeedTabView(QWidget *parent = nullptr);
    ~ComTavrenholmQDClickSpeedTabView() override;
    void connectOutlets(const qd::appkit::Nib &nib) override;
    void awakeFromNib() override;
    QString tabName() const override;
    // This tab is offered whatever device is present, while the Scrolling tab works out its
    // answer.
    bool canDisplayTab() const override { return true; }

    // The slider position for driver speed s and back, for a slider of range [min, max].
    static int sliderValueForSpeed(std::int16_t speed, int min, int max);
    // Both conversions are static and take the range as arguments, so they need no slider to run.
    // A slider with fewer positions than there are speeds cannot bring every speed back unchanged.
    static std::int16_t speedForSliderValue(int value, int min, int max);

    const QImage &chordSpeedIcon();
    const QImage &chordTestIcon();
    const QImage &chordDimIcon();

    ComTavrenholmQDChordIconImageView *chordIcon() const { return chordIcon_; }
    QSlider *chordingSpeed() const { return chordingSpeed_; }

public slots:
    void onReload(const qd::appkit::Notification &notification);
    void setChordSpeed(QObject *slider);
    void onChord(const qd::appkit::Notification &notification);
    void animateChordIcon(QObject *timer);

protected:
    void pageDidLoad() override;

private:
    void showSpeedOrDim(std::int16_t speed);
    // The result is a reference, so it has to come from storage that outlives the call, as the
    // optional members do. Resetting a slot ends the life of the picture in it.
    const QImage &cached(std::optional<QImage> &slot, const char *name);

    // The widgets are not owned through these pointers. A QPointer turns null when its widget is
    // deleted, so test it before use.
    QPointer<ComTavrenholmQDChordIconImageView> chordIcon_;
    QPointer<QSlider> chordingSpeed_;
    // The optional tells a picture that was not yet asked for from one that was loaded and came
    // out as a null QImage.
    std::optional<QImage> chordSpeedIcon_, chordTestIcon_, chordDimIcon_;
    // The tab owns its timers: erasing an entry or destroying the tab destroys them. A slot that
    // was handed a timer must not touch it after its entry is gone.
    std::vector<std::unique_ptr<qd::appkit::Timer>> chordTimers_;
};

class ComTavrenholmQDScrollingTabView : public ComTavrenholmQDTabView {
    Q_OBJECT
public:
    static constexpr std::uint16_t kClockwiseIsUp = QD_SCROLL_SET_CLOCKWISE_IS_UP;
    static constexpr std::uint16_t kSwapScrollAxis = QD_SCROLL_SET_SWAP_AXIS;
    static constexpr std::uint8_t kWheelButton = 17;

    explicit ComTavrenholmQDScrollingTabView(QWidget *parent = nullptr);
    ~ComTavrenholmQDScrollingTabView() override;
    void connectOutlets(const qd::appkit::Nib &nib) override;
    void awakeFromNib() override;
    QString tabName() const override;
    bool canDisplayTab() const override;

    bool hasScrollRing() const;
    bool hasScrollWheel() const;
    bool canSwapScrollAxis() const;
    void checkScrollRing();
    void checkSwapAxis();
    void setScrollRingDirection();
    QObject *findWheelResponse() const;
    bool wheelHasToggleResponse() const;
    void updateWheelButtonLocked();

    bool isDisplayingMenuExtra() const;
    void setDisplayingMenuExtra(bool flag);
    bool canDisplayMenuExtra() const;
    void checkDisplayingMenuExtra();

    // These getters give raw pointers out of the QPointer members, so they return null before the
    // outlets are connected and after a widget is deleted.
    QRadioButton *scrollClockwiseIsUp() const { return scrollClockwiseIsUp_; }
    QRadioButton *scrollClockwiseIsDown() const { return scrollClockwiseIsDown_; }
    QLabel *scrollDirection() const { return scrollDirection_; }
    QWidget *scrollDirectionSubview() const { return scrollDirectionSubview_; }
    qd::appkit::PopUpButton *scrollingSpeed() const { return scrollingSpeed_; }
    QCheckBox *scrollSwapAxis() const { return scrollSwapAxis_; }
    QWidget *scrollSwapAxisSubview() const { return scrollSwapAxisSubview_; }
    QCheckBox *displayMenuExtra() const { return displayMenuExtra_; }
    QWidget *displayMenuExtraSubview() const { return displayMenuExtraSubview_; }
    // The name of the ring picture shown.
    QString scrollDirectionImage() const { return scrollDirectionImage_; }

public slots:
    void onDeviceChange(const qd::appkit::Notification &notification);
    void onReload(const qd::appkit::Notification &notification);
    // The sender defaults to null, so this slot and the ones below can be called directly, with no
    // control behind the call.
    void onScrollSpeed(QObject *sender = nullptr);
    void onScrollRingClockwiseUp(QObject *sender = nullptr);
    void onScrollRingClockwiseDown(QObject *sender = nullptr);
    void onScrollSwapAxis(QObject *sender = nullptr);
    void onDisplayingMenuExtra(QObject *sender = nullptr);

protected:
    void pageDidLoad() override;

private:
    // Speed, reserved byte and flags fill 1 + 1 + 2 bytes with no padding, which puts flags at
    // offset 2.
    struct ScrollSettings {
        std::uint8_t speed;
        std::uint8_t reserved;
        std::uint16_t flags;
    };
    // Stops the build if the layout changes: a 16-bit speed, for example, would make the struct 6
    // bytes.
    static_assert(sizeof(ScrollSettings) == 4);
    // The struct has no default values, so it is indeterminate if left unfilled. Test the result
    // before using it.
    bool readSettings(ScrollSettings &settings) const;
    // Takes the whole struct, and the tab keeps no copy in a member, so a change to one field
    // needs the others read first.
    void writeSettings(const ScrollSettings &settings) const;
    bool deviceFlag(const char *key) const;
    bool canGiveToggleResponse() const;
    void showRingPicture(bool clockwiseIsUp);
    void onRingRadio(bool up);

    QPointer<QRadioButton> scrollClockwiseIsUp_, scrollClockwiseIsDown_;
    QPointer<QLabel> scrollDirection_;
    QPointer<QWidget> scrollDirectionSubview_;
    QPointer<qd::appkit::PopUpButton> scrollingSpeed_;
    QPointer<QCheckBox> scrollSwapAxis_;
    QPointer<QWidget> scrollSwapAxisSubview_;
    QPointer<QCheckBox> displayMenuExtra_;
    QPointer<QWidget> displayMenuExtraSubview_;
    // The toggle-horizontal-scroll prototype of the response kinds, reached by its selectors.
    QPointer<QObject> horzScrollResponse_;
    QString scrollDirectionImage_;
};
