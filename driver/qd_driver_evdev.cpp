#include "qd_driver_evdev.h"

#include "qd_paths.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <libevdev/libevdev.h>
#include <libudev.h>
#include <linux/input.h>
#include <set>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace qd::driver {

namespace {

constexpr uint64_t kTagMonitor = 1, kTagTimer = 2;

bool property_set(udev_device *device, const char *name) {
    const char *value = udev_device_get_property_value(device, name);
    return value && std::strcmp(value, "1") == 0;
}

// A number udev or sysfs wrote in hexadecimal ("7a3d", "0003").
std::optional<uint32_t> hex_attribute(udev_device *device, const char *name) {
    const char *text = device ? udev_device_get_sysattr_value(device, name) : nullptr;
    if (!text || !*text)
        return std::nullopt;
    char *end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 16);
    if (errno != 0 || (*end && *end != '\n') || value > UINT32_MAX)
        return std::nullopt;
    return static_cast<uint32_t>(value);
}

// A Bluetooth address as BlueZ names its folders ("00:1A:7D:DA:71:13"), from the kernel's
// spelling of it; nothing for anything else, so that no other text becomes part of a path.
std::optional<std::string> bluetooth_address(const char *text) {
    if (!text)
        return std::nullopt;
    std::string address(text);
    while (!address.empty() && (address.back() == '\n' || address.back() == ' '))
        address.pop_back();
    if (address.size() != 17)
        return std::nullopt;
    for (std::size_t i = 0; i < address.size(); ++i) {
        char &c = address[i];
        if (i % 3 == 2 ? c != ':' : !std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return address;
}

// Where a Bluetooth device's vendor id comes from (1: the Bluetooth SIG, 2: the USB-IF), as
// BlueZ stored it from the device's Device ID record: "Source" in the "[DeviceID]" section of
// <storage>/<adapter>/<device>/info. The kernel names both addresses: the input's phys
// (the adapter) and uniq (the device).
std::optional<uint32_t> bluez_vendor_id_source(udev_device *input) {
    const auto adapter =
        bluetooth_address(input ? udev_device_get_sysattr_value(input, "phys") : nullptr);
    const auto device =
        bluetooth_address(input ? udev_device_get_sysattr_value(input, "uniq") : nullptr);
    if (!adapter || !device)
        return std::nullopt;
    std::ifstream info(
        qd::cf::system_path("/var/lib/bluetooth/" + *adapter + "/" + *device + "/info"));
    bool in_device_id = false;
    for (std::string line; std::getline(info, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.starts_with('['))
            in_device_id = line == "[DeviceID]";
        else if (in_device_id && line.starts_with("Source=")) {
            const std::string value = line.substr(7);
            if (value == "1" || value == "2")
                return static_cast<uint32_t>(value[0] - '0');
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// The driver's button for a device button; nothing for a code it has no button for.
std::optional<uint8_t> driver_button(uint16_t code, uint8_t middle) {
    switch (code) {
    case BTN_LEFT:
        return QD_BUTTON_LEFT;
    case BTN_RIGHT:
        return QD_BUTTON_RIGHT;
    case BTN_MIDDLE:
        return middle;
    case BTN_SIDE:
        return QD_BUTTON_B4;
    case BTN_EXTRA:
        return 6;
    case BTN_FORWARD:
        return 7;
    case BTN_BACK:
        return 8;
    case BTN_TASK:
        return 9;
    default:
        if (code >= BTN_0 && code <= BTN_6)
            return static_cast<uint8_t>(10 + (code - BTN_0));
        return std::nullopt;
    }
}

// The other button of a chord, and whether it is the back chord.
std::optional<std::pair<uint16_t, bool>> chord_partner(uint16_t code, uint8_t middle) {
    switch (code) {
    case BTN_LEFT:
        return std::pair<uint16_t, bool>{BTN_RIGHT, false};
    case BTN_RIGHT:
        return std::pair<uint16_t, bool>{BTN_LEFT, false};
    case BTN_MIDDLE:
        if (middle == QD_BUTTON_B3)
            return std::pair<uint16_t, bool>{BTN_SIDE, true};
        return std::nullopt;
    case BTN_SIDE:
        if (middle == QD_BUTTON_B3)
            return std::pair<uint16_t, bool>{BTN_MIDDLE, true};
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

bool has_buttons(libevdev *evdev) {
    for (uint16_t code = BTN_MISC; code < BTN_JOYSTICK; ++code)
        if (libevdev_has_event_code(evdev, EV_KEY, code))
            return true;
    return false;
}

} // namespace

struct EvdevInput::Device {
    enum class Role { pointer, keyboard };
    Role role = Role::pointer;
    std::string syspath, devnode, sysname, name;
    std::string identity_text;
    HardwareIdentity identity;
    std::string status; // what became of it, for `devices`
    int fd = -1;
    libevdev *evdev = nullptr;
    uint64_t tag = 0;
    bool grabbed = false;
    bool attached = false;
    uint8_t middle = QD_BUTTON_B3; // what the middle button is on this device
    std::string personality;       // "<plug-in>/<personality>" that matched it
    int32_t dx = 0, dy = 0;
    struct Held {
        uint8_t button;
        bool claimed; // the driver plays it; else the device's own event passed through
        uint8_t mods;
    };
    std::map<uint16_t, Held> held; // by event code
    std::set<uint16_t> chorded;    // releases of a played chord, swallowed
};

EvdevInput::EvdevInput(DriverState &state, OutputDevice *output, LogLine log)
    : state_(state), output_(output), log_(std::move(log)) {}

EvdevInput::~EvdevInput() {
    while (!devices_.empty())
        remove(devices_.begin()->first, "");
    if (monitor_)
        udev_monitor_unref(monitor_);
    if (udev_)
        udev_unref(udev_);
    if (timer_fd_ >= 0)
        ::close(timer_fd_);
    if (epoll_fd_ >= 0)
        ::close(epoll_fd_);
}

void EvdevInput::watch(int fd, uint64_t tag) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = tag;
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event);
}

bool EvdevInput::start(std::string *why) {
    auto fail = [&](const std::string &text) {
        if (why)
            *why = text;
        return false;
    };
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    timer_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (epoll_fd_ < 0 || timer_fd_ < 0)
        return fail(std::string("cannot wait for devices: ") + std::strerror(errno));
    watch(timer_fd_, kTagTimer);
    grabbing_ = output_ && output_->ready();
    udev_ = udev_new();
    if (!udev_)
        return fail("cannot reach udev");
    // Follow first, then look: a device that comes in between is seen twice, which is harmless.
    monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (monitor_ &&
        udev_monitor_filter_add_match_subsystem_devtype(monitor_, "input", nullptr) >= 0 &&
        udev_monitor_enable_receiving(monitor_) >= 0) {
        watch(udev_monitor_get_fd(monitor_), kTagMonitor);
    } else {
        // The devices there are can still be driven.
        log_("input: cannot follow udev's device events: devices plugged in later are not seen");
        if (monitor_)
            udev_monitor_unref(monitor_);
        monitor_ = nullptr;
    }
    udev_enumerate *scan = udev_enumerate_new(udev_);
    udev_enumerate_add_match_subsystem(scan, "input");
    udev_enumerate_add_match_sysname(scan, "event*");
    udev_enumerate_scan_devices(scan);
    udev_list_entry *entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(scan)) {
        if (udev_device *device =
                udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry))) {
            add(device);
            udev_device_unref(device);
        }
    }
    udev_enumerate_unref(scan);
    return true;
}

std::string EvdevInput::summary() const {
    size_t pointers = 0, driven = 0, keyboards = 0;
    for (const auto &[path, device] : devices_) {
        if (device->role == Device::Role::keyboard) {
            ++keyboards;
            continue;
        }
        ++pointers;
        driven += device->attached;
    }
    return std::to_string(pointers) + " pointing devices, " + std::to_string(driven) + " driven; " +
           std::to_string(keyboards) + " keyboards read for modifiers";
}

std::vector<std::string> EvdevInput::device_lines() const {
    std::vector<std::string> lines;
    for (const auto &[path, device] : devices_)
        lines.push_back(device->devnode + " \"" + device->name + "\" " + device->identity_text +
                        ": " + device->status);
    return lines;
}

void EvdevInput::add(udev_device *udevice) {
    const char *sysname = udev_device_get_sysname(udevice);
    const char *devnode = udev_device_get_devnode(udevice);
    if (!sysname || std::strncmp(sysname, "event", 5) != 0 || !devnode)
        return;
    const std::string syspath = udev_device_get_syspath(udevice);
    if (devices_.count(syspath))
        return; // added again: udev can tell twice
    const bool pointer = property_set(udevice, "ID_INPUT_MOUSE") ||
                         property_set(udevice, "ID_INPUT_TRACKBALL") ||
                         property_set(udevice, "ID_INPUT_POINTINGSTICK");
    const bool keyboard = property_set(udevice, "ID_INPUT_KEYBOARD");
    if (!pointer && !keyboard)
        return;
    udev_device *input = udev_device_get_parent_with_subsystem_devtype(udevice, "input", nullptr);
    const char *name = input ? udev_device_get_sysattr_value(input, "name") : nullptr;
    // Our own virtual device is what the driver writes, never what it reads.
    const std::string own = output_ ? output_->syspath() : std::string();
    if ((!own.empty() && syspath.starts_with(own)) ||
        (name && std::strcmp(name, kVirtualDeviceName) == 0))
        return;

    auto device = std::make_unique<Device>();
    device->role = pointer ? Device::Role::pointer : Device::Role::keyboard;
    device->syspath = syspath;
    device->devnode = devnode;
    device->sysname = sysname;
    device->name = name ? name : "";
    const uint32_t bus = hex_attribute(input, "id/bustype").value_or(0);
    device->identity.vendor = hex_attribute(input, "id/vendor").value_or(0);
    device->identity.product = hex_attribute(input, "id/product").value_or(0);
    if (bus == BUS_USB) {
        udev_device *interface =
            udev_device_get_parent_with_subsystem_devtype(udevice, "usb", "usb_interface");
        device->identity.interface_number =
            hex_attribute(interface, "bInterfaceNumber").value_or(0);
    } else if (bus == BUS_BLUETOOTH) {
        // The kernel does not say where a Bluetooth vendor id comes from; BlueZ does, for a
        // device it paired. Else the personality with this vendor and product does.
        if (const auto source = bluez_vendor_id_source(input)) {
            device->identity.bluetooth_id_source = *source;
        } else {
            for (const Personality &p : state_.personalities())
                if (p.bluetooth && p.vendor == device->identity.vendor &&
                    p.product == device->identity.product) {
                    device->identity.bluetooth_id_source = p.vendor_id_source;
                    break;
                }
        }
    }
    char text[96];
    if (bus == BUS_USB || device->identity.bluetooth()) {
        device->identity_text = describe(device->identity);
    } else {
        std::snprintf(text, sizeof text, "%s vendor 0x%04x product 0x%04x",
                      bus == BUS_BLUETOOTH ? "Bluetooth" : ("bus " + std::to_string(bus)).c_str(),
                      device->identity.vendor, device->identity.product);
        device->identity_text = text;
    }
    Device &d = *device;
    devices_[syspath] = std::move(device);
    const std::string who = d.devnode + " (" + d.identity_text + ")";

    const Personality *personality = nullptr;
    if (d.role == Device::Role::pointer) {
        personality = bus == BUS_USB || d.identity.bluetooth()
                          ? match_personality(state_.personalities(), d.identity)
                          : nullptr;
        if (!personality) {
            d.status = "no plug-in personality matches; left alone";
            log_("input: " + who + ": no plug-in personality matches; left alone");
            return;
        }
    }
    d.fd = ::open(devnode, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (d.fd < 0) {
        d.status = std::string("cannot open it (") + std::strerror(errno) + "); left alone";
        log_("input: " + who + ": " + d.status);
        return;
    }
    if (const int rc = libevdev_new_from_fd(d.fd, &d.evdev); rc < 0) {
        d.evdev = nullptr;
        d.status = std::string("cannot read it (") + std::strerror(-rc) + "); left alone";
        log_("input: " + who + ": " + d.status);
        close_device(d);
        return;
    }
    if (d.role == Device::Role::keyboard) {
        d.status = "keyboard, read (not grabbed) for the modifiers held";
    } else {
        if (!has_buttons(d.evdev)) {
            d.status = "reports no buttons; left alone";
            log_("input: " + who + ": " + d.status);
            close_device(d);
            return;
        }
        d.personality = personality->plugin + "/" + personality->name;
        if (grabbing_ && !grab(d)) {
            log_("input: " + who + ": " + d.status);
            close_device(d);
            return;
        }
        if (const int rc = state_.attach_device(d.identity); rc < 0) {
            d.status = std::string("not attached (") + (driver_error_text(rc) ?: "failed") + ")";
            log_("input: " + who + ": " + d.status);
            if (d.grabbed)
                libevdev_grab(d.evdev, LIBEVDEV_UNGRAB);
            d.grabbed = false;
            close_device(d);
            return;
        }
        d.attached = true;
        // The middle button of a wheel mouse is its wheel's button.
        if (libevdev_has_event_code(d.evdev, EV_REL, REL_WHEEL))
            d.middle = QD_BUTTON_WHEEL;
        d.status = driven_status(d);
        log_("input: " + who + ": " + d.status);
    }
    d.tag = next_tag_++;
    watch(d.fd, d.tag);
}

// A device left alone after it was opened: listed still, not read.
void EvdevInput::close_device(Device &d) {
    if (d.evdev)
        libevdev_free(d.evdev);
    d.evdev = nullptr;
    ::close(d.fd);
    d.fd = -1;
}

bool EvdevInput::grab(Device &d) {
    if (const int rc = libevdev_grab(d.evdev, LIBEVDEV_GRAB); rc < 0) {
        d.status = std::string("another program holds it (") + std::strerror(-rc) + "); left alone";
        return false;
    }
    d.grabbed = true;
    return true;
}

std::string EvdevInput::driven_status(const Device &d) const {
    return "driven by " + d.personality +
           (d.grabbed  ? ", grabbed"
            : !output_ ? ", not grabbed: no output to pass its events to"
                       : ", not grabbed while no agent is active to play its events");
}

void EvdevInput::set_grabbing(bool grabbing) {
    if (grabbing == grabbing_)
        return;
    grabbing_ = grabbing;
    for (auto &[path, device] : devices_) {
        Device &d = *device;
        if (!d.attached || !d.evdev || d.grabbed == grabbing)
            continue;
        const std::string who = d.devnode + " (" + d.identity_text + ")";
        if (grabbing && !grab(d)) {
            log_("input: " + who + ": " + d.status);
            continue;
        }
        if (!grabbing) {
            libevdev_grab(d.evdev, LIBEVDEV_UNGRAB);
            d.grabbed = false;
        }
        d.status = driven_status(d);
        log_("input: " + who + ": " + d.status);
    }
}

void EvdevInput::remove(const std::string &syspath, const std::string &why) {
    const auto it = devices_.find(syspath);
    if (it == devices_.end())
        return;
    Device &d = *it->second;
    if (held_back_ && held_back_->syspath == syspath)
        held_back_.reset();
    // What it held down lets go, or a drag would stay down for good.
    for (const auto &[code, held] : d.held) {
        if (held.claimed)
            state_.release_button(held.button, held.mods);
        else
            pass(EV_KEY, code, 0);
    }
    if (passed_)
        pass(EV_SYN, SYN_REPORT, 0);
    if (d.fd >= 0) {
        ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, d.fd, nullptr);
        if (d.grabbed)
            libevdev_grab(d.evdev, LIBEVDEV_UNGRAB);
        libevdev_free(d.evdev);
        ::close(d.fd);
    }
    if (!why.empty())
        log_("input: " + d.devnode + " (" + d.identity_text + ") " + why);
    if (d.attached)
        state_.detach_hardware(d.identity);
    devices_.erase(it);
}

void EvdevInput::dispatch() {
    epoll_event ready[32];
    const int count = ::epoll_wait(epoll_fd_, ready, 32, 0);
    for (int i = 0; i < count; ++i) {
        const uint64_t tag = ready[i].data.u64;
        if (tag == kTagMonitor) {
            udev_device *device = udev_monitor_receive_device(monitor_);
            if (!device)
                continue;
            const char *action = udev_device_get_action(device);
            if (action && std::strcmp(action, "remove") == 0)
                remove(udev_device_get_syspath(device), "was removed");
            else if (action && std::strcmp(action, "add") == 0)
                add(device);
            udev_device_unref(device);
        } else if (tag == kTagTimer) {
            uint64_t expirations;
            if (::read(timer_fd_, &expirations, sizeof expirations) == sizeof expirations)
                play_held_back();
        } else {
            const auto it = std::find_if(devices_.begin(), devices_.end(),
                                         [&](const auto &d) { return d.second->tag == tag; });
            if (it == devices_.end())
                continue;
            const std::string syspath = it->first; // reading may remove the device
            read_device(*it->second);
            // A device that hung up has nothing more to read, ever: it is gone.
            if ((ready[i].events & (EPOLLHUP | EPOLLERR)) && devices_.count(syspath))
                remove(syspath, "went away (it hung up)");
        }
    }
}

void EvdevInput::read_device(Device &device) {
    for (;;) {
        input_event event;
        int rc = libevdev_next_event(device.evdev, LIBEVDEV_READ_FLAG_NORMAL, &event);
        if (rc == LIBEVDEV_READ_STATUS_SYNC) {
            // The kernel dropped events: libevdev tells what changed meanwhile.
            while (rc == LIBEVDEV_READ_STATUS_SYNC) {
                handle(device, event);
                rc = libevdev_next_event(device.evdev, LIBEVDEV_READ_FLAG_SYNC, &event);
            }
            continue;
        }
        if (rc == LIBEVDEV_READ_STATUS_SUCCESS) {
            handle(device, event);
            continue;
        }
        if (rc == -EAGAIN)
            return;
        // ENODEV: unplugged before udev said so; anything else leaves it unreadable as well.
        remove(device.syspath, std::string("went away (") + std::strerror(-rc) + ")");
        return;
    }
}

void EvdevInput::pass(uint16_t type, uint16_t code, int32_t value) {
    if (!output_)
        return;
    output_->play(OutputEvent::raw(type, code, value));
    passed_ = type != EV_SYN;
}

uint8_t EvdevInput::held_modifiers() const {
    struct Key {
        uint16_t left, right;
        uint8_t bit;
    };
    constexpr Key kKeys[] = {{KEY_LEFTSHIFT, KEY_RIGHTSHIFT, QD_MOD_SHIFT},
                             {KEY_LEFTCTRL, KEY_RIGHTCTRL, QD_MOD_CTRL},
                             {KEY_LEFTALT, KEY_RIGHTALT, QD_MOD_OPTION},
                             {KEY_LEFTMETA, KEY_RIGHTMETA, QD_MOD_CMD}};
    uint8_t mods = 0;
    for (const auto &[path, device] : devices_) {
        if (device->role != Device::Role::keyboard || !device->evdev)
            continue;
        for (const Key &key : kKeys)
            if (libevdev_get_event_value(device->evdev, EV_KEY, key.left) ||
                libevdev_get_event_value(device->evdev, EV_KEY, key.right))
                mods |= key.bit;
        if (libevdev_get_event_value(device->evdev, EV_LED, LED_CAPSL))
            mods |= QD_MOD_CAPSLOCK;
    }
    return mods;
}

void EvdevInput::handle(Device &device, const input_event &event) {
    if (device.role == Device::Role::keyboard)
        return; // libevdev keeps the state of its keys
    switch (event.type) {
    case EV_KEY:
        if (driver_button(event.code, device.middle))
            handle_button(device, event.code, event.value);
        else
            pass(event.type, event.code, event.value);
        return;
    case EV_REL:
        switch (event.code) {
        case REL_X:
            device.dx += event.value;
            return;
        case REL_Y:
            device.dy += event.value;
            return;
        case REL_WHEEL:
        case REL_DIAL:
            for (int step = 0; step < std::abs(event.value); ++step)
                state_.scroll(event.code == REL_DIAL, event.value > 0);
            return;
        case REL_WHEEL_HI_RES:
            return; // played from the wheel's steps
        default:
            pass(event.type, event.code, event.value);
            return;
        }
    case EV_SYN:
        if (event.code != SYN_REPORT)
            return;
        if (device.dx || device.dy) {
            state_.move_pointer(device.identity, device.dx, device.dy);
            device.dx = device.dy = 0;
        }
        if (passed_)
            pass(EV_SYN, SYN_REPORT, 0);
        return;
    case EV_MSC:
        return; // scan codes of buttons the driver plays itself
    default:
        pass(event.type, event.code, event.value);
        return;
    }
}

void EvdevInput::handle_button(Device &device, uint16_t code, int value) {
    const uint8_t button = *driver_button(code, device.middle);
    if (value == 2)
        return; // buttons do not repeat
    if (value == 0) {
        if (device.chorded.erase(code))
            return;
        if (held_back_ && held_back_->syspath == device.syspath && held_back_->code == code)
            play_held_back(); // a press shorter than the chording time is a press after all
        release(device, code, button);
        return;
    }
    const auto partner = chord_partner(code, device.middle);
    if (held_back_ && held_back_->syspath == device.syspath && partner &&
        held_back_->code == partner->first) {
        arm_timer(0);
        held_back_.reset();
        device.chorded.insert(code);
        device.chorded.insert(partner->first);
        state_.press_chord(partner->second);
        return;
    }
    if (held_back_)
        play_held_back(); // another button: what waited is no chord
    const uint32_t chording = state_.chording_time_ms();
    if (partner && chording > 0 && libevdev_has_event_code(device.evdev, EV_KEY, partner->first)) {
        held_back_ = HeldBack{device.syspath, code, button};
        arm_timer(chording);
        return;
    }
    press(device, code, button);
}

// 0 disarms it.
void EvdevInput::arm_timer(uint32_t ms) {
    itimerspec when{};
    when.it_value.tv_sec = ms / 1000;
    when.it_value.tv_nsec = long(ms % 1000) * 1000000;
    ::timerfd_settime(timer_fd_, 0, &when, nullptr);
}

void EvdevInput::play_held_back() {
    if (!held_back_)
        return;
    const HeldBack waiting = *held_back_;
    held_back_.reset();
    arm_timer(0);
    const auto it = devices_.find(waiting.syspath);
    if (it == devices_.end())
        return;
    press(*it->second, waiting.code, waiting.button);
    if (passed_)
        pass(EV_SYN, SYN_REPORT, 0);
}

void EvdevInput::press(Device &device, uint16_t code, uint8_t button) {
    const uint8_t mods = held_modifiers();
    const bool claimed = state_.claims(button, mods);
    device.held[code] = Device::Held{button, claimed, mods};
    if (claimed)
        state_.press_button(button, mods);
    else
        pass(EV_KEY, code, 1);
}

void EvdevInput::release(Device &device, uint16_t code, uint8_t button) {
    const auto held = device.held.find(code);
    if (held == device.held.end()) {
        pass(EV_KEY, code, 0); // pressed before the device was ours
        return;
    }
    const Device::Held was = held->second;
    device.held.erase(held);
    if (was.claimed)
        state_.release_button(button, was.mods);
    else
        pass(EV_KEY, code, 0);
}

} // namespace qd::driver
