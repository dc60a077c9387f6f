#include "qd_background_app.h"

#include "qd_agent_actions.h"
#include "qd_agent_apple_events.h"
#include "qd_diag.h"
#include "qd_driver_api.h"
#include "qd_driver_events.h"
#include "qd_gestalt.h"
#include "qd_legacy_prefs.h"
#include "qd_login_items.h"
#include "qd_menu_extra.h"
#include "qd_nib.h"
#include "qd_pref_file.h"
#include "qd_pref_messages.h"
#include "qd_process_manager.h"
#include "qd_text.h"
#include "qd_user_session.h"
#include "qd_user_switch_helper.h"

#include <cstdio>
#include <unistd.h>

bool background_app_active = false;
bool user_session_active = true;
uint32_t background_uid = 1;
bool initialized_devices = false;
pref_node *pref_data = nullptr;
uint32_t active_app_sig = 0;
std::string active_app_name;
int16_t timer_driver_poll_count = 0;
bool removed_login_item = false;
bool driver_link_lost = false;
void (*login_item_cleanup)() = removeUnusedLoginItem;
std::unique_ptr<qd::iokit::MasterPort> qd_masterPort;
std::unique_ptr<qd::iokit::NotificationPort> qd_notifyPort;
qd::iokit::NotificationId qd_notification_id = 0;

namespace {

// The notification port's run-loop source and the application timer.
std::unique_ptr<qd::carbon::FileDescriptorSource> notify_source;
std::unique_ptr<qd::carbon::EventLoopTimer> app_timer;

// Ticks between attempts to reach a driver that went away: a second.
constexpr int kDriverRetryTicks = 5;
// Ticks since the driver was lost, while it is.
int driver_retry_ticks = 0;

void fail(const char *message) {
    std::fputs(message, stderr);
}

// The driver's service, as the connection reached it: the first match of its class.
bool driver_connection_service(qd::iokit::Service &out) {
    qd::iokit::ServiceIterator services;
    if (qd::iokit::get_matching_services(*qd_masterPort, qd::iokit::kTavrenholmMouseDriverClass,
                                         services) != qd::iokit::kr_success)
        return false;
    std::optional<qd::iokit::Service> first = services.next();
    if (!first)
        return false;
    out = *first;
    return true;
}

int32_t subscribe_to_driver();

void write_report_head() {
    diag_line(" ", kDiagFrame);
    diag_line("===============================", kDiagFrame);
    diag_line("Quilldeck Background.app Diagnostic Report", kDiagFrame);
    diag_timestamp(kDiagFrame);
    diag_line(" ", kDiagFrame);
    diag_line("------------------", kDiagProgress);
}

int32_t write_report_tail() {
    diag_line(" ", kDiagFrame);
    diag_timestamp(kDiagFrame);
    diag_line("End of Quilldeck Background.app Diagnostic Report", kDiagFrame);
    diag_line(">>>>>>>>>>>>>>>><<<<<<<<<<<<<<<", kDiagFrame);
    return close_diagnostic_window();
}

int32_t check_driver_version() {
    mouse_version_info info{};
    info.info_size = sizeof info;
    GetMouseInfo(&info);
    if (info.driver_version == kQDDriverVersion && info.driver_revision == kQDDriverRevision)
        return 0;
    std::fprintf(stderr,
                 "Quilldeck Background: Driver version mismatch.\n\t\t\tDriver Version: "
                 "0x%x(0x%x)\n    App Version: 0x%x(0x%x)\n",
                 info.driver_version, info.driver_revision, kQDDriverVersion, kQDDriverRevision);
    return QD_ERR_DRIVER_VERSION;
}

// The console state and user of this login session, from the user-switching helper when the
// system has one; without it the agent serves its own user as the console session (the
// driver takes no other user's claim from it).
void learn_user_session() {
    background_uid = static_cast<uint32_t>(::getuid());
    int32_t system_version = 0;
    if (qd::carbon::Gestalt(qd::carbon::gestaltSystemVersion, &system_version) != 0 ||
        system_version < 0x1030)
        return;
    user_switch_helper helper;
    if (!helper.open())
        return;
    uint32_t uid = 0;
    uint8_t active = 0;
    if (helper.get_user_session_info(&uid, &active) != 0)
        return;
    background_uid = uid;
    user_session_active = active != 0;
    helper.register_user_switch_notifications(UserSessionActivatedNotificationHandler,
                                              UserSessionDeactivatedNotificationHandler);
    diag_printf("%s:Quilldeck Background - UID = %ld, user session is %s, getuid() is %ld\n",
                timestamp(), static_cast<long>(uid), user_session_active ? "active" : "inactive",
                static_cast<long>(::getuid()));
}

// The preferences store reports its progress into this agent's report, and a load makes the
// next tick tell the driver the frontmost application again.
void connect_preferences_store() {
    set_pref_diag_sink(diag_line);
    set_forget_frontmost_application([] { active_app_sig = 0; });
    // The default preset menus take their item names from the agent's strings.
    set_preset_string_loader(loadStrListResource);
}

} // namespace

