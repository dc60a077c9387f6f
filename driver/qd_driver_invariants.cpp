/*
 * Checks the rules that the rest of DriverState relies on and names the first one broken; an empty
 * result means that all of them hold. It only reads the state, so it can run between any two
 * requests. The checks go from the sets and the indexes into them to the global tables, then each
 * set's tables, and last the queue, the device list and the cache.
 */
#include "qd_driver_state.h"

#include <string>

namespace qd::driver {

// ---------------------------------------------------------------------------------------
// Invariants

std::string DriverState::check_consistency() const {
    if (sets_.empty() || sets_[0].label != "Default")
        return "default set missing";
    // Playback uses sets_[play_set_] without a test of its own, so an index past the end would
    // read outside the vector.
    if (edit_set_ >= sets_.size() || play_set_ >= sets_.size())
        return "set index out of range";
    if (sets_.size() > QD_MAX_APPLICATION_SETS)
        return "too many sets";
    for (const auto &[index, item] : global_items_)
        if (int(item.size()) != qd_data_item_length(QD_DATA_GLOBAL, index))
            return "global item " + std::to_string(index) + " has the wrong length";
    // A data space's number alone tells which table it belongs to: global spaces have a range of
    // their own, and application spaces lie below it.
    for (const auto &[index, space] : global_spaces_)
        if (index < QD_FIRST_GLOBAL_SPACE || index > QD_LAST_GLOBAL_SPACE || space.size() > 0xFFFF)
            return "global space " + std::to_string(index) + " out of range";
    // The counterpart of the test inside the sets further down. Together they keep a button's
    // response in one place: preset buttons in the global table, the others in a set.
    for (const auto &[key, response] : global_responses_)
        if (!qd_is_preset_button(key_button(key)))
            return "non-preset response stored globally";
    for (const ApplicationSet &set : sets_) {
        for (const auto &[index, item] : set.items)
            if (int(item.size()) != qd_data_item_length(QD_DATA_APPLICATION, index))
                return "application item " + std::to_string(index) + " has the wrong length";
        for (const auto &[index, space] : set.spaces)
            if (index >= QD_FIRST_GLOBAL_SPACE)
                return "application space " + std::to_string(index) + " out of range";
        for (const auto &[key, response] : set.responses) {
            if (qd_is_preset_button(key_button(key)) || key_button(key) >= QD_BUTTON_COUNT)
                return "preset or unknown button stored in a set";
            // Index 0 is the button's own response, so both ends of the range are allowed.
            if (key_menu_index(key) < 0 || key_menu_index(key) > QD_MAX_MENU_INDEX ||
                response.actions.size() > QD_MAX_ACTIONS)
                return "response out of range";
        }
    }
    if (events_.size() > QD_MAX_EVENTS || devices_.size() > size_t(QD_MAX_MICE))
        return "queue or device list overflow";
    for (const auto &[slot, cache] : cache_)
        if (slot < 0 || slot >= QD_CACHE_SLOTS || cache.bytes.size() > QD_MAX_CACHE_BYTES)
            return "cache slot out of range";
    return {};
}

} // namespace qd::driver
