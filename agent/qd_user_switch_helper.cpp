/*
 * Loads a helper bundle and forwards two calls to functions looked up in it by name. One of the
 * open functions has to succeed first; until then both calls answer -50.
 */
#include "qd_user_switch_helper.h"

bool user_switch_helper::open() {
    auto main = qd::cf::Bundle::main();
    if (!main)
        return false;
    std::optional<std::string> path = main->resource_path("FastUserSwitch", "bundle");
    return path && open_bundle(*path);
}

bool user_switch_helper::open_bundle(const std::string &bundle_path) {
    // An object opens one bundle in its life: a second attempt returns false and leaves the first
    // in use.
    if (code_)
        return false;
    auto bundle = qd::cf::Bundle::open(bundle_path);
    if (!bundle)
        return false;
    auto code = qd::cf::BundleCode::load(*bundle);
    if (!code)
        return false;
    auto get_info = code->function<int32_t (*)(uint32_t *, uint8_t *)>("GetUserSessionInfo");
    auto reg = code->function<int32_t (*)(handler, handler)>("RegisterUserSwitchNotifications");
    if (get_info == nullptr || reg == nullptr)
        return false;
    // Kept only after both functions were found, so the members are set together or not at all. On
    // the earlier returns the local code object releases the bundle.
    code_ = std::move(*code);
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
