#include "pane_test_fixture.h"

#include "qd_apple_events.h"
#include "qd_preferences.h"
#include "qd_process_manager.h"

#include <QMenu>

#include <csignal>
#include <cstdlib>

extern "C" qd::prefhost::PreferencePane *QDPreferencePaneCreate(const char *, char *,
                                                                unsigned long);

namespace qd::pane_test {

using namespace qd::carbon;
using qd::appkit::testing::wait_until;

qd::session::testing::SessionDaemon *PaneTest::session_ = nullptr;

NotificationRecorder::NotificationRecorder(QObject *sender) {
    qd::appkit::NotificationCenter::default_center().add_observer(this, "record", {}, sender);
}

NotificationRecorder::~NotificationRecorder() {
    qd::appkit::NotificationCenter::default_center().remove_observer(this);
}

void NotificationRecorder::record(const qd::appkit::Notification &notification) {
    names_.push_back(notification.name);
}

// Counts exact matches and keeps repeats: after A, B, A are recorded, count("A") gives 2.
int NotificationRecorder::count(const char *name) const {
    return static_cast<int>(std::count(names_.begin(), names_.end(), QString::fromLatin1(name)));
}

// The private bus must be in place before the daemon starts, so the order matters. A failed ASSERT
// returns at once and skips the later steps; session_ may then still be null, which the delete in
// TearDownTestSuite accepts.
void PaneTest::SetUpTestSuite() {
    ASSERT_TRUE(qd::session::testing::use_private_session_bus());
    qd::appkit::testing::ensure_gui_application();
    session_ = new qd::session::testing::SessionDaemon();
    ASSERT_TRUE(session_->running());
    ProcessRegistration me;
    me.name = "System Preferences";
    me.signature = four_cc("sprf");
    ASSERT_EQ(RegisterCurrentProcess(me), noErr);
}

void PaneTest::TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
}

void PaneTest::SetUp() {
    scratch_ = std::make_unique<qd::test::ScratchRoot>();
    qd::cf::reset_preferences_cache();
    qd::appkit::Application::shared().setActive(true);
    clock_ = std::make_unique<qd::appkit::ScriptedClock>();
}

// The pane goes first, while the processes and workspace it was opened against still exist. The
// scratch root goes last because the substitute socket path lies under it.
void PaneTest::TearDown() {
    close_pane();
    agent_.reset();
    end_session_agent();
    driver_.reset();
    if (socket_swapped_) {
        // An empty saved value stands for "not set", so the variable is removed rather than left
        // behind as an empty string.
        if (saved_socket_.empty())
            ::unsetenv("QD_DRIVER_SOCKET");
        else
            ::setenv("QD_DRIVER_SOCKET", saved_socket_.c_str(), 1);
    }
    if (workspace_swapped_)
        qd::appkit::set_shared_workspace(std::move(saved_workspace_));
    clock_.reset();
    qd::cf::reset_preferences_cache();
    scratch_.reset();
}

// A failed ASSERT leaves only this helper; the calling test body carries on unless it checks for
// fatal failures itself.
void PaneTest::start_driver(std::vector<std::string> args) {
    driver_ = std::make_unique<qd::driver::TestDriverDaemon>(std::move(args));
    ASSERT_TRUE(driver_->running()) << driver_->error();
}

// Call at most once per test, since a second call would save the substitute path as the original.
// It needs scratch_, so it cannot run before SetUp.
void PaneTest::use_no_driver() {
    const char *old = std::getenv("QD_DRIVER_SOCKET");
    saved_socket_ = old ? old : "";
    socket_swapped_ = true;
    ::setenv("QD_DRIVER_SOCKET", (scratch_->dir() + "/no-driver.socket").c_str(), 1);
}

std::string PaneTest::control(const std::vector<std::string> &args) {
    std::string out;
    EXPECT_EQ(driver_->control(args, &out), 0) << out;
    return out;
}

// A failed send or a reply without the short value counts as inactive, so start_agent can poll
// this while the process is still coming up.
bool PaneTest::agent_is_active() {
    AppleEvent event(four_cc("qdtx"), four_cc("gbac"), AEDesc::from_signature(four_cc("TQTX")));
    AppleEvent reply;
    if (AESend(event, &reply, kAEWaitReply, kAENormalPriority, 120) != noErr)
        return false;
    std::int16_t active = 0;
    return reply.get_param_short(keyDirectObject, active) == noErr && active != 0;
}

void PaneTest::start_agent(bool wait_active) {
    agent_ = std::make_unique<qd::session::testing::ChildProcess>();
    ASSERT_TRUE(agent_->start({qd::appkit::testing::staged_pane_path() +
                               "/Contents/Resources/Support/Quilldeck Background.app/Contents/"
                               "MacOS/Quilldeck Background"}));
    if (wait_active) {
        ASSERT_TRUE(wait_until([] { return agent_is_active(); }, 15000));
    }
}

