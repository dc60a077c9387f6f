// The actions in a real session, end to end: the driver daemon plays the user's buttons, the
// agent (in this process, on Qt's xcb platform) acts on a private Xvfb display with qdsessiond
// on a private bus; a real X client is the front window, a recording xdg-open stands in for the
// desktop's URL helper, the media bridge and a small MPRIS player answer the media buttons.
// This test plays the window manager (it sets _NET_ACTIVE_WINDOW).
#include "agent_fixture.h"

#include "qd_driver_api.h"
#include "qd_driver_events.h"
#include "qd_driver_test_daemon.h"
#include "qd_legacy_prefs.h"
#include "qd_login_items.h"
#include "qd_menus.h"
#include "qd_output_volume.h"
#include "qd_process_manager.h"
#include "qd_pulse_server.h"
#include "qd_run_loop.h"
#include "qd_scrap.h"
#include "qd_session_testing.h"
#include "qd_test_env.h"
#include "qd_xvfb.h"

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QDir>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef KeyPress // Qt's event type

#include <gmock/gmock.h>

#include <chrono>
#include <fstream>
#include <functional>

namespace qd::agent_test {
namespace {

namespace fs = std::filesystem;
using namespace qd::carbon;
using qd::session::testing::ChildProcess;
using qd::session::testing::PeerProcess;
using qd::session::testing::SessionDaemon;
using ::testing::ElementsAre;

// The device the driver is given: the database's four-button trackball on USB.
constexpr uint32_t kVendor = 0x7A3D, kProduct = 0x0C41;
constexpr const char *kPageURL = "https://example.test/page?a=1&b=2";
// The menu's page is written with a letter outside ASCII; the URL helper gets it encoded.
constexpr const char *kMenuURL = "https://example.test/M%C3%BCller-menu";
constexpr const char *kPasteText = "Grüße from Quilldeck";

// B4 opens a page, B3 pastes, Right shows a pop-up menu, Left the application menu.
const char *kUserFile = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>QDPrefData</key>
	<dict>
		<key>PrefVersion</key><string>3.1.0</string>
		<key>ApplicationSetData</key>
		<dict>
			<key>Default</key>
			<dict>
				<key>ButtonData</key>
				<dict>
					<key>B4Button</key>
					<dict>
						<key>No modifiers</key>
						<dict>
							<key>ButtonLabel</key><string>Page</string>
							<key>ResponseFlags</key><string>None</string>
							<key>Response</key>
							<dict><key>LaunchURL</key><string>https://example.test/page?a=1&amp;b=2</string></dict>
						</dict>
					</dict>
					<key>LeftButton</key>
					<dict>
						<key>No modifiers</key>
						<dict>
							<key>ButtonLabel</key><string>Applications</string>
							<key>ResponseFlags</key><string>None</string>
							<key>Response</key>
							<dict><key>StandardResponse</key><string>ApplicationMenu</string></dict>
						</dict>
					</dict>
					<key>B3Button</key>
					<dict>
						<key>No modifiers</key>
						<dict>
							<key>ButtonLabel</key><string>Greeting</string>
							<key>ResponseFlags</key><string>None</string>
							<key>Response</key>
							<dict><key>PasteText</key><string>Grüße from Quilldeck</string></dict>
						</dict>
					</dict>
					<key>RightButton</key>
					<dict>
						<key>No modifiers</key>
						<dict>
							<key>ButtonLabel</key><string>My Menu</string>
							<key>ResponseFlags</key><string>None</string>
							<key>Response</key>
							<dict>
								<key>MenuResponse</key>
								<array>
									<dict>
										<key>ButtonLabel</key><string>Click &amp; Hold</string>
										<key>ResponseFlags</key><string>None</string>
										<key>Response</key>
										<dict><key>StandardResponse</key><string>Click</string></dict>
									</dict>
									<dict>
										<key>ButtonLabel</key><string>-</string>
										<key>ResponseFlags</key><string>None</string>
										<key>Response</key>
										<dict><key>StandardResponse</key><string>DoNothing</string></dict>
									</dict>
									<dict>
										<key>ButtonLabel</key><string>Open the Menu Page</string>
										<key>ResponseFlags</key><string>None</string>
										<key>Response</key>
										<dict><key>LaunchURL</key><string>https://example.test/Müller-menu</string></dict>
									</dict>
									<dict>
										<key>ButtonLabel</key><string>Ünïcödé</string>
										<key>ResponseFlags</key><string>None</string>
										<key>Response</key>
										<dict><key>StandardResponse</key><string>DoNothing</string></dict>
									</dict>
									<dict>
										<key>ButtonLabel</key><string>Name	with a tab</string>
										<key>ResponseFlags</key><string>None</string>
										<key>Response</key>
										<dict><key>StandardResponse</key><string>DoNothing</string></dict>
									</dict>
								</array>
							</dict>
						</dict>
					</dict>
				</dict>
			</dict>
		</dict>
	</dict>
</dict>
</plist>
)";

// The X server, the bus and the GUI application outlive the tests: Qt allows one
// application per process, and it must find DISPLAY before it starts.
struct Desktop {
    // Declared before app, so that the application, an X client of this server, also goes first
    // when the struct is destroyed.
    std::unique_ptr<qd::test::Xvfb> xvfb;
    std::unique_ptr<QApplication> app;
    // Set only when the start-up failed; app is null then, and SetUp() uses this text as the
    // reason for skipping.
    std::string why_not;
};
// Starts the desktop on the first call and hands out the same one afterwards. The lambda
// initialises a static, so a failed start is not tried again: app stays null and each test of the
// fixture skips. The bus and the X server come before the QApplication, because the environment
// has to point to them when Qt connects.
Desktop &desktop() {
    static Desktop d;
    static const bool started = [] {
        if (!qd::session::testing::use_private_session_bus()) {
            d.why_not = "no private session bus";
            return false;
        }
        d.xvfb = std::make_unique<qd::test::Xvfb>();
        if (!d.xvfb->running()) {
            d.why_not = d.xvfb->error();
            return false;
        }
        ::setenv("DISPLAY", d.xvfb->display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        // QApplication keeps a reference to argc and uses argv as long as it lives, so both are
        // static rather than locals of the lambda.
        static int argc = 1;
        static char name[] = "session_actions_test";
        static char *argv[] = {name, nullptr};
        d.app = std::make_unique<QApplication>(argc, argv);
        // The tests open and close dialogs one after another; closing the last window must not ask
        // the shared application to quit.
        QApplication::setQuitOnLastWindowClosed(false);
        return true;
    }();
    (void)started;
    return d;
}

// Qt's application goes while the program is still whole, before the X server.
class DesktopTeardown : public ::testing::Environment {
public:
    // Runs once, after the last test. The scrap, the event poster and the user interface are let
    // go while the QApplication still exists, then the application, and last the X server it is
    // connected to.
    void TearDown() override {
        set_scrap(nullptr);
        set_event_poster(nullptr);
        set_user_interface(nullptr);
        desktop().app.reset();
        desktop().xvfb.reset();
        ::unsetenv("DISPLAY");
    }
};
// The initialiser does the registering, before main() runs the tests; the pointer itself is not
// used again.
const ::testing::Environment *const kDesktopTeardown =
    ::testing::AddGlobalTestEnvironment(new DesktopTeardown); // gtest owns it

// Runs the event loop until `done` or the time-out; true when done.
bool pump_until(const std::function<bool()> &done, int timeout_ms = 10000) {
    // The condition is tested before the clock, so one that is already true returns without
    // handling an event, and one that comes true in the last pass still counts. The time-out is
    // only looked at between passes: a handler that runs a loop of its own, as a menu or a modal
    // box does, can hold a pass for longer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // Returns as soon as no event is pending, 20 ms being the upper limit; the short sleep
        // after it keeps the wait from spinning.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}
// The condition is never true, so the loop runs for the whole time. Meant for cases where nothing
// visible tells that a step is over.
void pump_for(int ms) {
    pump_until([] { return false; }, ms);
}

std::string screenshot_file(const std::string &state) {
    return qd::test::screenshot_path("session_actions_test", state);
}
// Window 0 is the whole screen, so other clients' windows are in the picture too. A failed ASSERT
// leaves only this function; the calling test goes on.
void save_screen(const std::string &state) {
    QScreen *screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    EXPECT_TRUE(screen->grabWindow(0).save(QString::fromStdString(screenshot_file(state))));
}

// A small MPRIS player on the session bus that notes the calls it gets.
class MprisPlayer : public QDBusVirtualObject {
public:
    // The player takes a named connection of its own instead of the process's shared session
    // connection, so on the bus it is a peer apart from the agent, though both live in this
    // process. True only when the connection, the service name and the object path were all
    // obtained.
    bool start() {
        bus_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(QDBusConnection::SessionBus, "mpris-player"));
        return bus_->isConnected() &&
               bus_->registerService(QStringLiteral("org.mpris.MediaPlayer2.qdtest")) &&
               bus_->registerVirtualObject(QStringLiteral("/org/mpris/MediaPlayer2"), this);
    }
    // Frees the connection's name, so that another player can use it. bus_ is destroyed after this
    // body and drops its own reference then. Without a start() there is nothing to undo.
    ~MprisPlayer() override {
        if (bus_)
            QDBusConnection::disconnectFromBus("mpris-player");
    }
    QString introspect(const QString &) const override { return {}; }
    // Any call on the properties interface is answered with "Paused", whichever property it asks
    // for, and is not noted. Calls on the player interface are noted by method name and get an
    // empty reply; other interfaces get the empty reply alone. Returning true tells Qt that the
    // message was dealt with.
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override {
        if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties")) {
            connection.send(
                message.createReply(QVariant::fromValue(QDBusVariant(QStringLiteral("Paused")))));
            return true;
        }
        if (message.interface() == QLatin1String("org.mpris.MediaPlayer2.Player"))
            calls.push_back(message.member().toStdString());
        // A caller that marked its message as needing no reply gets none.
        if (message.isReplyRequired())
            connection.send(message.createReply());
        return true;
    }
    // Method names in the order they arrived, for example "PlayPause", "Next".
    std::vector<std::string> calls;

private:
    std::unique_ptr<QDBusConnection> bus_;
};

// Gives each test a session daemon, a driver and an agent of its own on the one shared desktop. A
// test presses a button with control() and then pumps the event loop until the effect shows: the
// agent lives in this process, so it gets nothing done while the test merely blocks.
class SessionActions : public AgentTest {
protected:
    // A desktop that fails to start is no failure here; SetUp() turns it into a skip with the
    // reason.
    static void SetUpTestSuite() { desktop(); }

