// The more-clicks and pop-up-menu editors, opened from a real button's pop-up against the real
// driver and agent, driven through their controls; what reaches the driver is read back.
#include "pane_test_fixture.h"

#include "qd_device_response.h"
#include "qd_keymap.h"
#include "qd_launch_sheets.h"
#include "qd_more_clicks_sheet.h"
#include "qd_popup_menu_sheet.h"
#include "qd_response_kinds.h"
#include "qd_sheets.h"
#include "qd_text_sheet.h"

#include <QAction>
#include <QMenu>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <tuple>

namespace qd::pane_test {
namespace {

using qd::appkit::ScopedService;
using qd::appkit::ScriptedOpenPanelService;
using qd::appkit::testing::wait_until;

// A three-button trackball of the staged database.
const qd::driver::HardwareIdentity kPip{0, 0x7A3D, 0x0B21, 0};
constexpr std::int32_t kPipID = 2101;

QPushButton *cancelButton(QWidget *sheet) {
    return sheet->findChild<QPushButton *>(QStringLiteral("cancel"));
}

struct Step {
    std::int16_t act;
    std::uint8_t seq;
    std::uint16_t ch12 = 0;
    std::uint16_t mods = 0;
    bool operator==(const Step &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Step &s) {
    return os << "(0x" << std::hex << s.act << ", " << std::dec << int(s.seq) << ", ch12 " << s.ch12
              << ", mods 0x" << std::hex << s.mods << std::dec << ")";
}
std::vector<Step> steps(const std::vector<act_item> &list) {
    std::vector<Step> out;
    for (const act_item &a : list)
        out.push_back({a.act, a.act_seq, act_item_ch12(a), a.mods});
    return out;
}
std::vector<act_item> items(const std::vector<Step> &list) {
    std::vector<act_item> out;
    for (const Step &s : list)
        out.push_back(act_item_make(s.act, s.seq, s.ch12, s.mods));
    return out;
}

std::vector<Step> driverSteps(std::uint8_t button, std::uint16_t menuIndex = 0) {
    int count = -1;
    auto list = ComTavrenholmQDResponse::fetchActionList(button, 0, menuIndex, &count);
    EXPECT_GE(count, 0);
    return steps(list);
}

// Gives the button that list under that name, through the driver calls.
void store(std::uint8_t button, const std::vector<Step> &list, const QString &label) {
    auto r = ComTavrenholmQDResponse::responseForButtonID(button, 0, 0);
    for (const act_item &a : items(list))
        r->appendActionItem(a);
    r->setLabel(label);
    ASSERT_TRUE(r->storeActionList());
}

const std::vector<Step> kClick{{1, 1}, {2, 2}};
const std::vector<Step> kKeystrokeQ{{QD_ACT_KEYSTROKE, 1, 12, QD_MOD_CMD},
                                    {QD_ACT_KEYSTROKE, 2, 12, QD_MOD_CMD}};

// An editor subview that is valid only when told so, as an empty launch file is not.
class CheckedSubview : public ComTavrenholmQDSubview {
public:
    bool valid = false;
    int synchronized = 0;
    bool isResponseValid() override { return valid; }
    void synchronizeResponse() override { ++synchronized; }
};

class PopupEditors : public PaneTest {
protected:
    void SetUp() override {
        PaneTest::SetUp();
        std::string error;
        ASSERT_TRUE(qd::driver::install_test_plugins({kPip}, &error)) << error;
        start_driver();
        start_agent();
        control({"attach", "--vendor", "7a3d", "--product", "b21", "--interface", "0"});
        ComTavrenholmQDPrefsPane *pane = open_pane();
        ASSERT_NE(pane, nullptr);
        ASSERT_TRUE(wait_until([&] { return pane->activeDevice() == kPipID; }));
        ASSERT_NE(pane->deviceNib(), nullptr) << pane->deviceNibError().toStdString();
        right_ = buttons()->outlet("right");
        chord_ = buttons()->outlet("chord");
        ASSERT_NE(right_, nullptr);
        ASSERT_NE(chord_, nullptr);
    }

    void TearDown() override {
        qd::carbon::release_posted_keys();
        PaneTest::TearDown();
    }

    ComTavrenholmQDDeviceButtonsView *buttons() const {
        return qobject_cast<ComTavrenholmQDDeviceButtonsView *>(pane_->deviceNib()->buttons());
    }
    QString name(const char *key) const { return pane_->loadQDString(key); }

    void choose(ComTavrenholmQDDeviceResponse *popup, const QString &title) {
        QAction *a = menu_item(popup, title);
        ASSERT_NE(a, nullptr) << title.toStdString() << " in "
                              << menu_titles(popup).join(", ").toStdString();
        a->trigger();
        QCoreApplication::processEvents();
    }
    void choose(ComTavrenholmQDDeviceResponse *popup, const char *key) { choose(popup, name(key)); }

    ComTavrenholmQDMoreClicksSheet *moreClicks() const {
        return qobject_cast<ComTavrenholmQDMoreClicksSheet *>(
            pane_->editorSheet(QStringLiteral("moreClicksSheet")));
    }
    ComTavrenholmQDPopUpMenuSheet *popUpMenu() const {
        return qobject_cast<ComTavrenholmQDPopUpMenuSheet *>(
            pane_->editorSheet(QStringLiteral("popUpMenuSheet")));
    }
    // The pop-up-menu editor's subview for a kind (its prototype's), or null.
    ComTavrenholmQDSubview *kindSubview(const char *kindClass) const {
        for (auto *p = qobject_cast<ComTavrenholmQDResponse *>(pane_->responseList()); p;
             p = p->nextResponse()) {
            if (qstrcmp(p->metaObject()->className(), kindClass) == 0)
                return qobject_cast<ComTavrenholmQDSubview *>(p->popupSubview());
        }
        return nullptr;
    }

