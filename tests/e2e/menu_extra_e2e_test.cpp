// The menu-bar status item as a desktop panel sees it: an X server of the test's own, a
// StatusNotifierWatcher of the test's own on the session's bus, the staged driver with a wheel
// mouse, qdsessiond and the staged agent on Qt's xcb platform. The test reads the item's
// picture and menu over D-Bus and clicks the menu through com.canonical.dbusmenu.
#include "e2e_session.h"
#include "qd_appkit_testing.h"

#include "qd_bundle.h"
#include "qd_driver_api.h"
#include "qd_driver_test_daemon.h"
#include "qd_status_notifier_watcher.h"
#include "qd_test_env.h"
#include "qd_xvfb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QImage>
#include <QMenu>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace qd::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using menuextra::testing::StatusNotifierWatcher;

constexpr const char *kTestName = "e2e_menu_extra_test";
constexpr const char *kActivating = ":Quilldeck Background: Background App Activating";
constexpr const char *kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char *kMenuInterface = "com.canonical.dbusmenu";
// The database's wheel mouse on USB.
constexpr uint32_t kVendor = 0x7A3D, kWheelMouse = 0x0B41;
constexpr const char *kWheelMouseId = "4101";

std::string menu_extra_resources() {
    return qd::test::stage_dir() +
           "/Library/PreferencePanes/Quilldeck.prefPane/Contents/Resources/Support/"
           "Quilldeck Background.app/Contents/Resources/QDMenuExtra.bundle/Contents/Resources";
}

QImage picture(const std::string &name) {
    return QImage(QString::fromStdString(menu_extra_resources() + "/" + name + ".tiff"))
        .convertToFormat(QImage::Format_ARGB32);
}

// A menu entry as com.canonical.dbusmenu lays it out.
struct MenuEntry {
    int id = 0;
    QVariantMap properties;
    std::vector<MenuEntry> children;

    QString label() const { return properties.value(QStringLiteral("label")).toString(); }
    bool checked() const { return properties.value(QStringLiteral("toggle-state")).toInt() == 1; }
};

void read_entry(const QDBusArgument &arg, MenuEntry &out) {
    arg.beginStructure();
    arg >> out.id >> out.properties;
    arg.beginArray();
    while (!arg.atEnd()) {
        QDBusVariant child;
        arg >> child;
        MenuEntry entry;
        read_entry(qvariant_cast<QDBusArgument>(child.variant()), entry);
        out.children.push_back(std::move(entry));
    }
    arg.endArray();
    arg.endStructure();
}

class MenuExtraEndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The pictures of the menu are drawn offscreen, whatever display the shell has.
        qd::appkit::testing::ensure_gui_application();
    }

    void SetUp() override {
        ASSERT_TRUE(xvfb_.running()) << xvfb_.error();
        for (const std::string &dir : {scratch_.dir(), scratch_.root()})
            ::chmod(dir.c_str(), 0755);
        fs::create_directories(scratch_.path("/Users/Shared"));
        install_preferences_host();

        std::string error;
        ASSERT_TRUE(driver::install_test_plugins({{0, kVendor, kWheelMouse, 0}}, &error)) << error;
        driver_ = std::make_unique<driver::TestDriverDaemon>();
        ASSERT_TRUE(driver_->running()) << driver_->error();
        control({"attach", "--vendor", "7A3D", "--product", "0B41"});

        UserSession::Options o;
        o.scratch = scratch_.dir();
        o.root = scratch_.root();
        o.driver_socket = driver_->socket_path();
        o.name = "user";
        o.display = xvfb_.display();
        session_ = std::make_unique<UserSession>(o);
        ASSERT_TRUE(session_->start()) << session_->error();
        const QString address = QString::fromStdString(session_->bus_address());
        // The panel runs before the agent, as at a desktop login.
        watcher_ = std::make_unique<StatusNotifierWatcher>(address);
        ASSERT_TRUE(watcher_->running()) << watcher_->error().toStdString();
        bus_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(address, QStringLiteral("e2e-menu-extra-test")));
        ASSERT_TRUE(bus_->isConnected());
    }
    void TearDown() override {
        DisconnectFromDriver();
        session_.reset();
        watcher_.reset();
        bus_.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("e2e-menu-extra-test"));
        driver_.reset();
    }

    // The preferences host stand-in at the path the session's Finder starts: it notes its
    // arguments. The pane it is given is the one below the test's root.
    void install_preferences_host() {
        const std::string host =
            scratch_.path("/Applications/System Preferences.app/Contents/MacOS/System Preferences");
        qd::test::write_file(host, "#!/bin/sh\necho \"$@\" >> '" + host_log() + "'\n");
        ::chmod(host.c_str(), 0755);
        fs::create_directories(scratch_.path("/Library/PreferencePanes"));
        fs::create_directory_symlink(qd::test::stage_dir() +
                                         "/Library/PreferencePanes/Quilldeck.prefPane",
                                     scratch_.path("/Library/PreferencePanes/Quilldeck.prefPane"));
    }
    std::string host_log() const { return scratch_.dir() + "/preferences-host.log"; }

    static std::string staged_preferences_host() {
        return qd::test::stage_dir() +
               "/Applications/System Preferences.app/Contents/MacOS/System Preferences";
    }
    // The staged host in the stand-in's place; the script notes each launch's process id,
    // which the host keeps (exec).
    void use_real_preferences_host() {
        const std::string host =
            scratch_.path("/Applications/System Preferences.app/Contents/MacOS/System Preferences");
        qd::test::write_file(host, "#!/bin/sh\necho $$ >> '" + host_log() + "'\nexec '" +
                                       staged_preferences_host() + "' \"$@\"\n");
        ::chmod(host.c_str(), 0755);
    }
    std::vector<pid_t> host_launches() const {
        std::vector<pid_t> pids;
        std::istringstream lines(qd::test::read_file(host_log()));
        for (std::string line; std::getline(lines, line);)
            pids.push_back(static_cast<pid_t>(std::stol(line)));
        return pids;
    }
    static bool process_gone(pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string pid_field, comm, state;
        return !(stat >> pid_field >> comm >> state) || state == "Z";
    }
    // The session's processes of creator 'sprf', as qdsessionctl lists them.
    int registered_hosts() {
        std::string list;
        if (session_->sessionctl({"list"}, &list) != 0)
            return -1;
        int hosts = 0;
        std::istringstream lines(list);
        for (std::string line; std::getline(lines, line);)
            if (line.find(" sprf ") != std::string::npos)
                ++hosts;
        return hosts;
    }

    void start_agent() {
        ASSERT_TRUE(session_->start_agent());
        ASSERT_TRUE(session_->wait_for_report(kActivating)) << session_->agent().err();
    }
    std::string control(const std::vector<std::string> &args) {
        std::string out;
        EXPECT_EQ(driver_->control(args, &out), 0) << out;
        return out;
    }

    static bool wait_until(const std::function<bool()> &done,
                           std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            QCoreApplication::processEvents();
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    // The one registered item's bus name, "" while there is none.
    QString item() const {
        const QStringList items = watcher_->items();
        return items.size() == 1 ? menuextra::testing::item_service(items[0]) : QString();
    }
    bool item_shown() const { return !item().isEmpty(); }

    QVariant item_property(const char *name) {
        QDBusMessage get = QDBusMessage::createMethodCall(
            item(), QStringLiteral("/StatusNotifierItem"),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get.setArguments({QString::fromLatin1(kItemInterface), QString::fromLatin1(name)});
        const QDBusMessage reply = bus_->call(get, QDBus::Block, 5000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return {};
        return qvariant_cast<QDBusVariant>(reply.arguments()[0]).variant();
    }
    // The item's picture of that size as the panel receives it (ARGB, network byte order).
    QImage item_picture(int size) {
        const QDBusArgument arg = qvariant_cast<QDBusArgument>(item_property("IconPixmap"));
        QImage found;
        arg.beginArray();
        while (!arg.atEnd()) {
            int w = 0, h = 0;
            QByteArray bytes;
            arg.beginStructure();
            arg >> w >> h >> bytes;
            arg.endStructure();
            if (w != size || h != size || bytes.size() != w * h * 4)
                continue;
            found = QImage(w, h, QImage::Format_ARGB32);
            const auto *p = reinterpret_cast<const uchar *>(bytes.constData());
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x, p += 4)
                    found.setPixel(x, y, qRgba(p[1], p[2], p[3], p[0]));
        }
        arg.endArray();
        return found;
    }
    bool shows(const QImage &wanted) {
        return wait_until([&] { return item_shown() && item_picture(wanted.width()) == wanted; });
    }

    QString menu_path() { return qvariant_cast<QDBusObjectPath>(item_property("Menu")).path(); }
    MenuEntry menu_layout() {
        QDBusMessage get = QDBusMessage::createMethodCall(
            item(), menu_path(), QString::fromLatin1(kMenuInterface), QStringLiteral("GetLayout"));
        get.setArguments({0, -1, QStringList()});
        const QDBusMessage reply = bus_->call(get, QDBus::Block, 5000);
        MenuEntry root;
        if (reply.type() == QDBusMessage::ReplyMessage && reply.arguments().size() == 2)
            read_entry(qvariant_cast<QDBusArgument>(reply.arguments()[1]), root);
        return root;
    }
    // The entry with a text of the menu-extra's strings table.
    std::optional<MenuEntry> entry(const char *key) {
        const auto bundle =
            cf::Bundle::open(fs::path(menu_extra_resources()).parent_path().parent_path());
        const QString label = QString::fromStdString(bundle->localized_string(key, "QDMenuExtra"));
        for (const MenuEntry &e : menu_layout().children)
            if (e.label() == label)
                return e;
        return std::nullopt;
    }
    void click(const MenuEntry &e) {
        QDBusMessage event = QDBusMessage::createMethodCall(
            item(), menu_path(), QString::fromLatin1(kMenuInterface), QStringLiteral("Event"));
        event.setArguments(
            {e.id, QStringLiteral("clicked"), QVariant::fromValue(QDBusVariant(QVariant(0))), 0u});
        const QDBusMessage reply = bus_->call(event, QDBus::Block, 5000);
        EXPECT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    }
    // Bit 0x0008 of the driver's item 13, read as a client of the driver.
    bool driver_horizontal() {
        if (!qd_driver_is_connected()) {
            EXPECT_TRUE(ConnectToDriver());
        }
        uint16_t flags = 0;
        QDAccessGlobalData(QD_GDATA_SCROLL_FLAGS, QD_DATA_READ, &flags, sizeof flags);
        return (flags & QD_SCROLL_FLAG_HORIZONTAL) != 0;
    }
    bool horizontal_checked() {
        const auto e = entry("keyMenuExtraHorizontalScrolling");
        return e && e->checked();
    }

    // The item as the panel shows it: its picture at both sizes and its menu as laid out over
    // D-Bus, drawn here.
    void save_screenshots(const std::string &state) {
        for (int size : {22, 44})
            item_picture(size).save(QString::fromStdString(
                qd::test::screenshot_path(kTestName, state + "-icon-" + std::to_string(size))));
        QMenu menu;
        for (const MenuEntry &e : menu_layout().children) {
            if (e.properties.value(QStringLiteral("type")).toString() ==
                QLatin1String("separator")) {
                menu.addSeparator();
                continue;
            }
            QAction *a = menu.addAction(e.label().replace(QLatin1Char('_'), QString()));
            a->setCheckable(e.properties.contains(QStringLiteral("toggle-type")));
            a->setChecked(e.checked());
        }
        menu.adjustSize();
        menu.grab().save(
            QString::fromStdString(qd::test::screenshot_path(kTestName, state + "-menu")));
    }

    qd::test::Xvfb xvfb_;
    qd::test::ScratchRoot scratch_;
    std::unique_ptr<driver::TestDriverDaemon> driver_;
    std::unique_ptr<UserSession> session_;
    std::unique_ptr<StatusNotifierWatcher> watcher_;
    std::unique_ptr<QDBusConnection> bus_;
};

TEST_F(MenuExtraEndToEnd, TheItemFollowsTheDriverTheMenuAndTheDevices) {
    const QImage vertical = picture("QDMenuExtraIcon"), horizontal = picture("QDMenuExtraHoriz");
    const QImage vertical2x = picture("QDMenuExtraIcon@2x");
    ASSERT_FALSE(vertical.isNull() || horizontal.isNull() || vertical2x.isNull());
    start_agent();

    // The agent's item registers with the panel, showing vertical scrolling.
    ASSERT_TRUE(wait_until([&] { return item_shown(); })) << session_->agent().err();
    EXPECT_EQ(bus_->interface()->servicePid(item()).value(),
              static_cast<uint>(session_->agent().pid()));
    EXPECT_TRUE(shows(vertical));
    EXPECT_EQ(item_picture(44), vertical2x);
    EXPECT_EQ(item_property("ToolTip").isValid(), true);
    EXPECT_FALSE(horizontal_checked());
    save_screenshots("vertical");

    // The driver toggles horizontal scrolling (the wheel button's response does this).
    ASSERT_FALSE(driver_horizontal());
    control({"hscroll"});
    EXPECT_TRUE(shows(horizontal));
    EXPECT_TRUE(wait_until([&] { return horizontal_checked(); }));
    save_screenshots("horizontal");

    // The item's own menu toggles it back, in the driver too.
    const auto toggle = entry("keyMenuExtraHorizontalScrolling");
    ASSERT_TRUE(toggle);
    click(*toggle);
    EXPECT_TRUE(shows(vertical));
    EXPECT_TRUE(wait_until([&] { return !horizontal_checked(); }));
    EXPECT_FALSE(driver_horizontal());
    click(*toggle);
    EXPECT_TRUE(shows(horizontal));

    // Without a wheel device the item goes; it comes back with one.
    const int registered = watcher_->registrations();
    control({"detach", kWheelMouseId});
    EXPECT_TRUE(wait_until([&] { return !item_shown(); }));
    control({"attach", "--vendor", "7A3D", "--product", "0B41"});
    EXPECT_TRUE(wait_until([&] { return item_shown(); }));
    EXPECT_EQ(watcher_->registrations(), registered + 1);
    EXPECT_TRUE(shows(horizontal)); // the state it found on coming back

    // The pane's 'mnex' hides and shows it.
    ASSERT_TRUE(session_->start_pane());
    EXPECT_THAT(session_->request("mnex 0 noreply"), ::testing::StartsWith("reply mnex err=0"));
    EXPECT_TRUE(wait_until([&] { return !item_shown(); }));
    EXPECT_THAT(session_->request("mnex 1 noreply"), ::testing::StartsWith("reply mnex err=0"));
    EXPECT_TRUE(wait_until([&] { return item_shown(); }));
}

// A panel that restarts (its watcher comes anew) is told of the item again.
TEST_F(MenuExtraEndToEnd, APanelThatRestartsGetsTheItemBack) {
    start_agent();
    ASSERT_TRUE(wait_until([&] { return item_shown(); })) << session_->agent().err();
    watcher_.reset();
    watcher_ =
        std::make_unique<StatusNotifierWatcher>(QString::fromStdString(session_->bus_address()));
    ASSERT_TRUE(watcher_->running()) << watcher_->error().toStdString();
    EXPECT_TRUE(wait_until([&] { return item_shown(); }));
    EXPECT_TRUE(shows(picture("QDMenuExtraIcon")));
}

// Some panels take the watcher's name before they publish its object, and answer the item's
// first registration with UnknownObject; the item registers again once the watcher answers.
TEST_F(MenuExtraEndToEnd, APanelWhoseWatcherAnswersLateGetsTheItemBack) {
    start_agent();
    ASSERT_TRUE(wait_until([&] { return item_shown(); })) << session_->agent().err();
    watcher_.reset();
    watcher_ = std::make_unique<StatusNotifierWatcher>(
        QString::fromStdString(session_->bus_address()), 400);
    ASSERT_TRUE(watcher_->running()) << watcher_->error().toStdString();
    EXPECT_TRUE(wait_until([&] { return item_shown(); })) << session_->agent().err();
    EXPECT_TRUE(shows(picture("QDMenuExtraIcon")));
}

// A watcher that announces a new host is told of the item again if it does not hold it.
TEST_F(MenuExtraEndToEnd, AWatcherAnnouncingAHostGetsTheItemBack) {
    start_agent();
    ASSERT_TRUE(wait_until([&] { return item_shown(); })) << session_->agent().err();
    watcher_->drop_items();
    ASSERT_FALSE(item_shown());
    watcher_->announce_host();
    EXPECT_TRUE(wait_until([&] { return item_shown(); })) << session_->agent().err();
}

// A real panel of the distribution, which is its own watcher, restarted twice while the agent
// runs: each time it gets the item.
TEST_F(MenuExtraEndToEnd, ARealTrayGetsTheItemBackEachTimeItRestarts) {
    const std::string tray = "/usr/bin/gtk-sni-tray-standalone";
    if (::access(tray.c_str(), X_OK) != 0)
        GTEST_SKIP() << tray << " is not installed (Debian haskell-gtk-sni-tray-utils)";
    start_agent();
    ASSERT_TRUE(wait_until([&] { return item_shown(); })) << session_->agent().err();
    // The item's connection, by which the watcher lists it (alone or with its object path).
    const QString agent_item = item();
    QStringList tray_items;
    const auto tray_holds_the_item = [&] {
        QDBusMessage get = QDBusMessage::createMethodCall(
            QStringLiteral("org.kde.StatusNotifierWatcher"),
            QStringLiteral("/StatusNotifierWatcher"),
            QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get.setArguments({QStringLiteral("org.kde.StatusNotifierWatcher"),
                          QStringLiteral("RegisteredStatusNotifierItems")});
        const QDBusMessage reply = bus_->call(get, QDBus::Block, 2000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return false;
        tray_items = qvariant_cast<QDBusVariant>(reply.arguments()[0]).variant().toStringList();
        return std::any_of(tray_items.begin(), tray_items.end(), [&](const QString &entry) {
            return menuextra::testing::item_service(entry) == agent_item;
        });
    };
    watcher_.reset();
    const std::map<std::string, std::string> env = {
        {"DISPLAY", xvfb_.display()},
        {"DBUS_SESSION_BUS_ADDRESS", session_->bus_address()},
        {"HOME", session_->home()},
        {"PATH", "/usr/bin:/bin"}};
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        Program host;
        const std::string log = scratch_.dir() + "/tray-" + std::to_string(start) + ".log";
        ASSERT_TRUE(host.start({tray, "--watcher"}, env, -1, log));
        EXPECT_TRUE(wait_until(tray_holds_the_item, 20s))
            << "the tray holds: " << tray_items.join(QLatin1Char(' ')).toStdString() << "\n"
            << host.err() << "\nagent: " << session_->agent().err();
        host.terminate();
        EXPECT_TRUE(wait_until([&] { return !tray_holds_the_item(); }));
    }
}

TEST_F(MenuExtraEndToEnd, OpenPreferencesStartsThePreferencesHostWithThePane) {
    start_agent();
    ASSERT_TRUE(wait_until([&] { return item_shown(); })) << session_->agent().err();
    const auto open = entry("keyMenuExtraOpenPreferences");
    ASSERT_TRUE(open);
    click(*open);
    const std::string pane = scratch_.path("/Library/PreferencePanes/Quilldeck.prefPane");
    EXPECT_TRUE(wait_until([&] { return !qd::test::read_file(host_log()).empty(); }));
    EXPECT_EQ(qd::test::read_file(host_log()), "--pane " + pane + "\n");
    // A second time goes to the host again (a running one takes the pane over).
    click(*open);
    EXPECT_TRUE(wait_until([&] {
        return qd::test::read_file(host_log()) == "--pane " + pane + "\n--pane " + pane + "\n";
    }));
}

// With the real host: the first command starts it with the pane; a second one is handed to the
// running host by the launch it causes, which then exits, so the session keeps one window.
TEST_F(MenuExtraEndToEnd, OpenPreferencesKeepsOnePreferencesWindow) {
    use_real_preferences_host();
    start_agent();
    ASSERT_TRUE(wait_until([&] { return item_shown(); })) << session_->agent().err();
    const auto open = entry("keyMenuExtraOpenPreferences");
    ASSERT_TRUE(open);
    click(*open);
    ASSERT_TRUE(wait_until([&] { return registered_hosts() == 1; }, 30s));
    ASSERT_EQ(host_launches().size(), 1u);
    const pid_t host = host_launches()[0];

    click(*open);
    ASSERT_TRUE(wait_until([&] { return host_launches().size() == 2; }, 30s));
    const pid_t second = host_launches()[1];
    EXPECT_TRUE(wait_until([&] { return process_gone(second); }, 30s));
    EXPECT_FALSE(process_gone(host));
    EXPECT_EQ(registered_hosts(), 1);

    // The running host shows the pane: its window as a picture.
    const std::string shot = qd::test::screenshot_path(kTestName, "preferences-window");
    EXPECT_EQ(session_->run({staged_preferences_host(), "--screenshot", shot}, nullptr, 30s), 0);
    EXPECT_FALSE(QImage(QString::fromStdString(shot)).isNull());
}

} // namespace
} // namespace qd::e2e
