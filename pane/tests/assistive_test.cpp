// The pane worked as an assistive technology works it: over AT-SPI, against the pane in a real
// window on an X server of the test's own. Each control must do through its accessible actions
// and text what it does through the mouse and keyboard.
#include "settings_tabs_fixture.h"

#include "qd_accel_tab.h"
#include "qd_launch_sheets.h"
#include "qd_response.h"
#include "qd_scrolling_tab.h"
#include "qd_xvfb.h"

#include <QAccessible>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <unistd.h>

namespace qd::pane_test {
namespace {

using qd::appkit::testing::wait_until;

class Assistive : public SettingsTabsTest {
protected:
    static void SetUpTestSuite() {
        // Before the application exists: it picks its platform and the accessibility bus once.
        // (The private bus clears the outer session's display: it comes first.)
        ASSERT_TRUE(qd::session::testing::use_private_session_bus());
        xvfb_ = new qd::test::Xvfb();
        ASSERT_TRUE(xvfb_->running()) << xvfb_->error();
        ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1", 1);
        // The session bus starts the accessibility bus (at-spi-bus-launcher) when asked for it;
        // asked now, it is there when the application looks for it.
        qd::session::testing::ChildProcess ask;
        ASSERT_TRUE(ask.start({"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus",
                               "/org/a11y/bus", "org.a11y.Bus.GetAddress"}));
        std::string line;
        ASSERT_TRUE(ask.read_line(line, 10000)) << "no accessibility bus (at-spi2-core)";
        ask.stop();
        PaneTest::SetUpTestSuite();
    }
    static void TearDownTestSuite() {
        PaneTest::TearDownTestSuite();
        delete xvfb_;
        xvfb_ = nullptr;
    }

    // The name an assistive technology reads for the widget.
    static QString nameOf(QWidget *widget) {
        QAccessibleInterface *a11y = QAccessible::queryAccessibleInterface(widget);
        return a11y ? a11y->text(QAccessible::Name) : QString();
    }

    // Runs the AT-SPI client on one widget of this process; its answer ("ok checked", ...).
    static std::string atspi(const std::string &role, const QString &name, const std::string &verb,
                             const std::string &argument = {}) {
        std::vector<std::string> argv{
            "/usr/bin/python3",         std::string(QD_SOURCE_DIR) + "/pane/tests/atspi_act.py",
            std::to_string(::getpid()), role,
            name.toStdString(),         verb};
        if (!argument.empty())
            argv.push_back(argument);
        qd::session::testing::ChildProcess client;
        if (!client.start(argv))
            return "error: the AT-SPI client did not start";
        std::string line;
        // The client's calls are answered by this process: its events run while it waits.
        if (!wait_until([&] { return client.read_line(line, 10); }, 30000))
            line = "error: no answer from the AT-SPI client";
        client.stop();
        return line;
    }

    struct ScrollRecord {
        std::uint8_t speed, reserved;
        std::uint16_t flags;
    };
    ScrollRecord scrollRecord() {
        ScrollRecord r{};
        EXPECT_EQ(pane_->driverAccessAppData(QD_ADATA_SCROLL_SETTINGS, 2, &r, sizeof r), 4);
        return r;
    }

