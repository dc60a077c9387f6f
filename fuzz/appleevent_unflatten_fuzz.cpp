// The receiving side of an Apple Event takes bytes from another process: whatever they are,
// unflatten() must answer without reading outside them, and what it accepts must flatten back
// to the same bytes and read through every accessor.
#include "qd_apple_events.h"

#include <cstdint>
#include <cstdlib>

using namespace qd::carbon;

namespace {

void walk(const AEDesc &desc, int depth) {
    std::int16_t s;
    std::string text;
    (void)desc.get_short(s);
    (void)desc.get_utf8(text);
    (void)desc.get_text(text);
    AEDesc item;
    AEKeyword key;
    for (long i = 1; i <= desc.count(); ++i) {
        if (desc.get_item(i, typeWildCard, item, &key) == noErr && depth < 40)
            walk(item, depth + 1);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    AppleEvent event;
    if (AppleEvent::unflatten({data, size}, event) != noErr)
        return 0;
    const auto again = event.flatten();
    if (again.size() != size || !std::equal(again.begin(), again.end(), data))
        std::abort();
    walk(event.parameters(), 0);
    walk(event.target(), 0);
    return 0;
}
