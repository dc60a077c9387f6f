/*
 * Prints failure text to standard error while a global mute counter is zero, and hands progress
 * lines to one installed sink, which muting does not affect.
 */
#include "qd_pref_messages.h"

#include <cstdarg>

namespace {
// A counter, so that with nested mutes printing resumes when the outermost one ends.
int g_mute_depth = 0;
pref_diag_sink g_diag_sink = nullptr;
} // namespace

void pref_message(const char *text) {
    if (g_mute_depth == 0 && text)
        std::fputs(text, stderr);
}

void pref_messagef(const char *format, ...) {
    if (g_mute_depth != 0)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

pref_messages_muted::pref_messages_muted() {
    ++g_mute_depth;
}
pref_messages_muted::~pref_messages_muted() {
    --g_mute_depth;
}

void set_pref_diag_sink(pref_diag_sink sink) {
    g_diag_sink = sink;
}

void pref_diag_line(const char *text, uint32_t code) {
    if (g_diag_sink && text)
        g_diag_sink(text, code);
}
