#include "qd_mock_input.h"

#include <cctype>

#include <umockdev.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <linux/uinput.h>
#include <unistd.h>

namespace qd::driver {

bool run_under_umockdev() {
    const char *preload = std::getenv("LD_PRELOAD");
    if (preload && std::strstr(preload, "umockdev"))
        return true;
    if (::access("/usr/bin/umockdev-wrapper", X_OK) != 0)
        return false;
    ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 0);
    std::vector<std::string> args;
    std::ifstream cmdline("/proc/self/cmdline", std::ios::binary);
    for (std::string arg; std::getline(cmdline, arg, '\0');)
        args.push_back(arg);
    std::string self(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
    if (n <= 0)
        return false;
    self.resize(size_t(n));
    std::vector<char *> argv{const_cast<char *>("/usr/bin/umockdev-wrapper"), self.data()};
    for (size_t i = 1; i < args.size(); ++i)
        argv.push_back(args[i].data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    return false;
}

namespace {

std::string hex(uint16_t v) {
    char t[8];
    std::snprintf(t, sizeof t, "%04x", v);
    return t;
}

void set_bit(std::vector<uint8_t> &bits, unsigned bit) {
    bits[bit / 8] |= uint8_t(1u << (bit % 8));
}

// Answers an _IOR ioctl with bytes; fixed-size ones (EVIOCGID, EVIOCGVERSION, UI_GET_VERSION)
// return 0 as the kernel does, variable-length ones the length.
void reply(UMockdevIoctlClient *client, const void *bytes, size_t length, bool fixed) {
    const gulong request = umockdev_ioctl_client_get_request(client);
    const size_t size = _IOC_SIZE(request), n = std::min(length, size);
    GError *error = nullptr;
    UMockdevIoctlData *data =
        umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, size, &error);
    if (!data) {
        g_clear_error(&error);
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return;
    }
    std::memset(data->data, 0, size);
    std::memcpy(data->data, bytes, n);
    umockdev_ioctl_client_complete(client, fixed ? 0 : glong(n), 0);
}

gboolean mouse_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user) {
    auto &mouse = *static_cast<MockDevice *>(user);
    const gulong request = umockdev_ioctl_client_get_request(client);
    if (_IOC_TYPE(request) != 'E')
        return FALSE;
    {
        std::lock_guard guard(mouse.lock);
        ++mouse.opened_ioctls;
    }
    if (request == EVIOCGVERSION) {
        const int version = EV_VERSION;
        reply(client, &version, sizeof version, true);
        return TRUE;
    }
    if (request == EVIOCGID) {
        const input_id id{BUS_USB, kMockVendor, mouse.product, 0x0111};
        reply(client, &id, sizeof id, true);
        return TRUE;
    }
    if (request == EVIOCGRAB) {
        long value = 0;
        std::memcpy(&value, umockdev_ioctl_client_get_arg(client)->data, sizeof value);
        std::lock_guard guard(mouse.lock);
        mouse.grab_calls += value != 0;
        if (value && (mouse.held_elsewhere || mouse.grabs > mouse.ungrabs)) {
            umockdev_ioctl_client_complete(client, -1, EBUSY);
            return TRUE;
        }
        ++(value ? mouse.grabs : mouse.ungrabs);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    if (request == EVIOCSCLOCKID) {
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
    }
    if (_IOC_DIR(request) != _IOC_READ) {
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return TRUE;
    }
    const unsigned nr = _IOC_NR(request);
    std::vector<uint8_t> bits(KEY_CNT / 8 + 1);
    if (nr == _IOC_NR(EVIOCGNAME(0))) {
        reply(client, mouse.name.c_str(), mouse.name.size() + 1, false);
    } else if (nr == _IOC_NR(EVIOCGBIT(0, 0))) {
        for (unsigned type : {EV_SYN, EV_MSC})
            set_bit(bits, type);
        set_bit(bits, mouse.keyboard ? EV_LED : EV_REL);
        if (mouse.buttons)
            set_bit(bits, EV_KEY);
        reply(client, bits.data(), EV_CNT / 8 + 1, false);
    } else if (nr == _IOC_NR(EVIOCGBIT(EV_KEY, 0)) && mouse.buttons) {
        const unsigned first = mouse.keyboard ? KEY_ESC : BTN_LEFT;
        const unsigned last = mouse.keyboard ? KEY_COMPOSE : BTN_TASK;
        for (unsigned code = first; code <= last; ++code)
            set_bit(bits, code);
        reply(client, bits.data(), bits.size(), false);
    } else if (nr == _IOC_NR(EVIOCGBIT(EV_REL, 0))) {
        for (unsigned code : {REL_X, REL_Y, REL_HWHEEL})
            set_bit(bits, code);
        if (mouse.wheel)
            set_bit(bits, REL_WHEEL);
        reply(client, bits.data(), REL_CNT / 8 + 1, false);
    } else if (nr == _IOC_NR(EVIOCGBIT(EV_LED, 0))) {
        set_bit(bits, LED_CAPSL);
        reply(client, bits.data(), LED_CNT / 8 + 1, false);
    } else if (nr == _IOC_NR(EVIOCGBIT(EV_MSC, 0))) {
        set_bit(bits, MSC_SCAN);
        reply(client, bits.data(), MSC_CNT / 8 + 1, false);
    } else if (nr == _IOC_NR(EVIOCGPHYS(0)) || nr == _IOC_NR(EVIOCGUNIQ(0))) {
        umockdev_ioctl_client_complete(client, -1, ENOENT);
    } else {
        reply(client, "", 0, false); // no properties, keys down, LEDs, sounds or switches
    }
    return TRUE;
}

gboolean mouse_read(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user) {
    if (!static_cast<MockDevice *>(user)->unplugged)
        return FALSE; // the events the test wrote
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
}

gboolean uinput_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user) {
    auto &uinput = *static_cast<MockUinput *>(user);
    const gulong request = umockdev_ioctl_client_get_request(client);
    if (_IOC_TYPE(request) != UINPUT_IOCTL_BASE)
        return FALSE;
    if (request == UI_GET_VERSION) {
        const unsigned version = 5;
        reply(client, &version, sizeof version, true);
        return TRUE;
    }
    if (_IOC_NR(request) == _IOC_NR(UI_GET_SYSNAME(0)) && _IOC_DIR(request) == _IOC_READ) {
        reply(client, "input99", 8, false);
        return TRUE;
    }
    std::lock_guard guard(uinput.lock);
    if (request == UI_DEV_CREATE)
        ++uinput.created;
    if (request == UI_SET_KEYBIT) {
        int value = 0;
        std::memcpy(&value, umockdev_ioctl_client_get_arg(client)->data, sizeof value);
        uinput.key_bits.push_back(unsigned(value));
    }
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
}

gboolean uinput_write(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer user) {
    auto &uinput = *static_cast<MockUinput *>(user);
    UMockdevIoctlData *data = umockdev_ioctl_client_get_arg(client);
    std::lock_guard guard(uinput.lock);
    const size_t length = size_t(std::max(data->data_len, 0));
    for (size_t at = 0; at + sizeof(input_event) <= length; at += sizeof(input_event)) {
        input_event event;
        std::memcpy(&event, data->data + at, sizeof event);
        uinput.written.push_back(event);
    }
    uinput.wrote.notify_all();
    umockdev_ioctl_client_complete(client, glong(data->data_len), 0);
    return TRUE;
}

} // namespace

