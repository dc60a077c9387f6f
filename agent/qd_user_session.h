// Which agent serves the console user: the agent on the console announces its user to the
// driver (global item 98), the driver names the user it accepted, and the agent so named
// becomes the active one.
#pragma once

#include <cstdint>

// Writes the active-user record: action 2 (this user is on the console) or 1 (it leaves).
void set_active_uid(bool on);
// The driver's user-session messages 14 (accepted uid) and 15 (announce again).
void handle_UID_event(int16_t code, uint32_t uid);
// The login session became, or stopped being, the console session. Both return no error.
int32_t UserSessionActivatedNotificationHandler();
int32_t UserSessionDeactivatedNotificationHandler();
// Asks every ADB-ID32 device service to update its firmware (structure method 0, four zero
// bytes in, nothing out); errors are ignored.
void updateADBID32Firmware();
