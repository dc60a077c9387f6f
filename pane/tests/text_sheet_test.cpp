// The keystroke editor, opened from a real button's pop-up against the real driver and agent:
// keys typed into its field as Qt key events, recorded by its watching thread through the
// keyboard map, stored in the driver and recognised by the pop-up again.
#include "pane_test_fixture.h"

#include "qd_device_response.h"
#include "qd_physical_keys.h"
#include "qd_response_kinds.h"
#include "qd_text_sheet.h"

#include <QAction>
#include <QMenu>
#include <QShortcut>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace qd::pane_test {
namespace {

using qd::appkit::testing::wait_until;

const qd::driver::HardwareIdentity kPip2{0, 0x7A3D, 0x0B21, 0};
constexpr std::int32_t kPip2UniqueID = 2101;

std::vector<act_item> driverList(std::uint8_t button) {
    int count = -1;
    auto list = ComTavrenholmQDResponse::fetchActionList(button, 0, 0, &count);
    EXPECT_GE(count, 0);
    return list;
}

act_item keystroke(std::uint16_t key, std::uint8_t mods) {
    return act_item_make(QD_ACT_KEYSTROKE, 2, key, mods);
}

struct Recorded {
    std::uint16_t key;
    std::uint8_t mods;
    bool operator==(const Recorded &) const = default;
};
std::ostream &operator<<(std::ostream &os, const Recorded &r) {
    return os << "(" << r.key << ", 0x" << std::hex << int(r.mods) << std::dec << ")";
}

class TextSheet : public PaneTest {
protected:
    void SetUp() override {
        PaneTest::SetUp();
        std::string error;
        ASSERT_TRUE(qd::driver::install_test_plugins({kPip2}, &error)) << error;
        start_driver();
        start_agent();
        control({"attach", "--vendor", "7a3d", "--product", "b21", "--interface", "0"});
        ComTavrenholmQDPrefsPane *pane = open_pane();
        ASSERT_NE(pane, nullptr);
        ASSERT_TRUE(wait_until([&] { return pane->activeDevice() == kPip2UniqueID; }));
        ASSERT_NE(pane->deviceNib(), nullptr);
        auto *view = qobject_cast<ComTavrenholmQDDeviceButtonsView *>(pane->deviceNib()->buttons());
        ASSERT_NE(view, nullptr);
        right_ = view->outlet("right");
        ASSERT_NE(right_, nullptr);
    }
    void TearDown() override {
        if (sheet_ && sheet_->sheetIsRunning())
            sheet_->reject();
        qd::carbon::release_posted_keys();
        PaneTest::TearDown();
    }

    QString name(const char *key) const { return pane_->loadQDString(key); }

    QAction *keystrokesItem() const {
        for (QAction *a : right_->responseMenu()->actions())
            if (a->text() == name("keyResponseNameText"))
                return a;
        return nullptr;
    }

    // Chooses Keystrokes… from the right button's pop-up; the editor comes up with its field
    // holding the keyboard.
    void openEditor() {
        QAction *item = keystrokesItem();
        ASSERT_NE(item, nullptr);
        item->trigger();
        QCoreApplication::processEvents();
        sheet_ = qobject_cast<ComTavrenholmQDTextSheet *>(pane_->editorSheet("textSheet"));
        ASSERT_NE(sheet_, nullptr);
        ASSERT_TRUE(sheet_->isVisible());
        subview_ = sheet_->textSubview();
        ASSERT_NE(subview_, nullptr);
        ASSERT_TRUE(subview_->threadRunning());
        sheet_->activateWindow();
        subview_->text()->setFocus();
        ASSERT_TRUE(wait_until([&] { return subview_->watchForKeystrokes(); }));
    }

    std::vector<Recorded> recorded() const {
        std::vector<Recorded> out;
        for (const auto &e : subview_->storageBuffer()) {
            Recorded r{};
            EXPECT_TRUE(e.keycode(&r.key, &r.mods));
            out.push_back(r);
        }
        return out;
    }

