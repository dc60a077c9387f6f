// The staged QDMenuExtra plug-in, loaded the way its host loads it, in a GUI program on Qt's
// offscreen platform: its entry points, its status item and menu, its pictures. A fake host
// callback plays the horizontal-scrolling state.
#include "qd_appkit_testing.h"
#include "qd_bundle.h"
#include "qd_test_env.h"
#include "qdmenuextra_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>

#include <filesystem>
#include <memory>
#include <vector>

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char *kTestName = "menuextra_bundle_test";

// The host the plug-in calls back.
bool g_horizontal = false;
// Holds what the plug-in sent, in order. Queries for the state land here beside the menu's
// commands, so a test that wants only the latter clears it first.
std::vector<int> g_commands;
// Records the command before answering, so a query is counted whatever the answer. The answer is 1
// for the scrolling query while g_horizontal is set, and 0 for the rest.
int host_callback(int command) {
    g_commands.push_back(command);
    return command == kQDMenuExtraQueryHorizontalScrolling && g_horizontal ? 1 : 0;
}

struct EntryPoints {
    QDMenuExtraInitializeFunction initialize = nullptr;
    QDMenuExtraUpdateFunction update = nullptr;
    QDMenuExtraSetVisibleFunction set_visible = nullptr;
    QDMenuExtraCleanupFunction cleanup = nullptr;
    QDMenuExtraSetStatusNoteFunction set_status_note = nullptr;
};

// Loads a plug-in bundle and looks its four functions up.
std::unique_ptr<qd::cf::BundleCode> load(const std::string &path, EntryPoints &out) {
    auto bundle = qd::cf::Bundle::open(path);
    if (!bundle)
        return nullptr;
    auto code = qd::cf::BundleCode::load(*bundle);
    if (!code)
        return nullptr;
    auto owned = std::make_unique<qd::cf::BundleCode>(std::move(*code));
    out.initialize = owned->function<QDMenuExtraInitializeFunction>(kQDMenuExtraInitializeName);
    out.update = owned->function<QDMenuExtraUpdateFunction>(kQDMenuExtraUpdateName);
    out.set_visible = owned->function<QDMenuExtraSetVisibleFunction>(kQDMenuExtraSetVisibleName);
    out.cleanup = owned->function<QDMenuExtraCleanupFunction>(kQDMenuExtraCleanupName);
    out.set_status_note =
        owned->function<QDMenuExtraSetStatusNoteFunction>(kQDMenuExtraSetStatusNoteName);
    return owned;
}

// Reads the file straight from the staged bundle, past the plug-in, as the expected value. Both
// this and shown_image() convert to ARGB32 because QImage's comparison takes the format into
// account. A missing file gives a null image.
QImage picture(const std::string &name) {
    return QImage(QString::fromStdString(std::string(QD_MENU_EXTRA_BUNDLE) +
                                         "/Contents/Resources/" + name + ".tiff"))
        .convertToFormat(QImage::Format_ARGB32);
}

// The image a status bar gets from the item at a size.
QImage shown_image(const QSystemTrayIcon &item, int size) {
    return item.icon().pixmap(QSize(size, size)).toImage().convertToFormat(QImage::Format_ARGB32);
}

