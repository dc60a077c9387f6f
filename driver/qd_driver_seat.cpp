/*
 * Looks up seat0's active user in logind's KEY=value text; a file that cannot be opened yields the
 * default state, not an error.
 */
#include "qd_driver_seat.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace qd::driver {

SeatState read_seat0(const std::string &seats_path) {
    SeatState state;
    std::ifstream in(seats_path + "/seat0");
    if (!in)
        return state;
    state.logind = true;
    std::string line;
    const std::string key = "ACTIVE_UID=";
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) != 0)
            continue;
        const char *text = line.c_str() + key.size();
        char *end = nullptr;
        errno = 0;
        unsigned long uid = std::strtoul(text, &end, 10);
        // "1000" is taken; "1000x", an empty value or an overflowing number is ignored.
        if (errno == 0 && end != text && *end == 0 && uid <= UINT32_MAX)
            state.active_uid = static_cast<uint32_t>(uid);
    }
    return state;
}

} // namespace qd::driver