qd::appkit::ScriptedWorkspace *PaneTest::use_scripted_workspace() {
    auto scripted = std::make_unique<qd::appkit::ScriptedWorkspace>();
    // The raw pointer is taken before ownership moves to the shared slot. It is borrowed, and the
    // test must not use it after TearDown restores the previous workspace.
    auto *raw = scripted.get();
    saved_workspace_ = qd::appkit::set_shared_workspace(std::move(scripted));
    workspace_swapped_ = true;
    return raw;
}

ComTavrenholmQDPrefsPane *PaneTest::open_pane(const std::string &bundle) {
    const std::string path = bundle.empty() ? qd::appkit::testing::staged_pane_path() : bundle;
    window_ = std::make_unique<QMainWindow>();
    window_->setObjectName("preferencesWindow");
    qd::appkit::Application::shared().setMainWindow(window_.get());
    char error[1024] = {};
    pane_.reset(static_cast<ComTavrenholmQDPrefsPane *>(
        QDPreferencePaneCreate(path.c_str(), error, sizeof error)));
    EXPECT_NE(pane_, nullptr) << error;
    if (!pane_)
        return nullptr;
    QWidget *view = pane_->loadMainView(window_.get());
    EXPECT_NE(view, nullptr) << pane_->error();
    // The window takes ownership of the view here, which is why close_pane has to delete the view
    // before the window.
    window_->setCentralWidget(view);
    window_->show();
    pane_->willSelect();
    pane_->didSelect();
    QCoreApplication::processEvents();
    return pane_.get();
}

// Deleting the view first also detaches it from the window, so the window does not delete it
// again. Does no harm when no pane is open.
void PaneTest::close_pane() {
    if (pane_) {
        delete pane_->mainView();
        pane_.reset();
    }
    window_.reset();
}

ComTavrenholmQDPrefsPaneView *PaneTest::pane_view() const {
    return pane_ ? qobject_cast<ComTavrenholmQDPrefsPaneView *>(pane_->mainView()) : nullptr;
}

std::string PaneTest::shot(const std::string &state, QWidget *widget) {
    const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return qd::appkit::testing::save_screenshot(
        widget ? widget : window_.get(), std::string(info->test_suite_name()) + "." + info->name(),
        state);
}

// The view not in use is parked far to the left, not just hidden. With settings at x 0 and
// warnings at -2000 this is true; with warnings at -500, neither this nor warnings_shown is.
bool PaneTest::settings_shown() const {
    auto *v = pane_view();
    return v && v->settingsView()->x() >= 0 && v->settingsView()->isVisible() &&
           v->warningsView()->x() < -1000;
}

bool PaneTest::warnings_shown() const {
    auto *v = pane_view();
    return v && v->warningsView()->x() >= 0 && v->warningsView()->isVisible() &&
           v->settingsView()->x() < -1000;
}

QString PaneTest::warning_title() const {
    return pane_view()->warningsView()->warningMessage()->text();
}

QString PaneTest::warning_info() const {
    return pane_view()->warningsView()->infoMessage()->text();
}

QStringList PaneTest::tab_names() const {
    QStringList names;
    QTabWidget *tabs = pane_view()->settingsView()->tabView();
    for (int i = 0; i < tabs->count(); ++i)
        names << tabs->tabText(i);
    return names;
}

// Searches one submenu level deep and returns the first match in menu order. An entry that opens a
// submenu is never returned itself, only its children.
QAction *menu_item(ComTavrenholmQDDeviceResponse *popup, const QString &title) {
    for (QAction *top : popup->responseMenu()->actions()) {
        if (top->text() == title && top->menu() == nullptr)
            return top;
        if (top->menu() != nullptr) {
            for (QAction *sub : top->menu()->actions())
                if (sub->text() == title)
                    return sub;
        }
    }
    return nullptr;
}

QStringList menu_titles(ComTavrenholmQDDeviceResponse *popup) {
    QStringList out;
    for (QAction *a : popup->responseMenu()->actions())
        out << (a->isSeparator() ? QStringLiteral("-") : a->text());
    return out;
}

// Looks the agent up by signature rather than through agent_, so it also finds one the fixture did
// not start. Returns 0 when none is registered.
pid_t session_agent_pid() {
    ProcessSerialNumber psn;
    ProcessInfo info;
    if (FindProcessBySignature(four_cc("TQTX"), 0, psn, &info) != noErr)
        return 0;
    return info.pid;
}

void end_session_agent() {
    const pid_t pid = session_agent_pid();
    // kill with pid 0 would signal the test's own process group, so "not found" must stop here.
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    // Waits until the signature is no longer registered, so the next test does not find the old
    // agent. The result is ignored, and teardown continues after a timeout.
    wait_until([] { return session_agent_pid() == 0; }, 5000);
}

} // namespace qd::pane_test
