// Quilldeck Background: start-up, the event loop with its application-following timer, and
// shutdown. The process-wide state below is the agent's; everything runs on the main thread.
#pragma once

#include "qd_iokit.h"
#include "qd_pref_tree.h"
#include "qd_run_loop.h"

#include <cstdint>
#include <memory>
#include <string>

// Failure codes of setup_backgroundapp.
enum : int32_t {
    QD_ERR_NO_DRIVER = -10010,      // the driver connection could not be opened
    QD_ERR_DRIVER_VERSION = -10011, // another interface version or revision
    QD_ERR_NO_MASTER_PORT = -10021,
    QD_ERR_NO_NOTIFY_PORT = -10022,
    QD_ERR_NO_NOTIFY_SERVICE = -10023,
    QD_ERR_NO_INTEREST_NOTIFICATION = -10024,
};

// The driver interface this agent speaks.
inline constexpr uint16_t kQDDriverVersion = 0x0300;
inline constexpr uint8_t kQDDriverRevision = 1;

// The diagnostics settings domain and the report.
inline constexpr const char *kQDDiagsDomain = "com.tavrenholm.quilldeck.background.diags";
inline constexpr const char *kQDDiagsFile = "/Users/Shared/QDBkgnd_Diags.txt";

// The timer: first tick after a second, then five a second; without a driver message for
// this many ticks (ten seconds) the queue is read anyway.
inline constexpr qd::carbon::EventTimerInterval kAppTimerFirstFire = 1.0;
inline constexpr qd::carbon::EventTimerInterval kAppTimerInterval = 0.2;
inline constexpr int16_t kDriverPollTicks = 50;
// Longest process name the timer reads.
inline constexpr std::size_t kProcessNameMax = 255;

// ---------------------------------------------------------------------------------------
// State

extern bool background_app_active;      // this agent serves the active user
extern bool user_session_active;        // its login session is on the console
extern uint32_t background_uid;         // the user it serves
extern bool initialized_devices;        // device descriptors were sent once
extern pref_node *pref_data;            // the loaded preference tree
extern uint32_t active_app_sig;         // creator of the application last told to the driver
extern std::string active_app_name;     // and its process name
extern int16_t timer_driver_poll_count; // ticks since the queue was last read
extern bool removed_login_item;         // the one-time login-item clean-up ran
extern bool driver_link_lost;           // the driver went away; the timer tries to reach it
// The clean-up the timer runs once (removeUnusedLoginItem; tests put a probe here).
extern void (*login_item_cleanup)();
extern std::unique_ptr<qd::iokit::MasterPort> qd_masterPort;
extern std::unique_ptr<qd::iokit::NotificationPort> qd_notifyPort;
extern qd::iokit::NotificationId qd_notification_id; // the driver subscription on it

// Drops the loaded preference tree (the preferences store owns it; pref_data is its handle).
void release_pref_data();

// Back to the state of a process that has not started (tests run several agents in turn).
void reset_background_app_state();

// ---------------------------------------------------------------------------------------
// Life cycle

// The program: nib and menu bar, set-up, the event loop until the quit event, clean-up.
// Returns 0 after a normal quit, else the first failure.
int32_t background_app_main();

int32_t setup_backgroundapp();
int32_t cleanup_backgroundapp();
int32_t register_event_notifications();
// The driver stopped, restarted or broke the link: nobody is served until the timer finds
// it again and the user is confirmed anew.
void driver_lost();
void installForegroundAppTimer();
void foregroundAppTimerAction();
