// personagen: makes the driver's plug-ins match every device of the device database.
#include "personagen.h"

#include <syslog.h>

int main(int argc, char **argv) {
    // Logged lines go to the system log and, as the original tool's did, to standard error.
    openlog("personagen", LOG_PERROR, LOG_USER);
    int status = personagen_main(argc, argv);
    closelog();
    return status;
}