    void SetUp() override {
        // The skip comes before the base class is set up. gtest calls TearDown() even so, which is
        // why that method makes the same test and returns before the base class's part.
        if (!desktop().app)
            GTEST_SKIP() << "no X display for the session: " << desktop().why_not;
        AgentTest::SetUp();
        // A connection of the test's own, apart from Qt's, for the window manager's part: root
        // properties, input focus and pointer.
        display_ = XOpenDisplay(desktop().xvfb->display().c_str());
        ASSERT_NE(display_, nullptr);
        // The desktop's URL helper records what it is asked to open.
        const std::string bin = scratch_.dir() + "/bin";
        xdg_log_ = scratch_.dir() + "/xdg-open.log";
        // The script writes each argument on a line of its own and appends, so the log shows the
        // order of the calls and also whether a URL with & in it arrived in one piece.
        qd::test::write_file(bin + "/xdg-open",
                             "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + xdg_log_ + "'\n");
        // The script can only be started with its execute bit set.
        fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
        // Kept for TearDown(). The scratch directory goes to the front of PATH, so a lookup by
        // name finds the recording script before any installed xdg-open.
        saved_path_ = std::getenv("PATH");
        ::setenv("PATH", (bin + ":" + saved_path_).c_str(), 1);
        // The media bridge where the agent's strings say it is, below the root.
        fs::create_directories(scratch_.path("/Applications"));
        // A link to the staged bundle is enough; nothing is copied into the scratch root.
        fs::create_directory_symlink(qd::test::stage_dir() + "/Applications/Media Bridge.app",
                                     scratch_.path("/Applications/Media Bridge.app"));

        daemon_ = std::make_unique<SessionDaemon>();
        ASSERT_TRUE(daemon_->running());
        ASSERT_EQ(RegisterCurrentProcess({"Quilldeck Background", four_cc("TQTX"), kApplicationType,
                                          true, agent_bundle()}),
                  noErr);
        std::string error;
        ASSERT_TRUE(qd::driver::install_test_plugins({{0, kVendor, kProduct, 0}}, &error)) << error;
        start_driver();
        control({"attach", "--vendor", "7A3D", "--product", "0C41"});
        // Written before setup_backgroundapp(), so the agent finds the button assignments when it
        // starts.
        qd::test::write_file(user_file(), kUserFile);
        // Each test starts with the real desktop services of this display.
        set_scrap(nullptr);
        set_event_poster(nullptr);
        set_user_interface(nullptr);
        ASSERT_EQ(setup_backgroundapp(), 0);
        // setup_backgroundapp() returning 0 does not yet mean active; that comes through the event
        // loop, and a button pressed earlier could be lost on a test.
        ASSERT_TRUE(pump_until([] { return background_app_active; }));
    }
    void TearDown() override {
        if (!desktop().app)
            return;
        // The agent stops first, while the front window and the session daemon it works with are
        // still there.
        cleanup_backgroundapp();
        window_.reset();
        daemon_.reset();
        // A failed ASSERT in SetUp() still leads here, so the display may never have been opened.
        if (display_)
            XCloseDisplay(display_);
        // Empty when SetUp() ended before it touched PATH; the variable is then left alone.
        if (!saved_path_.empty())
            ::setenv("PATH", saved_path_.c_str(), 1);
        AgentTest::TearDown();
    }

    // Serves both ways: SetUp() plants the settings there, and the capture test reads back what
    // the agent saved.
    static std::string user_file() {
        return qd::cf::preferences_file_path({"com.tavrenholm.quilldeck",
                                              qd::cf::PreferenceUser::current,
                                              qd::cf::PreferenceHost::any});
    }
    // A log that does not exist yet gives an empty list, so tests can poll this until the first
    // call. An entry is one argument, not one call.
    std::vector<std::string> xdg_open_calls() {
        std::vector<std::string> lines;
        std::ifstream in(xdg_log_);
        for (std::string l; std::getline(in, l);)
            lines.push_back(l);
        return lines;
    }

    // Starts the X client and makes it the active window, as a window manager would.
    void start_front_window() {
        window_ = std::make_unique<ChildProcess>();
        ASSERT_TRUE(window_->start({qd::session::testing::x11_test_window_path()}));
        std::string line;
        ASSERT_TRUE(window_->read_line(line, 10000)) << "the X client did not show its window";
        // The client announces itself with a line such as "window 4194305"; rfind() with position
        // 0 is a test for the prefix, and the number starts after its seven characters.
        ASSERT_EQ(line.rfind("window ", 0), 0u) << line;
        // Must be an unsigned long: for properties of format 32 Xlib reads an array of longs, even
        // where a long has 64 bits. A uint32_t here would make it read past the variable.
        const unsigned long id = std::stoul(line.substr(7));
        const Window root = DefaultRootWindow(display_);
        // The client list is set before the active window, so that whoever reacts to the second
        // property already finds the window in the first.
        XChangeProperty(display_, root, XInternAtom(display_, "_NET_CLIENT_LIST", False), XA_WINDOW,
                        32, PropModeReplace, reinterpret_cast<const unsigned char *>(&id), 1);
        XChangeProperty(display_, root, XInternAtom(display_, "_NET_ACTIVE_WINDOW", False),
                        XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(&id), 1);
        // The properties only say which window is active. Keystrokes go to the window with the
        // input focus, and with no window manager running nobody else sets it.
        XSetInputFocus(display_, Window(id), RevertToPointerRoot, CurrentTime);
        XSync(display_, False);
        // The daemon learns of the change in its own time; going on before it names the client's
        // process as the front one would aim the next action at something else.
        ASSERT_TRUE(pump_until([this] {
            ProcessSerialNumber front;
            ProcessInfo info;
            return GetFrontProcess(front) == noErr && GetProcessInformation(front, info) == noErr &&
                   info.pid == window_->pid();
        })) << "qdsessiond did not follow the active window";
    }
    // Whether the X client reports `expected` within the time-out (the loop runs meanwhile).
    bool window_says(const std::string &expected, int timeout_ms = 10000) {
        // Lines that do not match are thrown away, so a later call cannot find them again; ask for
        // lines in the order the client prints them. Each pass reads until no line comes for 10 ms
        // and then lets the event loop run.
        std::string line;
        return pump_until(
            [&] {
                while (window_->read_line(line, 10))
                    if (line == expected)
                        return true;
                return false;
            },
            timeout_ms);
    }

    // With the root as destination, x and y are absolute screen positions. The XSync() makes sure
    // the pointer is there before a button pressed over another connection takes effect.
    void warp_pointer(int x, int y) {
        XWarpPointer(display_, None, DefaultRootWindow(display_), 0, 0, 0, 0, x, y);
        XSync(display_, False);
    }

    // Runs `act` on the popup once it is open, from the event loop the menu runs.
    void when_popup_opens(std::function<void(QMenu *)> act) {
        // Call this before the click: the open menu runs its own event loop, and the test's next
        // line is not reached until it closes. The timer keeps firing inside that loop. Whatever
        // `act` captures by reference has to live until the popup has opened.
        auto *timer = new QTimer(QCoreApplication::instance());
        QObject::connect(timer, &QTimer::timeout, timer, [timer, act] {
            if (auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
                menu && menu->isVisible()) {
                // Stopped before `act` runs, since `act` may process events itself and would
                // otherwise be called a second time.
                timer->stop();
                timer->deleteLater();
                act(menu);
            }
        });
        timer->start(50);
    }

    std::unique_ptr<SessionDaemon> daemon_;
    std::unique_ptr<ChildProcess> window_;
    // Opened in SetUp() and closed in TearDown(); null in between only if opening failed.
    Display *display_ = nullptr;
    std::string xdg_log_, saved_path_;
};

TEST_F(SessionActions, UrlButtonOpensThePageThroughXdgOpen) {
    control({"click", "B4Button"});
    ASSERT_TRUE(pump_until([this] { return !xdg_open_calls().empty(); }))
        << report() << control({"log"});
    // Exactly one line: one call with one argument, with the plist's &amp; back to a plain & and
    // no shell splitting the address there.
    EXPECT_THAT(xdg_open_calls(), ElementsAre(kPageURL));
}

TEST_F(SessionActions, PasteButtonReachesTheFrontWindow) {
    start_front_window();
    control({"click", "B3Button"});
    EXPECT_TRUE(window_says(std::string("text ") + kPasteText)) << report();
    // Both flavours are on the clipboard; the system encoding has no ß-free form of ü? It has:
    // Mac OS Roman holds both, so nothing became '?'.
    std::vector<uint8_t> roman, utf16;
    ASSERT_EQ(scrap().get(kScrapFlavorTypeText, roman), noErr);
    ASSERT_EQ(scrap().get(kScrapFlavorTypeUnicode, utf16), noErr);
    // The text has 20 characters and takes 22 bytes in UTF-8, as ü and ß need two each. Mac OS
    // Roman has one byte per character, so 20; UTF-16 has two, so 40, which leaves no room for a
    // byte order mark.
    EXPECT_EQ(roman.size(), std::string_view("Grüße from Quilldeck").size() - 2);
    EXPECT_EQ(utf16.size(), 2 * roman.size());
}

// A layout without a Latin "v" (a Cyrillic one has "м" on that key): the paste still reaches
// the window, on a key the agent gives the "v".
TEST_F(SessionActions, PasteOnALayoutWithoutAV) {
    const KeyCode v_key = XKeysymToKeycode(display_, XK_v);
    ASSERT_NE(v_key, 0);
    int per_key = 0;
    KeySym *saved = XGetKeyboardMapping(display_, v_key, 1, &per_key);
    ASSERT_NE(saved, nullptr);
    KeySym cyrillic[] = {0x6cd /* Cyrillic_em */, 0x6ed /* Cyrillic_EM */};
    XChangeKeyboardMapping(display_, v_key, 2, cyrillic, 1);
    XSync(display_, False);
    start_front_window();
    control({"click", "B3Button"});
    const bool pasted = window_says(std::string("text ") + kPasteText);
    XChangeKeyboardMapping(display_, v_key, per_key, saved, 1);
    XFree(saved);
    XSync(display_, False);
    EXPECT_TRUE(pasted) << report();
    EXPECT_THAT(lines_starting("Paste Text:"), testing::IsEmpty());
}

TEST_F(SessionActions, PopupMenuAtThePointerAndTheDriverPlaysTheChoice) {
    start_front_window();
    warp_pointer(300, 200);
    QRect shown;
    QStringList titles;
    when_popup_opens([&](QMenu *menu) {
        shown = menu->geometry();
        for (QAction *a : menu->actions())
            titles << (a->isSeparator() ? QStringLiteral("---") : a->text());
        save_screen("popup_menu");
        menu->grab().save(QString::fromStdString(screenshot_file("popup_menu_alone")));
        // Item 3: a page of its own, which only the driver's playback of it opens.
        menu->setActiveAction(menu->actions().at(2));
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QCoreApplication::sendEvent(menu, &enter);
    });
    control({"click", "RightButton"});
    ASSERT_TRUE(pump_until([this] { return !xdg_open_calls().empty(); }));
    EXPECT_THAT(xdg_open_calls(), ElementsAre(kMenuURL));
    // Item 1 sits at the pointer; the driver's last name (the menu's own) is not shown.
    EXPECT_LE(std::abs(shown.left() - 300), 2) << shown.left();
    EXPECT_LE(std::abs(shown.top() - 200), 8) << shown.top();
    // Names in the driver's encoding are drawn as written; a tab is no shortcut column.
    EXPECT_EQ(titles, (QStringList{"Click && Hold", "---", "Open the Menu Page", "Ünïcödé",
                                   "Name with a tab"}));
    uint8_t request[QD_GDATA_MENU_REQUEST_LEN] = {};
    QDAccessGlobalData(QD_GDATA_MENU_REQUEST, QD_DATA_READ, request, sizeof request);
    EXPECT_EQ(request[0] & QD_MENU_REQUEST_OPEN, 0);
    // The cursor went back to where the menu opened, for a click-type item.
    Point where;
    GetGlobalMouse(where);
    EXPECT_EQ(where, (Point{200, 300}));
}

TEST_F(SessionActions, ApplicationMenuListsTheSessionSortedWithTheFrontChecked) {
    // Every peer is the same program; its desktop entry gives them an icon.
    const std::string apps = scratch_.home() + "/.local/share/applications";
    fs::create_directories(apps);
    QImage icon(32, 32, QImage::Format_ARGB32);
    icon.fill(QColor(0xd0, 0x70, 0x20));
    ASSERT_TRUE(icon.save(QString::fromStdString(apps + "/peer.png")));
    qd::test::write_file(apps + "/peer.desktop", "[Desktop Entry]\nType=Application\nName=Peer\n"
                                                 "Exec=qd_ae_test_peer --name x\nIcon=" +
                                                     apps + "/peer.png\n");
    ::setenv("XDG_DATA_HOME", (scratch_.home() + "/.local/share").c_str(), 1);
    PeerProcess zebra, apple, mango, helper;
    ASSERT_TRUE(zebra.start("Zebra Notes", "ZBRA"));
    ASSERT_TRUE(apple.start("apple Mail", "APML"));
    ASSERT_TRUE(mango.start("Mango", "MNGO"));
    ASSERT_TRUE(helper.start("Hidden Helper", "HIDE", true));
    ASSERT_EQ(SetFrontProcess({mango.psn_high(), mango.psn_low()}), noErr);
    warp_pointer(500, 300);
    QStringList titles;
    QString checked;
    int with_icons = 0;
    when_popup_opens([&](QMenu *menu) {
        for (QAction *a : menu->actions()) {
            titles << a->text();
            if (a->isChecked())
                checked = a->text();
            with_icons += !a->icon().isNull();
        }
        save_screen("application_menu");
        menu->grab().save(QString::fromStdString(screenshot_file("application_menu_alone")));
        menu->setActiveAction(menu->actions().at(2)); // Zebra Notes
        QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QCoreApplication::sendEvent(menu, &enter);
    });
    control({"click", "LeftButton"});
    ASSERT_TRUE(pump_until([&] { return !titles.isEmpty(); }));
    // Sorted as people read names, whatever their case; background-only processes, this
    // agent and the windowless Finder (qdsessiond) are not there.
    EXPECT_EQ(titles, (QStringList{"apple Mail", "Mango", "Zebra Notes"}));
    EXPECT_EQ(checked, "Mango");
    EXPECT_GE(with_icons, 3);
    // The choice comes to the front.
    ASSERT_TRUE(pump_until([&] {
        ProcessSerialNumber front;
        return GetFrontProcess(front) == noErr &&
               front == ProcessSerialNumber{zebra.psn_high(), zebra.psn_low()};
    }));
    ::unsetenv("XDG_DATA_HOME");
}

TEST_F(SessionActions, CaptureShowsTheDialogAndKeepsThePage) {
    PeerProcess browser;
    ASSERT_TRUE(browser.start_browser("Safari", "sfri", "A page with a rather long title indeed",
                                      "https://example.test/a/very/long/address/that/goes/on"));
    ASSERT_EQ(SetFrontProcess({browser.psn_high(), browser.psn_low()}), noErr);
    QString heading, title, url;
    auto *timer = new QTimer(QCoreApplication::instance());
    // The dialog is looked for by object name among the top-level widgets, and only once visible,
    // so that the labels are read and the picture taken from what the user sees.
    QObject::connect(timer, &QTimer::timeout, timer, [&, timer] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (w->objectName() != QLatin1String("dialog128") || !w->isVisible())
                continue;
            timer->stop();
            timer->deleteLater();
            heading = w->findChild<QLabel *>("item1")->text();
            title = w->findChild<QLabel *>("item2")->text();
            url = w->findChild<QLabel *>("item3")->text();
            w->grab().save(QString::fromStdString(screenshot_file("capture_dialog")));
            // The pane has taken the page: the dialog may go after its three seconds.
            uint8_t state[QD_GDATA_CAPTURE_STATE_LEN] = {};
            QDAccessGlobalData(QD_GDATA_CAPTURE_STATE, QD_DATA_WRITE, state, sizeof state);
        }
    });
    timer->start(100);
    control({"capture", "19"});
    ASSERT_TRUE(pump_until([&] { return !title.isEmpty(); }));
    EXPECT_EQ(heading, "Preset button 2 now opens this page:");
    // The 38 characters of the title are cut after 28, followed by a single ellipsis character
    // (three bytes in UTF-8). The address is cut after 47 of its 53, inside the parentheses.
    EXPECT_EQ(title.toStdString(), "A page with a rather long ti\xE2\x80\xA6");
    EXPECT_EQ(url.toStdString(), "(https://example.test/a/very/long/address/that/g\xE2\x80\xA6)");
    // The dialog closes, the page is item 1 of the preset's menu and in the user's file.
    ASSERT_TRUE(pump_until([] {
        // Waits until the widget no longer exists; a dialog that was merely hidden would still be
        // found.
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->objectName() == QLatin1String("dialog128"))
                return false;
        return true;
    }));
    action_list_info info{};
    ASSERT_GT(GetActionName(0, 19, 1, &info), 0);
    // The driver's copy of the name ends in three plain dots instead of the ellipsis: 28 + 3 = 31
    // characters. Only names are shortened; the file checked next holds the full address.
    EXPECT_STREQ(info.name_str, "A page with a rather long ti...");
    EXPECT_THAT(qd::test::read_file(user_file()),
                testing::HasSubstr("https://example.test/a/very/long/address/that/goes/on"));
}

