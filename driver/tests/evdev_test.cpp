// The daemon with real ends (--backend evdev) against emulated hardware: umockdev gives the
// daemon, a child process, mice in sysfs and /dev/input that answer the evdev calls, and a
// /dev/uinput whose every written event the test reads back. The test program runs itself
// under umockdev-wrapper, so ctest, make test and an IDE run it the same way.
#include "driver_client.h"
#include "qd_driver_test_daemon.h"

#include <umockdev.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qd::driver::test {
namespace {

// Before main: the program starts again below umockdev-wrapper, which preloads what lets a
// testbed stand in for /sys and /dev in this process and its children.
const bool kUnderWrapper = [] {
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
}();

using namespace std::chrono_literals;

constexpr uint16_t kVendor = 0x1234, kMatched = 0x5678, kUnmatched = 0x9999;

// The evdev side of one emulated mouse: its identity and capabilities, and who grabbed it.
struct MockDevice {
    int number = 7; // eventN / inputN
    uint16_t product = kMatched;
    std::string name = "Tavrenholm Test Mouse";
    bool buttons = true;
    bool wheel = true;
    bool keyboard = false;              // a keyboard (modifier keys, Caps Lock light), not a mouse
    bool held_elsewhere = false;        // another program has the grab: EBUSY
    std::atomic<bool> unplugged{false}; // reads fail with ENODEV, as the kernel's do then
    std::mutex lock;
    int grabs = 0, ungrabs = 0, grab_calls = 0, opened_ioctls = 0;

    std::string node() const { return "/dev/input/event" + std::to_string(number); }
    std::string syspath() const {
        return "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-" + std::to_string(number) + "/1-" +
               std::to_string(number) + ":1.0/0003:1234:" + hex(product) + "." +
               hex(uint16_t(number)) + "/input/input" + std::to_string(number) + "/event" +
               std::to_string(number);
    }
    static std::string hex(uint16_t v) {
        char t[8];
        std::snprintf(t, sizeof t, "%04x", v);
        return t;
    }
    // The udev database of the chain event -> input -> hid -> usb_interface -> usb_device.
    std::string record() const {
        const std::string n = std::to_string(number), p = hex(product);
        const std::string usb = "/devices/pci0000:00/0000:00:14.0/usb1/1-" + n;
        const std::string intf = usb + "/1-" + n + ":1.0";
        const std::string hid = intf + "/0003:1234:" + p + "." + hex(uint16_t(number));
        const std::string input = hid + "/input/input" + n;
        return "P: " + input + "/event" + n + "\nN: input/event" + n +
               "\nE: DEVNAME=/dev/input/event" + n + "\nE: ID_BUS=usb\nE: ID_INPUT=1\nE: " +
               (keyboard ? "ID_INPUT_KEYBOARD=1" : "ID_INPUT_MOUSE=1") +
               "\nE: ID_VENDOR_ID=1234\nE: ID_MODEL_ID=" + p +
               "\nE: MAJOR=13\nE: MINOR=" + std::to_string(64 + number) +
               "\nE: SUBSYSTEM=input\nA: dev=13:" + std::to_string(64 + number) +
               "\n\nP: " + input + "\nE: ID_INPUT=1\nE: ID_INPUT_MOUSE=1\nE: SUBSYSTEM=input\n" +
               "A: id/bustype=0003\nA: id/vendor=1234\nA: id/product=" + p +
               "\nA: id/version=0111\nA: name=" + name + "\n\nP: " + hid +
               "\nE: SUBSYSTEM=hid\n\nP: " + intf +
               "\nE: DEVTYPE=usb_interface\nE: SUBSYSTEM=usb\nA: bInterfaceNumber=00\n\nP: " + usb +
               "\nE: DEVTYPE=usb_device\nE: SUBSYSTEM=usb\nA: idVendor=1234\nA: idProduct=" + p +
               "\n";
    }
};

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
        const input_id id{BUS_USB, kVendor, mouse.product, 0x0111};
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

// What the daemon wrote to the emulated /dev/uinput.
struct MockUinput {
    std::mutex lock;
    std::vector<input_event> written;
    int created = 0;
    std::vector<unsigned> key_bits;
};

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
        long value = 0;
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
    umockdev_ioctl_client_complete(client, glong(data->data_len), 0);
    return TRUE;
}

