// Which user has the active session of seat0, as systemd-logind records it: the ACTIVE_UID of
// its seat state file <seats>/seat0 (what sd_seat_get_active reports). logind writes that
// file for seat0 whenever it runs, so its absence means there is no logind to ask.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qd::driver {

inline constexpr const char *kLogindSeatsPath = "/run/systemd/seats";

struct SeatState {
    bool logind = false;                // logind keeps seat0's state
    std::optional<uint32_t> active_uid; // the user of its active session, if there is one
};

SeatState read_seat0(const std::string &seats_path);

} // namespace qd::driver
