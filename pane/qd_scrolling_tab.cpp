#include "qd_scrolling_tab.h"

#include "qd_device_response.h"
#include "qd_gestalt.h"
#include "qd_plist.h"
#include "qd_prefs_pane.h"
#include "qd_response.h"
#include "qd_target_action.h"

#include <QCursor>
#include <QMouseEvent>
#include <QPixmap>

#include <algorithm>

using qd::appkit::Nib;
using qd::appkit::NotificationCenter;
using qd::appkit::PopUpButton;

namespace {

// Passed as the access argument of the driver calls; the same buffer is filled on kRead and sent
// on kWrite.
constexpr std::uint8_t kRead = 2, kWrite = 1;
constexpr char kHideMenuExtraKey[] = "keyHideMenuExtra";

// The driver's chord record. Only speed is interpreted here; rest is carried from the read to the
// write unchanged, which is why setChordSpeed reads before it writes.
struct ChordRecord {
    std::int16_t speed;
    std::uint8_t rest[2];
};
// The calls pass sizeof record as the length, so padding or a new field that changed the size has
// to stop the build.
static_assert(sizeof(ChordRecord) == QD_GDATA_CHORD_SPEED_LEN);

// Gives null both when the outlet is missing and when it is an object of another class, so users
// of the result test it first.
template <class T> T *outletOf(const Nib &nib, const QObject *owner, const char *name) {
    return qobject_cast<T *>(qd::appkit::outlet_property(nib, owner, name));
}

// The slot is registered by its name as text: renaming a handler means changing the string too,
// since the compiler does not check it.
void observe(QObject *observer, const char *slot, const char *name) {
    NotificationCenter::default_center().add_observer(observer, slot, name, pane());
}

} // namespace

// --- The chord icon ---

ComTavrenholmQDChordIconImageView::ComTavrenholmQDChordIconImageView(QWidget *parent)
    : QLabel(parent) {
    setAlignment(Qt::AlignCenter);
}

void ComTavrenholmQDChordIconImageView::showImage(const QString &name, const QImage &image) {
    shownImage_ = name;
    setPixmap(QPixmap::fromImage(image));
}

// Accepting the event keeps Qt from handing the press on to the parent widget.
void ComTavrenholmQDChordIconImageView::mousePressEvent(QMouseEvent *event) {
    event->accept(); // a chord over it is a test, not a click
}

// --- Click Speed ---

ComTavrenholmQDClickSpeedTabView::ComTavrenholmQDClickSpeedTabView(QWidget *parent)
    : ComTavrenholmQDTabView(parent) {}

// The observer was registered as a plain pointer in awakeFromNib, so it is withdrawn before the
// object goes.
ComTavrenholmQDClickSpeedTabView::~ComTavrenholmQDClickSpeedTabView() {
    NotificationCenter::default_center().remove_observer(this);
}

// The base class goes first. Without the page in this nib the outlets stay as they were, and the
// handlers cope with null controls.
void ComTavrenholmQDClickSpeedTabView::connectOutlets(const Nib &nib) {
    ComTavrenholmQDTabView::connectOutlets(nib);
    if (!holdsPage(nib))
        return;
    chordIcon_ = outletOf<ComTavrenholmQDChordIconImageView>(nib, this, "chordIcon");
    chordingSpeed_ = outletOf<QSlider>(nib, this, "chordingSpeed");
    // valueChanged also fires when code moves the slider, not just the user; onReload therefore
    // blocks signals around its setValue.
    if (chordingSpeed_)
        connect(chordingSpeed_, &QSlider::valueChanged, this,
                [this] { setChordSpeed(chordingSpeed_); });
}

// Emptying the cached pictures makes each load afresh on its next use.
void ComTavrenholmQDClickSpeedTabView::awakeFromNib() {
    chordSpeedIcon_.reset();
    chordTestIcon_.reset();
    chordDimIcon_.reset();
    observe(this, "onReload", kQDReloadNotification);
    observe(this, "onChord", kQDChordNotification);
}

// A reload that missedReload reports is replayed through the ordinary handler, so the slider and
// the icon are set by the same path either way.
void ComTavrenholmQDClickSpeedTabView::pageDidLoad() {
    if (const auto reload = missedReload())
        onReload(*reload);
}

QString ComTavrenholmQDClickSpeedTabView::tabName() const {
    return qdString("keyTabNameClickSpeed");
}