// An event as the tests write it: type, code, value.
struct Ev {
    uint16_t type, code;
    int32_t value;
    friend bool operator==(const Ev &, const Ev &) = default;
};
std::ostream &operator<<(std::ostream &out, const Ev &e) {
    return out << "{" << e.type << "," << e.code << "," << e.value << "}";
}
constexpr Ev kSyn{EV_SYN, SYN_REPORT, 0};

bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit = 3000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class EvdevBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kUnderWrapper)
            GTEST_SKIP() << "umockdev-wrapper is not installed";
        testbed_ = umockdev_testbed_new();
        std::string why;
        ASSERT_TRUE(install_test_plugins({{0, kVendor, kMatched, 0}}, &why)) << why;
    }
    void TearDown() override {
        daemon_.reset();
        for (auto &[mouse, handler] : handlers_)
            g_object_unref(handler);
        if (uinput_handler_)
            g_object_unref(uinput_handler_);
        if (testbed_)
            g_object_unref(testbed_);
    }

    MockDevice &add_mouse(std::function<void(MockDevice &)> setup = {}) {
        auto mouse = std::make_unique<MockDevice>();
        mouse->number = 7 + int(mice_.size());
        if (setup)
            setup(*mouse);
        GError *error = nullptr;
        EXPECT_TRUE(umockdev_testbed_add_from_string(testbed_, mouse->record().c_str(), &error))
            << (error ? error->message : "");
        UMockdevIoctlBase *handler = umockdev_ioctl_base_new();
        g_signal_connect(handler, "handle-ioctl", G_CALLBACK(mouse_ioctl), mouse.get());
        g_signal_connect(handler, "handle-read", G_CALLBACK(mouse_read), mouse.get());
        EXPECT_TRUE(umockdev_testbed_attach_ioctl(testbed_, mouse->node().c_str(), handler, &error))
            << (error ? error->message : "");
        g_clear_error(&error);
        handlers_.emplace_back(mouse.get(), handler);
        mice_.push_back(std::move(mouse));
        return *mice_.back();
    }

    void add_uinput() {
        GError *error = nullptr;
        ASSERT_TRUE(umockdev_testbed_add_from_string(
            testbed_,
            "P: /devices/virtual/misc/uinput\nN: uinput\nE: DEVNAME=/dev/uinput\nE: MAJOR=10\n"
            "E: MINOR=223\nE: SUBSYSTEM=misc\nA: dev=10:223\n",
            &error));
        uinput_handler_ = umockdev_ioctl_base_new();
        g_signal_connect(uinput_handler_, "handle-ioctl", G_CALLBACK(uinput_ioctl), &uinput_);
        g_signal_connect(uinput_handler_, "handle-write", G_CALLBACK(uinput_write), &uinput_);
        ASSERT_TRUE(
            umockdev_testbed_attach_ioctl(testbed_, "/dev/uinput", uinput_handler_, &error));
    }

    void start_daemon() {
        daemon_ =
            std::make_unique<TestDriverDaemon>(std::vector<std::string>{"--backend", "evdev"});
        ASSERT_TRUE(daemon_->running()) << daemon_->error();
        ASSERT_EQ(client_.open(), iokit::kr_success);
    }

    void send(const MockDevice &mouse, const std::vector<Ev> &events) {
        std::vector<input_event> raw;
        for (const Ev &e : events) {
            input_event event{};
            event.type = e.type;
            event.code = e.code;
            event.value = e.value;
            raw.push_back(event);
        }
        const int fd = umockdev_testbed_get_dev_fd(testbed_, mouse.node().c_str());
        ASSERT_GE(fd, 0);
        const size_t bytes = raw.size() * sizeof(input_event);
        ASSERT_EQ(::write(fd, raw.data(), bytes), ssize_t(bytes));
    }
    void click(const MockDevice &mouse, uint16_t code) {
        send(mouse, {{EV_KEY, code, 1}, kSyn, {EV_KEY, code, 0}, kSyn});
    }

    std::vector<Ev> written() {
        std::lock_guard guard(uinput_.lock);
        std::vector<Ev> events;
        for (const input_event &e : uinput_.written)
            events.push_back({e.type, e.code, e.value});
        return events;
    }
    // Waits until the output holds at least count events, then a little longer for any
    // that should not come; what came since the last call.
    std::vector<Ev> output_after(size_t count) {
        eventually([&] { return written().size() >= seen_ + count; });
        std::this_thread::sleep_for(50ms);
        std::vector<Ev> all = written();
        std::vector<Ev> fresh(all.begin() + long(std::min(seen_, all.size())), all.end());
        seen_ = all.size();
        return fresh;
    }

    std::string log() {
        std::string text;
        daemon_->control({"log"}, &text);
        return text;
    }
    bool log_says(const std::string &line) {
        return eventually([&] { return log().find(line) != std::string::npos; });
    }
    int grabs(MockDevice &mouse) {
        std::lock_guard guard(mouse.lock);
        return mouse.grabs - mouse.ungrabs;
    }

    void set_response(uint8_t button, const std::vector<act_item> &actions) {
        ASSERT_EQ(
            client_
                .request(QD_REQ_SET_RESPONSE_DATA, response_block(button, 0, 0, "test", 0, actions))
                .result,
            1);
    }
    void set_global_item(uint16_t index, const Bytes &value) {
        Bytes request;
        put(request, uint32_t(value.size()));
        put(request, index);
        request.push_back(1);
        request.push_back(0);
        request.insert(request.end(), value.begin(), value.end());
        ASSERT_EQ(client_.request(QD_REQ_ACCESS_GLOBAL_DATA, request).result, int(value.size()));
    }

    UMockdevTestbed *testbed_ = nullptr;
    std::vector<std::unique_ptr<MockDevice>> mice_;
    std::vector<std::pair<MockDevice *, UMockdevIoctlBase *>> handlers_;
    UMockdevIoctlBase *uinput_handler_ = nullptr;
    MockUinput uinput_;
    std::unique_ptr<TestDriverDaemon> daemon_;
    DriverClient client_;
    size_t seen_ = 0;
};

