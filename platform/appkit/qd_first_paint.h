// When a program first shows what its user waits for, for benchmarks that start it as a
// process. With QD_REPORT_FIRST_PAINT set to an object name, the first paint of a widget of
// that name is written to standard output as one line, "first-paint NAME NS", NS being
// CLOCK_MONOTONIC in nanoseconds, the clock a parent reads before it starts the program.
// Unset (the normal case), nothing is watched.
#pragma once

namespace qd::appkit {

// Call once the QApplication exists.
void report_first_paint_from_environment();

} // namespace qd::appkit
