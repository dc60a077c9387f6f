// The user-switching helper: the "FastUserSwitch" bundle among the agent's resources, loaded
// for the two calls the agent makes at start-up and unloaded again when this object goes.
#pragma once

#include "qd_bundle.h"

#include <cstdint>
#include <optional>
#include <string>

class user_switch_helper {
public:
    using handler = int32_t (*)();

    user_switch_helper() = default;
    user_switch_helper(const user_switch_helper &) = delete;
    user_switch_helper &operator=(const user_switch_helper &) = delete;

    // Loads the bundle of the main bundle's resources; false when it is missing, its code
    // does not load or lacks one of the two functions.
    bool open();
    // Loads the bundle at a given folder.
    bool open_bundle(const std::string &bundle_path);

    int32_t get_user_session_info(uint32_t *uid, uint8_t *active) const;
    int32_t register_user_switch_notifications(handler activated, handler deactivated) const;

private:
    std::optional<qd::cf::BundleCode> code_;
    int32_t (*get_info_)(uint32_t *, uint8_t *) = nullptr;
    int32_t (*register_)(handler, handler) = nullptr;
};