    // Lets the watching thread see the keyboard and the editor's timer move what it found.
    void settle() {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        clock_->advance(0.2);
    }
    // Types one key (down and up) as the field receives it, and waits until the buffer has
    // `expect` items (or, when refused, gives the thread time to see it).
    void type(Qt::Key key, Qt::KeyboardModifiers mods, std::size_t expect) {
        QWidget *field = subview_->text();
        QTest::keyClick(field, key, mods);
        if (expect == subview_->storageBuffer().size()) {
            settle();
        } else {
            EXPECT_TRUE(wait_until([&] {
                clock_->advance(0.2);
                return subview_->storageBuffer().size() == expect;
            })) << "key "
                << key;
        }
        EXPECT_EQ(subview_->storageBuffer().size(), expect) << "key " << key;
    }

    ComTavrenholmQDDeviceResponse *right_ = nullptr;
    QPointer<ComTavrenholmQDTextSheet> sheet_;
    QPointer<ComTavrenholmQDTextSubview> subview_;
};

// Cmd+Q (Super+Q here) typed into the field is one keystroke; no shortcut of the window sees
// it. OK stores it in the driver and the pop-up recognises it by its generated label.
TEST_F(TextSheet, ACommandQIsRecordedStoredAndRecognised) {
    int quits = 0;
    QShortcut quit(QKeySequence(Qt::META | Qt::Key_Q), window_.get());
    quit.setContext(Qt::ApplicationShortcut);
    QObject::connect(&quit, &QShortcut::activated, [&] { ++quits; });

    openEditor();
    EXPECT_TRUE(subview_->storageBuffer().empty());
    EXPECT_FALSE(sheet_->ok()->isEnabled());
    EXPECT_EQ(subview_->info()->text(), "0 of 512 keystrokes");
    shot("empty", sheet_);

    type(Qt::Key_Q, Qt::MetaModifier, 1);
    EXPECT_EQ(recorded(), (std::vector<Recorded>{{12, QD_MOD_CMD}}));
    EXPECT_EQ(quits, 0);
    EXPECT_TRUE(sheet_->isVisible());
    EXPECT_TRUE(sheet_->ok()->isEnabled());
    EXPECT_EQ(subview_->text()->toPlainText(), "Super+Q ");
    EXPECT_EQ(subview_->label()->text(), "Super+Q ");
    EXPECT_EQ(subview_->info()->text(), "1 of 512 keystrokes");
    shot("command-q", sheet_);

    sheet_->ok()->click();
    EXPECT_FALSE(sheet_->isVisible());
    EXPECT_FALSE(subview_->threadRunning());
    const std::vector<act_item> stored = driverList(QD_BUTTON_RIGHT);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].act, QD_ACT_KEYSTROKE);
    EXPECT_EQ(stored[0].act_seq, 2);
    EXPECT_EQ(act_item_ch12(stored[0]), 12);
    EXPECT_EQ(stored[0].mods, QD_MOD_CMD);
    EXPECT_EQ(stored[0].extra_info, 0u);
    auto back = ComTavrenholmQDResponse::loadActionForButtonID(QD_BUTTON_RIGHT, 0, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->label(), "Super+Q ");
    ASSERT_NE(right_->selectedItem(), nullptr);
    EXPECT_EQ(right_->selectedItem()->text(), name("keyResponseNameText"));
    EXPECT_TRUE(right_->selectedItem()->isChecked());
    EXPECT_EQ(right_->responseTitle(), "Super+Q ");
    shot("stored");

    // Pressed, the button types it.
    const std::string before = control({"log"});
    control({"click", "1"});
    ASSERT_TRUE(wait_until(
        [&] { return control({"log"}).find("keystroke", before.size()) != std::string::npos; }));
    EXPECT_THAT(control({"log"}).substr(before.size()),
                ::testing::HasSubstr("keystroke key=12 mods=0x8\n"));

    // Opened again, the editor shows what the button holds.
    openEditor();
    EXPECT_EQ(recorded(), (std::vector<Recorded>{{12, QD_MOD_CMD}}));
    EXPECT_EQ(subview_->label()->text(), "Super+Q ");
    EXPECT_TRUE(sheet_->ok()->isEnabled());
}