TEST_F(EvdevBackendTest, GrabsMatchedDevicesOnceAndLeavesTheOthersAlone) {
    add_uinput();
    MockDevice &matched = add_mouse();
    MockDevice &other = add_mouse([](MockDevice &m) {
        m.product = kUnmatched;
        m.name = "Some Other Mouse";
    });
    start_daemon();
    ASSERT_TRUE(eventually([&] { return grabs(matched) == 1; }));
    EXPECT_TRUE(log_says("output: uinput virtual device"));
    EXPECT_TRUE(log_says("input: evdev devices through udev (2 pointing devices, 1 driven"));
    {
        std::lock_guard guard(uinput_.lock);
        EXPECT_EQ(uinput_.created, 1);
    }

    // udev tells of a device twice: nothing changes.
    umockdev_testbed_uevent(testbed_, matched.syspath().c_str(), "add");
    umockdev_testbed_uevent(testbed_, matched.syspath().c_str(), "add");
    std::string devices;
    ASSERT_EQ(daemon_->control({"devices"}, &devices), 0);
    {
        std::lock_guard guard(matched.lock);
        EXPECT_EQ(matched.grab_calls, 1) << "a device added again is not taken again";
    }
    {
        std::lock_guard guard(other.lock);
        EXPECT_EQ(other.grabs, 0);
        EXPECT_EQ(other.opened_ioctls, 0) << "an unmatched device is not even opened";
    }
    EXPECT_NE(devices.find("/dev/input/event7 \"Tavrenholm Test Mouse\" USB vendor 0x1234 "
                           "product 0x5678 interface 0: driven by TQDUSBHIDMouse/"),
              std::string::npos)
        << devices;
    EXPECT_NE(devices.find(", grabbed"), std::string::npos) << devices;
    EXPECT_NE(devices.find("/dev/input/event8 \"Some Other Mouse\" USB vendor 0x1234 product "
                           "0x9999 interface 0: no plug-in personality matches; left alone"),
              std::string::npos)
        << devices;

    // Unplugged: let go, detached as `detach` does; plugged in again: driven again.
    umockdev_testbed_uevent(testbed_, matched.syspath().c_str(), "remove");
    EXPECT_TRUE(log_says("device USB vendor 0x1234 product 0x5678 interface 0 detached"));
    EXPECT_EQ(grabs(matched), 0);
    umockdev_testbed_uevent(testbed_, matched.syspath().c_str(), "add");
    EXPECT_TRUE(eventually([&] { return grabs(matched) == 1; }));
}

