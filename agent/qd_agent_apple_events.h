// The agent's Apple Event service for the pane.
#pragma once

#include "qd_apple_events.h"

// Installs the agent's handlers; the first installation error is the result.
qd::carbon::OSErr install_apple_event_handlers();

// 'aevt'/'quit': ends the application event loop; the agent then shuts down.
qd::carbon::OSErr QuitAppleEventHandler(const qd::carbon::AppleEvent &event,
                                        qd::carbon::AppleEvent *reply, std::intptr_t refcon);