// An empty slot means not yet tried. A failed load leaves a null image in the slot, which counts
// as tried, so it is not repeated until awakeFromNib resets the slot.
const QImage &ComTavrenholmQDClickSpeedTabView::cached(std::optional<QImage> &slot,
                                                       const char *name) {
    if (!slot) {
        auto *p = pane();
        slot = p ? p->loadQDImage(QString::fromLatin1(name)) : QImage();
    }
    return *slot;
}

const QImage &ComTavrenholmQDClickSpeedTabView::chordSpeedIcon() {
    return cached(chordSpeedIcon_, "chordSpeed");
}
const QImage &ComTavrenholmQDClickSpeedTabView::chordTestIcon() {
    return cached(chordTestIcon_, "chordTest");
}
const QImage &ComTavrenholmQDClickSpeedTabView::chordDimIcon() {
    return cached(chordDimIcon_, "chordDim");
}

// The scale is reversed: a larger speed value puts the slider further left. Adding 8 before
// dividing by 16 rounds to the nearest step. With a range of 1 to 10, speed 48 gives 56 / 16 = 3
// and so 11 - 3 = 8; speed 0 gives 11, which the clamp brings to 10.
int ComTavrenholmQDClickSpeedTabView::sliderValueForSpeed(std::int16_t speed, int min, int max) {
    // 16-bit arithmetic as the driver's record holds it; C++ division truncates toward zero.
    const auto value =
        static_cast<std::int16_t>(min + max - static_cast<std::int16_t>(speed + 8) / 16);
    return std::clamp<int>(value, min, max);
}

// The inverse of sliderValueForSpeed, in steps of 16, so 48 is the smallest speed kept. With a
// range of 1 to 10, position 8 gives 16 * 3 = 48, while position 9 gives 32 and is stored as 0.
std::int16_t ComTavrenholmQDClickSpeedTabView::speedForSliderValue(int value, int min, int max) {
    const auto speed = static_cast<std::int16_t>(16 * (max + min - value));
    return speed <= 47 ? 0 : speed; // too quick to tell from two clicks: chording is off
}

// Zero is the stored form of chording switched off, hence the dimmed picture.
void ComTavrenholmQDClickSpeedTabView::showSpeedOrDim(std::int16_t speed) {
    if (!chordIcon_)
        return;
    if (speed != 0)
        chordIcon_->showImage(QStringLiteral("chordSpeed"), chordSpeedIcon());
    else
        chordIcon_->showImage(QStringLiteral("chordDim"), chordDimIcon());
}

void ComTavrenholmQDClickSpeedTabView::onReload(const qd::appkit::Notification &) {
    auto *p = pane();
    ChordRecord record{};
    // A result of zero or less means nothing usable was read; the slider and icon then keep what
    // they show.
    if (p == nullptr || !chordingSpeed_ ||
        p->driverAccessGlobalData(QD_GDATA_CHORD_SPEED, kRead, &record, sizeof record) <= 0)
        return;
    {
        // Without the blocker, setValue would run setChordSpeed and write the rounded value back.
        // With a range of 1 to 10, a stored 50 shows as position 8, which would return to the
        // driver as 48 merely by being displayed.
        const QSignalBlocker quiet(chordingSpeed_);
        chordingSpeed_->setValue(sliderValueForSpeed(record.speed, chordingSpeed_->minimum(),
                                                     chordingSpeed_->maximum()));
    }
    showSpeedOrDim(record.speed);
}

// Runs for each value the slider passes through. The read fills the bytes of the record that this
// tab does not set, and if it fails nothing is written.
void ComTavrenholmQDClickSpeedTabView::setChordSpeed(QObject *sender) {
    auto *slider = qobject_cast<QSlider *>(sender);
    auto *p = pane();
    ChordRecord record{};
    if (slider == nullptr || p == nullptr ||
        p->driverAccessGlobalData(QD_GDATA_CHORD_SPEED, kRead, &record, sizeof record) <= 0)
        return;
    record.speed = speedForSliderValue(slider->value(), slider->minimum(), slider->maximum());
    p->driverAccessGlobalData(QD_GDATA_CHORD_SPEED, kWrite, &record, sizeof record);
    showSpeedOrDim(record.speed);
}

