#include "qd_user_switch_helper.h"

#include "qd_bundle.h"

#include <dlfcn.h>

user_switch_helper::~user_switch_helper() {
    if (module_ != nullptr)
        ::dlclose(module_);
}

bool user_switch_helper::open() {
    auto main = qd::cf::Bundle::main();
    if (!main)
        return false;
    std::optional<std::string> path = main->resource_path("FastUserSwitch", "bundle");
    return path && open_bundle(*path);
}

bool user_switch_helper::open_bundle(const std::string &bundle_path) {
    if (module_ != nullptr)
        return false;
    auto bundle = qd::cf::Bundle::open(bundle_path);
    if (!bundle)
        return false;
    const auto executable = bundle->info_dictionary().find_as<std::string>("CFBundleExecutable");
    const std::string name = executable ? *executable : "FastUserSwitch";
    if (name.empty() || name.find('/') != std::string::npos)
        return false;
    const std::string library = bundle->executable_folder() + "/" + name;
    void *module = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr)
        return false;
    auto get_info =
        reinterpret_cast<int32_t (*)(uint32_t *, uint8_t *)>(::dlsym(module, "GetUserSessionInfo"));
    auto reg = reinterpret_cast<int32_t (*)(handler, handler)>(
        ::dlsym(module, "RegisterUserSwitchNotifications"));
    if (get_info == nullptr || reg == nullptr) {
        ::dlclose(module);
        return false;
    }
    module_ = module;
    get_info_ = get_info;
    register_ = reg;
    return true;
}

int32_t user_switch_helper::get_user_session_info(uint32_t *uid, uint8_t *active) const {
    return get_info_ != nullptr ? get_info_(uid, active) : -50;
}

int32_t user_switch_helper::register_user_switch_notifications(handler activated,
                                                               handler deactivated) const {
    return register_ != nullptr ? register_(activated, deactivated) : -50;
}
