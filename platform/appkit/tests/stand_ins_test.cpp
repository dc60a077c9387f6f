// The Cocoa stand-ins on Qt's offscreen platform.
#include "qd_appkit_testing.h"
#include "qd_application.h"
#include "qd_geometry.h"
#include "qd_nib.h"
#include "qd_notification_center.h"
#include "qd_popup_button.h"
#include "qd_session_testing.h"
#include "qd_sheets.h"
#include "qd_target_action.h"
#include "qd_test_env.h"
#include "qd_timer.h"
#include "qd_workspace.h"

#include <gmock/gmock.h>

#include <QActionGroup>
#include <QCoreApplication>
#include <QDialog>
#include <QLabel>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <link.h>

namespace qd::appkit {
namespace {

namespace fs = std::filesystem;
using qd::appkit::testing::wait_until;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Its slots are looked up by name at run time, so it needs Q_OBJECT and the slots section; a plain
// method would not be found. The log keeps the calls in order across all slots, which lets a test
// check order as well as number.
class Target : public QObject {
    Q_OBJECT
public:
    std::vector<std::string> log;
public slots:
    // Logs only whether an object came along, so the expected text does not depend on the object's
    // name.
    void didEnd(int value, QObject *object) {
        log.push_back("didEnd " + std::to_string(value) + (object ? " object" : ""));
    }
    // Takes one object, as actions and timers pass. It does not fit dispatch_return, which passes
    // a number and an object.
    void act(QObject *) { log.push_back("act"); }
    // The parameter's type is written with its full namespace because moc records it as spelled,
    // and a lookup by signature compares that text.
    void observe(const qd::appkit::Notification &n) { log.push_back(n.name.toStdString()); }
    // Removes itself while the center is still delivering to it, so the center has to bear its
    // list changing in the middle of a post.
    void leave(const qd::appkit::Notification &n) {
        log.push_back("leave " + n.name.toStdString());
        NotificationCenter::default_center().remove_observer(this);
    }
    void tick(QObject *) { log.push_back("tick"); }
};

class AppKitTest : public ::testing::Test {
protected:
    // Qt cannot make a widget before the application object exists, and many of these tests do so
    // in their first lines.
    static void SetUpTestSuite() { qd::appkit::testing::ensure_gui_application(); }
    qd::test::ScratchRoot scratch_;
};

// A pop-up's menu is a one-of-many choice shown with radio marks; a pull-down marks nothing.
TEST_F(AppKitTest, APopUpMarksItsSelectionAsARadioChoiceAndAPullDownMarksNone) {
    qd::appkit::PopUpButton popup;
    popup.addTaggedItems({"1=Slow", "2=Medium", "3=Fast"});
    popup.addSeparator();
    const auto marked = [&popup]() -> QStringList {
        QStringList titles;
        for (QAction *item : popup.items()) {
            if (item->isSeparator())
                continue;
            EXPECT_TRUE(item->isCheckable()) << item->text().toStdString();
            if (item->actionGroup() == nullptr) {
                ADD_FAILURE() << item->text().toStdString() << " in no group";
                continue;
            }
            EXPECT_TRUE(item->actionGroup()->isExclusive());
            if (item->isChecked())
                titles << item->text();
        }
        return titles;
    };
    EXPECT_EQ(marked(), QStringList{"Slow"}); // the first item is selected until told
    popup.selectItemWithTag(3);
    EXPECT_EQ(marked(), QStringList{"Fast"});
    popup.choose(popup.itemWithTag(2));
    EXPECT_EQ(marked(), QStringList{"Medium"});
    EXPECT_EQ(popup.selectedItem(), popup.itemWithTag(2));
    popup.selectItem(nullptr);
    EXPECT_EQ(marked(), QStringList{});

    qd::appkit::PopUpButton pulldown;
    pulldown.setPullsDown(true);
    pulldown.addItem("Add");
    pulldown.addItem("An application…");
    pulldown.choose(pulldown.itemAtIndex(1));
    for (QAction *item : pulldown.items())
        EXPECT_FALSE(item->isCheckable() || item->isChecked()) << item->text().toStdString();
}

TEST_F(AppKitTest, TargetAndSelectorCallOnlyWhatExists) {
    Target target;
    QObject object;
    EXPECT_TRUE(dispatch_return(&target, "didEnd", 3, &object));
    EXPECT_FALSE(dispatch_return(&target, "noSuchSlot", 3, &object));
    EXPECT_FALSE(dispatch_return(&target, "act", 3, &object)); // wrong parameters
    EXPECT_FALSE(dispatch_return(nullptr, "didEnd", 3, &object));
    EXPECT_TRUE(perform_action(&target, "act", nullptr));
    // Declared outside the block so that it outlives its target.
    TargetAction gone;
    {
        Target shortLived;
        gone = {&shortLived, "didEnd"};
    }
    // The target is destroyed by now, and the pair must have noticed: the call reports false
    // instead of reaching through a dangling pointer.
    EXPECT_FALSE(dispatch_return(gone, 1, nullptr));
    // The refused calls left nothing in the log, so false really means that no slot ran.
    EXPECT_THAT(target.log, ElementsAre("didEnd 3 object", "act"));
}

TEST_F(AppKitTest, NotificationsGoToMatchingObserversInOrder) {
    auto &center = NotificationCenter::default_center();
    QObject sender, other;
    Target any, fromSender, named;
    // An empty name stands for any notification and a null sender for any sender, so this observer
    // hears everything posted.
    ASSERT_TRUE(center.add_observer(&any, "observe", {}, nullptr));
    ASSERT_TRUE(center.add_observer(&fromSender, "observe", {}, &sender));
    ASSERT_TRUE(center.add_observer(&named, "observe", "B", nullptr));
    // Refused when it is added, not when it is first posted to. Had it been kept, the final count
    // would not come to zero.
    EXPECT_FALSE(center.add_observer(&any, "noSuchSlot", {}, nullptr));
    center.post("A", &sender);
    // Comes from the other sender under the name "B": it passes the name filter of named and fails
    // the sender filter of fromSender, and "A" before it did the reverse.
    center.post("B", &other);
    EXPECT_THAT(any.log, ElementsAre("A", "B"));
    EXPECT_THAT(fromSender.log, ElementsAre("A"));
    EXPECT_THAT(named.log, ElementsAre("B"));
    {
        Target destroyed;
        // Never removed by hand. The two posts after the block would reach a dead object unless
        // its destruction ended the registration.
        center.add_observer(&destroyed, "observe", {}, nullptr);
    }
    Target leaving;
    center.add_observer(&leaving, "leave", {}, nullptr);
    // The observer leaves during this post, so it logs "C" and must not see "D".
    center.post("C", &sender);
    center.post("D", &sender);
    EXPECT_THAT(leaving.log, ElementsAre("leave C"));
    center.remove_observer(&any);
    center.remove_observer(&fromSender);
    center.remove_observer(&named);
    // The center is shared by the whole process, so this holds only if the other tests remove
    // their observers too. It also shows that the destroyed observer and the one that left are
    // gone.
    EXPECT_EQ(center.observation_count(), 0u);
}

// A view class made from a nib: it logs when it gets its outlet and when it awakes.
std::vector<std::string> *g_nibLog = nullptr;

class LoggingView : public QLabel, public NibObject {
    Q_OBJECT
public:
    explicit LoggingView(QWidget *parent = nullptr) : QLabel(parent) {}
    // A guarded pointer: it turns null if the peer is destroyed first.
    QPointer<QObject> peer;
    void connectOutlets(const Nib &nib) override {
        peer = outlet_property(nib, this, "peer");
        g_nibLog->push_back("outlets " + objectName().toStdString());
    }
    void awakeFromNib() override {
        g_nibLog->push_back("awake " + objectName().toStdString() +
                            (peer ? " peer " + peer->objectName().toStdString() : ""));
    }
};

class LoggingObject : public QObject, public NibObject {
public:
    explicit LoggingObject(const char *name) { setObjectName(name); }
    QPointer<QObject> view;
    void connectOutlets(const Nib &nib) override {
        // The owner runs this before any view has its outlets, yet "second" is found, because the
        // whole tree exists by then.
        view = nib.object("second");
        g_nibLog->push_back("outlets " + objectName().toStdString());
    }
    void awakeFromNib() override { g_nibLog->push_back("awake " + objectName().toStdString()); }
};

TEST_F(AppKitTest, NibsSetEveryOutletBeforeAnyObjectAwakes) {
    register_widget_class<LoggingView>("QDTestLoggingView");
    std::vector<std::string> log;
    g_nibLog = &log;
    const std::string ui = scratch_.dir() + "/Test.ui";
    // The file has no <customwidgets> section, so the registered name alone has to be enough for
    // Qt's loader to make both views.
    std::ofstream(ui) << R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0">
 <widget class="QWidget" name="root">
  <widget class="QDTestLoggingView" name="first"><property name="peer"><string>second</string></property></widget>
  <widget class="QDTestLoggingView" name="second"><property name="peer"><string>outside</string></property></widget>
 </widget>
</ui>
)";
    // These and the outside object are declared before the nib is loaded, so they outlive the nib
    // that points to them.
    LoggingObject owner("owner"), made("prototype");
    QObject outside;
    outside.setObjectName("outside");
    NibContext context;
    context.owner = &owner;
    context.external = {&outside};
    context.made = {&made};
    auto nib = NibLoader::load(ui, context);
    ASSERT_TRUE(nib) << nib.error().message;
    std::unique_ptr<QWidget> root(nib->root());
    // The owner comes first, then the views in the order of the file, then the objects in made.
    // The owner gets its outlets but no awakening, so no "awake owner" is expected.
    EXPECT_THAT(log, ElementsAre("outlets owner", "outlets first", "outlets second",
                                 "outlets prototype", "awake first peer second",
                                 "awake second peer outside", "awake prototype"));
    EXPECT_EQ(owner.view, nib->object("second"));
    EXPECT_EQ(nib->outlet<QLabel>("first")->objectName(), "first");
    EXPECT_EQ(nib->outlet<QDialog>("first"), nullptr); // another type: not connected
    g_nibLog = nullptr;
}

// A nib that fills in part of another's view names objects of both; its own come first.
TEST_F(AppKitTest, ANibInsideAnotherFindsTheEnclosingViewsObjects) {
    register_widget_class<LoggingView>("QDTestLoggingView");
    std::vector<std::string> log;
    g_nibLog = &log;
    const std::string ui = scratch_.dir() + "/Part.ui";
    std::ofstream(ui) << R"(<?xml version="1.0" encoding="UTF-8"?>
<ui version="4.0">
 <widget class="QWidget" name="part">
  <widget class="QDTestLoggingView" name="inner"><property name="peer"><string>outerChild</string></property></widget>
  <widget class="QDTestLoggingView" name="shadowing"><property name="peer"><string>shadowing</string></property></widget>
 </widget>
</ui>
)";
    QWidget outer;
    outer.setObjectName("outer");
    // Placed two levels down under a widget without a name, and not a widget itself, so the search
    // has to go through all descendants and accept any object.
    auto *outerChild = new QObject(new QWidget(&outer));
    outerChild->setObjectName("outerChild");
    (new QWidget(&outer))->setObjectName("shadowing");
    NibContext context;
    // Only makes the outer view's objects findable by name; none of them is connected or awakened,
    // as the log below shows.
    context.enclosing = &outer;
    auto nib = NibLoader::load(ui, context);
    ASSERT_TRUE(nib) << nib.error().message;
    std::unique_ptr<QWidget> root(nib->root());
    // "shadowing" exists in both views, and the one in the nib finds itself, so the nib's own
    // names are tried before the enclosing view's.
    EXPECT_THAT(log, ElementsAre("outlets inner", "outlets shadowing",
                                 "awake inner peer outerChild", "awake shadowing peer shadowing"));
    EXPECT_EQ(nib->object("outerChild"), outerChild);
    // The enclosing view can be named too, not only what lies inside it.
    EXPECT_EQ(nib->object("outer"), &outer);
    EXPECT_EQ(nib->object("shadowing")->parent(), root.get());
    EXPECT_EQ(nib->object("nowhere"), nullptr);
    g_nibLog = nullptr;
}