// The driver has no room for the page: the dialog says so instead of claiming it was kept.
TEST_F(SessionActions, CaptureThatCannotBeKeptSaysSo) {
    PeerProcess browser;
    ASSERT_TRUE(browser.start_browser("Safari", "sfri", "Page", "https://example.test/full"));
    ASSERT_EQ(SetFrontProcess({browser.psn_high(), browser.psn_low()}), noErr);
    std::vector<int16_t> spaces;
    for (int16_t space; spaces.size() < 4096 && (space = AllocateSpace(4000, -2)) >= 0;)
        spaces.push_back(space);
    ASSERT_LT(spaces.size(), 4096u) << "the driver never ran out of room";
    QString heading;
    auto *timer = new QTimer(QCoreApplication::instance());
    QObject::connect(timer, &QTimer::timeout, timer, [&, timer] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (w->objectName() != QLatin1String("dialog128") || !w->isVisible())
                continue;
            timer->stop();
            timer->deleteLater();
            heading = w->findChild<QLabel *>("item1")->text();
            w->grab().save(QString::fromStdString(screenshot_file("capture_dialog_not_kept")));
        }
    });
    timer->start(100);
    control({"capture", "21"});
    ASSERT_TRUE(pump_until([&] { return !heading.isEmpty(); }));
    for (const int16_t space : spaces)
        DeallocateSpace(space);
    EXPECT_EQ(heading, "Preset button 4 could not keep this page:");
    EXPECT_THAT(lines_starting("Capture URL for button 21:"),
                ElementsAre("Capture URL for button 21: the page could not be stored"));
    ASSERT_TRUE(pump_until([] {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->objectName() == QLatin1String("dialog128"))
                return false;
        return true;
    }));
}

