/*
 * Hands the command line to run_preferences_host and exits with its result.
 */
#include "qd_pane_host.h"

int main(int argc, char **argv) {
    return qd::prefhost::run_preferences_host(argc, argv);
}
