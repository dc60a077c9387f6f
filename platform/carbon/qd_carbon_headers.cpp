// Keeps every public header compiling on its own.
#include "qd_apple_events.h"
#include "qd_carbon_types.h"
#include "qd_gestalt.h"
#include "qd_process_manager.h"
#include "qd_run_loop.h"