TEST_F(AppKitTest, ABrokenOrMissingNibIsNamed) {
    const std::string broken = scratch_.dir() + "/Broken.ui";
    // Breaks off inside a tag, so the parser reaches the end of the file without a complete
    // element.
    std::ofstream(broken) << "<ui version=\"4.0\"><widget class=\"QWidget\"";
    auto bad = NibLoader::load(broken);
    ASSERT_FALSE(bad);
    EXPECT_THAT(bad.error().message, HasSubstr(broken + ": not a valid interface file"));
    // There is neither an interface file nor a compiled nib of this name, so the error is about
    // the absent file.
    auto missing = NibLoader::load(scratch_.dir() + "/Missing.ui");
    ASSERT_FALSE(missing);
    EXPECT_THAT(missing.error().message, HasSubstr("Missing.ui: no such interface file"));
}

// Whether a library from one of Designer's plug-in folders is loaded in this process.
bool designer_plugin_loaded() {
    bool found = false;
    ::dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            // The callback is a plain C function pointer, so the lambda can capture nothing and
            // reaches found through data. An object may come without a path, hence the test for
            // null.
            if (info->dlpi_name != nullptr && std::strstr(info->dlpi_name, "/designer/"))
                *static_cast<bool *>(data) = true;
            // Zero asks for the next library; any other value would end the walk.
            return 0;
        },
        &found);
    return found;
}