std::string MockDevice::node() const {
    return "/dev/input/event" + std::to_string(number);
}

namespace {

// Where the device's hid node hangs: below a USB port, or below a Bluetooth connection.
std::string hid_parent(const MockDevice &d) {
    const std::string n = std::to_string(d.number);
    return d.bluetooth
               ? "/devices/pci0000:00/0000:00:14.0/usb1/1-9/1-9:1.0/bluetooth/hci0/hci0:" + n
               : "/devices/pci0000:00/0000:00:14.0/usb1/1-" + n + "/1-" + n + ":1.0";
}

std::string hid_node(const MockDevice &d) {
    return hid_parent(d) + (d.bluetooth ? "/0005:1234:" : "/0003:1234:") + hex(d.product) + "." +
           hex(uint16_t(d.number));
}

std::string lower(std::string text) {
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace

std::string MockDevice::syspath() const {
    return "/sys" + hid_node(*this) + "/input/input" + std::to_string(number) + "/event" +
           std::to_string(number);
}

std::string MockDevice::record() const {
    const std::string n = std::to_string(number), p = hex(product);
    const std::string hid = hid_node(*this);
    const std::string input = hid + "/input/input" + n;
    std::string text =
        "P: " + input + "/event" + n + "\nN: input/event" + n + "\nE: DEVNAME=/dev/input/event" +
        n + (bluetooth ? "\nE: ID_BUS=bluetooth" : "\nE: ID_BUS=usb") +
        "\nE: ID_INPUT=1\nE: " + (keyboard ? "ID_INPUT_KEYBOARD=1" : "ID_INPUT_MOUSE=1") +
        "\nE: ID_VENDOR_ID=1234\nE: ID_MODEL_ID=" + p +
        "\nE: MAJOR=13\nE: MINOR=" + std::to_string(64 + number) +
        "\nE: SUBSYSTEM=input\nA: dev=13:" + std::to_string(64 + number) + "\n\nP: " + input +
        "\nE: ID_INPUT=1\nE: ID_INPUT_MOUSE=1\nE: SUBSYSTEM=input\n" +
        (bluetooth ? "A: id/bustype=0005\nA: phys=" + lower(adapter) +
                         "\nA: uniq=" + lower(address) + "\n"
                   : std::string("A: id/bustype=0003\n")) +
        "A: id/vendor=1234\nA: id/product=" + p + "\nA: id/version=0111\nA: name=" + name +
        "\n\nP: " + hid + "\nE: SUBSYSTEM=hid\n";
    if (bluetooth)
        return text + "\nP: " + hid_parent(*this) + "\nE: SUBSYSTEM=bluetooth\n";
    const std::string intf = hid_parent(*this);
    const std::string usb = intf.substr(0, intf.rfind('/'));
    return text + "\nP: " + intf +
           "\nE: DEVTYPE=usb_interface\nE: SUBSYSTEM=usb\nA: bInterfaceNumber=00\n\nP: " + usb +
           "\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nA: idVendor=1234\nA: idProduct=" + p + "\n";
}

std::ostream &operator<<(std::ostream &out, const Ev &e) {
    return out << "{" << e.type << "," << e.code << "," << e.value << "}";
}

MockMachine::MockMachine() : testbed_(umockdev_testbed_new()) {}

MockMachine::~MockMachine() {
    for (UMockdevIoctlBase *handler : handlers_)
        g_object_unref(handler);
    g_object_unref(testbed_);
}

MockDevice &MockMachine::add_device(const std::function<void(MockDevice &)> &setup) {
    auto device = std::make_unique<MockDevice>();
    device->number = 7 + int(devices_.size());
    if (setup)
        setup(*device);
    GError *error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, device->record().c_str(), &error))
        g_clear_error(&error);
    UMockdevIoctlBase *handler = umockdev_ioctl_base_new();
    g_signal_connect(handler, "handle-ioctl", G_CALLBACK(mouse_ioctl), device.get());
    g_signal_connect(handler, "handle-read", G_CALLBACK(mouse_read), device.get());
    if (!umockdev_testbed_attach_ioctl(testbed_, device->node().c_str(), handler, &error))
        g_clear_error(&error);
    handlers_.push_back(handler);
    devices_.push_back(std::move(device));
    return *devices_.back();
}

