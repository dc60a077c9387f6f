// libplist's own work on the same bytes, the reference the stand-in's file code is held to.
#pragma once

#include <plist/plist.h>

#include <cstdint>
#include <string_view>

namespace qd::bench {

// libplist parses bytes into its tree and frees it again; false when they do not parse.
inline bool libplist_parses(std::string_view bytes) {
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    const bool parsed = root != nullptr;
    plist_free(root);
    return parsed;
}

} // namespace qd::bench
