// What real devices need of the driver's state: whether a press is claimed, acceleration of
// motion, the chording time, devices that go away, and the words for what a button would do.
#include "qd_driver_state.h"

#include "qd_driver_state_detail.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qd::driver {

using namespace detail;

namespace {

std::string modifier_words(uint8_t mods) {
    std::string words;
    for (const qd_named_value &m : qd_modifier_names)
        if (mods & m.value)
            words += (words.empty() ? "" : "+") + std::string(m.name);
    return words;
}

// The factor (in tenths) of the curve at this input speed: straight lines between the
// columns, the first and last column's factor outside them.
int curve_factor(const accel_table &table, int row, double speed) {
    const uint8_t *factors = table.factors[row];
    if (speed <= table.speeds[0])
        return factors[0];
    for (int column = 1; column < QD_ACCEL_COLUMNS; ++column) {
        const double left = table.speeds[column - 1], right = table.speeds[column];
        if (speed <= right) {
            if (right <= left)
                return factors[column];
            const double t = (speed - left) / (right - left);
            return static_cast<int>(
                std::lround(factors[column - 1] + t * (factors[column] - factors[column - 1])));
        }
    }
    return factors[QD_ACCEL_COLUMNS - 1];
}

} // namespace

bool DriverState::claims(uint8_t button, uint8_t mods) const {
    if (button >= QD_BUTTON_COUNT)
        return false;
    if (latched_.count(button))
        return true;
    const StoredResponse *response = lookup_for_play(button, mods);
    return response && !response->actions.empty();
}

uint32_t DriverState::chording_time_ms() const {
    const auto item = global_items_.find(QD_GDATA_CHORD_SPEED);
    int16_t speed = 0;
    if (item != global_items_.end() && item->second.size() >= sizeof speed)
        std::memcpy(&speed, item->second.data(), sizeof speed);
    // The pane writes 0 for "off"; the speed is the time in milliseconds, a second at most.
    return speed <= 0 ? 0 : std::min<uint32_t>(uint32_t(speed), 1000);
}

void DriverState::move_pointer(const HardwareIdentity &device, int32_t dx, int32_t dy) {
    if (!output_.play || (dx == 0 && dy == 0))
        return;
    if (mouse_scroll_) {
        // While a mouse-scroll response holds, motion scrolls: a step per ten units.
        constexpr int32_t kUnitsPerStep = 10;
        scroll_rest_x_ += dx;
        scroll_rest_y_ += dy;
        const int32_t right = scroll_rest_x_ / kUnitsPerStep, down = scroll_rest_y_ / kUnitsPerStep;
        scroll_rest_x_ -= right * kUnitsPerStep;
        scroll_rest_y_ -= down * kUnitsPerStep;
        if (right != 0 || down != 0)
            output_.play(OutputEvent::scroll(right, -down));
        return;
    }
    int factor = 10;
    const qd_device_descriptor *desc = descriptor_for(device);
    const auto settings = global_items_.find(QD_GDATA_ACCEL_SETTINGS);
    if (desc && desc->accel_table_index >= 0 && desc->accel_table_index < QD_ACCEL_CLASSES &&
        settings != global_items_.end() && settings->second.size() == QD_GDATA_ACCEL_SETTINGS_LEN) {
        const int device_class = desc->accel_table_index;
        const int level = settings->second[size_t(device_class)];
        const auto table_item = global_items_.find(QD_GDATA_ACCEL_TABLE_TBALL2 + device_class);
        if (level >= 1 && level <= QD_ACCEL_LEVELS && table_item != global_items_.end() &&
            table_item->second.size() == sizeof(accel_table)) {
            accel_table table;
            std::memcpy(&table, table_item->second.data(), sizeof table);
            factor = curve_factor(table, level - 1, std::hypot(double(dx), double(dy)));
        }
    }
    // What a factor leaves over is carried to the next motion, so slow motion is not lost.
    accel_rest_x_ += dx * factor;
    accel_rest_y_ += dy * factor;
    const int32_t out_x = accel_rest_x_ / 10, out_y = accel_rest_y_ / 10;
    accel_rest_x_ -= out_x * 10;
    accel_rest_y_ -= out_y * 10;
    if (out_x != 0 || out_y != 0)
        output_.play(OutputEvent::motion(out_x, out_y));
}

int DriverState::detach_hardware(const HardwareIdentity &device) {
    for (auto it = devices_.begin(); it != devices_.end(); ++it)
        if (it->identity == device) {
            log("device " + describe(it->identity) + " detached");
            devices_.erase(it);
            announce(kEventUpdateMice);
            return 0;
        }
    return kErrNotFound;
}

std::vector<std::string> DriverState::explain(uint8_t button, uint8_t mods,
                                              const std::optional<std::string> &app) const {
    size_t set = 0;
    if (app)
        for (size_t i = 1; i < sets_.size(); ++i)
            if (sets_[i].app_name == *app) {
                set = i;
                break;
            }
    std::vector<std::string> lines;
    const std::string with = mods ? " with " + modifier_words(mods) : "";
    lines.push_back(
        std::string(qd_button_name(button)) + with +
        (qd_is_preset_button(button) ? " (every set)" : " in set \"" + sets_[set].label + "\""));
    if (const auto latched = latched_.find(button); latched != latched_.end()) {
        lines.push_back("  latched: the next press lets go and its release does nothing");
        for (const act_item &item : latched->second)
            lines.push_back("  press: " + step_text(item, button, set));
        return lines;
    }
    const StoredResponse *response = lookup_in_set(button, mods, set);
    if (!response || response->actions.empty()) {
        lines.push_back("  no response: the device's own button passes through");
        return lines;
    }
    if (response->named && response->info.name_str[0])
        lines.push_back(
            "  response \"" +
            std::string(response->info.name_str,
                        strnlen(response->info.name_str, sizeof response->info.name_str)) +
            "\"");
    if (mods && !responses_for(button, set).count(response_key(button, mods, 0)))
        lines.push_back("  nothing set for " + modifier_words(mods) +
                        ": the response without modifiers plays");
    for (uint8_t seq : {QD_SEQ_PRESS, QD_SEQ_RELEASE, QD_SEQ_LATCH_RELEASE})
        for (const act_item &item : response->actions)
            if (item.act_seq == seq)
                lines.push_back((seq == QD_SEQ_PRESS     ? "  press: "
                                 : seq == QD_SEQ_RELEASE ? "  release: "
                                                         : "  next press: ") +
                                step_text(item, button, set));
    return lines;
}

} // namespace qd::driver