bool MockMachine::add_uinput(std::string *why) {
    GError *error = nullptr;
    UMockdevIoctlBase *handler = nullptr;
    const bool made =
        umockdev_testbed_add_from_string(
            testbed_,
            "P: /devices/virtual/misc/uinput\nN: uinput\nE: DEVNAME=/dev/uinput\nE: MAJOR=10\n"
            "E: MINOR=223\nE: SUBSYSTEM=misc\nA: dev=10:223\n",
            &error) &&
        (handler = umockdev_ioctl_base_new()) &&
        g_signal_connect(handler, "handle-ioctl", G_CALLBACK(uinput_ioctl), &uinput_) &&
        g_signal_connect(handler, "handle-write", G_CALLBACK(uinput_write), &uinput_) &&
        umockdev_testbed_attach_ioctl(testbed_, "/dev/uinput", handler, &error);
    if (handler)
        handlers_.push_back(handler);
    if (!made && why)
        *why = error ? error->message : "cannot emulate /dev/uinput";
    g_clear_error(&error);
    return made;
}

bool MockMachine::send(const MockDevice &device, const std::vector<Ev> &events) {
    std::vector<input_event> raw;
    for (const Ev &e : events) {
        input_event event{};
        event.type = e.type;
        event.code = e.code;
        event.value = e.value;
        raw.push_back(event);
    }
    const int fd = umockdev_testbed_get_dev_fd(testbed_, device.node().c_str());
    const size_t bytes = raw.size() * sizeof(input_event);
    return fd >= 0 && ::write(fd, raw.data(), bytes) == ssize_t(bytes);
}

void MockMachine::uevent(const MockDevice &device, const char *action) {
    umockdev_testbed_uevent(testbed_, device.syspath().c_str(), action);
}

std::vector<Ev> MockMachine::written() {
    std::lock_guard guard(uinput_.lock);
    std::vector<Ev> events;
    for (const input_event &e : uinput_.written)
        events.push_back({e.type, e.code, e.value});
    return events;
}

std::string MockMachine::root() const {
    gchar *dir = umockdev_testbed_get_root_dir(testbed_);
    std::string text = dir ? dir : "";
    g_free(dir);
    return text;
}

} // namespace qd::driver