void release_pref_data() {
    pref_data = nullptr;
    release_user_preferences();
}

void reset_background_app_state() {
    app_timer.reset();
    notify_source.reset();
    qd_notifyPort.reset();
    qd_masterPort.reset();
    qd_notification_id = 0;
    background_app_active = false;
    user_session_active = true;
    background_uid = 1;
    initialized_devices = false;
    release_pref_data();
    active_app_sig = 0;
    active_app_name.clear();
    timer_driver_poll_count = 0;
    removed_login_item = false;
    driver_link_lost = false;
    driver_retry_ticks = 0;
    reset_menu_extra_state();
    reset_driver_event_state();
}

int32_t register_event_notifications() {
    auto master = std::make_unique<qd::iokit::MasterPort>();
    if (qd::iokit::MasterPort::get(*master) != qd::iokit::kr_success) {
        fail("Quilldeck Background: Unable to create Master port\n");
        return QD_ERR_NO_MASTER_PORT;
    }
    qd_masterPort = std::move(master);

    auto port = std::make_unique<qd::iokit::NotificationPort>();
    if (qd::iokit::NotificationPort::create(*qd_masterPort, *port) != qd::iokit::kr_success) {
        fail("Quilldeck Background: Unable to create Notification port\n");
        return QD_ERR_NO_NOTIFY_PORT;
    }
    qd_notifyPort = std::move(port);
    notify_source = qd::carbon::FileDescriptorSource::add(qd_notifyPort->fd(), [](int) {
        if (qd_notifyPort)
            qd_notifyPort->dispatch();
    });

    return subscribe_to_driver();
}

namespace {

int32_t subscribe_to_driver() {
    qd::iokit::Service service;
    if (!driver_connection_service(service)) {
        fail("Quilldeck Background: Unable to get service for notifications\n");
        return QD_ERR_NO_NOTIFY_SERVICE;
    }
    if (qd_notifyPort->add_interest_notification(service, qd_notify, nullptr,
                                                 &qd_notification_id) != qd::iokit::kr_success) {
        fail("Quilldeck Background: Unable to setup interest notification\n");
        return QD_ERR_NO_INTEREST_NOTIFICATION;
    }
    return 0;
}

// Back on a driver that came up again (a new daemon knows nothing of this agent): the
// subscription anew, the devices at the next activation, and the user announced again,
// whose acceptance loads the settings as at start. Quiet while no driver answers.
bool reconnect_driver() {
    qd::iokit::Service service;
    if (!driver_connection_service(service) || !ConnectToDriver())
        return false;
    if (check_driver_version() != 0 || subscribe_to_driver() != 0) {
        DisconnectFromDriver();
        return false;
    }
    driver_link_lost = false;
    diag_line("Reconnected to Driver", kDiagProgress);
    poll_driver_events(false);
    initialized_devices = false;
    if (user_session_active)
        set_active_uid(true);
    return true;
}

} // namespace

void driver_lost() {
    if (driver_link_lost)
        return;
    driver_link_lost = true;
    driver_retry_ticks = 0;
    background_app_active = false;
    diag_line("Driver connection lost", kDiagProgress);
    if (qd_notifyPort && qd_notification_id != 0)
        (void)qd_notifyPort->remove_interest_notification(qd_notification_id);
    qd_notification_id = 0;
    DisconnectFromDriver();
}

