#include "qd_played_output.h"

#include "qd_diag.h"
#include "qd_keycodes.h"
#include "qd_played_events.h"
#include "qd_xtest.h"

#include <cstdlib>
#include <map>
#include <memory>

namespace {

using qd::driverlink::PlayedEvent;

qd::carbon::XTestPoster *poster() {
    static bool tried = false;
    static std::unique_ptr<qd::carbon::XTestPoster> display;
    if (!tried) {
        tried = true;
        display = qd::carbon::XTestPoster::open();
        if (!display)
            diag_line("QDBackGroundApp - no X display with XTest: the driver's events are not "
                      "played",
                      kDiagProgress);
    }
    return display.get();
}

// A modifier a drag holds stays down until the last event that holds it lets go.
void hold_modifiers(qd::carbon::XTestPoster &x, uint8_t mods, bool down) {
    static std::map<uint16_t, int> held;
    for (const qd::driverlink::ModifierKey &m : qd::driverlink::modifier_keys()) {
        if (!(mods & m.bit))
            continue;
        const uint16_t code =
            qd::driverlink::x_key_for_linux(*qd::driverlink::linux_key_for_virtual(m.virtual_code));
        int &count = held[code];
        if (down && count++ == 0)
            x.key(code, true);
        else if (!down && count > 0 && --count == 0)
            x.key(code, false);
    }
}

void steps(qd::carbon::XTestPoster &x, int count, unsigned forward, unsigned back) {
    for (int i = 0; i < std::abs(count); ++i) {
        x.button(count > 0 ? forward : back, true);
        x.button(count > 0 ? forward : back, false);
    }
}

} // namespace

void play_driver_event(uint64_t argument) {
    const auto event = qd::driverlink::unpack_played_event(argument);
    qd::carbon::XTestPoster *x = event ? poster() : nullptr;
    if (!x)
        return;
    switch (event->kind) {
    case PlayedEvent::Kind::button:
    case PlayedEvent::Kind::key: {
        const bool key = event->kind == PlayedEvent::Kind::key;
        auto press = [&] {
            if (key)
                x->key(qd::driverlink::x_key_for_linux(event->code), event->down);
            else
                x->button(event->code, event->down);
        };
        if (event->down) {
            hold_modifiers(*x, event->mods, true);
            press();
        } else {
            press();
            hold_modifiers(*x, event->mods, false);
        }
        break;
    }
    case PlayedEvent::Kind::scroll:
        steps(*x, event->dy, 4, 5); // up, down
        steps(*x, event->dx, 7, 6); // right, left
        break;
    case PlayedEvent::Kind::motion:
        x->motion(event->dx, event->dy);
        break;
    }
    x->flush();
}