TEST_F(TextSheet, EveryModifierIsRecordedWithItsKey) {
    openEditor();
    struct Case {
        Qt::KeyboardModifiers qt;
        std::uint8_t mods;
    };
    const Case cases[] = {
        {Qt::NoModifier, 0},
        {Qt::ShiftModifier, QD_MOD_SHIFT},
        {Qt::ControlModifier, QD_MOD_CTRL},
        {Qt::AltModifier, QD_MOD_OPTION},
        {Qt::MetaModifier, QD_MOD_CMD},
        {Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier,
         QD_MOD_SHIFT | QD_MOD_CTRL | QD_MOD_OPTION | QD_MOD_CMD},
    };
    std::vector<Recorded> expected;
    for (const Case &c : cases) {
        type(Qt::Key_A, c.qt, expected.size() + 1);
        expected.push_back({0, c.mods});
    }
    // Caps Lock is held as a key; the right-hand keys are keys of their own.
    QTest::keyPress(subview_->text(), Qt::Key_CapsLock);
    type(Qt::Key_F5, Qt::NoModifier, expected.size() + 1);
    QTest::keyRelease(subview_->text(), Qt::Key_CapsLock);
    expected.push_back({96, QD_MOD_CAPSLOCK});
    type(Qt::Key_Return, Qt::NoModifier, expected.size() + 1);
    expected.push_back({36, 0});
    type(Qt::Key_Escape, Qt::NoModifier, expected.size() + 1);
    expected.push_back({53, 0});
    type(Qt::Key_1, Qt::KeypadModifier, expected.size() + 1);
    expected.push_back({83, 0});
    EXPECT_EQ(recorded(), expected);
    // Return and Escape were keys to record: the sheet is still up.
    EXPECT_TRUE(sheet_->isVisible());
    EXPECT_EQ(subview_->text()->toPlainText(),
              "A Shift+A Ctrl+A Alt+A Super+A Super+Alt+Ctrl+Shift+A Caps Lock+F5 Return Esc "
              "Keypad 1 ");
    // The generated label keeps to 30 characters and says that it stops short.
    EXPECT_EQ(subview_->label()->text(), "A Shift+A Ctrl+A Alt+A ...");
    shot("every-modifier", sheet_);
    QFont larger = sheet_->font();
    larger.setPointSizeF(larger.pointSizeF() + 1);
    sheet_->setFont(larger);
    QCoreApplication::processEvents();
    shot("every-modifier-larger-font", sheet_);

    // Every key code has its name in the strings table.
    for (int code = 0; code < 128; ++code) {
        const QString key = QStringLiteral("keyCodeName%1").arg(code);
        EXPECT_NE(pane_->loadQDString(key), key);
    }

    sheet_->ok()->click();
    const std::vector<act_item> stored = driverList(QD_BUTTON_RIGHT);
    ASSERT_EQ(stored.size(), expected.size());
    for (std::size_t i = 0; i < stored.size(); ++i) {
        EXPECT_EQ(act_item_ch12(stored[i]), expected[i].key) << i;
        EXPECT_EQ(stored[i].mods, expected[i].mods) << i;
    }
}

// Every place of a PC keyboard is a key code of the extended keyboard (each has a name: see
// EveryModifierIsRecordedWithItsKey), and the places are the kernel's.
TEST(PhysicalKeys, EveryPlaceIsAKnownKeyCode) {
    int places = 0;
    for (quint32 scan = 0; scan < 256 + 8; ++scan) {
        const auto code = qd_key_code_for_scan_code(scan);
        if (!code)
            continue;
        ++places;
        EXPECT_LT(*code, 128) << scan;
    }
    EXPECT_GT(places, 100);
    struct Case {
        quint32 evdev;
        std::optional<std::uint16_t> code;
    };
    for (const Case &c : {Case{1, 53}, Case{30, 0}, Case{39, 41}, Case{86, 10}, Case{103, 126},
                          Case{97, qd::carbon::kVK_Control}, Case{125, qd::carbon::kVK_Command},
                          Case{0, std::nullopt}, Case{240, std::nullopt}})
        EXPECT_EQ(qd_key_code_for_scan_code(c.evdev + 8), c.code) << "evdev " << c.evdev;
    EXPECT_EQ(qd_key_code_for_scan_code(3), std::nullopt); // below the offset
}

