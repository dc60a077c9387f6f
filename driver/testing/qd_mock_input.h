// Emulated input hardware for tests and benchmarks of the driver's evdev backend: umockdev
// stands in for /sys and /dev, with mice and keyboards that answer the evdev calls and a
// /dev/uinput that keeps every event written to it. A program that uses it runs itself under
// umockdev-wrapper (run_under_umockdev, before main), and the daemons it starts inherit the
// emulation. Link qd_driver_mock_input.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <linux/input.h>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;

namespace qd::driver {

// Starts the program again below umockdev-wrapper unless it already is; false when it is
// not and cannot be (no umockdev installed). Call it from a static initializer.
bool run_under_umockdev();

inline constexpr uint16_t kMockVendor = 0x1234;

// One emulated device: its identity and capabilities, and who grabbed it.
struct MockDevice {
    int number = 7; // eventN / inputN
    uint16_t product = 0x5678;
    std::string name = "Tavrenholm Test Mouse";
    bool buttons = true;
    bool wheel = true;
    bool keyboard = false;  // a keyboard (modifier keys, Caps Lock light), not a mouse
    bool bluetooth = false; // on Bluetooth: below an adapter, not a USB port
    std::string adapter = "00:1A:7D:DA:71:13"; // Bluetooth: the adapter's and the device's
    std::string address = "C4:7D:FE:01:02:03"; // addresses (the input's phys and uniq)
    bool held_elsewhere = false;               // another program has the grab: EBUSY
    std::atomic<bool> unplugged{false};        // reads fail with ENODEV, as the kernel's do then
    std::mutex lock;
    int grabs = 0, ungrabs = 0, grab_calls = 0, opened_ioctls = 0;

    std::string node() const;
    std::string syspath() const;
    // The udev database of the chain event -> input -> hid -> usb_interface -> usb_device
    // (Bluetooth: event -> input -> hid -> the adapter's connection).
    std::string record() const;
};

// What was written to the emulated /dev/uinput.
struct MockUinput {
    std::mutex lock;
    std::condition_variable wrote;
    std::vector<input_event> written;
    int created = 0;
    std::vector<unsigned> key_bits; // the keys and buttons the devices made declare
};

// An event as tests write it: type, code, value.
struct Ev {
    uint16_t type, code;
    int32_t value;
    friend bool operator==(const Ev &, const Ev &) = default;
};
std::ostream &operator<<(std::ostream &out, const Ev &e);
inline constexpr Ev kSyn{EV_SYN, SYN_REPORT, 0};

class MockMachine {
public:
    MockMachine();
    ~MockMachine();
    MockMachine(const MockMachine &) = delete;
    MockMachine &operator=(const MockMachine &) = delete;

    // A USB mouse (or, set up so, a keyboard) numbered from event7 on.
    MockDevice &add_device(const std::function<void(MockDevice &)> &setup = {});
    // /dev/uinput; false with the reason when it could not be made.
    bool add_uinput(std::string *why = nullptr);
    // Events the device then gives its reader.
    bool send(const MockDevice &device, const std::vector<Ev> &events);
    void uevent(const MockDevice &device, const char *action);
    std::vector<Ev> written();
    MockUinput &uinput() { return uinput_; }
    std::string root() const;

private:
    UMockdevTestbed *testbed_;
    std::vector<std::unique_ptr<MockDevice>> devices_;
    std::vector<UMockdevIoctlBase *> handlers_;
    MockUinput uinput_;
};

} // namespace qd::driver
