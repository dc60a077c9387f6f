// The settings tabs' pages, each a nib of its own: loaded for the tab shown first, the others
// right after the first frame, and then as if the pane's nib had always held them.
#include "settings_tabs_fixture.h"

#include "qd_accel_tab.h"
#include "qd_scrolling_tab.h"

#include <QTabBar>
#include <QTabWidget>

#include <algorithm>

namespace qd::pane_test {
namespace {

using qd::appkit::testing::wait_until;

class TabPages : public SettingsTabsTest {
protected:
    bool all_pages_loaded() const {
        for (auto *tab = pane_view()->settingsView()->tabList(); tab != nullptr;
             tab = tab->nextTab())
            if (!tab->isPageLoaded())
                return false;
        return true;
    }
};

// The pane reloads its tabs as it opens, before the pages of the tabs not shown exist: those
// pages must still show what the driver holds, with no reload after them.
TEST_F(TabPages, APageMadeAfterThePanesReloadShowsTheDriversValues) {
    const StagedDevice &orbit = kStagedDevices[1];
    ASSERT_NE(open_pane_with_layouts(&orbit), nullptr);
    ASSERT_TRUE(wait_until([&] { return pane_->activeDevice() == orbit.unique_id; }));
    ASSERT_TRUE(wait_until([&] { return all_pages_loaded(); }));

    auto *click = find<ComTavrenholmQDClickSpeedTabView>("clickSpeedTab");
    std::int16_t chord[2] = {};
    ASSERT_EQ(pane_->driverAccessGlobalData(QD_GDATA_CHORD_SPEED, 2, chord, sizeof chord), 4);
    EXPECT_EQ(click->chordingSpeed()->value(),
              ComTavrenholmQDClickSpeedTabView::sliderValueForSpeed(
                  chord[0], click->chordingSpeed()->minimum(), click->chordingSpeed()->maximum()));
    EXPECT_EQ(click->chordIcon()->shownImage(), "chordSpeed");

    auto *accel = find<ComTavrenholmQDAccelerationTabView>("accelerationTab");
    accel_settings levels{};
    ASSERT_GT(pane_->driverAccessGlobalData(QD_GDATA_ACCEL_SETTINGS, 2, &levels, sizeof levels), 0);
    EXPECT_EQ(accel->accelerationSpeed()->value(),
              levels.level[ComTavrenholmQDAccelerationTabView::levelIndex(accel->the_type())]);

    auto *scrolling = find<ComTavrenholmQDScrollingTabView>("scrollingTab");
    std::uint8_t scroll[4] = {};
    ASSERT_EQ(pane_->driverAccessAppData(QD_ADATA_SCROLL_SETTINGS, 2, scroll, sizeof scroll), 4);
    ASSERT_NE(scrolling->scrollingSpeed()->selectedItem(), nullptr);
    EXPECT_EQ(qd::appkit::PopUpButton::tag(scrolling->scrollingSpeed()->selectedItem()), scroll[0]);
    // Orbit 4 has a ring: its group shows, with the picture of the direction set.
    EXPECT_TRUE(scrolling->scrollDirectionSubview()->isVisibleTo(scrolling));
    EXPECT_FALSE(scrolling->scrollDirectionImage().isEmpty());

    ASSERT_TRUE(select_tab("scrollingTab"));
    shot("scrolling-after-open");
}

// Tab goes from the tab bar through the page shown, then on to the buttons below the tabs,
// whichever tab's page came first.
TEST_F(TabPages, TabMovesFromTheBarThroughThePageShownToTheButtonsBelow) {
    const StagedDevice &orbit = kStagedDevices[1];
    ASSERT_NE(open_pane_with_layouts(&orbit), nullptr);
    ASSERT_TRUE(wait_until([&] { return pane_->activeDevice() == orbit.unique_id; }));
    ASSERT_TRUE(wait_until([&] { return all_pages_loaded(); }));

    struct Case {
        const char *tab;
        std::vector<std::string> order;
    };
    const Case cases[] = {
        {"buttonsTab",
         {"restoreDefaults", "helpButton", "appsetsList", "addAppsetButton", "aboutButton"}},
        {"scrollingTab",
         {"scrollingSpeed", "scrollClockwiseIsUp", "scrollClockwiseIsDown", "displayMenuExtra",
          "helpButton", "appsetsList", "addAppsetButton", "aboutButton"}},
        {"accelerationTab",
         {"accelerationSpeed", "fineSlowSpeed", "fineQuickSpeed", "accelRestoreDefaults",
          "helpButton", "appsetsList", "addAppsetButton", "aboutButton"}},
        {"clickSpeedTab",
         {"chordingSpeed", "helpButton", "appsetsList", "addAppsetButton", "aboutButton"}},
    };
    QTabBar *bar = pane_view()->settingsView()->tabView()->tabBar();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tab);
        ASSERT_TRUE(select_tab(c.tab));
        std::vector<std::string> order;
        for (QWidget *w = bar->nextInFocusChain(); w != bar && order.size() < 40;
             w = w->nextInFocusChain()) {
            if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus))
                order.push_back(w->objectName().toStdString());
        }
        // From the bar to the last button below the tabs (what follows is not the page's).
        order.resize(std::min(order.size(), c.order.size()));
        EXPECT_THAT(order, ::testing::ElementsAreArray(c.order));
    }
}

} // namespace
} // namespace qd::pane_test
