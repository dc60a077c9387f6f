// The device views of every shipped device, their button pop-ups and the response kinds,
// against the real driver and agent; the callout lines; a layout that cannot load.
#include "pane_test_fixture.h"

#include "qd_accel_tab.h"
#include "qd_device_response.h"
#include "qd_keymap.h"
#include "qd_response_kinds.h"
#include "qd_scrolling_tab.h"
#include "qd_transfer.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QMenu>
#include <QPainterPath>
#include <QStyle>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>

namespace qd::pane_test {
namespace {

using qd::appkit::Frame;
using qd::appkit::testing::wait_until;

struct Device {
    const char *name;
    std::int32_t uniqueID;
    qd::driver::HardwareIdentity hardware;
    std::vector<const char *> buttons; // outlets of its buttons view
    int presets;                       // pop-ups of its direct-launch view
};

const std::vector<Device> &devices() {
    static const std::vector<Device> table{
        {"Pip2", 2101, {0, 0x7A3D, 0x0B21, 0}, {"left", "right", "chord"}, 0},
        {"Ember2", 2201, {0, 0x7A3D, 0x0C21, 0}, {"left", "right", "chord"}, 0},
        {"Lark4", 4101, {0, 0x7A3D, 0x0B41, 0}, {"left", "right", "chord", "topleft", "wheel"}, 0},
        {"Orbit4",
         4201,
         {0, 0x7A3D, 0x0C41, 0},
         {"left", "right", "chord", "topleft", "topright", "topchord"},
         4},
        {"Drift4", 4301, {2, 0x7A3D, 0x0D41, 0}, {"left", "right", "chord", "topleft", "wheel"}, 0},
        {"Vesper8",
         8101,
         {0, 0x7A3D, 0x0B81, 1},
         {"left", "right", "chord", "topleft", "topright", "wheel", "button_6", "button_7",
          "button_8"},
         0},
        {"Summit8",
         8201,
         {0, 0x7A3D, 0x0C81, 0},
         {"left", "right", "chord", "topleft", "topright", "topchord", "button_6", "button_7",
          "button_8", "button_9"},
         6},
    };
    return table;
}

std::vector<act_item> driverList(std::uint8_t button, std::uint16_t menuIndex = 0) {
    int count = -1;
    auto list = ComTavrenholmQDResponse::fetchActionList(button, 0, menuIndex, &count);
    EXPECT_GE(count, 0);
    return list;
}

// The straight pieces of a view's callout lines.
struct Segment {
    QPointF from, to;
};
std::vector<Segment> callout_segments(const ComTavrenholmQDDeviceView *view) {
    std::vector<Segment> segments;
    const QPainterPath &path = view->calloutDisplay()->calloutLines();
    for (int i = 1; i < path.elementCount(); ++i) {
        const QPainterPath::Element e = path.elementAt(i);
        if (e.isLineTo())
            segments.push_back({path.elementAt(i - 1), e});
    }
    return segments;
}

// Two pieces cross when each one's ends lie on both sides of the other. Pieces that meet at
// an end (one line's corner, two lines from one callout) or run along each other do not.
bool crosses(const Segment &a, const Segment &b) {
    const auto side = [](QPointF p, QPointF q, QPointF r) {
        const double v = (q.x() - p.x()) * (r.y() - p.y()) - (q.y() - p.y()) * (r.x() - p.x());
        return (v > 1e-9) - (v < -1e-9);
    };
    for (QPointF p : {a.from, a.to})
        for (QPointF q : {b.from, b.to})
            if (p == q)
                return false;
    const int s1 = side(a.from, a.to, b.from), s2 = side(a.from, a.to, b.to);
    const int s3 = side(b.from, b.to, a.from), s4 = side(b.from, b.to, a.to);
    if (s1 == 0 && s2 == 0)
        return false;
    return s1 * s2 <= 0 && s3 * s4 <= 0;
}

std::vector<std::string> crossing_callouts(const ComTavrenholmQDDeviceView *view) {
    std::vector<std::string> found;
    const std::vector<Segment> segments = callout_segments(view);
    const auto text = [](const Segment &s) {
        return QStringLiteral("(%1,%2)-(%3,%4)")
            .arg(s.from.x())
            .arg(s.from.y())
            .arg(s.to.x())
            .arg(s.to.y())
            .toStdString();
    };
    for (std::size_t i = 0; i < segments.size(); ++i)
        for (std::size_t j = i + 1; j < segments.size(); ++j)
            if (crosses(segments[i], segments[j]))
                found.push_back(text(segments[i]) + " x " + text(segments[j]));
    return found;
}

// A response pop-up is a one-of-many choice: every item, submenus' included, in one
// exclusive group, and the selected item the one marked.
void expect_one_of_many(ComTavrenholmQDDeviceResponse *popup) {
    SCOPED_TRACE(popup->objectName().toStdString());
    QActionGroup *group = nullptr;
    int marked = 0;
    std::vector<QAction *> items;
    for (QAction *top : popup->responseMenu()->actions()) {
        if (top->menu() != nullptr)
            for (QAction *sub : top->menu()->actions())
                items.push_back(sub);
        else
            items.push_back(top);
    }
    for (QAction *item : items) {
        if (item->isSeparator())
            continue;
        EXPECT_TRUE(item->isCheckable()) << item->text().toStdString();
        ASSERT_NE(item->actionGroup(), nullptr) << item->text().toStdString();
        if (group == nullptr)
            group = item->actionGroup();
        EXPECT_EQ(item->actionGroup(), group) << item->text().toStdString();
        marked += item->isChecked() ? 1 : 0;
    }
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->exclusionPolicy(), QActionGroup::ExclusionPolicy::Exclusive);
    EXPECT_EQ(marked, 1);
    EXPECT_EQ(group->checkedAction(), popup->selectedItem());
}

TEST(CalloutCrossing, PiecesCrossOnlyThroughEachOther) {
    const struct {
        Segment a, b;
        bool crossing;
    } cases[] = {
        {{{0, 0}, {10, 10}}, {{0, 10}, {10, 0}}, true},   // an X
        {{{0, 0}, {10, 0}}, {{5, -5}, {5, 0}}, true},     // one ends on the other's middle
        {{{0, 0}, {10, 10}}, {{10, 10}, {20, 0}}, false}, // a corner
        {{{0, 0}, {10, 0}}, {{5, 0}, {20, 0}}, false},    // along each other
        {{{0, 0}, {10, 0}}, {{0, 5}, {10, 5}}, false},    // side by side
        {{{0, 0}, {10, 10}}, {{6, 0}, {20, 0}}, false},   // apart
        {{{0, 0}, {10, 0}}, {{20, 0}, {20, 5}}, false},   // on the other's extension
    };
    for (const auto &c : cases) {
        EXPECT_EQ(crosses(c.a, c.b), c.crossing) << c.a.from.x() << "," << c.b.from.x();
        EXPECT_EQ(crosses(c.b, c.a), c.crossing);
    }
}

class DeviceViews : public PaneTest {
protected:
    void SetUp() override {
        PaneTest::SetUp();
        std::vector<qd::driver::HardwareIdentity> all;
        for (const Device &d : devices())
            all.push_back(d.hardware);
        std::string error;
        ASSERT_TRUE(qd::driver::install_test_plugins(all, &error)) << error;
        start_driver();
        start_agent();
    }
    void TearDown() override {
        qd::carbon::set_scripted_key_map(std::nullopt);
        PaneTest::TearDown();
    }