TEST_F(EvdevBackendTest, ResponsesPlayExactlyTheirEventsAndTheirOwnPressNeverPassesThrough) {
    add_uinput();
    MockDevice &mouse = add_mouse();
    start_daemon();
    ASSERT_TRUE(eventually([&] { return grabs(mouse) == 1; }));

    struct Case {
        const char *what;
        uint16_t code; // the device button
        uint8_t driver_button;
        std::vector<act_item> actions;
        std::vector<Ev> expected;
    };
    const Case cases[] = {
        {"double click",
         BTN_SIDE,
         QD_BUTTON_B4,
         {act_item_make(QD_ACT_LEFT_DOWN, QD_SEQ_PRESS),
          act_item_make(QD_ACT_LEFT_UP, QD_SEQ_PRESS),
          act_item_make(QD_ACT_LEFT_DOWN, QD_SEQ_PRESS),
          act_item_make(QD_ACT_LEFT_UP, QD_SEQ_RELEASE)},
         {{EV_KEY, BTN_LEFT, 1},
          kSyn,
          {EV_KEY, BTN_LEFT, 0},
          kSyn,
          {EV_KEY, BTN_LEFT, 1},
          kSyn,
          {EV_KEY, BTN_LEFT, 0},
          kSyn}},
        {"keystroke Shift+Cmd+C then Return",
         BTN_EXTRA,
         6,
         {act_item_make(QD_ACT_KEYSTROKE, QD_SEQ_RELEASE, 8, QD_MOD_SHIFT | QD_MOD_CMD),
          act_item_make(QD_ACT_KEYSTROKE, QD_SEQ_RELEASE, 36)},
         {{EV_KEY, KEY_LEFTSHIFT, 1},
          {EV_KEY, KEY_LEFTMETA, 1},
          {EV_KEY, KEY_C, 1},
          kSyn,
          {EV_KEY, KEY_C, 0},
          {EV_KEY, KEY_LEFTSHIFT, 0},
          {EV_KEY, KEY_LEFTMETA, 0},
          kSyn,
          {EV_KEY, KEY_ENTER, 1},
          kSyn,
          {EV_KEY, KEY_ENTER, 0},
          kSyn}},
        {"right click with Option",
         BTN_FORWARD,
         7,
         {act_item_make(QD_ACT_RIGHT_DOWN, QD_SEQ_PRESS, 0, QD_MOD_OPTION),
          act_item_make(QD_ACT_RIGHT_UP, QD_SEQ_RELEASE, 0, QD_MOD_OPTION)},
         {{EV_KEY, KEY_LEFTALT, 1},
          {EV_KEY, BTN_RIGHT, 1},
          kSyn,
          {EV_KEY, BTN_RIGHT, 0},
          {EV_KEY, KEY_LEFTALT, 0},
          kSyn}},
        {"scroll down",
         BTN_BACK,
         8,
         {act_item_make(QD_ACT_SCROLL, QD_SEQ_PRESS, QD_SCROLL_DOWN)},
         {{EV_REL, REL_WHEEL, -1}, kSyn}},
    };
    for (const Case &c : cases)
        set_response(c.driver_button, c.actions);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        click(mouse, c.code);
        EXPECT_EQ(output_after(c.expected.size()), c.expected);
    }

    // A drag: down on the press, held over the release, up on the next press.
    set_response(QD_BUTTON_B4, {act_item_make(QD_ACT_LEFT_DOWN, QD_SEQ_PRESS),
                                act_item_make(QD_ACT_LEFT_UP, QD_SEQ_LATCH_RELEASE)});
    click(mouse, BTN_SIDE);
    EXPECT_EQ(output_after(2), (std::vector<Ev>{{EV_KEY, BTN_LEFT, 1}, kSyn}));
    send(mouse, {{EV_REL, REL_X, 4}, kSyn});
    EXPECT_EQ(output_after(2), (std::vector<Ev>{{EV_REL, REL_X, 4}, kSyn}));
    click(mouse, BTN_SIDE);
    EXPECT_EQ(output_after(2), (std::vector<Ev>{{EV_KEY, BTN_LEFT, 0}, kSyn}));

    // Horizontal scrolling: a button toggles it, and the wheel then scrolls sideways.
    set_response(QD_BUTTON_B4,
                 {act_item_make(QD_ACT_SCROLL, QD_SEQ_PRESS, QD_SCROLL_TOGGLE_HORIZONTAL)});
    click(mouse, BTN_SIDE);
    EXPECT_TRUE(log_says("horizontal scrolling on"));
    send(mouse, {{EV_REL, REL_WHEEL, 1}, kSyn});
    EXPECT_EQ(output_after(2), (std::vector<Ev>{{EV_REL, REL_HWHEEL, -1}, kSyn}));
}