// The test picture appears only while no warning flag is set and the pointer is over the icon. The
// cursor position is global, so it is mapped to the icon's own coordinates before the comparison.
void ComTavrenholmQDClickSpeedTabView::onChord(const qd::appkit::Notification &) {
    auto *p = pane();
    if (p == nullptr || p->warningFlags() != 0 || !chordIcon_)
        return;
    if (!chordIcon_->rect().contains(chordIcon_->mapFromGlobal(QCursor::pos())))
        return;
    chordIcon_->showImage(QStringLiteral("chordTest"), chordTestIcon());
    // Each chord adds its own half-second timer, so several may be pending at once; the list keeps
    // them alive until they fire.
    chordTimers_.push_back(qd::appkit::Timer::scheduled(0.5, this, "animateChordIcon", false));
}

void ComTavrenholmQDClickSpeedTabView::animateChordIcon(QObject *timer) {
    if (chordIcon_)
        chordIcon_->showImage(QStringLiteral("chordSpeed"), chordSpeedIcon());
    // The timer that fired is found by address, as others may still be waiting. One that is not in
    // the list is left alone.
    const auto fired = std::find_if(chordTimers_.begin(), chordTimers_.end(),
                                    [timer](const auto &t) { return t.get() == timer; });
    if (fired == chordTimers_.end())
        return;
    (*fired)->invalidate();
    // It is still on the stack that fired it: it goes once that has returned.
    fired->release()->deleteLater();
    // release has already emptied this entry, so erasing it does not destroy the timer a second
    // time.
    chordTimers_.erase(fired);
}

// --- Scrolling ---

ComTavrenholmQDScrollingTabView::ComTavrenholmQDScrollingTabView(QWidget *parent)
    : ComTavrenholmQDTabView(parent) {}

ComTavrenholmQDScrollingTabView::~ComTavrenholmQDScrollingTabView() {
    NotificationCenter::default_center().remove_observer(this);
}

// The buttons are wired to clicked, which Qt emits for user clicks and not for setChecked.
// onReload can therefore set them without writing to the driver.
void ComTavrenholmQDScrollingTabView::connectOutlets(const Nib &nib) {
    ComTavrenholmQDTabView::connectOutlets(nib);
    if (!holdsPage(nib))
        return;
    scrollClockwiseIsUp_ = outletOf<QRadioButton>(nib, this, "scrollClockwiseIsUp");
    scrollClockwiseIsDown_ = outletOf<QRadioButton>(nib, this, "scrollClockwiseIsDown");
    scrollDirection_ = outletOf<QLabel>(nib, this, "scrollDirection");
    scrollDirectionSubview_ = outletOf<QWidget>(nib, this, "scrollDirectionSubview");
    scrollingSpeed_ = outletOf<PopUpButton>(nib, this, "scrollingSpeed");
    scrollSwapAxis_ = outletOf<QCheckBox>(nib, this, "scrollSwapAxis");
    scrollSwapAxisSubview_ = outletOf<QWidget>(nib, this, "scrollSwapAxisSubview");
    displayMenuExtra_ = outletOf<QCheckBox>(nib, this, "displayMenuExtra");
    displayMenuExtraSubview_ = outletOf<QWidget>(nib, this, "displayMenuExtraSubview");
    // Kept as a plain object and called by name, so it need not be of a particular class here;
    // canGiveToggleResponse tests whether it can do the job.
    horzScrollResponse_ = qd::appkit::outlet_property(nib, this, "horzScrollResponse");

    if (scrollingSpeed_) {
        // The item tags matter beyond display: onReload selects by tag and onScrollSpeed stores
        // the tag as the speed.
        scrollingSpeed_->addTaggedItems(scrollingSpeed_->property("items").toStringList());
        connect(scrollingSpeed_, &PopUpButton::itemChosen, this,
                [this] { onScrollSpeed(scrollingSpeed_); });
    }
    // The radios are not grouped: each turns the other off itself, as its action says.
    if (scrollClockwiseIsUp_) {
        scrollClockwiseIsUp_->setAutoExclusive(false);
        connect(scrollClockwiseIsUp_, &QRadioButton::clicked, this,
                [this] { onScrollRingClockwiseUp(scrollClockwiseIsUp_); });
    }
    if (scrollClockwiseIsDown_) {
        scrollClockwiseIsDown_->setAutoExclusive(false);
        connect(scrollClockwiseIsDown_, &QRadioButton::clicked, this,
                [this] { onScrollRingClockwiseDown(scrollClockwiseIsDown_); });
    }
    if (scrollSwapAxis_)
        connect(scrollSwapAxis_, &QCheckBox::clicked, this,
                [this] { onScrollSwapAxis(scrollSwapAxis_); });
    if (displayMenuExtra_)
        connect(displayMenuExtra_, &QCheckBox::clicked, this,
                [this] { onDisplayingMenuExtra(displayMenuExtra_); });
}