TEST_F(SessionActions, CaptureFromAWindowThatDoesNotAnswerDoesNothing) {
    start_front_window(); // a real X client: it speaks no Apple Events
    control({"capture", "20"});
    ASSERT_TRUE(
        pump_until([this] { return !lines_starting("Capture URL for button 20:").empty(); }));
    EXPECT_THAT(lines_starting("Capture URL for button 20:")[0],
                testing::MatchesRegex(".*did not answer \\(-[0-9]+\\)"));
    // Hidden dialogs count as well here: none may have been created.
    for (QWidget *w : QApplication::topLevelWidgets())
        EXPECT_NE(w->objectName(), "dialog128");
}

TEST_F(SessionActions, LowBatteryAlertNamesTheDeviceAndItsTimeOutlivesTheAgent) {
    QString title, text;
    auto *timer = new QTimer(QCoreApplication::instance());
    QObject::connect(timer, &QTimer::timeout, timer, [&, timer] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        timer->stop();
        timer->deleteLater();
        title = box->text();
        text = box->informativeText();
        box->grab().save(QString::fromStdString(screenshot_file("low_battery_alert")));
        // Ends the alert's modal loop; until then the pump in the test body does not get control
        // back.
        box->button(QMessageBox::Ok)->click();
    });
    timer->start(100);
    control({"lowbat", "8101", "alert"});
    ASSERT_TRUE(pump_until([&] { return !title.isEmpty(); }));
    EXPECT_EQ(title, "The battery of your Tavrenholm Vesper 8 Wireless Mouse is low");
    EXPECT_THAT(text.toStdString(), testing::HasSubstr("about 3 hours"));

    // The driver's time of the alert is kept for everyone on this host.
    uint8_t record[QD_GDATA_LOBAT_TIMES_LEN] = {};
    // In this record the time is the four bytes at offset 8 and the flags are the two at offset
    // 12. Bit 0x0008 going down is the sign that the alert has been dealt with, so the time is
    // read only after that. memcpy() is used because a byte array promises no alignment for wider
    // types.
    ASSERT_TRUE(pump_until([&] {
        QDAccessGlobalData(QD_GDATA_LOBAT_TIMES, QD_DATA_READ, record, sizeof record);
        uint16_t flags;
        std::memcpy(&flags, record + 12, 2);
        return (flags & 0x0008) == 0;
    }));
    int32_t alerted;
    std::memcpy(&alerted, record + 8, 4);
    // With a time of zero the comparison at the end would hold even if nothing had been kept.
    ASSERT_NE(alerted, 0);

    // A new agent, the driver's record emptied: asked for the times, it gives this one back.
    cleanup_backgroundapp();
    reset_state();
    // Old and new agent share this process, so without this the new one could be served from the
    // cache and the test would not show that the time was really stored.
    qd::cf::reset_preferences_cache();
    // Only the time is emptied. The rest of the record goes back as it was read, and it is written
    // while no agent is running, under a driver connection opened just for this.
    std::memset(record + 8, 0, 4);
    ASSERT_TRUE(ConnectToDriver());
    QDAccessGlobalData(QD_GDATA_LOBAT_TIMES, QD_DATA_WRITE, record, sizeof record);
    DisconnectFromDriver();
    ASSERT_EQ(setup_backgroundapp(), 0);
    ASSERT_TRUE(pump_until([] { return background_app_active; }));
    control({"lowbat", "8101", "supply"});
    ASSERT_TRUE(pump_until([&] {
        QDAccessGlobalData(QD_GDATA_LOBAT_TIMES, QD_DATA_READ, record, sizeof record);
        uint16_t flags;
        std::memcpy(&flags, record + 12, 2);
        // Here bit 0x0004 is the one that goes down, once the agent has supplied the time.
        return (flags & 0x0004) == 0;
    }));
    int32_t supplied;
    std::memcpy(&supplied, record + 8, 4);
    EXPECT_EQ(supplied, alerted);
}