    static qd::test::Xvfb *xvfb_;
};

qd::test::Xvfb *Assistive::xvfb_ = nullptr;

TEST_F(Assistive, RadiosCheckBoxesTabsAndSlidersActOnTheirValue) {
    ASSERT_NE(open_pane_with_layouts(), nullptr);
    ASSERT_TRUE(attach(kStagedDevices[1])); // Orbit 4: a ring
    ASSERT_TRUE(select_tab("scrollingTab"));
    auto *t = find<ComTavrenholmQDScrollingTabView>("scrollingTab");
    ASSERT_NE(t, nullptr);
    QRadioButton *up = t->scrollClockwiseIsUp(), *down = t->scrollClockwiseIsDown();
    ASSERT_TRUE(up->isChecked());
    ASSERT_TRUE(scrollRecord().flags & QD_SCROLL_SET_CLOCKWISE_IS_UP);

    // Toggled, the radio that was off turns on, the other off, and the driver follows.
    EXPECT_EQ(atspi("radio button", nameOf(down), "toggle"), "ok checked");
    EXPECT_TRUE(
        wait_until([&] { return !(scrollRecord().flags & QD_SCROLL_SET_CLOCKWISE_IS_UP); }));
    EXPECT_TRUE(down->isChecked());
    EXPECT_FALSE(up->isChecked());
    EXPECT_EQ(t->scrollDirectionImage(), "scrollringright");
    shot("ring-radio-toggled");
    // Toggled again, a radio that is on stays on.
    EXPECT_EQ(atspi("radio button", nameOf(down), "toggle"), "ok checked");
    EXPECT_TRUE(down->isChecked());
    EXPECT_FALSE(scrollRecord().flags & QD_SCROLL_SET_CLOCKWISE_IS_UP);
    EXPECT_EQ(atspi("radio button", nameOf(up), "toggle"), "ok checked");
    EXPECT_TRUE(
        wait_until([&] { return (scrollRecord().flags & QD_SCROLL_SET_CLOCKWISE_IS_UP) != 0; }));
    EXPECT_FALSE(down->isChecked());

    // A reload shows the driver's values without writing them back as changes.
    pane_->notifyReload();
    EXPECT_TRUE(up->isChecked());
    EXPECT_FALSE(down->isChecked());

    // The check box keeps the preference.
    QCheckBox *menuExtra = t->displayMenuExtra();
    ASSERT_TRUE(menuExtra->isChecked());
    EXPECT_EQ(atspi("check box", nameOf(menuExtra), "toggle"), "ok unchecked");
    EXPECT_TRUE(wait_until([&] { return !t->isDisplayingMenuExtra(); }));
    EXPECT_EQ(atspi("check box", nameOf(menuExtra), "toggle"), "ok checked");
    EXPECT_TRUE(wait_until([&] { return t->isDisplayingMenuExtra(); }));

    // The tab bar's tabs are pressed; the slider is set.
    auto *tabs = find<QTabWidget>("tabView");
    auto *accel = find<ComTavrenholmQDAccelerationTabView>("accelerationTab");
    ASSERT_NE(accel, nullptr);
    EXPECT_EQ(atspi("page tab", accel->tabName(), "press").rfind("ok", 0), 0u);
    EXPECT_TRUE(wait_until([&] { return tabs->currentWidget() == accel; }));
    QSlider *speed = accel->accelerationSpeed();
    ASSERT_NE(speed, nullptr);
    const int wanted = speed->value() == speed->maximum() ? speed->minimum() : speed->maximum();
    EXPECT_EQ(atspi("slider", nameOf(speed), "value", std::to_string(wanted)).rfind("ok", 0), 0u);
    EXPECT_TRUE(wait_until([&] { return speed->value() == wanted; }));
    accel_settings levels{};
    ASSERT_GT(pane_->driverAccessGlobalData(QD_GDATA_ACCEL_SETTINGS, 2, &levels, sizeof levels), 0);
    EXPECT_EQ(levels.level[2], wanted); // the Orbit 4: a four-button trackball
    shot("acceleration-set");
}

TEST_F(Assistive, AnAddressSetThroughTheTextInterfaceIsWhatOKStores) {
    ASSERT_NE(open_pane_with_layouts(), nullptr);
    ASSERT_TRUE(attach(kStagedDevices[4])); // Pip 2
    ASSERT_TRUE(select_tab("buttonsTab"));
    auto *buttons = qobject_cast<ComTavrenholmQDDeviceButtonsView *>(pane_->deviceNib()->buttons());
    ASSERT_NE(buttons, nullptr);
    ComTavrenholmQDDeviceResponse *right = buttons->outlet("right");
    ASSERT_NE(right, nullptr);
    QAction *launchURL = menu_item(right, pane_->loadQDString("keyResponseNameLaunchURL"));
    ASSERT_NE(launchURL, nullptr);
    launchURL->trigger();
    auto *sheet = qobject_cast<ComTavrenholmQDLaunchURLSheet *>(
        pane_->editorSheet(QStringLiteral("launchURLSheet")));
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(wait_until([&] { return sheet->sheetIsVisible(); }));
    auto *view = qobject_cast<ComTavrenholmQDLaunchURLSubview *>(sheet->subview());
    ASSERT_NE(view, nullptr);

    const QString typed = QStringLiteral("https://assistive.example/");
    EXPECT_EQ(atspi("text", nameOf(view->url()), "text", typed.toStdString()).rfind("ok", 0), 0u);
    EXPECT_TRUE(wait_until([&] { return view->url()->text() == typed; }));
    shot("url-set-over-atspi", sheet);
    EXPECT_EQ(atspi("push button", nameOf(sheet->ok()), "press").rfind("ok", 0), 0u);
    EXPECT_TRUE(wait_until([&] { return !sheet->sheetIsVisible(); }));

    int count = -1;
    const auto actions = ComTavrenholmQDResponse::fetchActionList(QD_BUTTON_RIGHT, 0, 0, &count);
    ASSERT_EQ(actions.size(), 1u);
    const std::int16_t id = ComTavrenholmQDResponse::getActionDataspaceID(actions[0]);
    const auto data = ComTavrenholmQDResponse::loadDataspace(id);
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, typed.toUtf8() + QByteArray(1, '\0'));
    const auto stored = ComTavrenholmQDResponse::loadActionForButtonID(QD_BUTTON_RIGHT, 0, 0);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->label(), pane_->loadQDString("keyLaunchURLStart") + typed);
}