    ComTavrenholmQDDeviceResponse *right_ = nullptr;
    ComTavrenholmQDDeviceResponse *chord_ = nullptr;
};

// --- More clicks ---

TEST_F(PopupEditors, MoreClicksOpensWhatTheButtonDoesAndStoresItBackUnchanged) {
    struct Case {
        const char *what;
        std::vector<Step> stored;
        int popupValue;
        std::vector<bool> boxes; // shift, option, control, command, dclick, drag
        std::vector<Step> afterOK;
    };
    const std::uint16_t shiftCmd = QD_MOD_SHIFT | QD_MOD_CMD;
    const Case cases[] = {
        {"shift-command middle double drag",
         {{0x10, 1, 0, shiftCmd},
          {0x20, 1, 0, shiftCmd},
          {0x10, 1, 0, shiftCmd},
          {0x20, 8, 0, shiftCmd}},
         2,
         {true, false, false, true, true, true},
         {{0x10, 1, 0, shiftCmd},
          {0x20, 1, 0, shiftCmd},
          {0x10, 1, 0, shiftCmd},
          {0x20, 8, 0, shiftCmd}}},
        {"button 5 drag",
         {{0x40, 1, 5}, {0x80, 8, 5}},
         4,
         {false, false, false, false, false, true},
         {{0x40, 1, 5}, {0x80, 8, 5}}},
        {"control-option button 4",
         {{0x40, 1, 4, 6}, {0x80, 2, 4, 6}},
         3,
         {false, true, true, false, false, false},
         {{0x40, 1, 4, 6}, {0x80, 2, 4, 6}}},
        {"left and right together",
         {{0x05, 1}, {0x0A, 2}},
         0,
         {false, false, false, false, false, false},
         kClick},
        {"a keystroke", kKeystrokeQ, 0, {false, false, false, false, false, false}, kClick},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        store(QD_BUTTON_RIGHT, c.stored, "Before");
        right_->onReload();
        choose(right_, "keyResponseNameMoreClicks");
        ComTavrenholmQDMoreClicksSheet *sheet = moreClicks();
        ASSERT_NE(sheet, nullptr);
        ASSERT_TRUE(sheet->sheetIsRunning());
        ComTavrenholmQDMoreClicksSubview *sub = sheet->moreClicksSubview();
        ASSERT_NE(sub, nullptr);
        EXPECT_EQ(sub->buttonPopup()->currentData().toInt(), c.popupValue);
        const std::vector<bool> boxes{sub->shift()->isChecked(),   sub->option()->isChecked(),
                                      sub->control()->isChecked(), sub->command()->isChecked(),
                                      sub->dclick()->isChecked(),  sub->drag()->isChecked()};
        EXPECT_EQ(boxes, c.boxes);
        EXPECT_TRUE(sheet->ok()->isEnabled());
        shot(std::string("opened-") + c.what, sheet);
        // Nothing reaches the driver before OK.
        EXPECT_EQ(driverSteps(QD_BUTTON_RIGHT), c.stored);
        sheet->ok()->click();
        EXPECT_FALSE(sheet->sheetIsRunning());
        EXPECT_EQ(driverSteps(QD_BUTTON_RIGHT), c.afterOK);
    }
}

TEST_F(PopupEditors, MoreClicksChosenFromThePopUpIsStoredAndRecognisedAgain) {
    choose(right_, "keyResponseNameMoreClicks");
    ComTavrenholmQDMoreClicksSheet *sheet = moreClicks();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(sheet->sheetIsVisible());
    ComTavrenholmQDMoreClicksSubview *sub = sheet->moreClicksSubview();
    // The right button's right click, seen as more clicks.
    EXPECT_EQ(sub->buttonPopup()->currentData().toInt(), 1);
    EXPECT_EQ(sub->label()->text(), name("keyMoreClicksRightClick"));
    // Button 5 with a drag lock, chosen as a user does.
    sub->buttonPopup()->setCurrentIndex(sub->buttonPopup()->findData(4));
    emit sub->buttonPopup()->activated(sub->buttonPopup()->currentIndex());
    sub->drag()->click();
    EXPECT_EQ(sub->label()->text(), name("keyMoreClicksDragButton5"));
    shot("button-5-drag", sheet);
    sheet->ok()->click();
    EXPECT_EQ(driverSteps(QD_BUTTON_RIGHT), (std::vector<Step>{{0x40, 1, 5}, {0x80, 8, 5}}));
    auto back = ComTavrenholmQDResponse::loadActionForButtonID(QD_BUTTON_RIGHT, 0, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->label(), name("keyMoreClicksDragButton5"));
    // The pop-up recognises it: the more-clicks item checked, the label as title.
    ASSERT_NE(right_->selectedItem(), nullptr);
    EXPECT_EQ(right_->selectedItem()->text(), name("keyResponseNameMoreClicks"));
    EXPECT_TRUE(right_->selectedItem()->isChecked());
    EXPECT_EQ(right_->responseTitle(), name("keyMoreClicksDragButton5"));
    shot("right-button-more-clicks");

    // Pressed, the button plays back button 5 held until the next press.
    const std::string before = control({"log"});
    control({"click", "1"});
    ASSERT_TRUE(wait_until([&] { return control({"log"}).size() > before.size(); }));
    EXPECT_THAT(control({"log"}).substr(before.size()), ::testing::HasSubstr("button 5 down"));

    // Cancel leaves it as it is, and the pop-up shows it still.
    choose(right_, "keyResponseNameMoreClicks");
    sub->shift()->click();
    cancelButton(sheet)->click();
    EXPECT_FALSE(sheet->sheetIsRunning());
    EXPECT_EQ(driverSteps(QD_BUTTON_RIGHT), (std::vector<Step>{{0x40, 1, 5}, {0x80, 8, 5}}));
    EXPECT_EQ(right_->responseTitle(), name("keyMoreClicksDragButton5"));
}

TEST_F(PopupEditors, AGeneratedLabelFollowsTheControlsAndATypedOneStays) {
    choose(right_, "keyResponseNameMoreClicks");
    ComTavrenholmQDMoreClicksSheet *sheet = moreClicks();
    ASSERT_NE(sheet, nullptr);
    ComTavrenholmQDMoreClicksSubview *sub = sheet->moreClicksSubview();
    for (QCheckBox *box :
         {sub->shift(), sub->option(), sub->control(), sub->command(), sub->dclick(), sub->drag()})
        box->click();
    sub->buttonPopup()->setCurrentIndex(sub->buttonPopup()->findData(3));
    emit sub->buttonPopup()->activated(sub->buttonPopup()->currentIndex());
    // All four modifiers and the longest click text: cut below 32 bytes.
    const QString full = name("keyMoreClicksShift") + name("keyMoreClicksOption") +
                         name("keyMoreClicksControl") + name("keyMoreClicksCommand") +
                         name("keyMoreClicksDoubleDragButton4");
    ASSERT_GE(full.toLatin1().size(), 32);
    EXPECT_EQ(sub->label()->text(), full.left(31));
    EXPECT_EQ(sheet->activeResponse()->label(), full.left(31));
    shot("every-modifier", sheet);

    // A typed label survives the check boxes.
    sub->label()->setText("My click");
    emit sub->label()->textEdited(sub->label()->text());
    sub->shift()->click();
    sub->dclick()->click();
    EXPECT_EQ(sub->label()->text(), "My click");
    // Emptied, the generated one comes back and follows the controls again.
    sub->label()->clear();
    emit sub->label()->textEdited(QString());
    sub->drag()->click();
    EXPECT_EQ(sub->label()->text(), name("keyMoreClicksOption") + name("keyMoreClicksControl") +
                                        name("keyMoreClicksCommand") +
                                        name("keyMoreClicksButton4Click"));
    sheet->ok()->click();
    const std::uint16_t mods = QD_MOD_OPTION | QD_MOD_CTRL | QD_MOD_CMD;
    EXPECT_EQ(driverSteps(QD_BUTTON_RIGHT),
              (std::vector<Step>{{0x40, 1, 4, mods}, {0x80, 2, 4, mods}}));
}

// One size larger, both editors still hold their texts: every widget gets at least the size
// it asks for.
TEST_F(PopupEditors, BothEditorsFitTheirTextsAtALargerFont) {
    const auto fits = [](QWidget *sheet) {
        for (QWidget *w : sheet->findChildren<QWidget *>()) {
            // The help button is a fixed round "?".
            if (!w->isVisibleTo(sheet) || qobject_cast<QAbstractButton *>(w) == nullptr ||
                w->objectName() == "helpButton")
                continue;
            EXPECT_GE(w->width(), w->minimumSizeHint().width()) << w->objectName().toStdString();
        }
    };
    choose(right_, "keyResponseNameMoreClicks");
    ComTavrenholmQDMoreClicksSheet *more = moreClicks();
    ASSERT_NE(more, nullptr);
    QFont larger = more->font();
    larger.setPointSizeF(larger.pointSizeF() + 1);
    more->setFont(larger);
    QCoreApplication::processEvents();
    more->adjustSize();
    QCoreApplication::processEvents();
    fits(more);
    shot("more-clicks-larger-font", more);
    cancelButton(more)->click();

    choose(chord_, "keyResponseNamePopUpMenu");
    ComTavrenholmQDPopUpMenuSheet *menu = popUpMenu();
    ASSERT_NE(menu, nullptr);
    menu->setFont(larger);
    menu->menuItemResponseMenu()
        ->responseMenu()
        ->actions()
        .value(kQDEditorMoreClicksIndex)
        ->trigger();
    QCoreApplication::processEvents();
    menu->adjustSize();
    QCoreApplication::processEvents();
    fits(menu);
    shot("pop-up-menu-larger-font", menu);
    menu->cancel()->click();
}

// Every choice of the controls makes a click list that reads back as the same choice.
TEST(MoreClicksChoice, EveryChoiceReadsBackFromTheListItMakes) {
    for (int button = 0; button < 5; ++button) {
        for (int bits = 0; bits < 64; ++bits) {
            QDMoreClicksChoice c;
            c.popupValue = static_cast<std::int16_t>(button);
            c.shift = bits & 1;
            c.option = bits & 2;
            c.control = bits & 4;
            c.command = bits & 8;
            c.dclick = bits & 16;
            c.drag = bits & 32;
            ComTavrenholmQDResponse r;
            for (const act_item &a : c.actions())
                r.appendActionItem(a);
            ASSERT_EQ(r.actionCount(), c.dclick ? 4u : 2u);
            const auto back = QDMoreClicksChoice::fromResponse(&r);
            ASSERT_TRUE(back) << button << " " << bits;
            EXPECT_EQ(back->popupValue, c.popupValue);
            EXPECT_EQ(back->mods(), c.mods());
            EXPECT_EQ(std::tuple(back->shift, back->option, back->control, back->command,
                                 back->dclick, back->drag),
                      std::tuple(c.shift, c.option, c.control, c.command, c.dclick, c.drag));
        }
    }
    // Lists that are clicks of no single button of the controls open as a left click.
    const std::vector<Step> leftOnes[] = {{{0x05, 1}, {0x0A, 2}}, {{0x40, 1, 7}, {0x80, 2, 7}}};
    for (const auto &list : leftOnes) {
        ComTavrenholmQDResponse r;
        for (const act_item &a : items(list))
            r.appendActionItem(a);
        const auto back = QDMoreClicksChoice::fromResponse(&r);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->popupValue, 0);
    }
    // And what is not a click list is none.
    ComTavrenholmQDResponse keys;
    for (const act_item &a : items(kKeystrokeQ))
        keys.appendActionItem(a);
    EXPECT_FALSE(QDMoreClicksChoice::fromResponse(&keys));
}

// Help opens the pane's help book at each editor's own section.
TEST_F(PopupEditors, HelpOpensEachEditorsSectionOfTheHelpBook) {
    qd::appkit::ScriptedWorkspace *workspace = use_scripted_workspace();
    ASSERT_TRUE(workspace->registerBooksInBundle(pane_->bundle().path()));
    choose(right_, "keyResponseNameMoreClicks");
    ASSERT_NE(moreClicks(), nullptr);
    moreClicks()->helpButton()->click();
    cancelButton(moreClicks())->click();
    choose(chord_, "keyResponseNamePopUpMenu");
    ASSERT_NE(popUpMenu(), nullptr);
    popUpMenu()->helpButton()->click();
    popUpMenu()->cancel()->click();
    ASSERT_EQ(workspace->requests().size(), 2u);
    EXPECT_THAT(workspace->requests()[0].what,
                ::testing::AllOf(::testing::HasSubstr("Quilldeck Help"),
                                 ::testing::EndsWith("#moreclicks")));
    EXPECT_THAT(workspace->requests()[1].what, ::testing::EndsWith("#popupmenu"));
}

// --- Pop-up menus ---

TEST_F(PopupEditors, AKeystrokeButtonOpensANewMenuOfOneClickAndCancelKeepsTheKeystroke) {
    store(QD_BUTTON_CHORD, kKeystrokeQ, "Quit");
    chord_->onReload();
    choose(chord_, "keyResponseNamePopUpMenu");
    ComTavrenholmQDPopUpMenuSheet *sheet = popUpMenu();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(sheet->sheetIsVisible());
    ASSERT_NE(sheet->menuResponse(), nullptr);
    EXPECT_EQ(sheet->menuResponse()->menuItemCount(), 1u);
    EXPECT_EQ(sheet->browser()->count(), 1);
    EXPECT_EQ(sheet->browser()->item(0)->text(), name("keyResponseNameClick"));
    EXPECT_EQ(sheet->label()->text(), name("keyPopUpMenuDefaultLabel"));
    // The item menu offers the editor's kinds: no do nothing, no menu in a menu.
    ComTavrenholmQDPopUpResponseMenu *kinds = sheet->menuItemResponseMenu();
    EXPECT_EQ(menu_item(kinds, name("keyResponseNamePopUpMenu")), nullptr);
    EXPECT_EQ(menu_item(kinds, name("keyResponseNameDoNothing")), nullptr);
    EXPECT_NE(menu_item(kinds, name("keyResponseNameSeparator")), nullptr);
    EXPECT_EQ(menu_titles(kinds).value(kQDEditorMoreClicksIndex),
              name("keyResponseNameMoreClicks"));
    ASSERT_NE(kinds->selectedItem(), nullptr);
    EXPECT_EQ(kinds->selectedItem()->text(), name("keyResponseNameClick"));
    EXPECT_EQ(kinds->responseTitle(), name("keyResponseNameClick"));
    EXPECT_FALSE(sheet->removeButton()->isEnabled());
    EXPECT_TRUE(sheet->addButton()->isEnabled());
    shot("new-menu", sheet);
    cancelButton(sheet)->click();
    EXPECT_FALSE(sheet->sheetIsRunning());
    EXPECT_EQ(driverSteps(QD_BUTTON_CHORD), kKeystrokeQ);
    EXPECT_EQ(chord_->responseTitle(), "Quit");
}

TEST_F(PopupEditors, ItemsAreAddedUpToTwentyRemovedDownToOneAndMovedWithinTheList) {
    choose(chord_, "keyResponseNamePopUpMenu");
    ComTavrenholmQDPopUpMenuSheet *sheet = popUpMenu();
    ASSERT_NE(sheet, nullptr);
    ComTavrenholmQDResponse *menu = sheet->menuResponse();
    ASSERT_NE(menu, nullptr);
    for (int i = 1; i < 20; ++i) {
        ASSERT_TRUE(sheet->addButton()->isEnabled()) << i;
        sheet->addButton()->click();
        EXPECT_EQ(sheet->selectedMenuItem(), static_cast<unsigned>(i));
        // Each new item is named by its place, to follow it.
        menu->menuItemAtIndex(i)->setLabel(QString("Item %1").arg(i));
    }
    EXPECT_EQ(menu->menuItemCount(), 20u);
    EXPECT_EQ(act_item_ch12(menu->actions()[0]), 20);
    EXPECT_FALSE(sheet->addButton()->isEnabled());
    sheet->onAdd(); // a 21st is refused
    EXPECT_EQ(menu->menuItemCount(), 20u);
    sheet->updateControls();
    EXPECT_EQ(sheet->browser()->count(), 20);
    EXPECT_EQ(sheet->browser()->currentRow(), 19);
    shot("twenty-items", sheet);

    // Step down on the last row and step up on the first change nothing.
    EXPECT_FALSE(sheet->stepDownButton()->isEnabled());
    sheet->onStepDown();
    EXPECT_EQ(sheet->selectedMenuItem(), 19u);
    EXPECT_EQ(menu->menuItemAtIndex(19)->label(), "Item 19");
    sheet->browser()->setCurrentRow(0);
    EXPECT_EQ(sheet->selectedMenuItem(), 0u);
    EXPECT_FALSE(sheet->stepUpButton()->isEnabled());
    sheet->onStepUp();
    EXPECT_EQ(menu->menuItemAtIndex(0)->label(), name("keyResponseNameClick"));
    // Step down: the item and the selection move together.
    sheet->stepDownButton()->click();
    EXPECT_EQ(sheet->selectedMenuItem(), 1u);
    EXPECT_EQ(menu->menuItemAtIndex(0)->label(), "Item 1");
    EXPECT_EQ(menu->menuItemAtIndex(1)->label(), name("keyResponseNameClick"));
    sheet->stepUpButton()->click();
    EXPECT_EQ(sheet->selectedMenuItem(), 0u);
    EXPECT_EQ(menu->menuItemAtIndex(0)->label(), name("keyResponseNameClick"));

    // Removing the last row selects the new last; any other keeps its index.
    sheet->browser()->setCurrentRow(19);
    sheet->removeButton()->click();
    EXPECT_EQ(menu->menuItemCount(), 19u);
    EXPECT_EQ(sheet->selectedMenuItem(), 18u);
    EXPECT_EQ(sheet->browser()->currentItem()->text(), "Item 18");
    sheet->browser()->setCurrentRow(5);
    sheet->removeButton()->click();
    EXPECT_EQ(sheet->selectedMenuItem(), 5u);
    EXPECT_EQ(sheet->activeResponse()->label(), "Item 6");
    EXPECT_EQ(menu->menuItemAtIndex(5)->buttonMenuIndex(), 6);
    while (menu->menuItemCount() > 1)
        sheet->removeButton()->click();
    EXPECT_FALSE(sheet->removeButton()->isEnabled());
    sheet->onRemove(); // the last item stays
    EXPECT_EQ(menu->menuItemCount(), 1u);
    cancelButton(sheet)->click();
}

TEST_F(PopupEditors, TheMoreClicksEntryShowsItsSubviewInsideTheMenuEditor) {
    choose(chord_, "keyResponseNamePopUpMenu");
    ComTavrenholmQDPopUpMenuSheet *sheet = popUpMenu();
    ASSERT_NE(sheet, nullptr);
    auto *inside = qobject_cast<ComTavrenholmQDMoreClicksSubview *>(
        kindSubview("ComTavrenholmQDMoreClicksResponse"));
    ASSERT_NE(inside, nullptr);
    // A second instance, talking to this sheet only.
    ASSERT_NE(moreClicks(), nullptr);
    EXPECT_NE(inside, moreClicks()->moreClicksSubview());
    EXPECT_EQ(sheet->currentSubview(), nullptr); // a plain click has none
    EXPECT_FALSE(inside->isShowing());

    ComTavrenholmQDPopUpResponseMenu *kinds = sheet->menuItemResponseMenu();
    QAction *more = kinds->responseMenu()->actions().value(kQDEditorMoreClicksIndex);
    ASSERT_NE(more, nullptr);
    more->trigger();
    EXPECT_EQ(sheet->currentSubview(), inside);
    EXPECT_TRUE(inside->isShowing());
    EXPECT_TRUE(inside->isVisibleTo(sheet));
    EXPECT_EQ(inside->buttonPopup()->currentData().toInt(), 0);
    for (QCheckBox *box : {inside->shift(), inside->option(), inside->control(), inside->command(),
                           inside->dclick(), inside->drag()})
        EXPECT_FALSE(box->isChecked());
    EXPECT_EQ(kinds->selectedItem(), more);
    EXPECT_TRUE(more->isChecked());
    shot("more-clicks-inside", sheet);

    // The item's own name stays until it is emptied; then the name follows the controls.
    EXPECT_EQ(inside->label()->text(), name("keyResponseNameClick"));
    inside->label()->clear();
    emit inside->label()->textEdited(QString());
    // Its edits reach the item: the label at once, the clicks when the selection moves.
    inside->option()->click();
    inside->dclick()->click();
    EXPECT_EQ(sheet->browser()->item(0)->text(),
              name("keyMoreClicksOption") + name("keyMoreClicksDoubleLeft"));
    sheet->addButton()->click();
    EXPECT_EQ(sheet->selectedMenuItem(), 1u);
    const std::uint16_t option = QD_MOD_OPTION;
    EXPECT_EQ(steps(sheet->menuResponse()->menuItemAtIndex(0)->actions()),
              (std::vector<Step>{
                  {1, 1, 0, option}, {2, 1, 0, option}, {1, 1, 0, option}, {2, 2, 0, option}}));
    // The new item is a plain click again; back on the first, the subview shows its choice.
    sheet->browser()->setCurrentRow(0);
    EXPECT_EQ(sheet->currentSubview(), inside);
    EXPECT_TRUE(inside->option()->isChecked());
    EXPECT_TRUE(inside->dclick()->isChecked());

    // Moved down and up again, the item takes along what its subview shows but had not
    // handed back yet.
    inside->shift()->click();
    sheet->stepDownButton()->click();
    ASSERT_EQ(sheet->selectedMenuItem(), 1u);
    const std::uint16_t shiftOption = QD_MOD_SHIFT | QD_MOD_OPTION;
    const std::vector<Step> shiftOptionDouble{{1, 1, 0, shiftOption},
                                              {2, 1, 0, shiftOption},
                                              {1, 1, 0, shiftOption},
                                              {2, 2, 0, shiftOption}};
    EXPECT_EQ(steps(sheet->menuResponse()->menuItemAtIndex(1)->actions()), shiftOptionDouble);
    EXPECT_TRUE(inside->shift()->isChecked());
    EXPECT_TRUE(inside->option()->isChecked());
    shot("moved-down-with-its-edits", sheet);
    inside->dclick()->click(); // back to a single click, then up again
    sheet->stepUpButton()->click();
    ASSERT_EQ(sheet->selectedMenuItem(), 0u);
    EXPECT_EQ(steps(sheet->menuResponse()->menuItemAtIndex(0)->actions()),
              (std::vector<Step>{{1, 1, 0, shiftOption}, {2, 2, 0, shiftOption}}));
    EXPECT_EQ(steps(sheet->menuResponse()->menuItemAtIndex(1)->actions()),
              (std::vector<Step>{{1, 1}, {2, 2}}));

    // A kind with a canned list replaces the item and hides the subview.
    choose(kinds, "keyResponseNameScrollUp");
    EXPECT_EQ(sheet->currentSubview(), nullptr);
    EXPECT_FALSE(inside->isShowing());
    EXPECT_EQ(sheet->activeResponse()->label(), name("keyResponseNameScrollUp"));
    EXPECT_EQ(
        steps(sheet->activeResponse()->actions()),
        (std::vector<Step>{{QD_ACT_SCROLL, 1, QD_SCROLL_UP}, {QD_ACT_SCROLL, 2, QD_SCROLL_UP}}));
    EXPECT_EQ(kinds->responseTitle(), name("keyResponseNameScrollUp"));
    cancelButton(sheet)->click();
}

// Every kind the item menu offers, in one menu of twenty, stored as one set and read back.
TEST_F(PopupEditors, ATwentyItemMenuOfEveryKindIsStoredReadBackAndRecognised) {
    ScriptedOpenPanelService *panels = nullptr;
    ScopedService<qd::appkit::OpenPanelService> scoped(qd::appkit::set_open_panel_service, [&] {
        auto service = std::make_unique<ScriptedOpenPanelService>();
        panels = service.get();
        return service;
    }());
    const std::string notes = scratch_->home() + "/Documents/Notes.txt";
    std::filesystem::create_directories(std::filesystem::path(notes).parent_path());
    qd::test::write_file(notes, "notes");
    choose(chord_, "keyResponseNamePopUpMenu");
    ComTavrenholmQDPopUpMenuSheet *sheet = popUpMenu();
    ASSERT_NE(sheet, nullptr);
    ComTavrenholmQDPopUpResponseMenu *kinds = sheet->menuItemResponseMenu();
    const char *canned[] = {"keyResponseNameClick",       "keyResponseNameRightClick",
                            "keyResponseNameDouble",      "keyResponseNameDrag",
                            "keyResponseNameScrollUp",    "keyResponseNameScrollDown",
                            "keyResponseNameMouseScroll", "keyResponseNameToggleHorzScroll",
                            "keyResponseNameAppMenu",     "keyResponseNameSeparator"};
    bool first = true;
    const auto next = [&] {
        if (!first)
            sheet->addButton()->click();
        first = false;
    };
    for (const char *key : canned) {
        next();
        choose(kinds, key);
        EXPECT_EQ(kinds->responseTitle(), name(key));
    }
    // More clicks through its subview.
    next();
    kinds->responseMenu()->actions().value(kQDEditorMoreClicksIndex)->trigger();
    auto *inside = qobject_cast<ComTavrenholmQDMoreClicksSubview *>(sheet->currentSubview());
    ASSERT_NE(inside, nullptr);
    inside->buttonPopup()->setCurrentIndex(inside->buttonPopup()->findData(2));
    emit inside->buttonPopup()->activated(inside->buttonPopup()->currentIndex());
    inside->command()->click();
    // The kinds with data, through their own subviews: a web page, a text to paste, a file.
    next();
    choose(kinds, "keyResponseNameLaunchURL");
    auto *web = qobject_cast<ComTavrenholmQDLaunchURLSubview *>(sheet->currentSubview());
    ASSERT_NE(web, nullptr);
    web->url()->setText("https://example.org/");
    emit web->url()->textEdited(web->url()->text());
    next();
    choose(kinds, "keyResponseNamePasteText");
    auto *paste = qobject_cast<ComTavrenholmQDPasteTextSubview *>(sheet->currentSubview());
    ASSERT_NE(paste, nullptr);
    paste->textView()->setPlainText("Kind regards,\nAda");
    // Keystrokes, typed into the keystroke subview.
    next();
    choose(kinds, "keyResponseNameText");
    auto *keys = qobject_cast<ComTavrenholmQDTextSubview *>(sheet->currentSubview());
    ASSERT_NE(keys, nullptr);
    ASSERT_TRUE(keys->threadRunning());
    sheet->activateWindow();
    keys->text()->setFocus();
    ASSERT_TRUE(wait_until([&] { return keys->watchForKeystrokes(); }));
    QTest::keyClick(keys->text(), Qt::Key_Q);
    ASSERT_TRUE(wait_until([&] {
        clock_->advance(0.2);
        return keys->storageBuffer().size() == 1;
    }));
    keys->label()->setText("Quit");
    emit keys->label()->textEdited(keys->label()->text());
    next();
    choose(kinds, "keyResponseNameLaunchFile");
    auto *file = qobject_cast<ComTavrenholmQDLaunchFileSubview *>(sheet->currentSubview());
    ASSERT_NE(file, nullptr);
    // No file yet: nothing can be added, nor the menu stored.
    EXPECT_FALSE(sheet->addButton()->isEnabled());
    EXPECT_FALSE(sheet->ok()->isEnabled());
    // Not named yet: the item menu names its kind instead of going blank.
    EXPECT_EQ(sheet->menuItemResponseMenu()->responseTitle(), name("keyResponseNameLaunchFile"));
    shot("file-item-without-file", sheet);
    file->onBrowse();
    ASSERT_TRUE(panels->pending());
    ASSERT_TRUE(panels->answer(1, {QString::fromStdString(notes)}));
    EXPECT_TRUE(sheet->sheetIsVisible());
    EXPECT_EQ(file->filename()->text(), "Notes.txt");
    // Back from the dialog, the file item's first field has the keyboard again.
    EXPECT_EQ(sheet->focusWidget(), file->preferredFirstResponder());
    EXPECT_TRUE(sheet->addButton()->isEnabled());
    EXPECT_TRUE(sheet->ok()->isEnabled());
    // The rest are plain clicks with names of their own.
    while (sheet->menuResponse()->menuItemCount() < 20) {
        next();
        sheet->activeResponse()->setLabel(
            QString("Click %1").arg(sheet->menuResponse()->menuItemCount()));
    }
    EXPECT_FALSE(sheet->addButton()->isEnabled());
    sheet->label()->setText("Everything");
    emit sheet->label()->textEdited(sheet->label()->text());
    shot("every-kind", sheet);

    // What was built, item by item, before OK sends it.
    struct Built {
        QString label;
        std::vector<Step> steps;
        QByteArray data; // of its first action, when that has any
    };
    const auto dataOf = [](const ComTavrenholmQDResponse *r) {
        if (r->actionCount() == 0)
            return QByteArray();
        const std::int16_t id = ComTavrenholmQDResponse::getActionDataspaceID(r->actions()[0]);
        const QByteArray *data = id == -1 ? nullptr : r->dataspaceWithID(id);
        return data ? *data : QByteArray();
    };
    std::vector<Built> built;
    for (unsigned i = 0; i < 20; ++i) {
        const ComTavrenholmQDResponse *r = sheet->menuResponse()->menuItemAtIndex(i);
        built.push_back({r->label(), steps(r->actions()), dataOf(r)});
    }
    // Each of the data kinds holds its own data.
    EXPECT_EQ(built[11].data, QByteArray("https://example.org/") + '\0');
    EXPECT_EQ(built[12].data, QByteArray("Kind regards,\nAda") + '\0');
    ASSERT_FALSE(built[13].steps.empty());
    EXPECT_EQ(built[13].steps[0].act, QD_ACT_KEYSTROKE);
    EXPECT_EQ(built[13].label, "Quit");
    EXPECT_FALSE(built[14].data.isEmpty());
    sheet->ok()->click();
    EXPECT_FALSE(sheet->sheetIsRunning());
    // Closed, no subview is left showing: the keystroke subview stops watching the keyboard.
    EXPECT_FALSE(keys->isShowing());
    EXPECT_FALSE(keys->threadRunning());

    auto back = ComTavrenholmQDResponse::responseForButtonID(QD_BUTTON_CHORD, 0, 0);
    ASSERT_TRUE(back->loadResponse());
    ASSERT_TRUE(back->isMenuResponse());
    EXPECT_EQ(back->label(), "Everything");
    ASSERT_EQ(back->menuItemCount(), 20u);
    for (unsigned i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const ComTavrenholmQDResponse *r = back->menuItemAtIndex(i);
        EXPECT_EQ(r->label(), built[i].label);
        EXPECT_EQ(dataOf(r), built[i].data);
        // Data actions come back with the driver's dataspace ids: their data is compared.
        std::vector<Step> got = steps(r->actions()), want = built[i].steps;
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t k = 0; k < got.size(); ++k) {
            const std::int16_t id = ComTavrenholmQDResponse::getActionDataspaceID(r->actions()[k]);
            if (id != -1) {
                ASSERT_NE(r->dataspaceWithID(id), nullptr);
                got[k].ch12 = want[k].ch12 = 0;
            }
            EXPECT_EQ(got[k], want[k]);
        }
    }
    // The action-list path sees the same items.
    EXPECT_EQ(driverSteps(QD_BUTTON_CHORD, 2), (std::vector<Step>{{4, 1}, {8, 2}}));