TEST_F(EvdevBackendTest, WhatNoResponseClaimsPassesThroughAndWheelsStep) {
    add_uinput();
    MockDevice &mouse = add_mouse();
    start_daemon();
    ASSERT_TRUE(eventually([&] { return grabs(mouse) == 1; }));
    // No response for the left button, a sideways wheel the driver leaves be, scan codes it
    // drops, motion without a table for the device (no acceleration).
    send(mouse, {{EV_MSC, MSC_SCAN, 0x90001},
                 {EV_KEY, BTN_LEFT, 1},
                 kSyn,
                 {EV_KEY, BTN_LEFT, 0},
                 kSyn,
                 {EV_REL, REL_HWHEEL, 1},
                 kSyn,
                 {EV_REL, REL_X, 3},
                 {EV_REL, REL_Y, -2},
                 kSyn});
    EXPECT_EQ(output_after(8), (std::vector<Ev>{{EV_KEY, BTN_LEFT, 1},
                                                kSyn,
                                                {EV_KEY, BTN_LEFT, 0},
                                                kSyn,
                                                {EV_REL, REL_HWHEEL, 1},
                                                kSyn,
                                                {EV_REL, REL_X, 3},
                                                {EV_REL, REL_Y, -2},
                                                kSyn}));
    // Two wheel steps at once are two steps of the set's speed (none set: one line each).
    send(mouse, {{EV_REL, REL_WHEEL, -2}, kSyn});
    EXPECT_EQ(output_after(4),
              (std::vector<Ev>{{EV_REL, REL_WHEEL, -1}, kSyn, {EV_REL, REL_WHEEL, -1}, kSyn}));
    EXPECT_TRUE(log_says("wheel down: scroll down at speed 0 in set Default"));
}

TEST_F(EvdevBackendTest, ChordsInsideTheChordingTimeAndPressesOutsideIt) {
    add_uinput();
    MockDevice &mouse = add_mouse();
    start_daemon();
    ASSERT_TRUE(eventually([&] { return grabs(mouse) == 1; }));
    Bytes chording;
    put(chording, int16_t(150));
    put(chording, int16_t(0));
    set_global_item(QD_GDATA_CHORD_SPEED, chording);
    set_response(QD_BUTTON_CHORD, {act_item_make(QD_ACT_KEYSTROKE, QD_SEQ_RELEASE, 9, QD_MOD_CMD)});

    // Both within the time: the chord's keystroke, and neither button of its own.
    send(mouse, {{EV_KEY, BTN_LEFT, 1}, kSyn, {EV_KEY, BTN_RIGHT, 1}, kSyn});
    send(mouse, {{EV_KEY, BTN_RIGHT, 0}, kSyn, {EV_KEY, BTN_LEFT, 0}, kSyn});
    EXPECT_EQ(output_after(6), (std::vector<Ev>{{EV_KEY, KEY_LEFTMETA, 1},
                                                {EV_KEY, KEY_V, 1},
                                                kSyn,
                                                {EV_KEY, KEY_V, 0},
                                                {EV_KEY, KEY_LEFTMETA, 0},
                                                kSyn}));
    EXPECT_TRUE(log_says("press ChordButton"));

    // The second one later: the first is a press of its own once the time is over.
    send(mouse, {{EV_KEY, BTN_LEFT, 1}, kSyn});
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(output_after(2), (std::vector<Ev>{{EV_KEY, BTN_LEFT, 1}, kSyn}));
    send(mouse, {{EV_KEY, BTN_RIGHT, 1}, kSyn, {EV_KEY, BTN_RIGHT, 0}, kSyn});
    send(mouse, {{EV_KEY, BTN_LEFT, 0}, kSyn});
    std::this_thread::sleep_for(300ms); // the right press waits out its own chording time
    EXPECT_EQ(output_after(6), (std::vector<Ev>{{EV_KEY, BTN_RIGHT, 1},
                                                kSyn,
                                                {EV_KEY, BTN_RIGHT, 0},
                                                kSyn,
                                                {EV_KEY, BTN_LEFT, 0},
                                                kSyn}));
}