void ComTavrenholmQDScrollingTabView::awakeFromNib() {
    observe(this, "onDeviceChange", kQDDeviceChangeNotification);
    observe(this, "onReload", kQDReloadNotification);
    checkScrollRing();
    checkSwapAxis();
    checkDisplayingMenuExtra();
}

// Repeats the checks of awakeFromNib, because a check does nothing to an outlet that is still
// null. They come before the replayed reload, which fills in the values.
void ComTavrenholmQDScrollingTabView::pageDidLoad() {
    checkScrollRing();
    checkSwapAxis();
    checkDisplayingMenuExtra();
    if (const auto reload = missedReload())
        onReload(*reload);
}

QString ComTavrenholmQDScrollingTabView::tabName() const {
    return qdString("keyTabNameScrolling");
}

bool ComTavrenholmQDScrollingTabView::canDisplayTab() const {
    return hasScrollWheel() || hasScrollRing();
}

// A missing pane, an absent key and a value that is not a boolean all count as false, so an
// unknown device is treated as lacking the feature.
bool ComTavrenholmQDScrollingTabView::deviceFlag(const char *key) const {
    auto *p = pane();
    const qd::cf::Value *value = p ? p->findDirtKey(QString::fromLatin1(key)) : nullptr;
    const bool *flag = value ? value->as<bool>() : nullptr;
    return flag != nullptr && *flag;
}

bool ComTavrenholmQDScrollingTabView::hasScrollRing() const {
    return deviceFlag("HasRing");
}
bool ComTavrenholmQDScrollingTabView::hasScrollWheel() const {
    return deviceFlag("HasWheel");
}
// Asks for a wheel that is also a button, since swapping works by giving that button a response. A
// device with HasWheel alone still shows the tab, but without the swap check box.
bool ComTavrenholmQDScrollingTabView::canSwapScrollAxis() const {
    return deviceFlag("HasWheelButton");
}

namespace {
void showOrHide(QWidget *view, bool show) {
    if (view == nullptr)
        return;
    if (show)
        comTavrenholmQDShowView(view);
    else
        comTavrenholmQDHideView(view);
}
} // namespace

void ComTavrenholmQDScrollingTabView::checkScrollRing() {
    showOrHide(scrollDirectionSubview_, hasScrollRing());
}

void ComTavrenholmQDScrollingTabView::checkSwapAxis() {
    // Swapping hands the wheel button a response of the toggle kind: without that kind's
    // prototype the check box would promise what the wheel cannot do.
    showOrHide(scrollSwapAxisSubview_, canSwapScrollAxis() && canGiveToggleResponse());
}

// The name and argument types must match the invokable method of the toggle response. Changing
// them there alone would still compile, but the check box would disappear.
bool ComTavrenholmQDScrollingTabView::canGiveToggleResponse() const {
    return horzScrollResponse_ != nullptr &&
           qd::appkit::responds_to(horzScrollResponse_, "setToggleHorzScrollResponseForButton",
                                   "int,int");
}

// The menu-extra check is left out because it depends on the system version and a preference, not
// on the device.
void ComTavrenholmQDScrollingTabView::onDeviceChange(const qd::appkit::Notification &) {
    checkScrollRing();
    checkSwapAxis();
}

// The name is recorded even when there is no label or pane to draw with.
void ComTavrenholmQDScrollingTabView::showRingPicture(bool clockwiseIsUp) {
    scrollDirectionImage_ =
        clockwiseIsUp ? QStringLiteral("scrollringleft") : QStringLiteral("scrollringright");
    auto *p = pane();
    if (scrollDirection_ && p)
        scrollDirection_->setPixmap(QPixmap::fromImage(p->loadQDImage(scrollDirectionImage_)));
}

void ComTavrenholmQDScrollingTabView::setScrollRingDirection() {
    if (scrollClockwiseIsUp_ && scrollClockwiseIsUp_->isChecked())
        showRingPicture(true);
    else if (scrollClockwiseIsDown_ && scrollClockwiseIsDown_->isChecked())
        showRingPicture(false);
}