// A synthetic key (XSendEvent, as a test tool or an on-screen keyboard sends it) to a window.
void send_key(Display *display, Window window, KeySym symbol) {
    XKeyEvent key{};
    key.display = display;
    key.window = window;
    key.root = DefaultRootWindow(display);
    key.time = CurrentTime;
    key.same_screen = True;
    key.keycode = XKeysymToKeycode(display, symbol);
    for (const int type : {KeyPress, KeyRelease}) {
        key.type = type;
        XEvent event{};
        event.xkey = key;
        XSendEvent(display, window, True, type == KeyPress ? KeyPressMask : KeyReleaseMask, &event);
    }
    XFlush(display);
}

// A press and release of the first mouse button at a point of the screen, as the hardware
// gives it (XTest).
void click_at(Display *display, QPoint global) {
    XTestFakeMotionEvent(display, -1, global.x(), global.y(), CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, 20);
    XFlush(display);
}

// An editor closed by a synthetic Return (XSendEvent, as test tools and on-screen keyboards
// send keys; once, or repeated), then a real press on the pop-up: the press opens the menu and
// changes nothing by itself.
TEST_F(Assistive, APressAfterASyntheticReturnOpensTheMenuAndChangesNothing) {
    ASSERT_NE(open_pane_with_layouts(), nullptr);
    ASSERT_TRUE(attach(kStagedDevices[4])); // Pip 2
    ASSERT_TRUE(select_tab("buttonsTab"));
    auto *buttons = qobject_cast<ComTavrenholmQDDeviceButtonsView *>(pane_->deviceNib()->buttons());
    ASSERT_NE(buttons, nullptr);
    ComTavrenholmQDDeviceResponse *right = buttons->outlet("right");
    ASSERT_NE(right, nullptr);
    auto *sheet = qobject_cast<ComTavrenholmQDLaunchURLSheet *>(
        pane_->editorSheet(QStringLiteral("launchURLSheet")));
    ASSERT_NE(sheet, nullptr);
    Display *display = XOpenDisplay(xvfb_->display().c_str());
    ASSERT_NE(display, nullptr);
    for (const int returns : {1, 2}) {
        SCOPED_TRACE(returns);
        QAction *launchURL = menu_item(right, pane_->loadQDString("keyResponseNameLaunchURL"));
        ASSERT_NE(launchURL, nullptr);
        launchURL->trigger();
        ASSERT_TRUE(wait_until([&] { return sheet->sheetIsVisible(); }));
        for (int i = 0; i < returns; ++i)
            send_key(display, static_cast<Window>(sheet->window()->winId()), XK_Return);
        ASSERT_TRUE(wait_until([&] { return !sheet->sheetIsVisible(); }, 5000));
        int count = 0;
        const auto stored = ComTavrenholmQDResponse::fetchActionList(QD_BUTTON_RIGHT, 0, 0, &count);
        ASSERT_EQ(stored.size(), 1u);
        ASSERT_EQ(stored[0].act, QD_ACT_LAUNCH_URL);
        const QString title = right->responseTitle();

        // The menu runs a loop of its own while open: a timer looks at it and closes it.
        bool menuVisible = false;
        QTimer::singleShot(1000, right, [&] {
            menuVisible = right->menu()->isVisible();
            right->menu()->hide();
        });
        click_at(display, right->mapToGlobal(right->rect().center()));
        wait_until([] { return false; }, 1500);
        EXPECT_TRUE(menuVisible);
        const auto after = ComTavrenholmQDResponse::fetchActionList(QD_BUTTON_RIGHT, 0, 0, &count);
        ASSERT_EQ(after.size(), 1u);
        EXPECT_EQ(after[0].act, QD_ACT_LAUNCH_URL);
        EXPECT_EQ(right->responseTitle(), title);
    }
    shot("after-press", window_.get());
    XCloseDisplay(display);
}

