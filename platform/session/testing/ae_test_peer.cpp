/*
 * Wraps the testing library's Apple Event peer as a standalone program.
 */
#include "qd_session_testing.h"

int main(int argc, char **argv) {
    return qd::session::testing::run_ae_test_peer(argc, argv);
}