// A second device's warning while the first alert is up: its alert comes after the first is
// dismissed, the first is not shown again, and the record keeps both devices.
TEST_F(SessionActions, AWarningDuringAnAlertWaitsForItAndKeepsBothDevices) {
    QStringList titles;
    bool dismissing = false;
    auto *timer = new QTimer(QCoreApplication::instance());
    QObject::connect(timer, &QTimer::timeout, timer, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible() || dismissing)
            return;
        titles << box->text();
        box->grab().save(QString::fromStdString(
            screenshot_file("low_battery_alert_" + std::to_string(titles.size()))));
        if (titles.size() == 1)
            control({"lowbat", "4301", "alert"});
        // The agent's loop runs on meanwhile: the second warning has arrived before this one goes.
        dismissing = true;
        QTimer::singleShot(600, box, [&dismissing, box] {
            dismissing = false;
            box->button(QMessageBox::Ok)->click();
        });
    });
    timer->start(100);
    control({"lowbat", "8101", "alert"});
    ASSERT_TRUE(pump_until([&] { return titles.size() >= 2; })) << report();
    pump_for(1500); // an alert shown again would be up by now
    timer->stop();
    timer->deleteLater();
    EXPECT_EQ(titles,
              (QStringList{"The battery of your Tavrenholm Vesper 8 Wireless Mouse is low",
                           "The battery of your Tavrenholm Drift 4 Bluetooth Mouse is low"}));
    uint8_t record[QD_GDATA_LOBAT_TIMES_LEN] = {};
    QDAccessGlobalData(QD_GDATA_LOBAT_TIMES, QD_DATA_READ, record, sizeof record);
    int16_t count;
    std::memcpy(&count, record, 2);
    ASSERT_EQ(count, 2);
    for (int i = 0; i < 2; ++i) {
        uint16_t id, flags;
        std::memcpy(&id, record + 4 + 12 * i, 2);
        std::memcpy(&flags, record + 12 + 12 * i, 2);
        EXPECT_EQ(id, i == 0 ? 8101 : 4301);
        EXPECT_EQ(flags & 0x0008, 0) << "device " << id;
    }
    EXPECT_EQ(waiting_driver_events(), 0u);
}