// Tab goes through the window as a user reads it, the first control has focus when the window
// opens, and the ring shows where focus is.
TEST_F(Assistive, TabFollowsReadingOrderFromTheFirstControl) {
    ASSERT_NE(open_pane_with_layouts(&kStagedDevices[1]), nullptr); // Orbit 4, there at once
    ASSERT_TRUE(wait_until([&] { return settings_shown(); }));
    window_->activateWindow(); // no window manager here to do it
    ASSERT_TRUE(wait_until([&] { return window_->isActiveWindow(); }));
    auto *tabs = find<QTabWidget>("tabView");
    ASSERT_NE(tabs, nullptr);
    QWidget *bar = tabs->tabBar();
    EXPECT_TRUE(wait_until([&] { return window_->focusWidget() == bar; }));
    auto *ring = find<QWidget>("focusRing");
    ASSERT_NE(ring, nullptr);
    EXPECT_TRUE(wait_until([&] { return ring->isVisible(); }));
    shot("focus-on-the-tab-bar");

    // The buttons' pop-ups by rows, then the tab's own button, then the bar under the tabs.
    const QStringList buttonsTab = {
        "tabBar",     "topchord",    "topleft",         "topright",
        "left",       "right",       "chord",           "restoreDefaults",
        "helpButton", "appsetsList", "addAppsetButton", "removeAppsetButton",
        "aboutButton"};
    const auto chain = [&] {
        QStringList names;
        QWidget *w = bar;
        do {
            if ((w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && w->isVisible() &&
                w->focusProxy() == nullptr)
                names << (w == bar ? QStringLiteral("tabBar") : w->objectName());
            w = w->nextInFocusChain();
        } while (w != bar && names.size() < 100);
        return names;
    };
    EXPECT_EQ(chain(), buttonsTab);

    // The ring goes where focus goes.
    QWidget *topchord = find<QWidget>("topchord");
    ASSERT_NE(topchord, nullptr);
    topchord->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(wait_until([&] { return ring->parentWidget() == topchord->parentWidget(); }));
    EXPECT_TRUE(ring->geometry().contains(topchord->geometry()));
    shot("focus-on-a-pop-up");

    // Another tab: its controls follow the bar, the bar under the tabs after them.
    ASSERT_TRUE(select_tab("scrollingTab"));
    EXPECT_TRUE(wait_until([&] { return chain().value(1) == "scrollingSpeed"; }));
    EXPECT_EQ(chain(),
              (QStringList{"tabBar", "scrollingSpeed", "scrollClockwiseIsUp",
                           "scrollClockwiseIsDown", "displayMenuExtra", "helpButton", "appsetsList",
                           "addAppsetButton", "removeAppsetButton", "aboutButton"}));
    find<QWidget>("scrollClockwiseIsDown")->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(wait_until([&] { return ring->isVisible(); }));
    shot("focus-on-a-radio");
}

} // namespace
} // namespace qd::pane_test