    void attach(const Device &d) {
        if (d.hardware.bluetooth())
            control({"attach", "--bluetooth", std::to_string(d.hardware.bluetooth_id_source),
                     "--vendor", QString::number(d.hardware.vendor, 16).toStdString(), "--product",
                     QString::number(d.hardware.product, 16).toStdString()});
        else
            control({"attach", "--vendor", QString::number(d.hardware.vendor, 16).toStdString(),
                     "--product", QString::number(d.hardware.product, 16).toStdString(),
                     "--interface", std::to_string(d.hardware.interface_number)});
    }

    // Opens the staged pane with that device attached.
    ComTavrenholmQDPrefsPane *open_with(const Device &d) {
        attach(d);
        ComTavrenholmQDPrefsPane *pane = open_pane();
        EXPECT_NE(pane, nullptr);
        if (pane == nullptr)
            return nullptr;
        EXPECT_TRUE(wait_until([&] { return pane->activeDevice() == d.uniqueID; }));
        return pane;
    }

    ComTavrenholmQDDeviceButtonsView *buttons() const {
        return qobject_cast<ComTavrenholmQDDeviceButtonsView *>(pane_->deviceNib()->buttons());
    }
    ComTavrenholmQDDeviceDirectLaunchView *presets() const {
        return qobject_cast<ComTavrenholmQDDeviceDirectLaunchView *>(
            pane_->deviceNib()->directlaunch());
    }
    QString name(const char *key) const { return pane_->loadQDString(key); }

