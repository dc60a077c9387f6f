// Where the preferences store reports: hard failures go to standard error as fixed lines;
// progress lines go to the agent's diagnostics report through a sink the agent installs.
#pragma once

#include <cstdint>
#include <cstdio>

// Writes the text to standard error exactly as given (no newline is added), unless messages
// are muted.
void pref_message(const char *text);
void pref_messagef(const char *format, ...) __attribute__((format(printf, 1, 2)));

// While alive, pref_message prints nothing: used when a pass is repeated only to rebuild a
// request after a shared area grew, so that each problem is reported once.
class pref_messages_muted {
public:
    pref_messages_muted();
    ~pref_messages_muted();
    pref_messages_muted(const pref_messages_muted &) = delete;
    pref_messages_muted &operator=(const pref_messages_muted &) = delete;
};

// Diagnostic code of progress lines.
constexpr uint32_t QD_DIAG_PROGRESS = 0x1FFFF;

using pref_diag_sink = void (*)(const char *text, uint32_t code);
// Installs the sink progress lines go to (null: they are dropped).
void set_pref_diag_sink(pref_diag_sink sink);
void pref_diag_line(const char *text, uint32_t code = QD_DIAG_PROGRESS);