// A button pressed while the capture dialog waits acts once the dialog has gone, and a second
// capture shows its dialog after the first.
TEST_F(SessionActions, APressDuringTheCaptureDialogActsAfterIt) {
    PeerProcess browser;
    ASSERT_TRUE(browser.start_browser("Safari", "sfri", "Page", "https://example.test/captured"));
    ASSERT_EQ(SetFrontProcess({browser.psn_high(), browser.psn_low()}), noErr);
    int dialogs = 0;
    bool open = false;
    std::size_t opened_during_first = 0;
    auto *timer = new QTimer(QCoreApplication::instance());
    QObject::connect(timer, &QTimer::timeout, timer, [&] {
        open = false;
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (w->objectName() != QLatin1String("dialog128") || !w->isVisible())
                continue;
            open = true;
            if (!w->property("qdSeen").toBool()) {
                w->setProperty("qdSeen", true);
                if (++dialogs == 1) {
                    control({"click", "B4Button"});
                    control({"capture", "20"});
                }
            }
            if (dialogs == 1)
                opened_during_first = std::max(opened_during_first, xdg_open_calls().size());
            // The pane has taken the page: each dialog goes after its three seconds.
            uint8_t state[QD_GDATA_CAPTURE_STATE_LEN] = {};
            QDAccessGlobalData(QD_GDATA_CAPTURE_STATE, QD_DATA_WRITE, state, sizeof state);
        }
    });
    timer->start(50);
    control({"capture", "19"});
    ASSERT_TRUE(pump_until([&] { return dialogs == 2 && !open; }, 20000)) << dialogs;
    timer->stop();
    timer->deleteLater();
    EXPECT_EQ(opened_during_first, 0u) << "the page opened while the dialog was up";
    ASSERT_TRUE(pump_until([&] { return !xdg_open_calls().empty(); }));
    EXPECT_THAT(xdg_open_calls(), ElementsAre(kPageURL));
    action_list_info info{};
    ASSERT_GT(GetActionName(0, 20, 1, &info), 0);
    EXPECT_STREQ(info.name_str, "Page");
}

