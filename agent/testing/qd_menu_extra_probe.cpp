#include "qd_menu_extra_probe.h"

#include <dlfcn.h>

namespace qd::agent_test {

namespace {

// The complete probe's functions, from the copy the host loaded (nothing before that).
template <class F> F probe_function(const char *name) {
    const std::string library =
        menu_extra_probe_host() + "/QDMenuExtra.bundle/Contents/MacOS/QDMenuExtra";
    void *module = ::dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (module == nullptr)
        return nullptr;
    auto function = reinterpret_cast<F>(::dlsym(module, name));
    ::dlclose(module); // the probe stays loaded: it is linked "nodelete"
    return function;
}

} // namespace

std::string menu_extra_probe_host(const std::string &variant) {
    return std::string(QD_MENU_EXTRA_PROBES) + "/" + variant;
}

std::vector<std::string> menu_extra_probe_calls() {
    auto calls = probe_function<const std::vector<std::string> *(*)()>("qd_menu_extra_probe_calls");
    return calls ? *calls() : std::vector<std::string>{};
}

void clear_menu_extra_probe_calls() {
    if (auto clear = probe_function<void (*)()>("qd_menu_extra_probe_clear"))
        clear();
}

QDMenuExtraCallback menu_extra_probe_callback() {
    auto callback = probe_function<QDMenuExtraCallback (*)()>("qd_menu_extra_probe_callback");
    return callback ? callback() : nullptr;
}

} // namespace qd::agent_test