// Keys of a German keyboard as X reports them: each with its place (the scan code, evdev code
// + 8) and the character the layout gives it. Recorded by place, named as the layout prints
// them, and each comes up again however its release is reported.
TEST_F(TextSheet, KeysOfAnotherLayoutAreRecordedByTheirPlace) {
    qd_forget_layout_key_names();
    openEditor();
    QWidget *field = subview_->text();
    const auto send = [field](QEvent::Type type, int key, Qt::KeyboardModifiers mods, quint32 scan,
                              const QString &text) {
        QKeyEvent event(type, key, mods, scan, 0, 0, text);
        QCoreApplication::sendEvent(field, &event);
    };
    const auto wait_for = [&](std::size_t count) {
        EXPECT_TRUE(wait_until([&] {
            clock_->advance(0.2);
            return subview_->storageBuffer().size() == count;
        }));
    };
    constexpr quint32 kSemicolonPlace = 39 + 8, kSevenPlace = 8 + 8, kShiftPlace = 42 + 8,
                      kAPlace = 30 + 8, kMinusPlace = 12 + 8;
    // ö, where the US layout has ";"; and ß where it has "-".
    send(QEvent::KeyPress, Qt::Key_Odiaeresis, Qt::NoModifier, kSemicolonPlace, "ö");
    send(QEvent::KeyRelease, Qt::Key_Odiaeresis, Qt::NoModifier, kSemicolonPlace, "ö");
    wait_for(1);
    send(QEvent::KeyPress, Qt::Key_ssharp, Qt::NoModifier, kMinusPlace, "ß");
    send(QEvent::KeyRelease, Qt::Key_ssharp, Qt::NoModifier, kMinusPlace, "ß");
    wait_for(2);
    // "/" is Shift+7; Shift let go first, the 7 comes up as "7".
    send(QEvent::KeyPress, Qt::Key_Shift, Qt::NoModifier, kShiftPlace, "");
    send(QEvent::KeyPress, Qt::Key_Slash, Qt::ShiftModifier, kSevenPlace, "/");
    wait_for(3);
    send(QEvent::KeyRelease, Qt::Key_Shift, Qt::ShiftModifier, kShiftPlace, "");
    send(QEvent::KeyRelease, Qt::Key_7, Qt::NoModifier, kSevenPlace, "7");
    settle();
    // Up again: pressed once more, it is recorded once more.
    send(QEvent::KeyPress, Qt::Key_7, Qt::NoModifier, kSevenPlace, "7");
    send(QEvent::KeyRelease, Qt::Key_7, Qt::NoModifier, kSevenPlace, "7");
    wait_for(4);
    send(QEvent::KeyPress, Qt::Key_A, Qt::ShiftModifier, kAPlace, "A");
    send(QEvent::KeyRelease, Qt::Key_A, Qt::ShiftModifier, kAPlace, "A");
    wait_for(5);
    EXPECT_EQ(recorded(), (std::vector<Recorded>{
                              {41, 0}, {27, 0}, {26, QD_MOD_SHIFT}, {26, 0}, {0, QD_MOD_SHIFT}}));
    EXPECT_EQ(subview_->text()->toPlainText(), "Ö ß Shift+7 7 Shift+A ");
    shot("german-keys", sheet_);
    sheet_->ok()->click();
    const std::vector<act_item> stored = driverList(QD_BUTTON_RIGHT);
    ASSERT_EQ(stored.size(), 5u);
    EXPECT_EQ(act_item_ch12(stored[0]), 41);
    EXPECT_EQ(right_->responseTitle().toStdString(), "Ö ß Shift+7 7 Shift+A ");
    qd_forget_layout_key_names();
}

TEST_F(TextSheet, AHeldKeyIsOneKeystrokeAndPressedAgainAnother) {
    openEditor();
    QWidget *field = subview_->text();
    QTest::keyPress(field, Qt::Key_B);
    ASSERT_TRUE(wait_until([&] {
        clock_->advance(0.2);
        return subview_->storageBuffer().size() == 1;
    }));
    // Held: auto-repeats come, the key stays one keystroke.
    for (int i = 0; i < 3; ++i) {
        QKeyEvent repeat(QEvent::KeyPress, Qt::Key_B, Qt::NoModifier, "b", true);
        QCoreApplication::sendEvent(field, &repeat);
        settle();
    }
    EXPECT_EQ(subview_->storageBuffer().size(), 1u);
    QTest::keyRelease(field, Qt::Key_B);
    settle();
    type(Qt::Key_B, Qt::NoModifier, 2);
    EXPECT_EQ(recorded(), (std::vector<Recorded>{{11, 0}, {11, 0}}));
}

