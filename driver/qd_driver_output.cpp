#include "qd_driver_output.h"

#include <cstdio>

namespace qd::driver {

OutputDevice::~OutputDevice() = default;

std::string describe(const OutputEvent &event) {
    char text[96];
    switch (event.kind) {
    case OutputEvent::Kind::button:
    case OutputEvent::Kind::key:
        std::snprintf(text, sizeof text, "%s %u %s mods=0x%x",
                      event.kind == OutputEvent::Kind::button ? "button" : "key", event.code,
                      event.down ? "down" : "up", event.mods);
        break;
    case OutputEvent::Kind::scroll:
        std::snprintf(text, sizeof text, "scroll right=%d up=%d", event.dx, event.dy);
        break;
    case OutputEvent::Kind::motion:
        std::snprintf(text, sizeof text, "motion %d,%d", event.dx, event.dy);
        break;
    case OutputEvent::Kind::raw:
        std::snprintf(text, sizeof text, "raw %u/%u %d", event.raw_type, event.code, event.dy);
        break;
    }
    return text;
}

} // namespace qd::driver