    // The pop-up recognises the menu: its item checked, its name as title.
    ASSERT_NE(chord_->selectedItem(), nullptr);
    EXPECT_EQ(chord_->selectedItem()->text(), name("keyResponseNamePopUpMenu"));
    EXPECT_EQ(chord_->responseTitle(), "Everything");
    shot("chord-pop-up-menu");

    // The agent writes the menu to the user's file; a new agent loads it back into the driver
    // over what the button holds by then.
    const std::string prefs =
        scratch_->home() + "/Library/Preferences/com.tavrenholm.quilldeck.plist";
    std::filesystem::remove(prefs);
    EXPECT_EQ(pane_->writePrefs(), 0);
    ASSERT_TRUE(std::filesystem::exists(prefs));
    store(QD_BUTTON_CHORD, kClick, "Click");
    agent_.reset();
    end_session_agent();
    start_agent();
    ASSERT_TRUE(wait_until([] {
        auto r = ComTavrenholmQDResponse::loadResponseForButtonID(QD_BUTTON_CHORD, 0, 0);
        return r && r->isMenuResponse();
    }));
    auto reloaded = ComTavrenholmQDResponse::responseForButtonID(QD_BUTTON_CHORD, 0, 0);
    ASSERT_TRUE(reloaded->loadResponse());
    ASSERT_EQ(reloaded->menuItemCount(), 20u);
    for (unsigned i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const ComTavrenholmQDResponse *r = reloaded->menuItemAtIndex(i);
        EXPECT_EQ(r->label(), built[i].label);
        EXPECT_EQ(dataOf(r), built[i].data);
        EXPECT_EQ(r->actionCount(), built[i].steps.size());
        if (r->actionCount() == 0 || built[i].steps.empty())
            continue;
        EXPECT_EQ(r->actions()[0].act, built[i].steps[0].act);
        EXPECT_EQ(r->actions()[0].mods, built[i].steps[0].mods);
    }
    chord_->onReload();
    EXPECT_EQ(chord_->responseTitle(), "Everything");