TEST_F(AppKitTest, NibsLoadNoDesignerPlugins) {
    // Kept for comparison, so that a loader which changes the application's plug-in paths for its
    // work has to put them back.
    const QStringList paths = QCoreApplication::libraryPaths();
    const std::string ui = scratch_.dir() + "/Plain.ui";
    std::ofstream(ui) << R"(<ui version="4.0"><widget class="QLabel" name="root"/></ui>)";
    auto nib = NibLoader::load(ui);
    ASSERT_TRUE(nib) << nib.error().message;
    std::unique_ptr<QWidget> root(nib->root());
    // Looks at the whole process, so a plug-in pulled in by an earlier test would show here as
    // well.
    EXPECT_FALSE(designer_plugin_loaded());
    EXPECT_EQ(QCoreApplication::libraryPaths(), paths);
}

TEST_F(AppKitTest, TimersOnTheScriptedClockFireWhenTimeMoves) {
    // Made before the timers, so that they are scheduled on it and not on real time.
    ScriptedClock clock;
    Target target;
    auto repeating = Timer::scheduled(1.0, &target, "tick", true);
    auto once = Timer::scheduled(2.5, &target, "act", false);
    clock.advance(0.5);
    EXPECT_TRUE(target.log.empty());
    clock.advance(3.0); // 3.5 s: ticks at 1, 2, 3 and the one-shot at 2.5
    // One step forward fires everything due within it in order of time, across both timers: the
    // one-shot at 2.5 falls between the ticks at 2 and 3.
    EXPECT_THAT(target.log, ElementsAre("tick", "tick", "act", "tick"));
    // A one-shot timer ends itself by firing; the repeating one goes on until it is invalidated
    // below.
    EXPECT_FALSE(once->isValid());
    repeating->invalidate();
    clock.advance(5.0);
    // The clock stands at 8.5 s, where a live repeating timer would have added five more ticks.
    EXPECT_EQ(target.log.size(), 4u);
    EXPECT_EQ(clock.valid_timer_count(), 0u);
}

