#include "qd_agent_apple_events.h"

#include "qd_run_loop.h"

using namespace qd::carbon;

OSErr QuitAppleEventHandler(const AppleEvent &, AppleEvent *, std::intptr_t) {
    QuitApplicationEventLoop();
    return 0;
}

OSErr install_apple_event_handlers() {
    // The pane's own events ('mnex', 'wprf', 'rdpf', 'gbac', 'minf') join this list with
    // their handlers.
    return AEInstallEventHandler(kCoreEventClass, kAEQuitApplication, QuitAppleEventHandler, 0);
}