// Looks up the wheel by object name among the device nib's buttons; null when there is no pane,
// device nib, button view or such child.
QObject *ComTavrenholmQDScrollingTabView::findWheelResponse() const {
    auto *p = pane();
    QWidget *buttons = p && p->deviceNib() ? p->deviceNib()->buttons() : nullptr;
    return buttons ? buttons->findChild<QObject *>(QStringLiteral("wheel")) : nullptr;
}

// The settings are meaningful only when this returns true; callers that go on to write stop
// otherwise, so zeroed defaults never reach the driver.
bool ComTavrenholmQDScrollingTabView::readSettings(ScrollSettings &settings) const {
    auto *p = pane();
    return p &&
           p->driverAccessAppData(QD_ADATA_SCROLL_SETTINGS, kRead, &settings, sizeof settings) > 0;
}

void ComTavrenholmQDScrollingTabView::writeSettings(const ScrollSettings &settings) const {
    // The driver call is shared with reading and gets a pointer to the buffer, so it is handed a
    // copy rather than the caller's const settings.
    ScrollSettings copy = settings;
    if (auto *p = pane())
        p->driverAccessAppData(QD_ADATA_SCROLL_SETTINGS, kWrite, &copy, sizeof copy);
}

// Locks the wheel's button while swapping is on. The flag is read back from the driver, not from
// the check box, so a changed flag has to be written before this is called. A failed read unlocks
// it.
void ComTavrenholmQDScrollingTabView::updateWheelButtonLocked() {
    QObject *wheel = findWheelResponse();
    if (wheel == nullptr)
        return;
    ScrollSettings settings{};
    const bool locked =
        canSwapScrollAxis() && readSettings(settings) && (settings.flags & kSwapScrollAxis);
    QMetaObject::invokeMethod(wheel, "setLocked", Q_ARG(bool, locked));
}

void ComTavrenholmQDScrollingTabView::onReload(const qd::appkit::Notification &) {
    // Old ticks are cleared before the read, so a failed read leaves no speed ticked.
    if (scrollingSpeed_)
        for (QAction *item : scrollingSpeed_->items())
            item->setChecked(false);
    ScrollSettings settings{};
    if (readSettings(settings)) {
        if (scrollingSpeed_) {
            scrollingSpeed_->selectItemWithTag(settings.speed);
            if (QAction *chosen = scrollingSpeed_->selectedItem()) {
                // An action shows a tick only if it is checkable, so that is set first.
                chosen->setCheckable(true);
                chosen->setChecked(true);
            }
        }
        const bool up = (settings.flags & kClockwiseIsUp) != 0;
        if (scrollClockwiseIsUp_)
            scrollClockwiseIsUp_->setChecked(up);
        if (scrollClockwiseIsDown_)
            scrollClockwiseIsDown_->setChecked(!up);
        // Picks the picture from the radios, so it must follow their update.
        setScrollRingDirection();
        // Swapping is only valid while the wheel button holds the toggle response. When it does
        // not, the flag is cleared in the driver as well, before the check box is set and before
        // updateWheelButtonLocked reads the settings again.
        if ((settings.flags & kSwapScrollAxis) && !wheelHasToggleResponse()) {
            // The wheel button was given another response since: swapping no longer applies.
            settings.flags &= static_cast<std::uint16_t>(~kSwapScrollAxis);
            writeSettings(settings);
        }
        if (scrollSwapAxis_)
            scrollSwapAxis_->setChecked((settings.flags & kSwapScrollAxis) != 0);
    }
    updateWheelButtonLocked();
}

// Whether the wheel button still holds the toggle; a response that cannot be loaded counts as
// holding it, so a failed read never clears the user's setting.
bool ComTavrenholmQDScrollingTabView::wheelHasToggleResponse() const {
    // With no prototype to compare against, the answer is also true, so the stored flag is left
    // alone.
    const auto *kind = qobject_cast<const ComTavrenholmQDResponse *>(horzScrollResponse_.data());
    if (kind == nullptr)
        return true;
    const auto wheel = ComTavrenholmQDResponse::loadActionForButtonID(kWheelButton, 0, 0);
    return wheel == nullptr || kind->isResponseType(wheel.get());
}

