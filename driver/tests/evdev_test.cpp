// The daemon with real ends (--backend evdev) against emulated hardware: umockdev gives the
// daemon, a child process, mice in sysfs and /dev/input that answer the evdev calls, and a
// /dev/uinput whose every written event the test reads back. The test program runs itself
// under umockdev-wrapper, so ctest, make test and an IDE run it the same way.
#include "driver_client.h"
#include "qd_driver_test_daemon.h"
#include "qd_keycodes.h"
#include "qd_mock_input.h"
#include "qd_paths.h"
#include "qd_played_events.h"
#include "qd_test_env.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qd::driver::test {
namespace {

// Before main: the emulation needs the wrapper's preloaded library in this process.
const bool kUnderWrapper = run_under_umockdev();

using namespace std::chrono_literals;

constexpr uint16_t kVendor = kMockVendor, kMatched = 0x5678, kUnmatched = 0x9999;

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
        machine_ = std::make_unique<MockMachine>();
        std::string why;
        ASSERT_TRUE(install_test_plugins({{0, kVendor, kMatched, 0}}, &why)) << why;
    }
    void TearDown() override {
        daemon_.reset(); // before the devices it has open go
        machine_.reset();
    }

    MockDevice &add_mouse(const std::function<void(MockDevice &)> &setup = {}) {
        return machine_->add_device(setup);
    }
    void add_uinput() {
        std::string why;
        ASSERT_TRUE(machine_->add_uinput(&why)) << why;
    }

    void start_daemon() {
        daemon_ =
            std::make_unique<TestDriverDaemon>(std::vector<std::string>{"--backend", "evdev"});
        ASSERT_TRUE(daemon_->running()) << daemon_->error();
        ASSERT_EQ(client_.open(), iokit::kr_success);
    }

    void send(const MockDevice &mouse, const std::vector<Ev> &events) {
        ASSERT_TRUE(machine_->send(mouse, events));
    }
    void click(const MockDevice &mouse, uint16_t code) {
        send(mouse, {{EV_KEY, code, 1}, kSyn, {EV_KEY, code, 0}, kSyn});
    }

    std::vector<Ev> written() { return machine_->written(); }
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

    std::unique_ptr<MockMachine> machine_;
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
        // One virtual device, with every button and every key a keystroke can play.
        std::lock_guard guard(machine_->uinput().lock);
        EXPECT_EQ(machine_->uinput().created, 1);
        const std::vector<unsigned> &keys = machine_->uinput().key_bits;
        auto declared = [&](unsigned code) {
            return std::find(keys.begin(), keys.end(), code) != keys.end();
        };
        for (unsigned code = BTN_LEFT; code <= BTN_TASK; ++code)
            EXPECT_TRUE(declared(code)) << code;
        for (const driverlink::LinuxKeyRow &row : driverlink::linux_key_table())
            EXPECT_TRUE(declared(row.linux_code)) << row.linux_code;
    }

    // udev tells of a device twice: nothing changes.
    machine_->uevent(matched, "add");
    machine_->uevent(matched, "add");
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
    machine_->uevent(matched, "remove");
    EXPECT_TRUE(log_says("device USB vendor 0x1234 product 0x5678 interface 0 detached"));
    EXPECT_EQ(grabs(matched), 0);
    machine_->uevent(matched, "add");
    EXPECT_TRUE(eventually([&] { return grabs(matched) == 1; }));
}

