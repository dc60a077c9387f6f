// The pane hosted in the test program, as System Preferences hosts it: a real driver daemon,
// a real qdsessiond on a private bus (the test program registers as 'sprf'), and, when a test
// wants it, the staged agent as a process of that session. Timers run on a test clock.
#pragma once

#include "qd_appkit_testing.h"
#include "qd_application.h"
#include "qd_device_response.h"
#include "qd_driver_test_daemon.h"
#include "qd_notification_center.h"
#include "qd_pane_views.h"
#include "qd_prefs_pane.h"
#include "qd_session_testing.h"
#include "qd_test_env.h"
#include "qd_timer.h"
#include "qd_workspace.h"

#include <QAction>
#include <QCoreApplication>
#include <QMainWindow>
#include <QObject>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qd::pane_test {

// Records the notifications the pane posts.
class NotificationRecorder : public QObject {
    Q_OBJECT
public:
    explicit NotificationRecorder(QObject *sender);
    ~NotificationRecorder() override;
    int count(const char *name) const;
    void clear() { names_.clear(); }

public slots:
    void record(const qd::appkit::Notification &notification);

private:
    std::vector<QString> names_;
};

class PaneTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    void start_driver(std::vector<std::string> args = {});
    // Points the pane at a socket where no driver answers.
    void use_no_driver();
    std::string control(const std::vector<std::string> &args);
    // The staged agent as a child process; waits until it answers 'gbac' with `active`.
    void start_agent(bool wait_active = true);
    // Whether the agent answers 'gbac' with a non-zero value.
    static bool agent_is_active();
    // Replaces the workspace by a scripted one for this test; the pointer stays valid.
    qd::appkit::ScriptedWorkspace *use_scripted_workspace();

    // Makes the pane of the bundle, loads its main view into a window and selects it.
    ComTavrenholmQDPrefsPane *open_pane(const std::string &bundle = {});
    void close_pane();
    ComTavrenholmQDPrefsPaneView *pane_view() const;
    std::string shot(const std::string &state, QWidget *widget = nullptr);
    // Warning or settings: which one the main view shows now.
    bool settings_shown() const;
    bool warnings_shown() const;
    QString warning_title() const;
    QString warning_info() const;
    QStringList tab_names() const;

    std::unique_ptr<qd::test::ScratchRoot> scratch_;
    std::unique_ptr<qd::driver::TestDriverDaemon> driver_;
    std::unique_ptr<qd::session::testing::ChildProcess> agent_;
    std::unique_ptr<qd::appkit::ScriptedClock> clock_;
    std::unique_ptr<qd::appkit::Workspace> saved_workspace_;
    bool workspace_swapped_ = false;
    std::unique_ptr<QMainWindow> window_;
    std::unique_ptr<ComTavrenholmQDPrefsPane> pane_;
    std::string saved_socket_;
    bool socket_swapped_ = false;
    static qd::session::testing::SessionDaemon *session_;
};

// An item of a pop-up's response menu by title, submenu items included; null when none.
QAction *menu_item(ComTavrenholmQDDeviceResponse *popup, const QString &title);
// The titles of the menu's top-level items, "-" for a separator.
QStringList menu_titles(ComTavrenholmQDDeviceResponse *popup);

// The serial number's process id of the session's agent, or 0.
pid_t session_agent_pid();
// Ends an agent the pane started (not a child of the test) and waits until it is gone.
void end_session_agent();

} // namespace qd::pane_test