// Reads the settings first so that the direction and swap flags are written back as they were.
void ComTavrenholmQDScrollingTabView::onScrollSpeed(QObject *) {
    ScrollSettings settings{};
    if (!scrollingSpeed_ || !scrollingSpeed_->selectedItem() || !readSettings(settings))
        return;
    // The record holds the speed in 8 bits, so item tags have to stay within 0 to 255.
    settings.speed = static_cast<std::uint8_t>(PopUpButton::tag(scrollingSpeed_->selectedItem()));
    writeSettings(settings);
}

// Shared by both radios; up tells which one was clicked. Since they are not exclusive, this method
// keeps exactly one of them on.
void ComTavrenholmQDScrollingTabView::onRingRadio(bool up) {
    QRadioButton *mine = up ? scrollClockwiseIsUp_ : scrollClockwiseIsDown_;
    QRadioButton *other = up ? scrollClockwiseIsDown_ : scrollClockwiseIsUp_;
    if (mine == nullptr)
        return;
    // The click has already toggled the button, so finding it off means it was on before. It is
    // turned back on and nothing is written, as the direction has not changed.
    if (!mine->isChecked()) {
        // A radio stays on when clicked again.
        mine->setChecked(true);
        return;
    }
    if (other)
        other->setChecked(false);
    // The picture follows the radios at once, even if the settings then cannot be read.
    showRingPicture(up);
    ScrollSettings settings{};
    if (!readSettings(settings))
        return;
    if (up)
        settings.flags |= kClockwiseIsUp;
    else
        settings.flags &= static_cast<std::uint16_t>(~kClockwiseIsUp);
    writeSettings(settings);
}

void ComTavrenholmQDScrollingTabView::onScrollRingClockwiseUp(QObject *) {
    onRingRadio(true);
}

void ComTavrenholmQDScrollingTabView::onScrollRingClockwiseDown(QObject *) {
    onRingRadio(false);
}

void ComTavrenholmQDScrollingTabView::onScrollSwapAxis(QObject *) {
    ScrollSettings settings{};
    if (!scrollSwapAxis_ || !canGiveToggleResponse() || !readSettings(settings))
        return;
    if (scrollSwapAxis_->isChecked()) {
        settings.flags |= kSwapScrollAxis;
        QMetaObject::invokeMethod(horzScrollResponse_, "setToggleHorzScrollResponseForButton",
                                  Q_ARG(int, kWheelButton), Q_ARG(int, 0));
    } else {
        settings.flags &= static_cast<std::uint16_t>(~kSwapScrollAxis);
    }
    writeSettings(settings);
    updateWheelButtonLocked();
    if (auto *wheel = qobject_cast<ComTavrenholmQDDeviceResponse *>(findWheelResponse()))
        wheel->onReload();
}

// The preference is stored the other way round, as hide. An absent or non-boolean value therefore
// means the menu extra is displayed.
bool ComTavrenholmQDScrollingTabView::isDisplayingMenuExtra() const {
    auto *p = pane();
    const auto value = p ? p->getPrefsValueForKey(kHideMenuExtraKey, false) : std::nullopt;
    const bool *hide = value ? value->as<bool>() : nullptr;
    return hide == nullptr || !*hide;
}

// Inverted to match the key: displaying is stored as false, hiding as true.
void ComTavrenholmQDScrollingTabView::setDisplayingMenuExtra(bool flag) {
    if (auto *p = pane())
        p->setPrefsValue(qd::cf::Value(!flag), kHideMenuExtraKey, false);
}

// A failed version query counts as not supported; the lowest value that passes is 0x1020.
bool ComTavrenholmQDScrollingTabView::canDisplayMenuExtra() const {
    std::int32_t version = 0;
    return qd::carbon::Gestalt(qd::carbon::gestaltSystemVersion, &version) == qd::carbon::noErr &&
           version > 0x101F;
}

void ComTavrenholmQDScrollingTabView::checkDisplayingMenuExtra() {
    showOrHide(displayMenuExtraSubview_, canDisplayMenuExtra());
    if (displayMenuExtra_)
        displayMenuExtra_->setChecked(isDisplayingMenuExtra());
}

// Stores the preference before sending the event. The event carries the display state itself, not
// the inverted value that is stored.
void ComTavrenholmQDScrollingTabView::onDisplayingMenuExtra(QObject *) {
    if (!displayMenuExtra_)
        return;
    const bool display = displayMenuExtra_->isChecked();
    setDisplayingMenuExtra(display);
    if (auto *p = pane())
        p->sendMenuExtraEvent(display);
}