class MenuExtraBundle : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        qd::appkit::testing::ensure_gui_application();
        code_ = load(QD_MENU_EXTRA_BUNDLE, f_).release();
        ASSERT_NE(code_, nullptr);
    }
    void SetUp() override {
        ASSERT_TRUE(f_.initialize && f_.update && f_.set_visible && f_.cleanup);
        g_horizontal = false;
        g_commands.clear();
    }
    void TearDown() override { f_.cleanup(); }

    static QObject *controller() {
        // The search goes by object name through everything below the application object. Null
        // means that no controller exists, which is how the tests observe its lifetime.
        return qApp->findChild<QObject *>(QStringLiteral("QDMenuExtraController"));
    }
    static std::vector<QSystemTrayIcon *> items() {
        // Hidden items are included, so a count of one also rules out a second item that is merely
        // not showing.
        const auto found = qApp->findChildren<QSystemTrayIcon *>(QStringLiteral("statusItem"));
        return {found.begin(), found.end()};
    }
    static QSystemTrayIcon *shown_item() {
        for (QSystemTrayIcon *item : items())
            if (item->isVisible())
                return item;
        return nullptr;
    }
    static QMenu *menu() {
        // The menu is sought among the windows, not among the application's children.
        // topLevelWidgets() lists hidden windows too, so it is found without being popped up.
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->objectName() == QLatin1String("menuExtraMenu"))
                return qobject_cast<QMenu *>(w);
        return nullptr;
    }
    static QAction *item_with_tag(int tag) {
        QMenu *m = menu();
        if (m == nullptr)
            return nullptr;
        // An action without the property, such as a separator, reads as tag 0 and so cannot match
        // the tags 1 and 2 used here.
        for (QAction *a : m->actions())
            if (a->property("tag").toInt() == tag)
                return a;
        return nullptr;
    }
    // The icon at both sizes and the menu, at the default font and one size larger.
    static void save_screenshots(const std::string &state) {
        // A failed ASSERT leaves only this helper; the calling test goes on.
        QSystemTrayIcon *item = shown_item();
        ASSERT_NE(item, nullptr);
        for (int size : {22, 44})
            item->icon()
                .pixmap(QSize(size, size))
                .save(QString::fromStdString(
                    qd::test::screenshot_path(kTestName, state + "-icon-" + std::to_string(size))));
        QMenu *m = menu();
        ASSERT_NE(m, nullptr);
        // Both passes start from this font, so a 9 point menu is drawn at 9 and 10 points. It is
        // put back at the end because the menu outlives the call and the next screenshots measure
        // from it.
        const QFont normal = m->font();
        for (int larger : {0, 1}) {
            QFont font = normal;
            font.setPointSizeF(normal.pointSizeF() + larger);
            m->setFont(font);
            // Fits the menu to the new font before it is drawn; otherwise the larger text would be
            // grabbed at the old size.
            m->adjustSize();
            const std::string suffix = larger ? "-menu-larger" : "-menu";
            m->grab().save(
                QString::fromStdString(qd::test::screenshot_path(kTestName, state + suffix)));
        }
        m->setFont(normal);
    }

    static qd::cf::BundleCode *code_;
    static EntryPoints f_;
};

qd::cf::BundleCode *MenuExtraBundle::code_ = nullptr;
EntryPoints MenuExtraBundle::f_;

// Holds wherever the test comes in the order, since TearDown has cleaned up after the one before.
TEST_F(MenuExtraBundle, NothingHappensBeforeInitialize) {
    EXPECT_EQ(f_.update(), 0);
    EXPECT_EQ(f_.set_visible(1), 0);
    EXPECT_EQ(f_.cleanup(), 0);
    EXPECT_EQ(controller(), nullptr);
    EXPECT_THAT(items(), IsEmpty());
    EXPECT_THAT(g_commands, IsEmpty());
}

TEST_F(MenuExtraBundle, InitializeMakesTheMenuAndAHiddenItem) {
    ASSERT_EQ(f_.initialize(host_callback), 0);
    ASSERT_NE(controller(), nullptr);
    // Passes both for a hidden item and for none at all; the test leaves open which it is.
    EXPECT_EQ(shown_item(), nullptr);
    QMenu *m = menu();
    ASSERT_NE(m, nullptr);
    // The nib's keys are replaced by the strings table's texts.
    EXPECT_EQ(m->title(), QStringLiteral("Quilldeck"));
    // The tags are also the numbers the host receives when the items are chosen, see
    // MenuItemsSendTheirTags.
    QAction *horizontal = item_with_tag(1);
    QAction *preferences = item_with_tag(2);
    ASSERT_TRUE(horizontal && preferences);
    EXPECT_EQ(horizontal->text(), QStringLiteral("Horizontal Scrolling"));
    EXPECT_TRUE(horizontal->isCheckable());
    EXPECT_EQ(preferences->text(), QStringLiteral("Open Quilldeck Preferences…"));
    // Hidden, it asks the host nothing; a second initialize keeps the one controller.
    EXPECT_EQ(f_.update(), 0);
    EXPECT_THAT(g_commands, IsEmpty());
    // Compared by address, so a controller that was replaced would be noticed.
    QObject *first = controller();
    ASSERT_EQ(f_.initialize(host_callback), 0);
    EXPECT_EQ(controller(), first);
}