TEST_F(EvdevBackendTest, MotionIsAcceleratedWithTheTableOfTheDevicesClass) {
    add_uinput();
    MockDevice &mouse = add_mouse();
    start_daemon();
    ASSERT_TRUE(eventually([&] { return grabs(mouse) == 1; }));
    // The agent says what the device is: a 4-button mouse (class 1).
    qd_device_descriptor desc{};
    std::strcpy(desc.vendor_id, "1234");
    std::strcpy(desc.product_id, "5678");
    desc.unique_id = 42;
    desc.accel_table_index = 1;
    Bytes init;
    put(init, int16_t(1));
    put(init, desc);
    ASSERT_EQ(client_.request(QD_REQ_INITIALIZE_DRIVER, init).result, 1);
    // Level 3 of a curve that doubles from speed 10 on and is flat below 5.
    accel_table table{};
    for (int column = 0; column < QD_ACCEL_COLUMNS; ++column) {
        table.speeds[column] = uint16_t(5 + 5 * column);
        for (int level = 0; level < QD_ACCEL_LEVELS; ++level)
            table.factors[level][column] = column == 0 ? 10 : 20;
    }
    Bytes table_bytes(sizeof table);
    std::memcpy(table_bytes.data(), &table, sizeof table);
    set_global_item(QD_GDATA_ACCEL_TABLE_MOUSE4, table_bytes);
    set_global_item(QD_GDATA_ACCEL_SETTINGS, {0, 3, 0, 0, 0});

    send(mouse, {{EV_REL, REL_X, 3}, kSyn});                        // slow: as it is
    send(mouse, {{EV_REL, REL_X, 12}, {EV_REL, REL_Y, -16}, kSyn}); // fast: twice
    send(mouse, {{EV_REL, REL_Y, 0}, {EV_REL, REL_X, 0}, kSyn});    // no motion: nothing
    EXPECT_EQ(output_after(5),
              (std::vector<Ev>{
                  {EV_REL, REL_X, 3}, kSyn, {EV_REL, REL_X, 24}, {EV_REL, REL_Y, -32}, kSyn}));
    // Acceleration off for the class: flat again.
    set_global_item(QD_GDATA_ACCEL_SETTINGS, {0, 0, 0, 0, 0});
    send(mouse, {{EV_REL, REL_X, 12}, kSyn});
    EXPECT_EQ(output_after(2), (std::vector<Ev>{{EV_REL, REL_X, 12}, kSyn}));
}

TEST_F(EvdevBackendTest, BadDevicesAreLoggedAndTheOthersStillDriven) {
    add_uinput();
    MockDevice &busy = add_mouse([](MockDevice &m) { m.held_elsewhere = true; });
    MockDevice &buttonless = add_mouse([](MockDevice &m) {
        m.buttons = false;
        m.name = "Buttonless";
    });
    MockDevice &good = add_mouse([](MockDevice &m) { m.name = "Good Mouse"; });
    MockDevice &gone = add_mouse([](MockDevice &m) { m.name = "Gone Mouse"; });
    // Its node went before the daemon could open it.
    const std::string gone_node =
        std::string(umockdev_testbed_get_root_dir(testbed_)) + gone.node();
    ::unlink(gone_node.c_str());
    start_daemon();
    ASSERT_TRUE(eventually([&] { return grabs(good) == 1; }));
    EXPECT_TRUE(log_says("/dev/input/event7 (USB vendor 0x1234 product 0x5678 interface 0): "
                         "another program holds it (Device or resource busy); left alone"));
    EXPECT_TRUE(log_says("/dev/input/event8 (USB vendor 0x1234 product 0x5678 interface 0): "
                         "reports no buttons; left alone"));
    EXPECT_TRUE(log_says("/dev/input/event10 (USB vendor 0x1234 product 0x5678 interface 0): "
                         "cannot open it (No such file or directory); left alone"));
    EXPECT_EQ(grabs(busy), 0);
    EXPECT_EQ(grabs(buttonless), 0);
    click(good, BTN_LEFT);
    EXPECT_EQ(output_after(4),
              (std::vector<Ev>{{EV_KEY, BTN_LEFT, 1}, kSyn, {EV_KEY, BTN_LEFT, 0}, kSyn}));
}

