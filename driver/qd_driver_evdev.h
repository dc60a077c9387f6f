// Real devices in: the pointing devices udev knows, matched against the plug-ins'
// personalities as `attach` does. A matched device is grabbed (so the desktop does not see
// its buttons twice) and its buttons, wheels and motion become the driver's presses,
// releases, chords, scrolling and movement; what no response claims passes through to the
// output unchanged. Keyboards are read, never grabbed, for the modifiers held. Devices come
// and go through a udev monitor; everything waits on one descriptor for the daemon's loop.
#pragma once

#include "qd_driver_output.h"
#include "qd_driver_state.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct udev;
struct udev_device;
struct udev_monitor;
struct libevdev;
struct input_event;

namespace qd::driver {

class EvdevInput {
public:
    using LogLine = std::function<void(const std::string &line)>;
    // output may be null (the log only): then no device is grabbed, since nothing could
    // pass its events on to the desktop.
    EvdevInput(DriverState &state, OutputDevice *output, LogLine log);
    ~EvdevInput();
    EvdevInput(const EvdevInput &) = delete;
    EvdevInput &operator=(const EvdevInput &) = delete;

    // Finds the devices there are and starts following udev; false with the reason.
    bool start(std::string *why);
    // Readable when a device, the monitor or the chording timer has something.
    int fd() const { return epoll_fd_; }
    // Handles all that is ready, without waiting.
    void dispatch();
    // One line per device seen: which it is, whether and why it is driven, grabbed or not.
    std::vector<std::string> device_lines() const;
    // A short count for the daemon's start-up line.
    std::string summary() const;
    // Grabs the driven devices when the output can pass their events on (an agent became
    // active), lets go of them when it no longer can.
    void set_grabbing(bool grabbing);
    bool grabbing() const { return grabbing_; }

private:
    struct Device;
    void add(udev_device *device);
    void remove(const std::string &syspath, const std::string &why);
    void read_device(Device &device);
    void handle(Device &device, const input_event &event);
    void handle_button(Device &device, uint16_t code, int value);
    void press(Device &device, uint16_t code, uint8_t button);
    void release(Device &device, uint16_t code, uint8_t button);
    void play_held_back();
    void arm_timer(uint32_t ms);
    void pass(uint16_t type, uint16_t code, int32_t value);
    uint8_t held_modifiers() const;
    void watch(int fd, uint64_t tag);
    // Grabs a driven device; false (and why, in its status) when another program holds it.
    bool grab(Device &device);
    void close_device(Device &device);
    std::string driven_status(const Device &device) const;

    DriverState &state_;
    OutputDevice *output_;
    LogLine log_;
    udev *udev_ = nullptr;
    udev_monitor *monitor_ = nullptr;
    int epoll_fd_ = -1;
    int timer_fd_ = -1;
    uint64_t next_tag_ = 16;
    std::map<std::string, std::unique_ptr<Device>> devices_; // by syspath
    bool passed_ = false; // raw events written since the last report
    bool grabbing_ = false;

    // A left (or right) press waits for the chording time: the other one within it makes
    // the chord. Likewise B3 and B4 for the back chord.
    struct HeldBack {
        std::string syspath;
        uint16_t code;
        uint8_t button;
    };
    std::optional<HeldBack> held_back_;
};

} // namespace qd::driver