TEST_F(MenuExtraBundle, ShownTwiceIsOneItem) {
    ASSERT_EQ(f_.initialize(host_callback), 0);
    EXPECT_EQ(f_.set_visible(1), 0);
    EXPECT_EQ(f_.set_visible(1), 0);
    EXPECT_EQ(items().size(), 1u);
    ASSERT_NE(shown_item(), nullptr);
    EXPECT_THAT(g_commands, ElementsAre(-1)); // one showing, one look at the state
    EXPECT_EQ(shown_item()->toolTip(), QStringLiteral("Quilldeck"));

    EXPECT_EQ(f_.set_visible(0), 0);
    EXPECT_EQ(shown_item(), nullptr);
    EXPECT_EQ(f_.set_visible(0), 0);
    EXPECT_EQ(f_.set_visible(1), 0);
    // Hiding and showing again may reuse the item or make a new one, but must not leave the old
    // one behind.
    EXPECT_EQ(items().size(), 1u);
    EXPECT_NE(shown_item(), nullptr);
}

// The host's note (a device whose battery is low) goes below the title in the tool tip, before
// and after the item is shown, and goes again when the host clears it.
TEST_F(MenuExtraBundle, TheToolTipCarriesTheHostsNote) {
    ASSERT_NE(f_.set_status_note, nullptr);
    EXPECT_EQ(f_.set_status_note("before anything"), 0); // no controller yet: nothing
    ASSERT_EQ(f_.initialize(host_callback), 0);
    const char *note = "The battery of your Tavrenholm Vesper 8 Wireless Mouse is low";
    EXPECT_EQ(f_.set_status_note(note), 0);
    ASSERT_EQ(f_.set_visible(1), 0);
    ASSERT_NE(shown_item(), nullptr);
    EXPECT_EQ(shown_item()->toolTip(), QStringLiteral("Quilldeck\n") + QString::fromUtf8(note));
    EXPECT_EQ(f_.set_status_note(""), 0);
    EXPECT_EQ(shown_item()->toolTip(), QStringLiteral("Quilldeck"));
    EXPECT_EQ(f_.set_status_note(note), 0);
    EXPECT_EQ(shown_item()->toolTip(), QStringLiteral("Quilldeck\n") + QString::fromUtf8(note));
    EXPECT_EQ(f_.set_status_note(nullptr), 0);
    EXPECT_EQ(shown_item()->toolTip(), QStringLiteral("Quilldeck"));
}

TEST_F(MenuExtraBundle, PictureAndCheckMarkFollowTheHost) {
    const QImage plain = picture("QDMenuExtraIcon"), plain2x = picture("QDMenuExtraIcon@2x");
    const QImage horiz = picture("QDMenuExtraHoriz"), horiz2x = picture("QDMenuExtraHoriz@2x");
    ASSERT_FALSE(plain.isNull() || horiz.isNull() || plain2x.isNull() || horiz2x.isNull());
    // Were the two pictures alike, the comparisons below could not tell whether the icon had
    // changed.
    ASSERT_NE(plain, horiz);
    // The icon is asked for at exactly these sizes, so the pixels can be compared without any
    // scaling in between.
    ASSERT_EQ(plain.size(), QSize(22, 22));
    ASSERT_EQ(plain2x.size(), QSize(44, 44));

    ASSERT_EQ(f_.initialize(host_callback), 0);
    ASSERT_EQ(f_.set_visible(1), 0);
    QSystemTrayIcon *item = shown_item();
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(shown_image(*item, 22), plain);
    EXPECT_EQ(shown_image(*item, 44), plain2x);
    EXPECT_FALSE(item_with_tag(1)->isChecked());
    save_screenshots("vertical");

    // Changing the flag tells the plug-in nothing; it learns of the new state when update() makes
    // it ask. The same item must then carry the other picture.
    g_horizontal = true;
    EXPECT_EQ(f_.update(), 0);
    EXPECT_EQ(shown_image(*item, 22), horiz);
    EXPECT_EQ(shown_image(*item, 44), horiz2x);
    EXPECT_TRUE(item_with_tag(1)->isChecked());
    save_screenshots("horizontal");

    // Shown again after hiding, it starts from the state as it is then.
    f_.set_visible(0);
    g_horizontal = false;
    f_.set_visible(1);
    EXPECT_EQ(shown_image(*shown_item(), 22), plain);
    EXPECT_FALSE(item_with_tag(1)->isChecked());
}