int32_t setup_backgroundapp() {
    cc_diag_set_window_info("Quilldeck Background Diagnostics", kQDDiagsFile, 100, 300, 700, 300,
                            500, false, true);
    cc_diag_read_info(kQDDiagsDomain);
    write_report_head();
    connect_preferences_store();

    diag_line("Connecting to Driver", kDiagProgress);
    if (!ConnectToDriver()) {
        fail("Quilldeck Background: could not connect to driver\n");
        return QD_ERR_NO_DRIVER;
    }
    // Whatever the driver queued before this agent ran is stale.
    poll_driver_events(false);
    if (int32_t status = register_event_notifications(); status != 0)
        return status;

    diag_line("Checking driver version", kDiagProgress);
    if (int32_t status = check_driver_version(); status != 0)
        return status;

    diag_line("Initializing AE Handlers", kDiagProgress);
    if (int32_t status = install_apple_event_handlers(); status != 0)
        return status;

    learn_user_session();
    if (user_session_active)
        set_active_uid(true);

    diag_line("Installing Appset Timer", kDiagProgress);
    installForegroundAppTimer();

    // The status item appears by itself when the user's setting asks for it; a plug-in that
    // does not load only leaves the agent without it.
    diag_line("Loading Menu Extra", kDiagProgress);
    setupMenuExtraBundle();
    return 0;
}

void installForegroundAppTimer() {
    app_timer = qd::carbon::EventLoopTimer::install(
        kAppTimerFirstFire, kAppTimerInterval,
        [](qd::carbon::EventLoopTimer &) { foregroundAppTimerAction(); });
}

void foregroundAppTimerAction() {
    // The driver went away, perhaps to come back: its subscription ended (the notification
    // port saw the daemon close it), or a broken exchange closed the link.
    if (!driver_link_lost && qd_notifyPort &&
        (!qd_notifyPort->subscribed(qd_notification_id) || !qd_driver_is_connected()))
        driver_lost();
    if (driver_link_lost) {
        if (++driver_retry_ticks < kDriverRetryTicks)
            return;
        driver_retry_ticks = 0;
        if (!reconnect_driver())
            return;
    }
    // The count stops at the poll threshold so that a long inactive spell cannot wrap it
    // round and hold off the next poll for hours once the agent is active.
    if (timer_driver_poll_count < kDriverPollTicks)
        ++timer_driver_poll_count;
    if (timer_driver_poll_count >= kDriverPollTicks) {
        if (background_app_active)
            poll_driver_events(true);
        if (!removed_login_item) {
            login_item_cleanup();
            removed_login_item = true;
        }
    }
    if (!background_app_active)
        return;

    qd::carbon::ProcessSerialNumber psn;
    if (qd::carbon::GetFrontProcess(psn) != 0)
        return;
    qd::carbon::ProcessInfo info;
    if (qd::carbon::GetProcessInformation(psn, info) != 0)
        return;
    // The driver matches it against the application sets' names, which are in the system
    // encoding.
    std::string switch_name =
        qd::cf::encode_text_lossy(info.name, qd::cf::system_encoding()).substr(0, kProcessNameMax);
    std::string name = qd::cf::decode_text_lossy(switch_name, qd::cf::system_encoding());
    if (info.signature == active_app_sig &&
        (info.signature != qd::carbon::kUnknownSignature || name == active_app_name))
        return;

    active_app_sig = info.signature;
    active_app_name = std::move(name);
    diag_3line("Switching App to ", active_app_name.c_str(), nullptr, kDiagProgress);
    QDDoSwitchApp(switch_name.c_str(), static_cast<uint32_t>(switch_name.size() + 1));
}

int32_t cleanup_backgroundapp() {
    // No tick may run against a closed connection.
    app_timer.reset();
    unloadMenuExtraBundle();
    if (qd_notifyPort) {
        if (!driver_link_lost && (background_app_active || user_session_active))
            set_active_uid(false);
        notify_source.reset();
        qd_notifyPort.reset();
        qd_notification_id = 0;
    }
    qd_masterPort.reset();
    DisconnectFromDriver();
    release_pref_data();
    active_app_name.clear();
    return write_report_tail();
}

int32_t background_app_main() {
    nib_reference nib;
    if (int32_t status = CreateNibReference("QDBackGroundApp", nib); status != 0)
        return status;
    if (int32_t status = SetMenuBarFromNib(nib, "MenuBar"); status != 0)
        return status;
    int32_t status = setup_backgroundapp();
    if (status == 0)
        qd::carbon::RunApplicationEventLoop();
    cleanup_backgroundapp();
    return status;
}
