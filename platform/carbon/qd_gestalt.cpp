/*
 * Answers a selector from a process-wide table of overrides first, then from fixed values.
 * ScopedGestaltAnswer edits that table and puts the earlier entry back on destruction, so nested
 * overrides of one selector must end in reverse order.
 */
#include "qd_gestalt.h"

#include <map>

namespace qd::carbon {

namespace {

std::map<OSType, std::optional<std::int32_t>> &overrides() {
    static std::map<OSType, std::optional<std::int32_t>> table;
    return table;
}

std::optional<std::int32_t> fixed_answer(OSType selector) {
    switch (selector) {
    case gestaltSystemVersion:
        return kQDSystemVersion;
    case gestaltSystemVersionMajor:
        return 10;
    case gestaltSystemVersionMinor:
        return 4;
    case gestaltSystemVersionBugFix:
        return 9;
    default:
        return std::nullopt;
    }
}

} // namespace

OSErr Gestalt(OSType selector, std::int32_t *response) {
    if (!response)
        return paramErr;
    const auto found = overrides().find(selector);
    // An entry holding nullopt still counts as found: it hides the fixed answer and makes the
    // selector unknown.
    const std::optional<std::int32_t> answer =
        found != overrides().end() ? found->second : fixed_answer(selector);
    if (!answer)
        return gestaltUndefSelectorErr;
    *response = *answer;
    return noErr;
}

ScopedGestaltAnswer::ScopedGestaltAnswer(OSType selector, std::optional<std::int32_t> answer)
    : selector_(selector) {
    auto &table = overrides();
    // The flag tells an earlier nullopt override from no entry at all.
    if (const auto found = table.find(selector); found != table.end()) {
        had_previous_ = true;
        previous_ = found->second;
    }
    table[selector] = answer;
}

ScopedGestaltAnswer::~ScopedGestaltAnswer() {
    if (had_previous_)
        overrides()[selector_] = previous_;
    else
        overrides().erase(selector_);
}

} // namespace qd::carbon