TEST_F(MenuExtraBundle, MenuItemsSendTheirTags) {
    ASSERT_EQ(f_.initialize(host_callback), 0);
    ASSERT_EQ(f_.set_visible(1), 0);
    // Showing the item has already recorded a query, which would otherwise stand before the two
    // tags.
    g_commands.clear();
    item_with_tag(1)->trigger();
    item_with_tag(2)->trigger();
    // The exact list also rules out a query following either command.
    EXPECT_THAT(g_commands, ElementsAre(1, 2));
}

TEST_F(MenuExtraBundle, CleanupTakesItAllAway) {
    ASSERT_EQ(f_.initialize(host_callback), 0);
    ASSERT_EQ(f_.set_visible(1), 0);
    ASSERT_EQ(f_.cleanup(), 0);
    // No event loop runs between cleanup and these checks, so the objects must be gone when
    // cleanup returns; a deletion left for later would fail here.
    EXPECT_EQ(controller(), nullptr);
    EXPECT_THAT(items(), IsEmpty());
    EXPECT_EQ(menu(), nullptr);
    // From here a recorded command would mean that the plug-in still holds the callback after
    // cleanup.
    g_commands.clear();
    EXPECT_EQ(f_.update(), 0);
    EXPECT_EQ(f_.set_visible(1), 0);
    EXPECT_THAT(g_commands, IsEmpty());
    // And it can start again.
    ASSERT_EQ(f_.initialize(host_callback), 0);
    EXPECT_NE(controller(), nullptr);
}

// A copy of the bundle with its pictures missing or broken: the item still works, the log
// says what was wrong.
TEST_F(MenuExtraBundle, MissingOrBrokenPicturesAreLogged) {
    struct Case {
        const char *name;
        const char *icon;  // null: removed; "": broken
        const char *horiz; // same
        const char *logged;
    };
    // Only a missing plain icon is reported; a missing horizontal one must leave stderr empty,
    // which the null in the last column stands for. Text such as "ok" leaves the picture as
    // copied.
    const Case cases[] = {
        {"no-icon", nullptr, "ok", "Quilldeck Background - Cannot find QDMenuExtraIcon.tiff"},
        {"broken-icon", "", "ok",
         "Quilldeck Background - Unable to load menuExtraIcon from path: "},
        {"no-horiz", "ok", nullptr, nullptr},
        {"broken-horiz", "ok", "",
         "Quilldeck Background - Unable to load menuExtraIconHoriz from path: "},
    };
    const qd::test::ScratchRoot scratch;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string copy = scratch.dir() + "/" + c.name + "/QDMenuExtra.bundle";
        // copy() does not make missing parent directories. With the target already there, it puts
        // the bundle's contents straight into it.
        fs::create_directories(copy);
        fs::copy(QD_MENU_EXTRA_BUNDLE, copy, fs::copy_options::recursive);
        const std::string resources = copy + "/Contents/Resources/";
        for (auto [picture, how] :
             {std::pair{"QDMenuExtraIcon", c.icon}, std::pair{"QDMenuExtraHoriz", c.horiz}}) {
            if (how == nullptr)
                fs::remove(resources + picture + ".tiff");
            else if (*how == '\0')
                qd::test::write_file(resources + picture + ".tiff", "not a picture");
        }
        EntryPoints f;
        // The code lives until the end of the pass, so f.cleanup() below still has it to run. The
        // fixture's own plug-in is not initialized in this test, so the item found by shown_item()
        // belongs to the copy.
        auto code = load(copy, f);
        ASSERT_NE(code, nullptr);
        // Captured around initialize alone: the complaint about a picture has to come then, not
        // when the item is first shown.
        testing::internal::CaptureStderr();
        ASSERT_EQ(f.initialize(host_callback), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        if (c.logged == nullptr)
            EXPECT_EQ(err, "");
        else
            EXPECT_THAT(err, HasSubstr(c.logged));
        // Shown with what it has.
        EXPECT_EQ(f.set_visible(1), 0);
        EXPECT_NE(shown_item(), nullptr);
        EXPECT_EQ(f.cleanup(), 0);
    }
}

} // namespace
