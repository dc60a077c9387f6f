// What the driver plays back, as typed events for an output: the virtual device the desktop
// reads (uinput), or nothing but the log. The log lines are written as before; these go
// beside them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qd::driver {

struct OutputEvent {
    enum class Kind : uint8_t {
        button, // down or up of button 1 (left), 2 (right), 3 (middle), 4, 5, ...
        key,    // down or up of a virtual key code
        scroll, // steps: dy up (negative down), dx right (negative left)
        motion, // pointer motion in device units, already accelerated
        raw,    // an event of a grabbed device that nothing claims, passed on unchanged
    };
    Kind kind = Kind::raw;
    bool down = false;
    uint16_t code = 0; // button number, virtual key code, or a raw event's code
    uint16_t mods = 0; // modifier bits held around a button or key
    int32_t dx = 0, dy = 0;
    uint16_t raw_type = 0; // raw: the event type; raw value in dy
    friend bool operator==(const OutputEvent &, const OutputEvent &) = default;

    static OutputEvent button(uint16_t number, bool down, uint16_t mods) {
        return {Kind::button, down, number, mods};
    }
    static OutputEvent key(uint16_t virtual_code, bool down, uint16_t mods) {
        return {Kind::key, down, virtual_code, mods};
    }
    static OutputEvent scroll(int32_t right, int32_t up) {
        return {Kind::scroll, false, 0, 0, right, up};
    }
    static OutputEvent motion(int32_t dx, int32_t dy) {
        return {Kind::motion, false, 0, 0, dx, dy};
    }
    // type, code and value of an input event; a SYN_REPORT ends a group of them.
    static OutputEvent raw(uint16_t type, uint16_t code, int32_t value) {
        return {Kind::raw, false, code, 0, 0, value, type};
    }
};

// "button 1 down mods=0x1", "key 8 up mods=0x0", "scroll right=0 up=-1", "motion 3,-2",
// "raw 2/8 1".
std::string describe(const OutputEvent &event);

class OutputDevice {
public:
    virtual ~OutputDevice();
    // Where the events go, for the daemon's start-up line and `devices`.
    virtual std::string description() const = 0;
    virtual void play(const OutputEvent &event) = 0;
    // The syspath of the device the desktop sees, so that input never takes it; or empty.
    virtual std::string syspath() const { return {}; }
    // Whether what is played reaches the desktop now; devices are grabbed only then.
    virtual bool ready() const { return true; }
};

// The virtual device through /dev/uinput (or $QD_UINPUT_PATH), with the buttons, axes and
// every key of the key table; null and the reason in *why when it cannot be made.
std::unique_ptr<OutputDevice> open_uinput_output(std::string *why);

// Events for the active user's agent, which plays them through XTest: send hands one
// (packed) to it; present says whether there is an agent to take them.
std::unique_ptr<OutputDevice> make_agent_output(std::function<void(uint64_t argument)> send,
                                                std::function<bool()> present);

// The name our virtual device carries (the desktop's settings match it).
inline constexpr const char *kVirtualDeviceName = "TavrenholmMouseDriver virtual pointer";

} // namespace qd::driver