TEST_F(AppKitTest, FramesConvertBetweenBottomLeftAndTopLeft) {
    struct Case {
        Frame frame;
        double height;
        QRectF qt;
    } cases[] = {
        {{0, 0, 10, 10}, 100, {0, 90, 10, 10}},
        {{20, 50, 30, 50}, 100, {20, 0, 30, 50}},
        {{-15000, 5, 1, 1}, 20, {-15000, 14, 1, 1}},
    };
    for (const Case &c : cases) {
        // Only y changes: height - y - the frame's own height. That gives 100 - 0 - 10 = 90, 100 -
        // 50 - 50 = 0 and 20 - 5 - 1 = 14. The same sum turns it back, which the next line checks.
        EXPECT_EQ(to_qt(c.frame, c.height), c.qt);
        EXPECT_EQ(from_qt(c.qt, c.height), c.frame);
    }
    QWidget parent;
    // The parent needs its size first, because the child's frame is measured from the parent's
    // bottom edge.
    parent.resize(200, 100);
    auto *child = new QWidget(&parent);
    set_frame(child, {10, 20, 30, 40});
    // 100 - 20 - 40 = 40 from the top.
    EXPECT_EQ(child->geometry(), QRect(10, 40, 30, 40));
    EXPECT_EQ(frame_of(child), (Frame{10, 20, 30, 40}));
}

