// The Click Speed and Scrolling tabs: the chording-speed arithmetic, the chord test icon
// flashing for a chord from the driver, and the scrolling record of the edited set.
#include "settings_tabs_fixture.h"

#include "qd_plist.h"
#include "qd_preferences.h"
#include "qd_scrolling_tab.h"

#include <QApplication>
#include <QCursor>
#include <QFont>

namespace qd::pane_test {
namespace {

using qd::appkit::PopUpButton;
using qd::appkit::testing::wait_until;

struct SliderToSpeed {
    int min, max, value, speed;
};

TEST(ChordingSpeed, SliderToDriver) {
    // s = 16 * (max + min - v), and 47 or less is off.
    const SliderToSpeed cases[] = {
        {1, 10, 10, 0}, {1, 10, 7, 64},  {1, 10, 1, 160}, {1, 16, 16, 0},
        {1, 16, 15, 0}, {1, 16, 14, 48}, {1, 16, 1, 256}, {0, 2, 0, 0},
    };
    for (const SliderToSpeed &c : cases)
        EXPECT_EQ(ComTavrenholmQDClickSpeedTabView::speedForSliderValue(c.value, c.min, c.max),
                  c.speed)
            << c.min << ".." << c.max << " at " << c.value;
}

TEST(ChordingSpeed, DriverToSlider) {
    // min + max - (s + 8) / 16, truncating toward zero, clamped to the range.
    const SliderToSpeed cases[] = {
        {1, 10, 7, 64},  {1, 10, 10, 0}, {1, 10, 1, 1000}, {1, 16, 8, 150}, {1, 16, 16, -100},
        {1, 16, 1, 256}, {1, 16, 16, 7}, {1, 16, 16, 8},   {1, 16, 15, 24},
    };
    for (const SliderToSpeed &c : cases)
        EXPECT_EQ(ComTavrenholmQDClickSpeedTabView::sliderValueForSpeed(
                      static_cast<std::int16_t>(c.speed), c.min, c.max),
                  c.value)
            << c.min << ".." << c.max << " for " << c.speed;
}

class ClickSpeedTab : public SettingsTabsTest {
protected:
    ComTavrenholmQDClickSpeedTabView *tab() const {
        return find<ComTavrenholmQDClickSpeedTabView>("clickSpeedTab");
    }
    std::int16_t driverSpeed() {
        std::int16_t record[2] = {};
        EXPECT_EQ(pane_->driverAccessGlobalData(QD_GDATA_CHORD_SPEED, 2, record, sizeof record), 4);
        return record[0];
    }
    // A chord from the hardware, and the agent's 'cord' reaching the pane.
    void chord(NotificationRecorder &recorder) {
        const int before = recorder.count(kQDChordNotification);
        control({"chord"});
        ASSERT_TRUE(wait_until([&] { return recorder.count(kQDChordNotification) > before; }));
    }
};

TEST_F(ClickSpeedTab, TheSliderSetsTheDriverAndTheIconFlashesForAChordOverIt) {
    ASSERT_NE(open_pane_with_layouts(), nullptr);
    ASSERT_TRUE(attach(kStagedDevices[1]));
    ASSERT_TRUE(select_tab("clickSpeedTab"));
    ComTavrenholmQDClickSpeedTabView *t = tab();
    QSlider *slider = t->chordingSpeed();
    // The default file's 150: (150 + 8) / 16 = 9, so 1 + 16 - 9.
    EXPECT_EQ(driverSpeed(), 150);
    EXPECT_EQ(slider->value(), 8);
    EXPECT_EQ(t->chordIcon()->shownImage(), "chordSpeed");
    shot("default");

    slider->setValue(16);
    EXPECT_EQ(driverSpeed(), 0);
    EXPECT_EQ(t->chordIcon()->shownImage(), "chordDim");
    shot("chording-off");
    slider->setValue(4);
    EXPECT_EQ(driverSpeed(), 16 * 13);
    EXPECT_EQ(t->chordIcon()->shownImage(), "chordSpeed");

    NotificationRecorder recorder(pane_.get());
    // Away from the icon: nothing changes.
    QCursor::setPos(t->chordIcon()->mapToGlobal(QPoint(-40, -40)));
    chord(recorder);
    EXPECT_EQ(t->chordIcon()->shownImage(), "chordSpeed");

    QCursor::setPos(t->chordIcon()->mapToGlobal(t->chordIcon()->rect().center()));
    chord(recorder);
    EXPECT_EQ(t->chordIcon()->shownImage(), "chordTest");
    shot("chord-seen");
    clock_->advance(0.3);
    chord(recorder); // a second timer; the first to fire ends the flash
    clock_->advance(0.25);
    EXPECT_EQ(t->chordIcon()->shownImage(), "chordSpeed");
    clock_->advance(0.5);
    EXPECT_EQ(t->chordIcon()->shownImage(), "chordSpeed");
    EXPECT_EQ(clock_->valid_timer_count(), 0u);

    // While a warning shows, a chord is not a test.
    pane_->setWarning(kQDWarningWaitingForBackground);
    chord(recorder);
    EXPECT_EQ(t->chordIcon()->shownImage(), "chordSpeed");
    pane_->clearWarning(kQDWarningWaitingForBackground);
}

class ScrollingTab : public SettingsTabsTest {
protected:
    ComTavrenholmQDScrollingTabView *tab() const {
        return find<ComTavrenholmQDScrollingTabView>("scrollingTab");
    }
    struct Record {
        std::uint8_t speed, reserved;
        std::uint16_t flags;
    };
    Record record() {
        Record r{};
        EXPECT_EQ(pane_->driverAccessAppData(QD_ADATA_SCROLL_SETTINGS, 2, &r, sizeof r), 4);
        return r;
    }
    static bool hidden(const QWidget *view) { return view->x() < -1000 && !view->isVisible(); }
};

TEST_F(ScrollingTab, SpeedAndRingDirectionGoToTheEditedSet) {
    ASSERT_NE(open_pane_with_layouts(), nullptr);
    ASSERT_TRUE(attach(kStagedDevices[1])); // Orbit 4: a ring, no wheel
    ASSERT_TRUE(select_tab("scrollingTab"));
    ComTavrenholmQDScrollingTabView *t = tab();
    const Record loaded = record();
    EXPECT_EQ(loaded.speed, 3);
    EXPECT_TRUE(loaded.flags & QD_SCROLL_SET_CLOCKWISE_IS_UP);
    EXPECT_EQ(PopUpButton::tag(t->scrollingSpeed()->selectedItem()), 3);
    EXPECT_TRUE(t->scrollingSpeed()->selectedItem()->isChecked());
    EXPECT_TRUE(t->scrollClockwiseIsUp()->isChecked());
    EXPECT_FALSE(t->scrollClockwiseIsDown()->isChecked());
    EXPECT_EQ(t->scrollDirectionImage(), "scrollringleft");
    EXPECT_FALSE(hidden(t->scrollDirectionSubview()));
    EXPECT_TRUE(t->displayMenuExtra()->isChecked()); // no preference yet
    shot("orbit4-default-set");

    t->scrollingSpeed()->choose(t->scrollingSpeed()->itemWithTag(5));
    EXPECT_EQ(record().speed, 5);
    t->scrollClockwiseIsDown()->click();
    EXPECT_FALSE(t->scrollClockwiseIsUp()->isChecked());
    EXPECT_EQ(t->scrollDirectionImage(), "scrollringright");
    Record now = record();
    EXPECT_FALSE(now.flags & QD_SCROLL_SET_CLOCKWISE_IS_UP);
    EXPECT_EQ(now.reserved, loaded.reserved);
    t->scrollClockwiseIsDown()->click(); // clicking an on radio leaves it on
    EXPECT_TRUE(t->scrollClockwiseIsDown()->isChecked());
    EXPECT_FALSE(record().flags & QD_SCROLL_SET_CLOCKWISE_IS_UP);
    shot("fast-clockwise-down");

    // What the driver holds comes back on the next reload.
    pane_->notifyReload();
    EXPECT_EQ(PopUpButton::tag(t->scrollingSpeed()->selectedItem()), 5);
    EXPECT_EQ(t->scrollingSpeed()->itemWithTag(3)->isChecked(), false);
    EXPECT_TRUE(t->scrollClockwiseIsDown()->isChecked());
    t->scrollClockwiseIsUp()->click();
    EXPECT_TRUE(record().flags & QD_SCROLL_SET_CLOCKWISE_IS_UP);
}

TEST_F(ScrollingTab, GroupsAndTheTabFollowTheDevice) {
    ASSERT_NE(open_pane_with_layouts(), nullptr);
    ASSERT_TRUE(attach(kStagedDevices[0])); // Lark 4: wheel and wheel button, no ring
    ComTavrenholmQDScrollingTabView *t = tab();
    ASSERT_TRUE(select_tab("scrollingTab"));
    EXPECT_TRUE(hidden(t->scrollDirectionSubview()));
    // The wheel button's toggle response kind is not in the pane: the check box stays away.
    EXPECT_TRUE(hidden(t->scrollSwapAxisSubview()));
    EXPECT_FALSE(hidden(t->displayMenuExtraSubview()));
    shot("lark4-wheel-only");
    ASSERT_TRUE(detach(kStagedDevices[0]));

    ASSERT_TRUE(attach(kStagedDevices[4])); // Pip 2: neither wheel nor ring
    EXPECT_FALSE(tab_names().contains("Scrolling"));
    EXPECT_FALSE(select_tab("scrollingTab"));
}

TEST_F(ScrollingTab, TheMenuExtraCheckBoxKeepsThePreferenceAndTellsTheAgent) {
    ASSERT_NE(open_pane_with_layouts(), nullptr);
    ASSERT_TRUE(attach(kStagedDevices[1]));
    ASSERT_TRUE(select_tab("scrollingTab"));
    ComTavrenholmQDScrollingTabView *t = tab();
    ASSERT_TRUE(t->displayMenuExtra()->isChecked());
    t->displayMenuExtra()->click();
    const auto stored = pane_->getPrefsValueForKey("keyHideMenuExtra", false);
    ASSERT_TRUE(stored.has_value());
    ASSERT_NE(stored->as<bool>(), nullptr);
    EXPECT_TRUE(*stored->as<bool>());
    EXPECT_FALSE(t->isDisplayingMenuExtra());
    shot("menu-extra-hidden");
    t->displayMenuExtra()->click();
    EXPECT_TRUE(t->isDisplayingMenuExtra());
    // A value that is not a boolean counts as showing.
    pane_->setPrefsValue(qd::cf::Value("yes"), "keyHideMenuExtra", false);
    t->checkDisplayingMenuExtra();
    EXPECT_TRUE(t->displayMenuExtra()->isChecked());
    // The agent is still there and answering after both events.
    EXPECT_TRUE(agent_is_active());
}

class LargerFont : public SettingsTabsTest {
protected:
    void SetUp() override {
        SettingsTabsTest::SetUp();
        saved_ = QApplication::font();
        QFont larger = saved_;
        larger.setPointSizeF(saved_.pointSizeF() + 1);
        QApplication::setFont(larger);
    }
    void TearDown() override {
        SettingsTabsTest::TearDown();
        QApplication::setFont(saved_);
    }
    QFont saved_;
};

TEST_F(LargerFont, EveryNewTabForPeople) {
    ASSERT_NE(open_pane_with_layouts(), nullptr);
    ASSERT_TRUE(attach(kStagedDevices[1]));
    for (const char *tab : {"scrollingTab", "accelerationTab", "clickSpeedTab"}) {
        ASSERT_TRUE(select_tab(tab));
        shot(tab);
    }
}

} // namespace
} // namespace qd::pane_test
