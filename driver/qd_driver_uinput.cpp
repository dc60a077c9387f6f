// The virtual device the desktop reads what the driver plays from: one pointer with the
// buttons, both wheels and every key the key table has, made through uinput.
#include "qd_driver_output.h"

#include "qd_keycodes.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <libevdev/libevdev-uinput.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <map>
#include <unistd.h>

namespace qd::driver {

namespace {

constexpr const char *kUinputPath = "/dev/uinput";

// Button numbers as the actions name them (1 left, 2 right, 3 middle, then 4, 5, ...).
constexpr uint16_t kButtonCodes[] = {BTN_LEFT,    BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA,
                                     BTN_FORWARD, BTN_BACK,  BTN_TASK,   BTN_0,    BTN_1,
                                     BTN_2,       BTN_3,     BTN_4,      BTN_5,    BTN_6};

class UinputOutput final : public OutputDevice {
public:
    // libevdev leaves a descriptor it was given to its caller: ours lives as long as the device.
    UinputOutput(int fd, libevdev *model, libevdev_uinput *device)
        : fd_(fd), model_(model), device_(device) {}
    ~UinputOutput() override {
        libevdev_uinput_destroy(device_);
        libevdev_free(model_);
        ::close(fd_);
    }
    UinputOutput(const UinputOutput &) = delete;
    UinputOutput &operator=(const UinputOutput &) = delete;

    std::string description() const override {
        const char *node = libevdev_uinput_get_devnode(device_);
        return std::string("uinput virtual device \"") + kVirtualDeviceName + "\"" +
               (node ? std::string(" at ") + node : std::string());
    }

    std::string syspath() const override {
        const char *path = libevdev_uinput_get_syspath(device_);
        return path ? path : "";
    }

    void play(const OutputEvent &event) override {
        switch (event.kind) {
        case OutputEvent::Kind::button:
            if (event.code >= 1 && event.code <= std::size(kButtonCodes))
                press(kButtonCodes[event.code - 1], event.down, event.mods);
            return;
        case OutputEvent::Kind::key:
            if (auto code = driverlink::linux_key_for_virtual(event.code))
                press(*code, event.down, event.mods);
            return;
        case OutputEvent::Kind::scroll:
            if (event.dx)
                write(EV_REL, REL_HWHEEL, event.dx);
            if (event.dy)
                write(EV_REL, REL_WHEEL, event.dy);
            write(EV_SYN, SYN_REPORT, 0);
            return;
        case OutputEvent::Kind::motion:
            if (event.dx)
                write(EV_REL, REL_X, event.dx);
            if (event.dy)
                write(EV_REL, REL_Y, event.dy);
            write(EV_SYN, SYN_REPORT, 0);
            return;
        case OutputEvent::Kind::raw:
            if (libevdev_has_event_code(model_, event.raw_type, event.code))
                write(event.raw_type, event.code, event.dy);
            return;
        }
    }

private:
    void write(uint16_t type, uint16_t code, int32_t value) {
        libevdev_uinput_write_event(device_, type, code, value);
    }

    // A modifier held by a drag stays down until the last step that holds it lets go.
    void hold_modifiers(uint16_t mods, bool down) {
        for (const driverlink::ModifierKey &m : driverlink::modifier_keys()) {
            if (!(mods & m.bit))
                continue;
            const uint16_t code = *driverlink::linux_key_for_virtual(m.virtual_code);
            int &held = held_[code];
            if (down && held++ == 0)
                write(EV_KEY, code, 1);
            else if (!down && held > 0 && --held == 0)
                write(EV_KEY, code, 0);
        }
    }

    void press(uint16_t code, bool down, uint16_t mods) {
        if (down)
            hold_modifiers(mods, true);
        write(EV_KEY, code, down ? 1 : 0);
        if (!down)
            hold_modifiers(mods, false);
        write(EV_SYN, SYN_REPORT, 0);
    }

    int fd_;
    libevdev *model_;
    libevdev_uinput *device_;
    std::map<uint16_t, int> held_;
};

} // namespace

std::unique_ptr<OutputDevice> open_uinput_output(std::string *why) {
    const int fd = ::open(kUinputPath, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        if (why)
            *why = std::string("cannot open ") + kUinputPath + ": " + std::strerror(errno);
        return nullptr;
    }
    libevdev *model = libevdev_new();
    libevdev_set_name(model, kVirtualDeviceName);
    libevdev_set_id_bustype(model, BUS_VIRTUAL);
    for (uint16_t code : {REL_X, REL_Y, REL_WHEEL, REL_HWHEEL})
        libevdev_enable_event_code(model, EV_REL, code, nullptr);
    for (uint16_t code : kButtonCodes)
        libevdev_enable_event_code(model, EV_KEY, code, nullptr);
    for (const driverlink::LinuxKeyRow &row : driverlink::linux_key_table())
        libevdev_enable_event_code(model, EV_KEY, row.linux_code, nullptr);
    libevdev_uinput *device = nullptr;
    const int rc = libevdev_uinput_create_from_device(model, fd, &device);
    if (rc < 0) {
        if (why)
            *why = std::string("cannot make the virtual device: ") + std::strerror(-rc);
        libevdev_free(model);
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<UinputOutput>(fd, model, device);
}

} // namespace qd::driver