TEST_F(AppKitTest, AWindowCarriesOneSheetAndEndingReportsOnce) {
    auto presenter = make_qt_sheet_presenter();
    QWidget window;
    window.show();
    // Declared after the window, so they are destroyed before it; otherwise the window would
    // delete its child dialogs, which live on the stack.
    QDialog first(&window), second(&window);
    std::vector<int> ends;
    ASSERT_TRUE(presenter->begin_sheet(&first, &window, [&](int code) { ends.push_back(code); }));
    EXPECT_TRUE(first.isVisible());
    EXPECT_EQ(first.windowModality(), Qt::WindowModal);
    // The second sheet is turned away while the first is up. Its callback must not run either, or
    // ends would hold more than one code.
    EXPECT_FALSE(presenter->begin_sheet(&second, &window, [&](int code) { ends.push_back(code); }));
    EXPECT_EQ(presenter->attached_sheet(&window), &first);
    presenter->end_sheet(&first, 4);
    // The sheet has already ended, so this code is dropped and the callback does not run again.
    presenter->end_sheet(&first, 5);
    EXPECT_FALSE(first.isVisible());
    EXPECT_THAT(ends, ElementsAre(4));
    // Ending the first sheet frees the window for the next. The callback may be null, and ending
    // such a sheet must then call nothing.
    EXPECT_TRUE(presenter->begin_sheet(&second, &window, nullptr));
    presenter->end_sheet(&second, 0);
}