// A Bluetooth device's vendor-id source comes from what BlueZ stored for the paired device,
// found by the adapter's and the device's addresses; only a device BlueZ knows nothing of
// takes the source of the personality with its vendor and product.
TEST_F(EvdevBackendTest, ABluetoothDevicesVendorIdSourceComesFromBlueZ) {
    std::string why;
    ASSERT_TRUE(install_test_plugins({{2, kVendor, kMatched, 0}}, &why)) << why;
    add_uinput();
    const auto bluetooth = [](const char *address) {
        return [address](MockDevice &m) {
            m.bluetooth = true;
            m.address = address;
        };
    };
    MockDevice &usb_if = add_mouse(bluetooth("C4:7D:FE:00:00:01"));
    MockDevice &sig = add_mouse(bluetooth("C4:7D:FE:00:00:02"));
    MockDevice &unknown = add_mouse(bluetooth("C4:7D:FE:00:00:03"));
    const auto stored = [](const MockDevice &m, const std::string &source) {
        qd::test::write_file(
            qd::cf::system_path("/var/lib/bluetooth/" + m.adapter + "/" + m.address + "/info"),
            "[General]\nName=Test Mouse\n\n[DeviceID]\nSource=" + source +
                "\nVendor=4660\nProduct=22136\nVersion=273\n");
    };
    stored(usb_if, "2");
    stored(sig, "1");
    start_daemon();
    ASSERT_TRUE(eventually([&] { return grabs(usb_if) == 1 && grabs(unknown) == 1; }));
    std::string devices;
    ASSERT_EQ(daemon_->control({"devices"}, &devices), 0);
    EXPECT_NE(devices.find("/dev/input/event7 \"Tavrenholm Test Mouse\" Bluetooth source 2 "
                           "vendor 0x1234 product 0x5678: driven by TQDBluetoothHIDMouse/"),
              std::string::npos)
        << devices;
    EXPECT_NE(devices.find("/dev/input/event8 \"Tavrenholm Test Mouse\" Bluetooth source 1 "
                           "vendor 0x1234 product 0x5678: no plug-in personality matches"),
              std::string::npos)
        << devices;
    EXPECT_NE(devices.find("/dev/input/event9 \"Tavrenholm Test Mouse\" Bluetooth source 2 "),
              std::string::npos)
        << devices;
    EXPECT_EQ(grabs(sig), 0);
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
    const std::string gone_node = machine_->root() + gone.node();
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

// Without uinput, the active user's agent plays what the driver plays: the events go to its
// connection (as interest messages), and devices are grabbed only while it is there.
TEST_F(EvdevBackendTest, WithoutUinputTheActiveAgentGetsTheEventsAndOnlyThenDevicesAreGrabbed) {
    MockDevice &mouse = add_mouse();
    start_daemon();
    EXPECT_TRUE(log_says("output: the active user's agent, through XTest on its display (no "
                         "uinput: cannot open /dev/uinput: No such file or directory)"));
    EXPECT_TRUE(log_says("not grabbed while no agent is active to play its events")) << log();
    EXPECT_EQ(grabs(mouse), 0);
    set_response(QD_BUTTON_B4, {act_item_make(QD_ACT_LEFT_DOWN, QD_SEQ_PRESS),
                                act_item_make(QD_ACT_LEFT_UP, QD_SEQ_RELEASE)});
    click(mouse, BTN_SIDE);
    EXPECT_TRUE(log_says("press B4Button\nleft button down\nrelease B4Button\nleft button up\n"));

    // An agent subscribes and its user becomes the active one: the device is taken.
    InterestWatch agent(client_.service());
    ASSERT_TRUE(agent.subscribed());
    Bytes claim;
    put(claim, uint32_t(QD_GDATA_ACTIVE_USER_LEN));
    put(claim, uint16_t(QD_GDATA_ACTIVE_USER));
    claim.push_back(1);
    claim.push_back(0);
    put(claim, int32_t(::geteuid()));
    put(claim, uint16_t(2));
    put(claim, uint16_t(0));
    ASSERT_EQ(client_.request(QD_REQ_ACCESS_GLOBAL_DATA, claim).result, QD_GDATA_ACTIVE_USER_LEN);
    ASSERT_TRUE(eventually([&] { return grabs(mouse) == 1; }));
    set_response(6, {act_item_make(QD_ACT_KEYSTROKE, QD_SEQ_RELEASE, 8, QD_MOD_CMD)});
    click(mouse, BTN_SIDE);
    click(mouse, BTN_EXTRA);
    send(mouse, {{EV_REL, REL_X, 2}, kSyn, {EV_KEY, BTN_RIGHT, 1}, kSyn});
    using driverlink::PlayedEvent;
    using Kind = PlayedEvent::Kind;
    const std::vector<PlayedEvent> expected{
        {Kind::button, true, 0, 1},           {Kind::button, false, 0, 1},
        {Kind::key, true, QD_MOD_CMD, KEY_C}, {Kind::key, false, QD_MOD_CMD, KEY_C},
        {Kind::motion, false, 0, 0, 2, 0},    {Kind::button, true, 0, 3}};
    std::vector<PlayedEvent> played;
    const uint32_t type = interest_message_type(driverlink::kPlayedEventCode);
    eventually([&] {
        agent.port().wait_and_dispatch(50);
        played.clear();
        for (const auto &[message, argument] : agent.messages())
            if (message == type)
                if (auto event = driverlink::unpack_played_event(argument))
                    played.push_back(*event);
        return played.size() >= expected.size();
    });
    EXPECT_EQ(played, expected);
}

} // namespace
} // namespace qd::driver::test