TEST_F(TextSheet, DeleteTabAndTheInsertMenu) {
    openEditor();
    for (Qt::Key k : {Qt::Key_A, Qt::Key_S, Qt::Key_D, Qt::Key_F})
        type(k, Qt::NoModifier, subview_->storageBuffer().size() + 1);
    // Delete with nothing selected takes the keystroke before the caret.
    type(Qt::Key_Backspace, Qt::NoModifier, 3);
    EXPECT_EQ(recorded(), (std::vector<Recorded>{{0, 0}, {1, 0}, {2, 0}}));
    // A selection is whole keystrokes, however it was dragged; Delete removes it.
    subview_->text()->setSelectedRange({1, 2}); // from the middle of "A " into "S "
    EXPECT_EQ(subview_->text()->selectedRange(), (QDTextRange{0, 2}));
    // Dragged with the mouse from inside "A " to inside "D ": A and S, once the button is up.
    ComTavrenholmQDKeystrokesTextView *field = subview_->text();
    const auto at = [field](int position) {
        QTextCursor c(field->document());
        c.setPosition(position);
        return field->cursorRect(c).center();
    };
    QTest::mousePress(field->viewport(), Qt::LeftButton, {}, at(1));
    QTest::mouseMove(field->viewport(), at(5));
    QTest::mouseRelease(field->viewport(), Qt::LeftButton, {}, at(5));
    EXPECT_EQ(field->selectedRange(), (QDTextRange{0, 4}));
    subview_->text()->setSelectedRange({2, 3}); // "S " and the start of "D "
    EXPECT_EQ(subview_->text()->selectedRange(), (QDTextRange{2, 2}));
    type(Qt::Key_Backspace, Qt::NoModifier, 2);
    EXPECT_EQ(recorded(), (std::vector<Recorded>{{0, 0}, {2, 0}}));
    // Delete and Tab from the Insert menu are keystrokes, inserted where the caret is: where
    // the selection was.
    qd::appkit::PopUpButton *insert = subview_->insert();
    insert->choose(insert->itemWithTag(1));
    insert->choose(insert->itemWithTag(7));
    EXPECT_EQ(recorded(),
              (std::vector<Recorded>{{0, 0}, {51, 0}, {48, QD_MOD_CMD | QD_MOD_SHIFT}, {2, 0}}));
    EXPECT_EQ(subview_->text()->toPlainText(), "A Delete Super+Shift+Tab D ");
    shot("inserted", sheet_);
    // The field's own Tab leaves it and records nothing; Alt+Tab is a keystroke.
    subview_->text()->setFocus();
    ASSERT_TRUE(wait_until([&] { return subview_->watchForKeystrokes(); }));
    type(Qt::Key_Tab, Qt::AltModifier, 5);
    EXPECT_EQ(recorded()[3], (Recorded{48, QD_MOD_OPTION}));
    QTest::keyClick(subview_->text(), Qt::Key_Tab);
    EXPECT_FALSE(subview_->text()->hasFocus());
    EXPECT_FALSE(subview_->watchForKeystrokes());
    settle();
    EXPECT_EQ(subview_->storageBuffer().size(), 5u);
    shot("tabbed-out", sheet_);
}

