// Gestalt: what the system reports about itself. The answers are fixed to the system the
// software was made for, so that its version checks pass.
#pragma once

#include "qd_carbon_types.h"

#include <cstdint>
#include <optional>

namespace qd::carbon {

inline constexpr OSType gestaltSystemVersion = four_cc("sysv");       // 0x1049: 10.4.9
inline constexpr OSType gestaltSystemVersionMajor = four_cc("sys1");  // 10
inline constexpr OSType gestaltSystemVersionMinor = four_cc("sys2");  // 4
inline constexpr OSType gestaltSystemVersionBugFix = four_cc("sys3"); // 9
inline constexpr std::int32_t kQDSystemVersion = 0x1049;

// gestaltUndefSelectorErr for a selector it does not know.
OSErr Gestalt(OSType selector, std::int32_t *response);

// Replaces one selector's answer for the lifetime of the object (std::nullopt: unknown), so
// that tests can play older systems. Not for use outside tests.
class ScopedGestaltAnswer {
public:
    ScopedGestaltAnswer(OSType selector, std::optional<std::int32_t> answer);
    ~ScopedGestaltAnswer();
    ScopedGestaltAnswer(const ScopedGestaltAnswer &) = delete;
    ScopedGestaltAnswer &operator=(const ScopedGestaltAnswer &) = delete;

private:
    OSType selector_;
    bool had_previous_ = false;
    std::optional<std::int32_t> previous_;
};

} // namespace qd::carbon