    void choose(ComTavrenholmQDDeviceResponse *popup, const char *key) {
        QAction *a = menu_item(popup, name(key));
        ASSERT_NE(a, nullptr) << key << " in " << menu_titles(popup).join(", ").toStdString();
        a->trigger();
        QCoreApplication::processEvents();
    }
};

TEST_F(DeviceViews, EveryDeviceShowsItsButtonsAndDirectLaunchTabs) {
    for (const Device &d : devices()) {
        SCOPED_TRACE(d.name);
        ComTavrenholmQDPrefsPane *pane = open_with(d);
        ASSERT_NE(pane, nullptr);
        ASSERT_NE(pane->deviceNib(), nullptr) << pane->deviceNibError().toStdString();
        EXPECT_TRUE(settings_shown());
        ComTavrenholmQDDeviceButtonsView *view = buttons();
        ASSERT_NE(view, nullptr);
        for (const auto &o : ComTavrenholmQDDeviceButtonsView::outlets()) {
            ComTavrenholmQDDeviceResponse *popup = view->outlet(o.name);
            const bool expected = std::find_if(d.buttons.begin(), d.buttons.end(), [&](auto n) {
                                      return qstrcmp(n, o.name) == 0;
                                  }) != d.buttons.end();
            ASSERT_EQ(popup != nullptr, expected) << o.name;
            if (popup == nullptr)
                continue;
            EXPECT_EQ(popup->buttonID(), o.buttonID);
            // The defaults the agent loaded: every button claimed by one kind or another.
            EXPECT_FALSE(popup->responseMenu()->actions().isEmpty()) << o.name;
            expect_one_of_many(popup);
            EXPECT_EQ(popup->toolTip(), popup->responseTitle());
        }
        EXPECT_THAT(crossing_callouts(view), ::testing::IsEmpty());
        EXPECT_EQ(view->outlet("left")->responseTitle(), name("keyResponseNameClick"));
        if (qstrcmp(d.name, "Summit8") == 0) {
            // The menu a user sees: the radio mark on what the button does.
            QMenu *menu = view->outlet("left")->responseMenu();
            menu->popup(view->outlet("left")->mapToGlobal(QPoint(0, 0)));
            QCoreApplication::processEvents();
            shot("Summit8-left-menu", menu);
            menu->hide();
        }
        EXPECT_FALSE(view->calloutDisplay()->calloutLines().isEmpty());
        EXPECT_EQ(view->deviceimage()->toolTip(), pane->getDirtDeviceName());
        EXPECT_FALSE(view->deviceimage()->pixmap().isNull());
        shot(std::string(d.name) + "-buttons");

        // The two tabs of the device views lead the bar; Direct Launch only with preset keys.
        EXPECT_EQ(tab_names().value(0), "Buttons");
        EXPECT_EQ(tab_names().contains("Direct Launch"), d.presets > 0);
        if (d.presets > 0) {
            ASSERT_NE(presets(), nullptr);
            for (int i = 0; i < 6; ++i) {
                ComTavrenholmQDDeviceResponse *preset = presets()->preset(i);
                EXPECT_EQ(preset != nullptr, i < d.presets) << i;
                if (preset == nullptr)
                    continue;
                expect_one_of_many(preset);
                // Six keys alike on the picture: the tool tip says which one and what it does.
                EXPECT_EQ(preset->toolTip(), name("keyPresetKeyToolTip")
                                                 .replace("%d", QString::number(i + 1))
                                                 .replace("%@", preset->responseTitle()));
            }
            EXPECT_THAT(crossing_callouts(presets()), ::testing::IsEmpty());
            pane_view()->settingsView()->tabView()->setCurrentIndex(
                static_cast<int>(tab_names().indexOf("Direct Launch")));
            QCoreApplication::processEvents();
            shot(std::string(d.name) + "-direct-launch");
        }
        close_pane();
        control({"detach", std::to_string(d.uniqueID)});
    }
}

// The pictures, the callout lines and the acceleration graph read in a light palette and in a
// dark one (Fusion with a dark palette, as a dark desktop theme sets it).
TEST_F(DeviceViews, PicturesCalloutsAndGraphsReadInALightAndADarkPalette) {
    const Device &summit = devices().back();
    const struct {
        const char *name;
        QPalette palette;
    } palettes[] = {
        {"light", QApplication::style()->standardPalette()},
        {"dark", qd::appkit::testing::dark_palette()},
    };
    for (const auto &look : palettes) {
        SCOPED_TRACE(look.name);
        QApplication::setPalette(look.palette);
        ComTavrenholmQDPrefsPane *pane = open_with(summit);
        ASSERT_NE(pane, nullptr);
        ASSERT_NE(buttons(), nullptr);
        const QColor window = buttons()->palette().color(QPalette::Window);
        EXPECT_GE(
            qd::appkit::testing::contrast_ratio(buttons()->calloutDisplay()->lineColor(), window),
            3.0);
        QTabWidget *tabs = pane_view()->settingsView()->tabView();
        for (int i = 0; i < tabs->count(); ++i) {
            tabs->setCurrentIndex(i);
            QCoreApplication::processEvents();
            shot(std::string(look.name) + "-" + tabs->tabText(i).toLower().toStdString());
        }
        auto *graph = pane_view()->findChild<ComTavrenholmQDAccelerationGraph *>();
        ASSERT_NE(graph, nullptr);
        tabs->setCurrentIndex(static_cast<int>(tab_names().indexOf("Acceleration")));
        QCoreApplication::processEvents();
        // The graph's frame, where the pen lies wholly inside it.
        const QImage drawn = graph->grab().toImage();
        const QColor frame = drawn.pixelColor(1, drawn.height() / 2);
        EXPECT_GE(qd::appkit::testing::contrast_ratio(frame, window), 3.0)
            << frame.name().toStdString() << " on " << window.name().toStdString();
        close_pane();
        control({"detach", std::to_string(summit.uniqueID)});
    }
    QApplication::setPalette(QApplication::style()->standardPalette());
}

// Each kind with a canned list goes to the driver as its list, and the pop-up then recognises it.
TEST_F(DeviceViews, EachKindChosenIsStoredAndRecognisedAgain) {
    ASSERT_NE(open_with(devices()[0]), nullptr);
    ComTavrenholmQDDeviceResponse *right = buttons()->outlet("right");
    ASSERT_NE(right, nullptr);
    EXPECT_EQ(menu_titles(right),
              (QStringList{name("keyResponseNameClick"), name("keyResponseNameRightClick"),
                           name("keyResponseNameDouble"), name("keyResponseNameDrag"),
                           name("keyResponseNameMoreClicks"), "-", name("keyResponseNameLaunchURL"),
                           name("keyResponseNameLaunchFile"), name("keyResponseNameText"),
                           name("keyResponseNamePasteText"), "-",
                           name("keyResponseSubmenuScrolling"), "-", name("keyResponseNameAppMenu"),
                           name("keyResponseNameDoNothing"), name("keyResponseNamePopUpMenu")}));
    struct Case {
        const char *key;
        std::vector<act_item> actions;
    };
    const Case cases[] = {
        {"keyResponseNameRightClick", {act_item_make(4, 1), act_item_make(8, 2)}},
        {"keyResponseNameDouble",
         {act_item_make(1, 1), act_item_make(2, 1), act_item_make(1, 1), act_item_make(2, 2)}},
        {"keyResponseNameDrag", {act_item_make(1, 1), act_item_make(2, 8)}},
        {"keyResponseNameScrollUp", {act_item_make(0x3000, 1, 8), act_item_make(0x3000, 2, 8)}},
        {"keyResponseNameScrollDown", {act_item_make(0x3000, 1, 9), act_item_make(0x3000, 2, 9)}},
        {"keyResponseNameMouseScroll", {act_item_make(0x3000, 1, 4), act_item_make(0x3000, 8, 4)}},
        {"keyResponseNameToggleHorzScroll", {act_item_make(0x3000, 1, 0x10)}},
        {"keyResponseNameAppMenu", {act_item_make(0x7200, 1, 1)}},
        {"keyResponseNameDoNothing", {}},
        {"keyResponseNameClick", {act_item_make(1, 1), act_item_make(2, 2)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        choose(right, c.key);
        const std::vector<act_item> stored = driverList(QD_BUTTON_RIGHT);
        ASSERT_EQ(stored.size(), c.actions.size());
        for (std::size_t i = 0; i < stored.size(); ++i) {
            EXPECT_EQ(stored[i].act, c.actions[i].act) << i;
            EXPECT_EQ(stored[i].act_seq, c.actions[i].act_seq) << i;
            EXPECT_EQ(act_item_ch12(stored[i]), act_item_ch12(c.actions[i])) << i;
            EXPECT_EQ(stored[i].mods, 0) << i;
        }
        auto back = ComTavrenholmQDResponse::loadActionForButtonID(QD_BUTTON_RIGHT, 0, 0);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->label(), name(c.key));
        // The pop-up checks the kind's item and shows its name.
        ASSERT_NE(right->selectedItem(), nullptr);
        EXPECT_EQ(right->selectedItem()->text(), name(c.key));
        EXPECT_TRUE(right->selectedItem()->isChecked());
        EXPECT_EQ(right->responseTitle(), name(c.key));
    }
    shot("right-button-click-again");
}

// Lists no kind makes are still recognised, or recognised by none.
TEST_F(DeviceViews, ListsOfOtherMakingAreClaimedByTheRightKind) {
    ASSERT_NE(open_with(devices()[0]), nullptr);
    ComTavrenholmQDDeviceResponse *right = buttons()->outlet("right");
    struct Case {
        std::vector<act_item> actions;
        const char *checked; // the item's key, or null for none
        QString title;
    };
    const std::uint16_t shift = 0x0200;
    const Case cases[] = {
        {{act_item_make(1, 1, 0, shift), act_item_make(2, 2, 0, shift)},
         "keyResponseNameMoreClicks",
         "Shift click"},
        {{act_item_make(4, 1), act_item_make(8, 1), act_item_make(4, 1), act_item_make(8, 2)},
         "keyResponseNameMoreClicks",
         "Double right"},
        {{act_item_make(1, 1), act_item_make(8, 2)}, nullptr, "Double right"},
    };
    for (const Case &c : cases) {
        auto r = ComTavrenholmQDResponse::responseForButtonID(QD_BUTTON_RIGHT, 0, 0);
        for (const act_item &a : c.actions)
            r->appendActionItem(a);
        r->setLabel(c.title);
        ASSERT_TRUE(r->storeActionList());
        right->onReload();
        if (c.checked == nullptr) {
            EXPECT_EQ(right->selectedItem(), nullptr);
        } else {
            ASSERT_NE(right->selectedItem(), nullptr);
            EXPECT_EQ(right->selectedItem()->text(), name(c.checked));
        }
        // Without a claim the title stays the last one given.
        EXPECT_EQ(right->responseTitle(), c.title);
    }
}

// The home-page kind claims its one action whatever the action's parameter; the other
// canned kinds with a parameter of their own still compare it.
TEST_F(DeviceViews, TheHomePageKindIgnoresTheParameterOfItsAction) {
    ASSERT_NE(open_with(devices()[0]), nullptr);
    struct Case {
        std::vector<act_item> actions;
        bool homePage, scrollUp;
    };
    const Case cases[] = {
        {{act_item_make(QD_ACT_HOME_PAGE, 1)}, true, false},
        {{act_item_make(QD_ACT_HOME_PAGE, 1, 7)}, true, false},
        {{act_item_make(QD_ACT_HOME_PAGE, 2)}, false, false},
        {{act_item_make(QD_ACT_HOME_PAGE, 1, 0, QD_MOD_SHIFT)}, false, false},
        {{act_item_make(QD_ACT_SCROLL, 1, QD_SCROLL_UP),
          act_item_make(QD_ACT_SCROLL, 2, QD_SCROLL_UP)},
         false,
         true},
        {{act_item_make(QD_ACT_SCROLL, 1, QD_SCROLL_DOWN),
          act_item_make(QD_ACT_SCROLL, 2, QD_SCROLL_UP)},
         false,
         false},
    };
    const ComTavrenholmQDHomePageResponse homePage;
    const ComTavrenholmQDScrollUpResponse scrollUp;
    for (const Case &c : cases) {
        auto r = ComTavrenholmQDResponse::responseForButtonID(QD_BUTTON_RIGHT, 0, 0);
        for (const act_item &a : c.actions)
            r->appendActionItem(a);
        SCOPED_TRACE(testing::Message() << "ch12 " << act_item_ch12(c.actions[0]) << " seq "
                                        << int(c.actions[0].act_seq));
        EXPECT_EQ(homePage.isResponseType(r.get()), c.homePage);
        EXPECT_EQ(scrollUp.isResponseType(r.get()), c.scrollUp);
    }
}

TEST_F(DeviceViews, TheOnlyClickCannotBeTakenAway) {
    ASSERT_NE(open_with(devices()[0]), nullptr);
    ComTavrenholmQDDeviceResponse *left = buttons()->outlet("left");
    ComTavrenholmQDDeviceResponse *right = buttons()->outlet("right");
    ComTavrenholmQDDeviceResponse *chord = buttons()->outlet("chord");
    // Only the left button clicks.
    choose(right, "keyResponseNameRightClick");
    choose(chord, "keyResponseNameDoNothing");
    for (std::uint8_t b : {QD_BUTTON_B3, QD_BUTTON_B4, QD_BUTTON_BACK_CHORD}) {
        auto r = ComTavrenholmQDResponse::responseForButtonID(b, 0, 0);
        ASSERT_TRUE(r->storeActionList());
    }
    choose(left, "keyResponseNameDoNothing");
    EXPECT_TRUE(pane_->alertSheet()->isVisible());
    EXPECT_EQ(pane_->alertSheet()->alertMessage()->text(), name("keyIsOnlyClickMessage"));
    shot("only-click-alert", pane_->alertSheet());
    pane_->alertSheet()->onOK();
    EXPECT_EQ(driverList(QD_BUTTON_LEFT).size(), 2u);
    EXPECT_EQ(left->selectedItem()->text(), name("keyResponseNameClick"));

    // With a second click the change goes through.
    choose(right, "keyResponseNameClick");
    choose(left, "keyResponseNameDoNothing");
    EXPECT_FALSE(pane_->alertSheet()->isVisible());
    EXPECT_TRUE(driverList(QD_BUTTON_LEFT).empty());
    EXPECT_EQ(left->responseTitle(), name("keyResponseNameDoNothing"));
}

TEST_F(DeviceViews, APresetKeepsItsFiveNewestActionsAndStartsOverWithCommandControlOption) {
    const Device &orbit = devices()[3];
    ASSERT_NE(open_with(orbit), nullptr);
    ComTavrenholmQDDeviceResponse *preset = presets()->preset(0);
    ASSERT_NE(preset, nullptr);
    pane_view()->settingsView()->tabView()->setCurrentIndex(1);
    const char *chosen[] = {"keyResponseNameHomePage",  "keyResponseNameAppMenu",
                            "keyResponseNameScrollUp",  "keyResponseNameScrollDown",
                            "keyResponseNameDoNothing", "keyResponseNameRightClick"};
    for (const char *key : chosen)
        choose(preset, key);
    auto base = ComTavrenholmQDResponse::loadResponseForButtonID(QD_BUTTON_PRESET1, 0, 0);
    ASSERT_TRUE(base && base->isMenuResponse());
    EXPECT_EQ(act_item_ch12(base->actions()[0]), 5);
    EXPECT_EQ(base->actionFlags(), kQDResponseFlagsPresetMenu);
    // Newest first; the first chosen and what the button did before have dropped out.
    const QStringList newest{name("keyResponseNameRightClick"), "-",
                             name("keyResponseNameDoNothing"),  name("keyResponseNameScrollDown"),
                             name("keyResponseNameScrollUp"),   name("keyResponseNameAppMenu")};
    EXPECT_EQ(menu_titles(preset).mid(0, 6), newest);
    EXPECT_EQ(preset->responseTitle(), name("keyResponseNameRightClick"));
    EXPECT_EQ(preset->selectedItem()->text(), name("keyResponseNameRightClick"));
    auto item2 = ComTavrenholmQDResponse::loadResponseForButtonID(QD_BUTTON_PRESET1, 0, 2);
    ASSERT_TRUE(item2);
    EXPECT_TRUE(item2->actionFlags() & kQDResponseFlagGlobal);
    shot("preset-five-newest");

    // Choosing the third entry moves it to the front.
    QAction *third = menu_item(preset, name("keyResponseNameScrollDown"));
    ASSERT_NE(third, nullptr);
    third->trigger();
    QCoreApplication::processEvents();
    EXPECT_EQ(menu_titles(preset).mid(0, 6),
              (QStringList{name("keyResponseNameScrollDown"), "-",
                           name("keyResponseNameRightClick"), name("keyResponseNameDoNothing"),
                           name("keyResponseNameScrollUp"), name("keyResponseNameAppMenu")}));

    // Command, Control and Option held: the menu starts over with only the new action.
    qd::carbon::KeyMap keys{};
    for (std::uint16_t k :
         {qd::carbon::kVK_Command, qd::carbon::kVK_Control, qd::carbon::kVK_Option})
        qd::carbon::key_map_set(keys, k, true);
    qd::carbon::set_scripted_key_map(keys);
    choose(preset, "keyResponseNameDrag");
    qd::carbon::set_scripted_key_map(std::nullopt);
    base = ComTavrenholmQDResponse::loadResponseForButtonID(QD_BUTTON_PRESET1, 0, 0);
    ASSERT_TRUE(base && base->isMenuResponse());
    EXPECT_EQ(act_item_ch12(base->actions()[0]), 1);
    EXPECT_EQ(menu_titles(preset).front(), name("keyResponseNameDrag"));
    // One entry: the click kinds follow the group's separator at once.
    EXPECT_EQ(menu_titles(preset).mid(1, 2), (QStringList{"-", name("keyResponseNameClick")}));
    shot("preset-started-over");

    // The home page is the first preset's only.
    EXPECT_NE(menu_item(preset, name("keyResponseNameHomePage")), nullptr);
    EXPECT_EQ(menu_item(presets()->preset(1), name("keyResponseNameHomePage")), nullptr);
    EXPECT_EQ(menu_item(preset, name("keyResponseNamePopUpMenu")), nullptr);
    QAction *edit = menu_item(preset, name("keyResponseNameEdit"));
    ASSERT_NE(edit, nullptr);
    EXPECT_FALSE(edit->isEnabled());
}

// A kind chosen in the pane is what the button plays, and what the agent writes to the file.
TEST_F(DeviceViews, AChosenKindPlaysBackAndIsWrittenToThePreferenceFile) {
    ASSERT_NE(open_with(devices()[0]), nullptr);
    choose(buttons()->outlet("right"), "keyResponseNameDouble");
    const std::string before = control({"log"});
    control({"click", "1"});
    ASSERT_TRUE(wait_until([&] { return control({"log"}).size() > before.size(); }));
    const std::string played = control({"log"}).substr(before.size());
    EXPECT_THAT(played, ::testing::HasSubstr("press RightButton\nleft button down\nleft button "
                                             "up\nleft button down\nrelease RightButton\nleft "
                                             "button up\n"));

    // The agent writes it to the user's file; a new agent loads that file back into the
    // driver over what the button holds by then.
    const std::string prefs =
        scratch_->home() + "/Library/Preferences/com.tavrenholm.quilldeck.plist";
    std::filesystem::remove(prefs);
    EXPECT_EQ(pane_->writePrefs(), 0); // noErr: the agent wrote the file
    ASSERT_TRUE(std::filesystem::exists(prefs));
    auto click = ComTavrenholmQDResponse::responseForButtonID(QD_BUTTON_RIGHT, 0, 0);
    click->appendActionItem(act_item_make(1, 1));
    click->appendActionItem(act_item_make(2, 2));
    ASSERT_TRUE(click->storeActionList());
    agent_.reset();
    end_session_agent();
    start_agent();
    ASSERT_TRUE(wait_until([] { return driverList(QD_BUTTON_RIGHT).size() == 4; }));
    auto back = ComTavrenholmQDResponse::loadActionForButtonID(QD_BUTTON_RIGHT, 0, 0);
    ASSERT_TRUE(back);
    EXPECT_TRUE(ComTavrenholmQDDoubleResponse().isResponseType(back.get()));
    buttons()->outlet("right")->onReload();
    EXPECT_EQ(buttons()->outlet("right")->responseTitle(), name("keyResponseNameDouble"));
}

// The whole response with its menu items goes through response blocks and back.
TEST_F(DeviceViews, TheResponseBlockPathCarriesAMenuWithItsItemsAndData) {
    ASSERT_NE(open_with(devices()[3]), nullptr);
    ComTavrenholmQDDeviceResponse *preset = presets()->preset(1);
    for (const char *key : {"keyResponseNameAppMenu", "keyResponseNameDrag"})
        choose(preset, key);
    // Item 2 opens a web page, with its address in a dataspace.
    auto url = ComTavrenholmQDResponse::responseForButtonID(QD_BUTTON_PRESET1 + 1, 0, 2);
    const std::int16_t id = url->addDataspace("https://example.org/");
    url->appendActionItem(act_item_make(QD_ACT_LAUNCH_URL, 1, static_cast<std::uint16_t>(id)));
    url->setLabel("Example");
    ASSERT_TRUE(url->storeActionList());

    auto whole = ComTavrenholmQDResponse::responseForButtonID(QD_BUTTON_PRESET1 + 1, 0, 0);
    ASSERT_TRUE(whole->loadResponse());
    ASSERT_TRUE(whole->isMenuResponse());
    const unsigned count = whole->menuItemCount();
    ASSERT_GE(count, 3u);
    EXPECT_EQ(whole->menuItemAtIndex(0)->label(), name("keyResponseNameDrag"));
    ComTavrenholmQDResponse *web = whole->menuItemAtIndex(1);
    EXPECT_EQ(web->label(), "Example");
    EXPECT_EQ(web->buttonMenuIndex(), 2);
    act_item action{};
    ASSERT_TRUE(web->actionItem(&action, 0));
    ASSERT_NE(web->dataspaceWithID(ComTavrenholmQDResponse::getActionDataspaceID(action)), nullptr);
    EXPECT_EQ(*web->dataspaceWithID(ComTavrenholmQDResponse::getActionDataspaceID(action)),
              QByteArray("https://example.org/"));

    // Swapped and renamed, stored as one set, read back item by item.
    ASSERT_TRUE(whole->swapMenuItemAtIndex(0, 1));
    whole->menuItemAtIndex(1)->setLabel("Dragging");
    ASSERT_TRUE(whole->storeResponse());
    auto first = ComTavrenholmQDResponse::loadResponseForButtonID(QD_BUTTON_PRESET1 + 1, 0, 1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->label(), "Example");
    ASSERT_TRUE(first->actionItem(&action, 0));
    EXPECT_EQ(action.act, QD_ACT_LAUNCH_URL);
    EXPECT_EQ(*first->dataspaceWithID(ComTavrenholmQDResponse::getActionDataspaceID(action)),
              QByteArray("https://example.org/"));
    EXPECT_EQ(
        ComTavrenholmQDResponse::loadResponseForButtonID(QD_BUTTON_PRESET1 + 1, 0, 2)->label(),
        "Dragging");
    preset->onReload();
    EXPECT_EQ(preset->responseTitle(), "Example");
    // A single launch action as the newest entry: Edit is offered.
    QAction *edit = menu_item(preset, name("keyResponseNameEdit"));
    ASSERT_NE(edit, nullptr);
    EXPECT_TRUE(edit->isEnabled());
    shot("preset-after-block-store");

    // One block of a button's own, built and read back; cut short or with a byte over, it is
    // refused and leaves the response empty.
    std::uint32_t used = 0;
    ASSERT_TRUE(web->buildResponseBlock(nullptr, 0, &used));
    std::vector<std::uint8_t> block(used + 1, 0);
    ASSERT_TRUE(web->buildResponseBlock(block.data(), used, &used));
    std::uint32_t payloadLength = 0;
    const std::uint8_t *payload = QDTransferValidate(block.data(), used, &payloadLength);
    ASSERT_NE(payload, nullptr);
    ComTavrenholmQDResponse copy;
    ASSERT_TRUE(copy.setupResponseFromResponseBlock(payload, payloadLength, true));
    EXPECT_EQ(copy.label(), "Example");
    EXPECT_EQ(copy.buttonMenuIndex(), 1); // first since the swap
    EXPECT_FALSE(copy.setupResponseFromResponseBlock(payload, 43, true));
    EXPECT_EQ(copy.actionCount(), 0u);
    EXPECT_EQ(copy.label(), "");
    std::vector<std::uint8_t> longer(payload, payload + payloadLength);
    longer.push_back(0);
    EXPECT_FALSE(copy.setupResponseFromResponseBlock(
        longer.data(), static_cast<std::uint32_t>(longer.size()), true));
    EXPECT_EQ(copy.actionCount(), 0u);
}

// Swapping the scroll axes on the scrolling tab gives the wheel button the toggle kind, and its
// pop-up then says so; once the wheel has another response the swap is off.
TEST_F(DeviceViews, TheScrollingTabGivesTheWheelTheToggleKind) {
    ASSERT_NE(open_with(devices()[2]), nullptr); // Lark 4: a wheel button
    auto *scrolling = pane_view()->findChild<ComTavrenholmQDScrollingTabView *>("scrollingTab");
    ASSERT_NE(scrolling, nullptr);
    ASSERT_NE(scrolling->scrollSwapAxis(), nullptr);
    if (scrolling->scrollSwapAxis()->isChecked())
        scrolling->scrollSwapAxis()->click();
    scrolling->scrollSwapAxis()->click();
    ASSERT_TRUE(scrolling->scrollSwapAxis()->isChecked());
    const std::vector<act_item> wheel = driverList(QD_BUTTON_WHEEL);
    ASSERT_EQ(wheel.size(), 1u);
    EXPECT_EQ(wheel[0].act, QD_ACT_SCROLL);
    EXPECT_EQ(act_item_ch12(wheel[0]), QD_SCROLL_TOGGLE_HORIZONTAL);
    // The wheel's pop-up says so at once, locked to it, with no reload in between.
    EXPECT_EQ(buttons()->outlet("wheel")->responseTitle(), name("keyResponseNameToggleHorzScroll"));
    EXPECT_FALSE(buttons()->outlet("wheel")->isEnabled());
    shot("swap-ticked-wheel-toggles", buttons());
    pane_->notifyReload();
    EXPECT_EQ(buttons()->outlet("wheel")->responseTitle(), name("keyResponseNameToggleHorzScroll"));
    EXPECT_TRUE(scrolling->scrollSwapAxis()->isChecked()); // a reload keeps it while it holds

    // Given another response behind the tab's back, the wheel no longer toggles: the next reload
    // clears the swap in the driver too.
    auto click = ComTavrenholmQDResponse::responseForButtonID(QD_BUTTON_WHEEL, 0, 0);
    click->appendActionItem(act_item_make(1, 1));
    click->appendActionItem(act_item_make(8, 2));
    ASSERT_TRUE(click->storeActionList());
    pane_->notifyReload();
    EXPECT_FALSE(scrolling->scrollSwapAxis()->isChecked());
    scroll_settings settings{};
    ASSERT_EQ(pane_->driverAccessAppData(QD_ADATA_SCROLL_SETTINGS, 2, &settings, sizeof settings),
              4);
    EXPECT_EQ(settings.flags & QD_SCROLL_SET_SWAP_AXIS, 0);
}

// With five devices connected, the Devices sheet of the About box shows the first four, each
// with its picture and name.
TEST_F(DeviceViews, TheDevicesSheetShowsTheFirstFourWithTheirPicturesConnectionAndBattery) {
    // Pip 2 by USB, Drift 4 by Bluetooth, Vesper 8 wireless with a low battery, Lark 4 by USB.
    const int shown[] = {0, 4, 5, 2};
    const char *const states[] = {"keyDeviceStateUSB", "keyDeviceStateBluetooth",
                                  "keyDeviceStateWirelessLow", "keyDeviceStateUSB"};
    for (int i : shown)
        attach(devices()[i]);
    ASSERT_NE(open_with(devices()[6]), nullptr);
    // The driver's battery record: a warning given for the Vesper 8 (8101), none for the Drift 4.
    std::uint8_t lobat[QD_GDATA_LOBAT_TIMES_LEN] = {};
    const std::int16_t entries = 1;
    const std::uint16_t vesper = 8101;
    const std::int32_t warned = 1000;
    std::memcpy(lobat, &entries, 2);
    std::memcpy(lobat + 4, &vesper, 2);
    std::memcpy(lobat + 8, &warned, 4);
    ASSERT_GT(
        pane_->driverAccessGlobalData(QD_GDATA_LOBAT_TIMES, QD_DATA_WRITE, lobat, sizeof lobat), 0);
    pane_view()->onAbout();
    ComTavrenholmQDAboutSheet *about = pane_view()->aboutSheet();
    about->onDevices();
    ComTavrenholmQDDeviceSheet *sheet = about->deviceSheet();
    ASSERT_TRUE(sheet->isVisible());
    for (int slot = 0; slot < 4; ++slot) {
        SCOPED_TRACE(slot);
        EXPECT_EQ(sheet->deviceName(slot)->text(),
                  pane_->getDirtDeviceNameWithUniqueID(devices()[shown[slot]].uniqueID) + "\n" +
                      name(states[slot]));
        EXPECT_FALSE(sheet->deviceIcon(slot)->pixmap().isNull());
    }
    shot("devices", sheet);
    sheet->onOK();
}

} // namespace

// What a response holds, without a driver.
TEST(ResponseModel, KeepsItsActionsNameAndMenuItemsInShape) {
    ComTavrenholmQDResponse r;
    EXPECT_EQ(r.shortcutID(), 255);
    EXPECT_EQ(r.actionFlags(), 0);
    r.setLabel(QString(40, QLatin1Char('x')));
    EXPECT_EQ(r.label(), QString(31, QLatin1Char('x')));
    r.setLabel(QString());
    EXPECT_EQ(r.label(), QString());

    r.setActionCount(2);
    act_item a{};
    ASSERT_TRUE(r.actionItem(&a, 1));
    EXPECT_EQ(a.act_seq, 1); // fresh actions happen on press
    EXPECT_FALSE(r.actionItem(&a, 2));
    EXPECT_FALSE(r.setActionItem(a, 2));
    r.setActionCount(1);
    EXPECT_EQ(r.actionCount(), 1u);

    // Dataspace ids are handed out in order and never again.
    const std::int16_t first = r.addDataspace("one"), second = r.addDataspace("two");
    EXPECT_EQ(second, first + 1);
    r.removeDataspaceWithID(first);
    EXPECT_EQ(r.dataspaceWithID(first), nullptr);
    EXPECT_EQ(*r.dataspaceWithID(second), QByteArray("two"));
    EXPECT_EQ(r.addDataspace("three"), second + 1);
    for (std::int16_t act : {QD_ACT_LAUNCH_URL, QD_ACT_LAUNCH_FILE, QD_ACT_PASTE_TEXT})
        EXPECT_EQ(ComTavrenholmQDResponse::getActionDataspaceID(act_item_make(act, 1, 0x0102)),
                  0x0102);
    EXPECT_EQ(ComTavrenholmQDResponse::getActionDataspaceID(act_item_make(QD_ACT_SCROLL, 1, 8)),
              -1);

    // Menu items follow the menu action: count, place and order.
    auto menu = ComTavrenholmQDResponse::responseForButtonID(7, 2, 0);
    EXPECT_FALSE(menu->insertMenuItem(ComTavrenholmQDResponse::responseForButtonID(0, 0, 0), 0));
    menu->appendActionItem(act_item_make(QD_ACT_POPUP_MENU, 1, 0));
    auto *a1 = ComTavrenholmQDResponse::responseForButtonID(0, 0, 0).release();
    auto *a2 = ComTavrenholmQDResponse::responseForButtonID(0, 0, 0).release();
    ASSERT_TRUE(menu->insertMenuItem(std::unique_ptr<ComTavrenholmQDResponse>(a1), 0));
    ASSERT_TRUE(menu->insertMenuItem(std::unique_ptr<ComTavrenholmQDResponse>(a2), 99));
    EXPECT_EQ(menu->menuItemCount(), 2u);
    EXPECT_EQ(menu->menuItemAtIndex(1), a2);
    EXPECT_EQ(menu->menuItemAtIndex(2), nullptr);
    EXPECT_EQ(a2->buttonID(), 7);
    EXPECT_EQ(a2->buttonModifiers(), 2);
    EXPECT_EQ(a2->buttonMenuIndex(), 2);
    ASSERT_TRUE(menu->swapMenuItemAtIndex(0, 1));
    EXPECT_EQ(a2->buttonMenuIndex(), 1);
    ASSERT_TRUE(menu->deleteMenuItem(a1));
    EXPECT_EQ(menu->menuItemCount(), 1u);
    EXPECT_EQ(menu->indexOfMenuItem(a1), ComTavrenholmQDResponse::kNotFound);

    // Without the pane nothing reaches a driver.
    EXPECT_FALSE(menu->storeActionList());
    EXPECT_FALSE(menu->loadActionList());
    EXPECT_EQ(menu->actionCount(), 0u);
}

TEST(KeyMap, ScriptedKeysAreWhatIsPressed) {
    qd::carbon::KeyMap keys{};
    qd::carbon::key_map_set(keys, qd::carbon::kVK_Control, true);
    qd::carbon::set_scripted_key_map(keys);
    EXPECT_EQ(is_keycode_pressed(qd::carbon::kVK_Control), 1);
    EXPECT_EQ(is_keycode_pressed(qd::carbon::kVK_Command), 0);
    EXPECT_EQ(is_keycode_pressed(200), 0);
    qd::carbon::set_scripted_key_map(std::nullopt);
}

// The lines from a pop-up to its callouts, in the view's coordinates (origin bottom left).
TEST(CalloutLines, FollowTheRoutesComputedByHand) {
    using Lines = std::vector<std::vector<QPointF>>;
    const Frame popup{100, 50, 150, 26}; // x0 100, x1 250, y0 50, y1 76, mid-x 175, mid-y 63
    const Frame marker{0, 0, 4, 4};
    const auto at = [&](double x, double y) { return Frame{x, y, marker.width, marker.height}; };
    struct Case {
        const char *what;
        QDCalloutFrames callouts;
        Lines lines;
    };
    const Case cases[] = {
        {"no callouts", {}, {}},
        {"right only", {.right = at(300, 80)}, {{{300, 84}, {250, 63}}}},
        {"bottom wins over the others",
         {.bottom = at(170, 10), .left = at(20, 60)},
         {{{170, 14}, {175, 50}}}},
        {"top", {.top = at(180, 120)}, {{{180, 124}, {175, 76}}}},
        {"left", {.left = at(20, 60)}, {{{20, 64}, {100, 63}}}},
        {"chord above: down to 10 over the top edge, across, into the middle",
         {.chord1 = at(120, 150), .chord2 = at(230, 150)},
         {{{120, 154}, {120, 86}, {175, 86}, {175, 76}},
          {{230, 154}, {230, 86}, {175, 86}, {175, 76}}}},
        {"chord below: up to 10 under the bottom edge",
         {.chord1 = at(120, 10)},
         {{{120, 14}, {120, 40}, {175, 40}, {175, 50}}}},
        {"both left, one within the height: sideways, 10 left of the left edge",
         {.chord1 = at(20, 120), .chord2 = at(40, 60)},
         {{{20, 124}, {90, 124}, {90, 63}, {100, 63}}, {{40, 64}, {90, 64}, {90, 63}, {100, 63}}}},
        {"both right, neither within the height: vertical",
         {.chord1 = at(300, 120), .chord2 = at(320, 130)},
         {{{300, 124}, {300, 86}, {175, 86}, {175, 76}},
          {{320, 134}, {320, 86}, {175, 86}, {175, 76}}}},
        {"both right, A1 within the height: sideways to 10 right of the right edge",
         {.chord1 = at(300, 60), .chord2 = at(320, 130)},
         {{{300, 64}, {260, 64}, {260, 63}, {250, 63}},
          {{320, 134}, {260, 134}, {260, 63}, {250, 63}}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Lines got = qd_callout_lines(popup, c.callouts);
        ASSERT_EQ(got.size(), c.lines.size());
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i], c.lines[i]) << "line " << i;
    }
}

// A layout that cannot load leaves the pane up, in the no-device state, naming the file behind
// Details.
class DeviceLayoutErrors : public PaneTest {};

TEST_F(DeviceLayoutErrors, AMissingOrBrokenLayoutShowsTheNoDeviceStateWithTheFileBehindDetails) {
    std::string error;
    ASSERT_TRUE(qd::driver::install_test_plugins({{0, 0x7A3D, 0x0B21, 0}}, &error)) << error;
    start_driver();
    start_agent();
    control({"attach", "--vendor", "7A3D", "--product", "0B21"});
    struct Case {
        const char *what;
        std::map<std::string, std::string> files;
        const char *named;
    };
    const Case cases[] = {
        {"broken", {{"QDLayoutPip2.ui", "<ui version=\"4.0\"><widget class="}}, "QDLayoutPip2.ui"},
        {"missing",
         {{"Pip2.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>Version</key><string>2.0.0</string>
<key>TQDPip2_USB</key><dict><key>UniqueID</key><integer>2101</integer>
<key>VendorID</key><string>7A3D</string><key>ProductID</key><string>0B21</string>
<key>ButtonLayoutNib</key><string>QDLayoutGone</string></dict></dict></plist>)"}},
         "QDLayoutGone.ui"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bundle =
            qd::appkit::testing::make_pane_bundle_with_devices(scratch_->dir(), c.files);
        ComTavrenholmQDPrefsPane *pane = open_pane(bundle);
        ASSERT_NE(pane, nullptr);
        ASSERT_TRUE(wait_until([&] { return pane->activeDevice() == 2101; }));
        EXPECT_EQ(pane->deviceNib(), nullptr);
        EXPECT_TRUE(pane->isWarning(kQDWarningNoPointingDevice));
        EXPECT_TRUE(warnings_shown());
        // A sentence for the user; the file and the loader's words behind Details, closed.
        EXPECT_THAT(warning_info().toStdString(), ::testing::Not(::testing::HasSubstr(".ui")));
        EXPECT_THAT(
            warning_info().toStdString(),
            ::testing::HasSubstr(pane->loadQDString("keyWarningDeviceLayout").toStdString()));
        qd::appkit::DetailsDisclosure *details =
            pane_view()->warningsView()->findChild<qd::appkit::DetailsDisclosure *>();
        ASSERT_NE(details, nullptr);
        EXPECT_TRUE(details->isVisible());
        EXPECT_FALSE(details->label()->isVisible());
        EXPECT_EQ(details->button()->text(), pane->loadQDString("keyWarningDetails"));
        EXPECT_THAT(details->details().toStdString(), ::testing::HasSubstr(c.named));
        shot(std::string(c.what) + "-layout");
        details->button()->click();
        EXPECT_TRUE(details->label()->isVisible());
        shot(std::string(c.what) + "-layout-details");
        close_pane();
    }
}

} // namespace qd::pane_test
