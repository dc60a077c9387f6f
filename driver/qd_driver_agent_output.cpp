// Where the driver has no virtual device: what it plays goes to the active user's agent,
// which posts it through XTest on its display.
#include "qd_driver_output.h"

#include "qd_keycodes.h"
#include "qd_played_events.h"

#include <algorithm>
#include <linux/input.h>

namespace qd::driver {

namespace {

using driverlink::PlayedEvent;

int16_t clamp16(int32_t value) {
    return int16_t(std::clamp<int32_t>(value, INT16_MIN, INT16_MAX));
}

// X numbers buttons 1 left, 2 middle, 3 right, 4-7 the wheels, 8 on: the side buttons, in
// the order of Linux's BTN_SIDE, BTN_EXTRA, BTN_FORWARD, BTN_BACK, BTN_TASK.
uint16_t x_button(uint16_t number) {
    switch (number) {
    case 1:
        return 1;
    case 2:
        return 3;
    case 3:
        return 2;
    default:
        return uint16_t(number + 4);
    }
}

std::optional<uint16_t> x_button_of_linux(uint16_t code) {
    switch (code) {
    case BTN_LEFT:
        return 1;
    case BTN_RIGHT:
        return 3;
    case BTN_MIDDLE:
        return 2;
    default:
        if (code >= BTN_SIDE && code <= BTN_TASK)
            return uint16_t(8 + (code - BTN_SIDE));
        return std::nullopt;
    }
}

class AgentOutput final : public OutputDevice {
public:
    AgentOutput(std::function<void(uint64_t)> send, std::function<bool()> present)
        : send_(std::move(send)), present_(std::move(present)) {}

    std::string description() const override {
        return "the active user's agent, through XTest on its display";
    }
    bool ready() const override { return present_(); }

    void play(const OutputEvent &event) override {
        PlayedEvent played;
        played.down = event.down;
        played.mods = uint8_t(event.mods);
        switch (event.kind) {
        case OutputEvent::Kind::button:
            played.kind = PlayedEvent::Kind::button;
            played.code = x_button(event.code);
            break;
        case OutputEvent::Kind::key: {
            const auto code = driverlink::linux_key_for_virtual(event.code);
            if (!code)
                return;
            played.kind = PlayedEvent::Kind::key;
            played.code = *code;
            break;
        }
        case OutputEvent::Kind::scroll:
        case OutputEvent::Kind::motion:
            played.kind = event.kind == OutputEvent::Kind::scroll ? PlayedEvent::Kind::scroll
                                                                  : PlayedEvent::Kind::motion;
            played.dx = clamp16(event.dx);
            played.dy = clamp16(event.dy);
            break;
        case OutputEvent::Kind::raw:
            if (!raw(event, played))
                return;
            break;
        }
        send_(driverlink::pack_played_event(played));
    }

private:
    // A device's own event, in the terms XTest has for it.
    static bool raw(const OutputEvent &event, PlayedEvent &played) {
        const int32_t value = event.dy;
        if (event.raw_type == EV_KEY) {
            played.down = value != 0;
            if (const auto button = x_button_of_linux(event.code)) {
                played.kind = PlayedEvent::Kind::button;
                played.code = *button;
                return true;
            }
            played.kind = PlayedEvent::Kind::key;
            played.code = event.code;
            return event.code < 248; // what an X key code can carry
        }
        if (event.raw_type != EV_REL)
            return false;
        played.kind = event.code == REL_X || event.code == REL_Y ? PlayedEvent::Kind::motion
                                                                 : PlayedEvent::Kind::scroll;
        if (event.code == REL_X || event.code == REL_HWHEEL)
            played.dx = clamp16(value);
        else if (event.code == REL_Y || event.code == REL_WHEEL)
            played.dy = clamp16(value);
        else
            return false;
        return true;
    }

    std::function<void(uint64_t)> send_;
    std::function<bool()> present_;
};

} // namespace

std::unique_ptr<OutputDevice> make_agent_output(std::function<void(uint64_t argument)> send,
                                                std::function<bool()> present) {
    return std::make_unique<AgentOutput>(std::move(send), std::move(present));
}

} // namespace qd::driver
