// The settings tabs' pages, each a nib of its own: loaded for the tab shown first, the others
// right after the first frame, and then as if the pane's nib had always held them.
#include "settings_tabs_fixture.h"

#include "qd_accel_tab.h"
#include "qd_scrolling_tab.h"

#include <QApplication>
#include <QTabBar>
#include <QTabWidget>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

namespace qd::pane_test {
namespace {

using qd::appkit::testing::wait_until;

namespace fs = std::filesystem;

class TabPages : public SettingsTabsTest {
protected:
    std::vector<ComTavrenholmQDTabView *> tabs() const {
        std::vector<ComTavrenholmQDTabView *> all;
        for (auto *tab = pane_view()->settingsView()->tabList(); tab != nullptr;
             tab = tab->nextTab())
            all.push_back(tab);
        return all;
    }
    bool all_pages_loaded() const {
        const auto all = tabs();
        return std::all_of(all.begin(), all.end(), [](auto *tab) { return tab->isPageLoaded(); });
    }
};

// Which tabs' pages were there when the main view and each tab were first painted.
class FirstPaints : public QObject {
public:
    std::map<QString, std::vector<QString>> loadedAt;

    FirstPaints() { qApp->installEventFilter(this); }
    ~FirstPaints() override { qApp->removeEventFilter(this); }
    bool eventFilter(QObject *object, QEvent *event) override {
        if (event->type() != QEvent::Paint || loadedAt.count(object->objectName()) != 0)
            return false;
        auto *view = qobject_cast<ComTavrenholmQDPrefsPaneView *>(object);
        if (view == nullptr && qobject_cast<ComTavrenholmQDTabView *>(object) == nullptr)
            return false;
        for (QObject *above = object; view == nullptr && above != nullptr; above = above->parent())
            view = qobject_cast<ComTavrenholmQDPrefsPaneView *>(above);
        std::vector<QString> &loaded = loadedAt[object->objectName()];
        for (auto *tab = view ? view->settingsView()->tabList() : nullptr; tab != nullptr;
             tab = tab->nextTab())
            if (tab->isPageLoaded())
                loaded.push_back(tab->objectName());
        return false;
    }
};

// No driver: the first frame is the warning, and no page is made for it; they all come after.
TEST_F(TabPages, TheWarningsFirstFrameMakesNoPageAndThePagesFollowIt) {
    use_no_driver();
    FirstPaints paints;
    ASSERT_NE(open_pane(), nullptr);
    ASSERT_TRUE(wait_until([&] { return paints.loadedAt.count("paneView") != 0; }));
    EXPECT_TRUE(paints.loadedAt["paneView"].empty());
    ASSERT_TRUE(wait_until([&] { return all_pages_loaded(); }));
    // Each page's views are the tab's own, its outlets connected, including to the pane's
    // objects outside the page's nib.
    auto *scrolling = find<ComTavrenholmQDScrollingTabView>("scrollingTab");
    ASSERT_NE(scrolling->scrollingSpeed(), nullptr);
    EXPECT_EQ(scrolling->scrollingSpeed()->parentWidget(), scrolling);
    EXPECT_EQ(scrolling->scrollingSpeed()->items().size(), 5);
    EXPECT_EQ(find<QObject>("scrollingPage"), nullptr);
    auto *accel = find<ComTavrenholmQDAccelerationTabView>("accelerationTab");
    ASSERT_NE(accel->accelGraph(), nullptr);
    EXPECT_EQ(accel->accelGraph()->property("accelTab").toString(), "accelerationTab");
    EXPECT_EQ(find<QWidget>("buttonsPlaceholder")->parentWidget(), find<QWidget>("buttonsTab"));
    EXPECT_TRUE(warnings_shown());
}

// With a device, the first frame shows the Buttons tab: its page and no other is made for it,
// before it is painted; no tab is ever painted without its page.
TEST_F(TabPages, TheFirstTabShownHasItsPageBeforeItsFirstPaint) {
    const StagedDevice &orbit = kStagedDevices[1];
    FirstPaints paints;
    ASSERT_NE(open_pane_with_layouts(&orbit), nullptr);
    ASSERT_TRUE(wait_until([&] { return paints.loadedAt.count("buttonsTab") != 0; }));
    EXPECT_EQ(paints.loadedAt["buttonsTab"], std::vector<QString>{"buttonsTab"});
    EXPECT_EQ(paints.loadedAt["paneView"], std::vector<QString>{"buttonsTab"});
    for (const char *tab :
         {"directLaunchTab", "scrollingTab", "accelerationTab", "clickSpeedTab"}) {
        SCOPED_TRACE(tab);
        if (!select_tab(tab))
            continue; // Orbit 4 has no direct launch view in these layouts
        ASSERT_TRUE(wait_until([&] { return paints.loadedAt.count(tab) != 0; }));
        const auto &loaded = paints.loadedAt[tab];
        EXPECT_NE(std::find(loaded.begin(), loaded.end(), tab), loaded.end());
    }
}

// A page that cannot be loaded leaves its tab empty and says which file and why; the pane and
// the other tabs carry on.
TEST_F(TabPages, ABrokenPageIsNamedAndTheRestOfThePaneWorks) {
    struct Case {
        const char *what, *ui, *why;
    };
    const Case cases[] = {
        {"does not parse", "<ui version=\"4.0\"><widget class=\"QWidget\"",
         "ScrollingTab.ui: not a valid interface file"},
        {"a top view with a layout",
         "<ui version=\"4.0\"><widget class=\"QWidget\" name=\"scrollingPage\">"
         "<layout class=\"QVBoxLayout\"><item><widget class=\"QCheckBox\" "
         "name=\"displayMenuExtra\"/></item></layout></widget></ui>",
         "ScrollingTab.ui: a page's top view places its views by their geometry, with no layout"},
    };
    use_no_driver();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bundle =
            qd::appkit::testing::make_pane_bundle_with_devices(scratch_->dir(), {});
        // Its own language folder: the staged files, and the broken page.
        const fs::path lproj = fs::path(bundle) / "Contents/Resources/English.lproj";
        const fs::path staged = fs::read_symlink(lproj);
        fs::remove(lproj);
        fs::create_directory(lproj);
        for (const auto &entry : fs::directory_iterator(staged))
            fs::create_symlink(entry.path(), lproj / entry.path().filename());
        fs::remove(lproj / "ScrollingTab.ui");
        std::ofstream(lproj / "ScrollingTab.ui") << c.ui;

        ::testing::internal::CaptureStderr();
        ASSERT_NE(open_pane(bundle), nullptr);
        const bool others = wait_until([&] {
            return find<ComTavrenholmQDClickSpeedTabView>("clickSpeedTab")->isPageLoaded();
        });
        auto *scrolling = find<ComTavrenholmQDScrollingTabView>("scrollingTab");
        const bool again = scrolling->loadPage(); // tried once only: no second message
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(others);
        EXPECT_FALSE(again);
        EXPECT_FALSE(scrolling->isPageLoaded());
        EXPECT_EQ(scrolling->displayMenuExtra(), nullptr);
        EXPECT_TRUE(scrolling->findChildren<QWidget *>().empty());
        EXPECT_THAT(err, ::testing::HasSubstr(c.why));
        EXPECT_EQ(err.find(c.why), err.rfind(c.why));
        EXPECT_NE(find<ComTavrenholmQDAccelerationTabView>("accelerationTab")->accelerationSpeed(),
                  nullptr);
        EXPECT_TRUE(warnings_shown());
        close_pane();
    }
}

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
         {"topchord", "topleft", "topright", "left", "right", "chord", "restoreDefaults",
          "helpButton", "appsetsList", "addAppsetButton", "aboutButton"}},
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
