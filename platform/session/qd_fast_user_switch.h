/* The FastUserSwitch helper plug-in of the agent bundle: the session's user and console state,
 * and notifications when this session becomes or stops being the console session. Plain C
 * entry points, looked up by name after loading the bundle. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Called on the main thread (from the host's event loop); the result is ignored. */
typedef int32_t (*QDUserSwitchHandler)(void);

/* 0 with this session's user ID and whether it is the console session (active 1) in the
 * out-parameters; -50 for a null pointer; -609 when the session's daemon does not answer. */
int32_t GetUserSessionInfo(uint32_t *uid, uint8_t *active);

/* Arranges that `activated` runs when this session becomes the console session and
 * `deactivated` when it stops being it; a second call replaces the handlers. The host must
 * have its Qt application object. The arrangement outlives unloading the bundle. 0, or -50 for
 * a null handler or no application object, -609 when the bus refused the subscription. */
int32_t RegisterUserSwitchNotifications(QDUserSwitchHandler activated,
                                        QDUserSwitchHandler deactivated);

#ifdef __cplusplus
}
#endif