TEST_F(SessionActions, MediaButtonsReachTheMprisPlayerThroughTheBridge) {
    MprisPlayer player;
    ASSERT_TRUE(player.start());
    // The user's application; no window manager makes any window active here, so the front
    // is the session's own record.
    PeerProcess editor;
    ASSERT_TRUE(editor.start("Editor", "EDIT"));
    const ProcessSerialNumber editor_psn{editor.psn_high(), editor.psn_low()};
    ASSERT_EQ(SetFrontProcess(editor_psn), noErr);
    ASSERT_TRUE(pump_until([] { return active_app_name == "Editor"; }));
    // Next with no bridge running is dropped; play/pause launches it and is delivered.
    control({"media", "next"});
    pump_for(300);
    control({"media", "playpause"});
    ASSERT_TRUE(pump_until([&] { return !player.calls.empty(); }, 15000))
        << "the bridge never passed play/pause on";
    EXPECT_EQ(pending_iTunes_commands(), 0u);
    control({"media", "next"});
    control({"media", "previous"});
    control({"media", "rewind"});
    ASSERT_TRUE(pump_until([&] { return player.calls.size() >= 4; }));
    EXPECT_THAT(player.calls, ElementsAre("PlayPause", "Next", "Previous", "Previous"));
    ProcessSerialNumber bridge;
    ASSERT_TRUE(get_iTunes_psn(&bridge));
    // Neither the windowless bridge nor the Finder that started it took the front, and the
    // application menu offers neither.
    ProcessSerialNumber front;
    ASSERT_EQ(GetFrontProcess(front), noErr);
    EXPECT_EQ(front, editor_psn);
    EXPECT_EQ(active_app_name, "Editor") << report();
    Menu menu;
    std::array<ProcessSerialNumber, kTasklistMax + 1> serials{};
    ASSERT_TRUE(fill_tasklist(205, menu, serials));
    std::vector<std::string> names;
    for (const MenuItem &item : menu.items)
        names.push_back(item.text);
    EXPECT_THAT(names, ElementsAre("Editor"));
    AppleEvent quit(kCoreEventClass, kAEQuitApplication, AEDesc::from_psn(bridge));
    AESend(quit, nullptr, kAENoReply, kAENormalPriority, kAEDefaultTimeout);
}

} // namespace
} // namespace qd::agent_test

