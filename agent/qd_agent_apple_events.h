// The agent's Apple Event service for the pane, and the events it sends to the pane's host.
// All events of the pane's protocol are of class 'qdtx'.
#pragma once

#include "qd_apple_events.h"

#include <cstdint>
#include <string>

inline constexpr qd::carbon::AEEventClass kQDEventClass = qd::carbon::four_cc("qdtx");

// Handled by the agent.
inline constexpr qd::carbon::AEEventID kQDMenuExtraEvent = qd::carbon::four_cc("mnex");
inline constexpr qd::carbon::AEEventID kQDWritePrefsEvent = qd::carbon::four_cc("wprf");
inline constexpr qd::carbon::AEEventID kQDRestoreDefaultsEvent = qd::carbon::four_cc("rdpf");
inline constexpr qd::carbon::AEEventID kQDGetActiveEvent = qd::carbon::four_cc("gbac");
inline constexpr qd::carbon::AEEventID kQDMouseInfoEvent = qd::carbon::four_cc("minf");
// Sent by the agent.
inline constexpr qd::carbon::AEEventID kQDUpdateMiceEvent = qd::carbon::four_cc("UPDt");
inline constexpr qd::carbon::AEEventID kQDChordEvent = qd::carbon::four_cc("cord");
inline constexpr qd::carbon::AEEventID kQDActivatedEvent = qd::carbon::four_cc("bact");
inline constexpr qd::carbon::AEEventID kQDDeactivatedEvent = qd::carbon::four_cc("bdac");

// Parameters.
inline constexpr qd::carbon::AEKeyword keyQDData = qd::carbon::four_cc("data");
inline constexpr qd::carbon::AEKeyword keyQDMouseInfo = qd::carbon::four_cc("mous");

// The pane's host: System Preferences, else a process of the pane's own creator.
inline constexpr qd::carbon::OSType kSystemPreferencesSignature = qd::carbon::four_cc("sprf");
inline constexpr qd::carbon::OSType kQDPaneSignature = qd::carbon::four_cc("TQDT");

// How long the agent waits for the pane's answer to 'bdac' (ticks, 1/60 s). The pane answers
// from a quick state check; a pane that does not answer in this time is taken as closed, so a
// hung host cannot hold up the switch of users for long.
inline constexpr long kQDDeactivateTimeoutTicks = 5 * 60;

// Installs the agent's handlers in the order 'quit', 'mnex', 'wprf', 'rdpf', 'gbac', 'minf';
// the first installation error ends the installation and is the result.
qd::carbon::OSErr install_apple_event_handlers();

// The handlers (event, reply, reference constant = the event ID; 0 for 'quit').
qd::carbon::OSErr QuitAppleEventHandler(const qd::carbon::AppleEvent &event,
                                        qd::carbon::AppleEvent *reply, std::intptr_t refcon);
qd::carbon::OSErr MenuExtraAppleEventHandler(const qd::carbon::AppleEvent &event,
                                             qd::carbon::AppleEvent *reply, std::intptr_t refcon);
namespace QDAEMgr {
qd::carbon::OSErr WritePrefsEventHandler(const qd::carbon::AppleEvent &event,
                                         qd::carbon::AppleEvent *reply, std::intptr_t refcon);
qd::carbon::OSErr RestoreDefaultPrefsEventHandler(const qd::carbon::AppleEvent &event,
                                                  qd::carbon::AppleEvent *reply,
                                                  std::intptr_t refcon);
qd::carbon::OSErr GetBackgroundAppActiveEventHandler(const qd::carbon::AppleEvent &event,
                                                     qd::carbon::AppleEvent *reply,
                                                     std::intptr_t refcon);
qd::carbon::OSErr GetMouseInfoEventHandler(const qd::carbon::AppleEvent &event,
                                           qd::carbon::AppleEvent *reply, std::intptr_t refcon);
} // namespace QDAEMgr

// Walks the process list from the start to the first process with this creator: its serial
// number and, when app_path is not null, its application bundle. The Process Manager's error
// (procNotFound when the list ends without one).
qd::carbon::OSErr find_running_app_by_signature(uint32_t signature,
                                                qd::carbon::ProcessSerialNumber *psn,
                                                std::string *app_path);

// Finds the pane's host and creates the event addressed to it (generated return ID, no
// transaction). False when neither System Preferences nor a pane process runs.
bool make_cp_apple_event(uint32_t eventClass, uint32_t eventID, qd::carbon::AppleEvent *out);
