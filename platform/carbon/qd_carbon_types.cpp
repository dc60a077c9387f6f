/*
 * Turns a four-character code back into quoted text, most significant byte first, so 0x73686F72
 * comes out as 'shor'.
 */
#include "qd_carbon_types.h"

#include <cstdio>

namespace qd::carbon {

std::string four_cc_string(OSType code) {
    std::string out = "'";
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto byte = static_cast<unsigned char>(code >> shift);
        if (byte >= 0x20 && byte < 0x7F) {
            out += static_cast<char>(byte);
        } else {
            // Backslash, x, two digits and the terminating null: exactly five.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
        }
    }
    return out + "'";
}

} // namespace qd::carbon