TEST_F(TextSheet, The513thKeystrokeIsNotRecorded) {
    auto full = ComTavrenholmQDResponse::responseForButtonID(QD_BUTTON_RIGHT, 0, 0);
    for (int i = 0; i < kQDTextMaxKeystrokes - 1; ++i)
        full->appendActionItem(keystroke(static_cast<std::uint16_t>(i % 50), 0));
    full->setLabel("Many keys");
    ASSERT_TRUE(full->storeActionList());
    right_->onReload();
    openEditor();
    ASSERT_EQ(subview_->storageBuffer().size(), 511u);
    EXPECT_EQ(subview_->label()->text(), "Many keys");
    type(Qt::Key_Z, Qt::NoModifier, 512);
    type(Qt::Key_X, Qt::NoModifier, 512);
    EXPECT_EQ(recorded().back(), (Recorded{6, 0}));
    EXPECT_EQ(subview_->info()->text(), "512 of 512 keystrokes");
    // The menu's keystrokes are refused too.
    subview_->insert()->choose(subview_->insert()->itemWithTag(2));
    EXPECT_EQ(subview_->storageBuffer().size(), 512u);
    shot("full", sheet_);
    sheet_->ok()->click();
    EXPECT_EQ(driverList(QD_BUTTON_RIGHT).size(), 512u);
    // The user's label stayed.
    EXPECT_EQ(right_->responseTitle(), "Many keys");
}

TEST_F(TextSheet, OnlyTheEmptyMarkerOpensEmptyAndCancelStoresNothing) {
    auto marker = ComTavrenholmQDResponse::responseForButtonID(QD_BUTTON_RIGHT, 0, 0);
    marker->appendActionItem(keystroke(0xFFFF, 0));
    ASSERT_TRUE(marker->storeActionList());
    right_->onReload();
    openEditor();
    EXPECT_TRUE(subview_->storageBuffer().empty());
    EXPECT_FALSE(sheet_->ok()->isEnabled());
    type(Qt::Key_M, Qt::NoModifier, 1);
    EXPECT_TRUE(sheet_->ok()->isEnabled());
    // Cancel: the driver keeps the marker.
    QTest::keyClick(subview_->text(), Qt::Key_Tab);
    QTest::keyClick(sheet_, Qt::Key_Escape);
    EXPECT_FALSE(sheet_->isVisible());
    const std::vector<act_item> stored = driverList(QD_BUTTON_RIGHT);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(act_item_ch12(stored[0]), 0xFFFF);
}

TEST_F(TextSheet, AGeneratedLabelFollowsTheKeysAndATypedOneStays) {
    openEditor();
    type(Qt::Key_C, Qt::ControlModifier, 1);
    EXPECT_EQ(subview_->label()->text(), "Ctrl+C ");
    type(Qt::Key_V, Qt::ControlModifier, 2);
    EXPECT_EQ(subview_->label()->text(), "Ctrl+C Ctrl+V ");
    type(Qt::Key_Backspace, Qt::NoModifier, 1);
    EXPECT_EQ(subview_->label()->text(), "Ctrl+C ");

    QTest::keyClicks(subview_->label(), "Copy");
    EXPECT_EQ(sheet_->activeResponse()->label(), "Ctrl+C Copy");
    // The field holds no more than the driver keeps.
    subview_->label()->clear();
    QTest::keyClicks(subview_->label(), QString(40, 'x'));
    EXPECT_EQ(sheet_->activeResponse()->label(), QString(31, 'x'));
    subview_->label()->clear();
    QTest::keyClicks(subview_->label(), "Copy");
    subview_->text()->setFocus();
    ASSERT_TRUE(wait_until([&] { return subview_->watchForKeystrokes(); }));
    type(Qt::Key_X, Qt::ControlModifier, 2);
    EXPECT_EQ(subview_->label()->text(), "Copy");
    shot("typed-label", sheet_);
    sheet_->ok()->click();
    auto back = ComTavrenholmQDResponse::loadActionForButtonID(QD_BUTTON_RIGHT, 0, 0);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->label(), "Copy");
    EXPECT_EQ(back->actionCount(), 2u);
    EXPECT_EQ(right_->responseTitle(), "Copy");
}

// A list the editor did not make (a click) opens empty and is replaced only on OK.
TEST_F(TextSheet, AnotherKindOpensEmpty) {
    openEditor();
    EXPECT_TRUE(subview_->storageBuffer().empty());
    EXPECT_EQ(sheet_->activeResponse()->actionCount(), 1u);
    sheet_->reject();
    EXPECT_EQ(driverList(QD_BUTTON_RIGHT).size(), 2u);
}