// A bundle whose program writes a file, to see a launch happen.
std::string make_app(const std::string &dir, const std::string &marker, bool with_program) {
    const std::string app = dir + "/Marker.app";
    // Makes dir as well if it is not there, which the caller with the "/empty" folder counts on.
    fs::create_directories(app + "/Contents/MacOS");
    std::ofstream(app + "/Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleExecutable</key><string>Marker</string></dict></plist>\n";
    // Without the program the bundle is still well formed, and its property list names an
    // executable that does not exist.
    if (with_program) {
        std::ofstream(app + "/Contents/MacOS/Marker")
            << "#!/bin/sh\necho launched > '" << marker << "'\n";
        // The workspace can start the script only if it is executable. Its stream was closed by
        // the statement before, so it is complete by then.
        fs::permissions(app + "/Contents/MacOS/Marker", fs::perms::owner_all);
    }
    return app;
}

TEST_F(AppKitTest, TheWorkspaceLaunchesBundlesAndOpensHelpBooks) {
    auto workspace = make_system_workspace();
    const std::string marker = scratch_.dir() + "/launched";
    EXPECT_TRUE(workspace->launchApplication(make_app(scratch_.dir(), marker, true)));
    // The launch returns without waiting for the program to do its work, so the marker may appear
    // later.
    EXPECT_TRUE(wait_until([&] { return fs::exists(marker); }, 5000));
    // Uses a folder of its own, because in the first one the program from the call above would be
    // found.
    EXPECT_FALSE(workspace->launchApplication(make_app(scratch_.dir() + "/empty", marker, false)));
    EXPECT_FALSE(workspace->launchApplication(scratch_.dir() + "/Nothing.app"));
    EXPECT_FALSE(workspace->openFile(scratch_.dir() + "/no-such-file"));

    const std::string book = scratch_.dir() + "/Book.bundle";
    fs::create_directories(book + "/Contents/Resources/English.lproj/Book Help");
    std::ofstream(book + "/Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleHelpBookName</key><string>Book Help</string>"
           "<key>CFBundleHelpBookFolder</key><string>Book Help</string></dict></plist>\n";
    const std::string folder = book + "/Contents/Resources/English.lproj/Book Help";
    std::ofstream(folder + "/index.html") << "<html></html>";
    std::ofstream(folder + "/buttons.html") << "<html></html>";
    ASSERT_TRUE(workspace->registerBooksInBundle(book));
    // Symbolic links are resolved, as they are in the URLs the workspace returns; a scratch folder
    // reached through a link would otherwise not compare equal.
    const QString root = QString::fromStdString(fs::canonical(folder).string());
    EXPECT_EQ(workspace->helpBookURL("Book Help", {}), QUrl::fromLocalFile(root + "/index.html"));
    // A page of that name exists in the book, so the anchor picks the file. "warnings" below has
    // no page and becomes a fragment of the index page instead.
    EXPECT_EQ(workspace->helpBookURL("Book Help", "buttons"),
              QUrl::fromLocalFile(root + "/buttons.html"));
    QUrl anchored = QUrl::fromLocalFile(root + "/index.html");
    anchored.setFragment("warnings");
    EXPECT_EQ(workspace->helpBookURL("Book Help", "warnings"), anchored);
    // A name that climbs out of the book's folder gives the plain index page, without even a
    // fragment.
    EXPECT_EQ(workspace->helpBookURL("Book Help", "../../Info"),
              QUrl::fromLocalFile(root + "/index.html"));
    EXPECT_TRUE(workspace->helpBookURL("Other Book", {}).isEmpty());
}

TEST_F(AppKitTest, TheWorkspaceAnnouncesTheSessionsLaunchesAndQuits) {
    // Has to come before the daemon and the workspace, so that both use the private bus and the
    // desktop's own launches and quits do not reach the log.
    ASSERT_TRUE(qd::session::testing::use_private_session_bus());
    qd::session::testing::SessionDaemon session;
    ASSERT_TRUE(session.running());
    auto workspace = make_system_workspace();
    workspace->followSessionProcesses();
    Target observer;
    // Asks only for what this workspace posts, so other senders in the process cannot add to the
    // log.
    NotificationCenter::default_center().add_observer(&observer, "observe", {}, workspace.get());
    {
        qd::session::testing::PeerProcess peer;
        ASSERT_TRUE(peer.start("Peer", "PEER"));
        // The launch must be seen before the block ends and the peer quits; otherwise a short life
        // could go by before anyone had noted its start.
        EXPECT_TRUE(wait_until([&] { return !observer.log.empty(); }));
    }
    // Leaving the block ended the peer, and word of that comes through the event loop, so it has
    // to be waited for.
    EXPECT_TRUE(wait_until([&] { return observer.log.size() >= 2; }));
    EXPECT_THAT(observer.log,
                ElementsAre(kWorkspaceDidLaunchApplication, kWorkspaceDidTerminateApplication));
    NotificationCenter::default_center().remove_observer(&observer);
}

TEST_F(AppKitTest, TheApplicationPostsItsStateChangesOnce) {
    auto &app = Application::shared();
    // The application object is shared, and an earlier test may have left it either way. Setting
    // it before the observer is added gives a known start and logs nothing.
    app.setActive(true);
    Target observer;
    NotificationCenter::default_center().add_observer(&observer, "observe", {}, &app);
    // Already active, so nothing is posted. Of the four calls only the second and the fourth
    // change the state, and willTerminate adds the third notification.
    app.setActive(true);
    app.setActive(false);
    app.setActive(false);
    app.setActive(true);
    app.willTerminate();
    EXPECT_THAT(observer.log, ElementsAre(kApplicationDidResignActive, kApplicationDidBecomeActive,
                                          kApplicationWillTerminate));
    NotificationCenter::default_center().remove_observer(&observer);
}

} // namespace
} // namespace qd::appkit

#include "stand_ins_test.moc"