    // Opened again, the editor shows the stored menu, and the more-clicks item as more clicks.
    choose(chord_, "keyResponseNamePopUpMenu");
    ASSERT_TRUE(sheet->sheetIsRunning());
    EXPECT_EQ(sheet->browser()->count(), 20);
    EXPECT_EQ(sheet->label()->text(), "Everything");
    sheet->browser()->setCurrentRow(10);
    EXPECT_EQ(sheet->currentSubview(), inside);
    EXPECT_EQ(inside->buttonPopup()->currentData().toInt(), 2);
    EXPECT_TRUE(inside->command()->isChecked());
    shot("every-kind-again", sheet);
    cancelButton(sheet)->click();
}

// An invalid subview blocks adding, moving to another row and OK; Cancel always works.
TEST_F(PopupEditors, AnInvalidItemBlocksAddMoveAndOKButNotCancel) {
    const std::vector<Step> before = driverSteps(QD_BUTTON_CHORD);
    choose(chord_, "keyResponseNamePopUpMenu");
    ComTavrenholmQDPopUpMenuSheet *sheet = popUpMenu();
    ASSERT_NE(sheet, nullptr);
    sheet->addButton()->click();
    sheet->browser()->setCurrentRow(0);
    ASSERT_EQ(sheet->selectedMenuItem(), 0u);
    // The more-clicks kind's subview stands in for one that can be invalid.
    ComTavrenholmQDResponse *kind = nullptr;
    for (auto *p = qobject_cast<ComTavrenholmQDResponse *>(pane_->responseList()); p;
         p = p->nextResponse())
        if (qobject_cast<ComTavrenholmQDMoreClicksResponse *>(p))
            kind = p;
    ASSERT_NE(kind, nullptr);
    QObject *original = kind->popupSubview();
    auto *checked = new CheckedSubview;
    checked->setParent(sheet->subviewHolder());
    checked->setResponseSheet(sheet);
    kind->setPopupSubview(checked);
    sheet->menuItemResponseMenu()
        ->responseMenu()
        ->actions()
        .value(kQDEditorMoreClicksIndex)
        ->trigger();
    ASSERT_EQ(sheet->currentSubview(), checked);
    EXPECT_FALSE(sheet->addButton()->isEnabled());
    EXPECT_FALSE(sheet->ok()->isEnabled());
    EXPECT_TRUE(sheet->cancel()->isEnabled());
    sheet->browser()->setCurrentRow(1);
    EXPECT_EQ(sheet->selectedMenuItem(), 0u);
    EXPECT_EQ(sheet->browser()->currentRow(), 0);
    sheet->onAdd();
    sheet->onOK();
    EXPECT_EQ(sheet->menuResponse()->menuItemCount(), 2u);
    EXPECT_TRUE(sheet->sheetIsRunning());
    EXPECT_EQ(checked->synchronized, 0);
    // Valid again: moving synchronizes it first.
    checked->valid = true;
    sheet->updateControls();
    EXPECT_TRUE(sheet->addButton()->isEnabled());
    EXPECT_TRUE(sheet->ok()->isEnabled());
    sheet->browser()->setCurrentRow(1);
    EXPECT_EQ(sheet->selectedMenuItem(), 1u);
    EXPECT_EQ(checked->synchronized, 1);
    sheet->browser()->setCurrentRow(0);
    checked->valid = false;
    sheet->updateControls();
    cancelButton(sheet)->click();
    EXPECT_FALSE(sheet->sheetIsRunning());
    EXPECT_EQ(driverSteps(QD_BUTTON_CHORD), before);
    kind->setPopupSubview(original);
    delete checked;
}

// The driver going away under an open editor: OK closes it without a crash; with no driver
// the menu editor does not open (no response block comes back), and the more-clicks editor,
// which reads a missing driver's list as empty like every list read, closes on OK.
TEST_F(PopupEditors, TheDriverGoingAwayUnderAnOpenEditorEndsItCleanly) {
    choose(chord_, "keyResponseNamePopUpMenu");
    ComTavrenholmQDPopUpMenuSheet *sheet = popUpMenu();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(sheet->sheetIsRunning());
    sheet->addButton()->click();
    driver_.reset();
    sheet->ok()->click();
    EXPECT_FALSE(sheet->sheetIsRunning());
    EXPECT_EQ(sheet->menuResponse(), nullptr);
    const QString title = chord_->responseTitle();
    choose(chord_, "keyResponseNamePopUpMenu");
    EXPECT_FALSE(sheet->sheetIsRunning());
    EXPECT_EQ(chord_->responseTitle(), title);
    choose(right_, "keyResponseNameMoreClicks");
    ASSERT_NE(moreClicks(), nullptr);
    if (moreClicks()->sheetIsRunning())
        moreClicks()->ok()->click();
    EXPECT_FALSE(moreClicks()->sheetIsRunning());
}

TEST_F(PopupEditors, AMenuInsideAMenuItemIsRefusedAndNothingIsStored) {
    auto menu = ComTavrenholmQDResponse::responseForButtonID(QD_BUTTON_CHORD, 0, 0);
    ASSERT_TRUE(menu->appendActionItem(act_item_make(QD_ACT_POPUP_MENU, 1)));
    ASSERT_TRUE(menu->insertMenuItem(std::make_unique<ComTavrenholmQDClickResponse>(), 0));
    // A menu as an item, inserted or put in place of one, is refused.
    const auto inner = [] {
        auto r = std::make_unique<ComTavrenholmQDResponse>();
        r->appendActionItem(act_item_make(QD_ACT_POPUP_MENU, 1));
        return r;
    };
    EXPECT_FALSE(menu->insertMenuItem(inner(), 1));
    EXPECT_FALSE(menu->replaceMenuItemAtIndex(0, inner()));
    EXPECT_EQ(menu->menuItemCount(), 1u);
    // An item turned into a menu afterwards stops the store before anything is sent.
    ComTavrenholmQDResponse *only = menu->menuItemAtIndex(0);
    only->emptyActionList();
    only->appendActionItem(act_item_make(QD_ACT_POPUP_MENU, 1));
    const std::vector<Step> before = driverSteps(QD_BUTTON_CHORD);
    EXPECT_FALSE(menu->storeResponse());
    EXPECT_EQ(driverSteps(QD_BUTTON_CHORD), before);

    // The editor keeps its item when handed a menu.
    choose(chord_, "keyResponseNamePopUpMenu");
    ComTavrenholmQDPopUpMenuSheet *sheet = popUpMenu();
    ASSERT_NE(sheet, nullptr);
    sheet->setActiveResponse(inner().get());
    EXPECT_EQ(steps(sheet->activeResponse()->actions()), kClick);
    sheet->ok()->click();
    EXPECT_EQ(driverSteps(QD_BUTTON_CHORD, 1), kClick);
}

} // namespace
} // namespace qd::pane_test