// The buffer's rules for what the watching thread (unforced) and the Insert menu (forced) put in,
// on a buffer of A S: which keys are ignored, what Delete takes, what a range replaces.
TEST(TextSubviewBuffer, WhatAnInsertionDoes) {
    using Entry = ComTavrenholmQDTextStorageEntry;
    struct Case {
        const char *what;
        std::uint16_t key;
        std::uint8_t mods;
        QDTextRange at;
        bool force;
        QDTextRange result;
        std::vector<Recorded> buffer;
    };
    const Recorded a{0, 0}, s{1, 0};
    const std::vector<Case> cases{
        {"plain Tab", 48, 0, {2, 0}, false, {2, 0}, {a, s}},
        {"Shift+Tab", 48, QD_MOD_SHIFT, {1, 1}, false, {1, 1}, {a, s}},
        {"Ctrl+Tab", 48, QD_MOD_CTRL, {2, 0}, false, {2, 0}, {a, s}},
        {"Shift+Ctrl+Tab", 48, QD_MOD_SHIFT | QD_MOD_CTRL, {2, 0}, false, {2, 0}, {a, s}},
        {"Cmd+Tab", 48, QD_MOD_CMD, {2, 0}, false, {2, 0}, {a, s}},
        {"Cmd+Shift+Tab", 48, QD_MOD_CMD | QD_MOD_SHIFT, {2, 0}, false, {2, 0}, {a, s}},
        {"Option+Tab", 48, QD_MOD_OPTION, {2, 0}, false, {3, 0}, {a, s, {48, QD_MOD_OPTION}}},
        {"Tab from the menu", 48, 0, {0, 0}, true, {1, 0}, {{48, 0}, a, s}},
        {"Delete at the start", 51, 0, {0, 0}, false, {0, 0}, {a, s}},
        {"Delete after S", 51, 0, {2, 0}, false, {1, 0}, {a}},
        {"Delete over both", 51, 0, {0, 2}, false, {0, 0}, {}},
        {"Delete from the menu", 51, 0, {1, 0}, true, {2, 0}, {a, {51, 0}, s}},
        {"Shift+Delete", 51, QD_MOD_SHIFT, {1, 0}, false, {2, 0}, {a, {51, QD_MOD_SHIFT}, s}},
        {"a key over A", 7, 0, {0, 1}, false, {1, 0}, {{7, 0}, s}},
        {"a key past the end", 7, 0, {9, 3}, false, {3, 0}, {a, s, {7, 0}}},
    };
    qd::appkit::testing::ensure_gui_application();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ComTavrenholmQDTextSubview subview;
        subview.insertKeystroke(Entry::textStorageEntryWithKeycode(0, 0), {0, 0}, true);
        subview.insertKeystroke(Entry::textStorageEntryWithKeycode(1, 0), {1, 0}, true);
        EXPECT_EQ(subview.insertKeystroke(Entry::textStorageEntryWithKeycode(c.key, c.mods), c.at,
                                          c.force),
                  c.result);
        std::vector<Recorded> buffer;
        for (const Entry &e : subview.storageBuffer()) {
            Recorded r{};
            e.keycode(&r.key, &r.mods);
            buffer.push_back(r);
        }
        EXPECT_EQ(buffer, c.buffer);
    }
}

// The pane goes away while the editor records: the sheet and its thread go with it, and a
// second editor session afterwards starts clean.
TEST_F(TextSheet, ThePaneClosingWhileRecordingEndsTheThread) {
    openEditor();
    QTest::keyPress(subview_->text(), Qt::Key_K);
    close_pane();
    EXPECT_TRUE(sheet_.isNull());
    EXPECT_TRUE(subview_.isNull());
    qd::carbon::release_posted_keys();

    ComTavrenholmQDPrefsPane *pane = open_pane();
    ASSERT_NE(pane, nullptr);
    ASSERT_TRUE(wait_until([&] { return pane->deviceNib() != nullptr; }));
    right_ = qobject_cast<ComTavrenholmQDDeviceButtonsView *>(pane->deviceNib()->buttons())
                 ->outlet("right");
    ASSERT_NE(right_, nullptr);
    openEditor();
    type(Qt::Key_K, Qt::NoModifier, 1);
    sheet_->ok()->click();
    EXPECT_EQ(driverList(QD_BUTTON_RIGHT).size(), 1u);
}

} // namespace
} // namespace qd::pane_test
