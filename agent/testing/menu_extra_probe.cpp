// The probe plug-in's code. QD_PROBE_OMIT names an entry point to leave out.
#include "qdmenuextra_api.h"

#include <string>
#include <vector>

// C linkage keeps the plain names by which the functions are looked up at run time, and default
// visibility exports them even if the build hides symbols.
#define QD_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::vector<std::string> g_calls;
QDMenuExtraCallback g_callback = nullptr;

} // namespace

QD_EXPORT const std::vector<std::string> *qd_menu_extra_probe_calls() {
    return &g_calls;
}
QD_EXPORT void qd_menu_extra_probe_clear() {
    g_calls.clear();
}
QD_EXPORT QDMenuExtraCallback qd_menu_extra_probe_callback() {
    return g_callback;
}

#ifndef QD_PROBE_OMIT_initializeBundle
QD_EXPORT int initializeBundle(QDMenuExtraCallback callback) {
    g_callback = callback;
    g_calls.emplace_back("initializeBundle");
    return 0;
}
#endif
#ifndef QD_PROBE_OMIT_update
QD_EXPORT int update() {
    g_calls.emplace_back("update");
    return 0;
}
#endif
#ifndef QD_PROBE_OMIT_setVisible
QD_EXPORT int setVisible(int visible) {
    g_calls.push_back("setVisible " + std::to_string(visible));
    return 0;
}
#endif
#ifndef QD_PROBE_OMIT_setStatusNote
QD_EXPORT int setStatusNote(const char *note) {
    g_calls.push_back(std::string("setStatusNote ") + (note != nullptr ? note : "(null)"));
    return 0;
}
#endif
#ifndef QD_PROBE_OMIT_cleanup
QD_EXPORT int cleanup() {
    g_calls.emplace_back("cleanup");
    return 0;
}
#endif