TEST_F(EvdevBackendTest, ModifiersComeFromKeyboardsThatAreReadButNeverGrabbed) {
    add_uinput();
    MockDevice &mouse = add_mouse();
    MockDevice &keyboard = add_mouse([](MockDevice &k) {
        k.keyboard = true;
        k.name = "Some Keyboard";
    });
    start_daemon();
    ASSERT_TRUE(eventually([&] { return grabs(mouse) == 1; }));
    ASSERT_EQ(client_
                  .request(QD_REQ_SET_RESPONSE_DATA,
                           response_block(QD_BUTTON_B4, QD_MOD_SHIFT, 0, "shifted", 0,
                                          {act_item_make(QD_ACT_RIGHT_DOWN, QD_SEQ_PRESS),
                                           act_item_make(QD_ACT_RIGHT_UP, QD_SEQ_RELEASE)}))
                  .result,
              1);
    set_response(QD_BUTTON_B4, {act_item_make(QD_ACT_MIDDLE_DOWN, QD_SEQ_PRESS),
                                act_item_make(QD_ACT_MIDDLE_UP, QD_SEQ_RELEASE)});
    send(keyboard, {{EV_KEY, KEY_RIGHTSHIFT, 1}, kSyn});
    std::this_thread::sleep_for(100ms);
    click(mouse, BTN_SIDE);
    EXPECT_EQ(output_after(4),
              (std::vector<Ev>{{EV_KEY, BTN_RIGHT, 1}, kSyn, {EV_KEY, BTN_RIGHT, 0}, kSyn}));
    EXPECT_TRUE(log_says("press B4Button mods=0x1"));
    send(keyboard, {{EV_KEY, KEY_RIGHTSHIFT, 0}, kSyn});
    std::this_thread::sleep_for(100ms);
    click(mouse, BTN_SIDE);
    EXPECT_EQ(output_after(4),
              (std::vector<Ev>{{EV_KEY, BTN_MIDDLE, 1}, kSyn, {EV_KEY, BTN_MIDDLE, 0}, kSyn}));
    std::lock_guard guard(keyboard.lock);
    EXPECT_EQ(keyboard.grab_calls, 0);
}

TEST_F(EvdevBackendTest, ADeviceThatVanishesMidEventIsDetachedAndLetsGoOfItsButtons) {
    add_uinput();
    MockDevice &mouse = add_mouse();
    MockDevice &other = add_mouse([](MockDevice &m) { m.name = "Other Mouse"; });
    start_daemon();
    ASSERT_TRUE(eventually([&] { return grabs(mouse) == 1 && grabs(other) == 1; }));
    set_response(QD_BUTTON_B4, {act_item_make(QD_ACT_LEFT_DOWN, QD_SEQ_PRESS),
                                act_item_make(QD_ACT_LEFT_UP, QD_SEQ_RELEASE)});
    // A press, then the device is gone before udev says so: its next read fails.
    send(mouse, {{EV_KEY, BTN_SIDE, 1}, kSyn});
    EXPECT_EQ(output_after(2), (std::vector<Ev>{{EV_KEY, BTN_LEFT, 1}, kSyn}));
    mouse.unplugged = true;
    send(mouse, {{EV_REL, REL_X, 5}});
    EXPECT_TRUE(log_says("/dev/input/event7 (USB vendor 0x1234 product 0x5678 interface 0) went "
                         "away"));
    EXPECT_TRUE(log_says("device USB vendor 0x1234 product 0x5678 interface 0 detached"));
    EXPECT_EQ(output_after(2), (std::vector<Ev>{{EV_KEY, BTN_LEFT, 0}, kSyn}))
        << "the drag it held lets go";
    click(other, BTN_SIDE);
    EXPECT_EQ(output_after(4),
              (std::vector<Ev>{{EV_KEY, BTN_LEFT, 1}, kSyn, {EV_KEY, BTN_LEFT, 0}, kSyn}));
}

TEST_F(EvdevBackendTest, WithoutUinputNothingIsGrabbedAndTheLogStillPlays) {
    MockDevice &mouse = add_mouse();
    start_daemon();
    EXPECT_TRUE(log_says("output: the log only (cannot open /dev/uinput: No such file or "
                         "directory)"));
    EXPECT_TRUE(log_says("not grabbed: no output to pass its events to"));
    EXPECT_EQ(grabs(mouse), 0);
    set_response(QD_BUTTON_B4, {act_item_make(QD_ACT_LEFT_DOWN, QD_SEQ_PRESS),
                                act_item_make(QD_ACT_LEFT_UP, QD_SEQ_RELEASE)});
    click(mouse, BTN_SIDE);
    EXPECT_TRUE(log_says("press B4Button\nleft button down\nrelease B4Button\nleft button up\n"));
}

} // namespace
} // namespace qd::driver::test