namespace qd::agent_test {
namespace {

TEST_F(SessionActions, VolumeButtonsChangeTheOutputVolume) {
    qd::session::testing::PulseServer pulse;
    std::string why;
    if (!pulse.start(scratch_.dir(), &why))
        GTEST_SKIP() << "no PulseAudio server for the volume buttons: " << why;
    // Done after the server is up, so that the volume is looked for again and this server is
    // found.
    set_output_volume(nullptr);
    set_audio_volume(0.5f);
    control({"media", "volumeup"});
    // One press adds 0.1, so 0.55 lies halfway between the start at 0.5 and the expected 0.6. The
    // exact value is compared with a tolerance because it comes back from the server rounded.
    ASSERT_TRUE(pump_until([] { return get_audio_volume() > 0.55f; }));
    EXPECT_NEAR(get_audio_volume(), 0.6f, 0.001f);
    control({"media", "volumedown"});
    control({"media", "volumedown"});
    // Two presses lead from 0.6 over 0.5 to 0.4. The limit lies below 0.5, so the wait does not
    // end after the first of them.
    ASSERT_TRUE(pump_until([] { return get_audio_volume() < 0.45f; }));
    EXPECT_NEAR(get_audio_volume(), 0.4f, 0.001f);
}

// Mono USB and Bluetooth headsets have one channel.
TEST_F(SessionActions, VolumeButtonsChangeAMonoOutput) {
    qd::session::testing::PulseServer pulse;
    std::string why;
    if (!pulse.start(scratch_.dir(), &why, 1))
        GTEST_SKIP() << "no PulseAudio server for the volume buttons: " << why;
    set_output_volume(nullptr);
    set_audio_volume(0.5f);
    control({"media", "volumeup"});
    ASSERT_TRUE(pump_until([] { return get_audio_volume() > 0.55f; })) << report();
    EXPECT_NEAR(get_audio_volume(), 0.6f, 0.001f);
    control({"media", "volumedown"});
    control({"media", "volumedown"});
    ASSERT_TRUE(pump_until([] { return get_audio_volume() < 0.45f; }));
    EXPECT_NEAR(get_audio_volume(), 0.4f, 0.001f);
    EXPECT_THAT(lines_starting("Media: no output volume"), testing::IsEmpty());
}

TEST_F(SessionActions, VolumeButtonsWithoutASoundServerSaySo) {
    ::setenv("PULSE_SERVER", ("unix:" + scratch_.dir() + "/no-server").c_str(), 1);
    // The address set above names a socket that does not exist, so a sound server running on the
    // machine is not used in its place.
    set_output_volume(nullptr);
    control({"media", "volumeup"});
    ASSERT_TRUE(pump_until([this] { return !lines_starting("Media: no output volume").empty(); }));
    // Only the beginning is compared; the reason after the colon depends on the library and the
    // system.
    EXPECT_THAT(lines_starting("Media: no output volume")[0],
                testing::StartsWith("Media: no output volume (no PulseAudio server: "));
    ::unsetenv("PULSE_SERVER");
}

} // namespace
} // namespace qd::agent_test
