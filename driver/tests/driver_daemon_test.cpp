// Integration tests against a real TavrenholmMouseDriver process per test.
#include "driver_client.h"
#include "qd_driver_state.h"
#include "qd_driver_test_daemon.h"
#include "qd_iokit_wire.h"
#include "qd_test_log.h"
#include "qd_unprivileged.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qd::driver::test {
namespace {

namespace iokit = qd::iokit;
namespace wire = qd::iokit::wire;

// Each test runs against both of the daemon's wait loops: the io_uring (where the kernel
// offers one) and poll.
class DriverDaemonTest : public ::testing::TestWithParam<DaemonWait> {
protected:
    // The checks follow the order in which things were set up, so the first failure reported is
    // the cause: without plug-ins the daemon has nothing to drive, and without a daemon the client
    // cannot connect.
    void SetUp() override {
        ASSERT_TRUE(plugins_installed_) << plugin_error_;
        ASSERT_TRUE(daemon_.running()) << daemon_.error();
        ASSERT_EQ(client_.open(), iokit::kr_success);
    }

    // The four-byte key that most button requests start with: button, modifiers and a 16-bit menu
    // index, where 0 is the button's own entry and 1 and up are its menu items.
    Bytes key(uint8_t button, uint8_t mods = 0, int16_t menu = 0) {
        Bytes b{button, mods};
        put(b, menu);
        return b;
    }
    // The eight-byte header of a data item access: length, item index, direction and a zero byte.
    // Direction 1 writes and needs the data appended; direction 2 reads.
    Bytes item_header(uint32_t length, uint16_t index, uint8_t direction) {
        Bytes b;
        put(b, length);
        put(b, index);
        b.push_back(direction);
        b.push_back(0);
        return b;
    }
    // The eight-byte header of the data space requests. To allocate, index -1 asks for a space of
    // the edited set and -2 for a global one; otherwise the index names an existing space.
    Bytes space_header(int16_t index, int16_t size_or_zero) {
        Bytes b;
        put(b, index);
        put(b, size_or_zero);
        put(b, uint32_t(0));
        return b;
    }
    // Key, 16-bit count, then the items of 16 bytes each. The count thus starts at byte 4, which
    // the bad count test relies on.
    Bytes action_list(const Bytes &k, const std::vector<act_item> &items) {
        Bytes b = k;
        put(b, uint16_t(items.size()));
        for (const act_item &i : items)
            put(b, i);
        return b;
    }

    // The devices the plug-ins of every test drive; installed before the daemon starts,
    // since it reads them at start.
    static std::vector<HardwareIdentity> plugin_devices() {
        // Fields are Bluetooth source (0 for USB), vendor, product and interface. The first and
        // third share a vendor but differ in bus and product, and the second needs interface 1, so
        // a match that ignored one of these fields would show up.
        return {{0, 0x7A3D, 0x0C41, 0}, {0, 0x047D, 0x2048, 1}, {2, 0x7A3D, 0x0D41, 0}};
    }
    // Ids are passed as hexadecimal text, as the descriptor stores them. Zero-filling first keeps
    // unused bytes defined, since the whole struct is sent. The wheel set here is what mouse info
    // later reports as QD_DEVICE_HAS_SCROLL_WHEEL.
    static qd_device_descriptor descriptor(const char *vendor, const char *product,
                                           uint32_t unique_id, uint32_t interface = 0,
                                           uint32_t bluetooth = 0) {
        qd_device_descriptor desc{};
        std::strcpy(desc.vendor_id, vendor);
        std::strcpy(desc.product_id, product);
        desc.unique_id = unique_id;
        desc.interface_number = interface;
        desc.bluetooth_id_source = bluetooth;
        desc.has_wheel = 1;
        return desc;
    }
    // Sends a 16-bit count and the descriptors back to back; the result is the number of
    // descriptors taken.
    Reply initialize(const std::vector<qd_device_descriptor> &table) {
        Bytes init;
        put(init, int16_t(table.size()));
        for (const qd_device_descriptor &d : table)
            put(init, d);
        return client_.request(QD_REQ_INITIALIZE_DRIVER, init);
    }
    // A reply of the wrong size is recorded as a failure and gives a zeroed struct, so the
    // callers' own checks never read past the data received.
    mouse_version_info mouse_info() {
        mouse_version_info info{};
        Reply r = client_.request(QD_REQ_GET_MOUSE_INFO);
        EXPECT_EQ(r.data.size(), sizeof info);
        if (r.data.size() == sizeof info)
            std::memcpy(&info, r.data.data(), sizeof info);
        return info;
    }

    // Declaration order matters for these members. The error string must exist before the
    // installation writes to it, the plug-ins must be in place before the daemon starts, and the
    // client goes last so that it is destroyed, and its connection closed, before the daemon
    // stops.
    std::string plugin_error_;
    bool plugins_installed_ = install_test_plugins(plugin_devices(), &plugin_error_);
    TestDriverDaemon daemon_{daemon_wait_args(GetParam())};
    DriverClient client_;
};

// The generator gives each test a readable suffix, such as Ring or Poll, instead of a number.
INSTANTIATE_TEST_SUITE_P(Waits, DriverDaemonTest, ::testing::ValuesIn(kDaemonWaitValues),
                         [](const auto &info) { return daemon_wait_name(info.param); });

// The blocks of a response set, each as (header fields, actions, dataspace payloads).
struct ParsedBlock {
    uint8_t button, mods;
    int16_t menu;
    std::string name;
    uint16_t flags;
    std::vector<act_item> actions;
    std::vector<std::string> spaces;
};
// The reverse of response_block for a whole set: it walks the outer blocks, reads the fields at
// their fixed offsets and walks the dataspaces nested in each.
std::vector<ParsedBlock> parse_set(const Bytes &set) {
    std::vector<ParsedBlock> blocks;
    uint32_t consumed = 0;
    qdtransfer_walker w;
    QDTransferWalkStart(&w, set.data(), uint32_t(set.size()));
    uint32_t n;
    while (const uint8_t *p = QDTransferWalkNext(&w, &n)) {
        // Six bytes of framing belong to each block. The walk ends without an error at the first
        // invalid block, so the sum is compared with the set's size at the end to catch what was
        // left over.
        consumed += n + 6;
        ParsedBlock b{};
        b.button = p[0];
        b.mods = p[1];
        std::memcpy(&b.menu, p + 2, 2);
        b.name = reinterpret_cast<const char *>(p + 4);
        // The name record starts at byte 4 and holds its flags at offset 34, hence 38; the two
        // counts follow the record at 40 and 42.
        std::memcpy(&b.flags, p + 38, 2);
        uint16_t na, nd;
        std::memcpy(&na, p + 40, 2);
        std::memcpy(&nd, p + 42, 2);
        b.actions.resize(na);
        // With no actions the vector's data pointer may be null, which memcpy does not allow even
        // for zero bytes.
        if (na > 0)
            std::memcpy(b.actions.data(), p + 44, na * 16);
        qdtransfer_walker inner;
        // The dataspaces take whatever is left behind the actions. With one action they start at
        // 44 + 16 = 60.
        QDTransferWalkStart(&inner, p + 44 + na * 16, n - 44 - na * 16);
        uint32_t dn;
        for (int i = 0; i < nd; ++i) {
            const uint8_t *ds = QDTransferWalkNext(&inner, &dn);
            if (!ds)
                break;
            // The first four bytes are the dataspace's index and size. The string keeps its
            // terminating zero, so tests compare it with text plus '\0'.
            b.spaces.emplace_back(reinterpret_cast<const char *>(ds + 4), dn - 4);
        }
        // A nested block that fails validation ends the loop early and shows up here as a count
        // too low.
        EXPECT_EQ(int(b.spaces.size()), int(nd));
        blocks.push_back(b);
    }
    EXPECT_EQ(consumed, set.size()) << "bytes after the last valid block";
    return blocks;
}

// Attaching by unique id works through the descriptor table, so the descriptors have to be sent
// before the attach command.
TEST_P(DriverDaemonTest, MouseInfoReportsVersionAndAttachedDevices) {
    ASSERT_EQ(initialize({descriptor("7A3D", "0C41", 4660)}).result, 1);
    ASSERT_EQ(daemon_.control({"attach", "4660"}), 0);
    mouse_version_info info = mouse_info();
    EXPECT_EQ(info.driver_version, 0x0300);
    EXPECT_EQ(info.driver_revision, 1);
    ASSERT_EQ(info.num_mice, 1);
    EXPECT_EQ(info.mice[0].unique_id, 4660u);
    EXPECT_EQ(info.mice[0].device_flags, QD_DEVICE_HAS_SCROLL_WHEEL);
    // No descriptor says what hardware 999 would be.
    EXPECT_EQ(daemon_.control({"attach", "999"}), kErrNotFound);
}

// Only devices a plug-in personality matches are driven: USB by vendor, product and
// interface, Bluetooth by source, vendor and product.
TEST_P(DriverDaemonTest, PlugInPersonalitiesDecideWhichDevicesAreDriven) {
    using Args = std::vector<std::string>;
    struct Case {
        Args args;
        int status;
    };
    // Ids may have a prefix, lower case or missing leading zeros. An interface not given counts as
    // 0, so the device that needs interface 1 is refused without the option. The last four rows
    // are wrong as commands (no hexadecimal id, no product, an interface for Bluetooth, an unknown
    // option) and give kErrMalformed rather than kErrNoPersonality.
    const Case cases[] = {
        {{"--vendor", "7A3D", "--product", "0C41"}, 0},
        {{"--vendor", "0x7a3d", "--product", "c41", "--interface", "0"}, 0},
        {{"--vendor", "7A3D", "--product", "0C41", "--interface", "1"}, kErrNoPersonality},
        {{"--vendor", "47D", "--product", "2048", "--interface", "1"}, 0},
        {{"--vendor", "47D", "--product", "2048"}, kErrNoPersonality},
        {{"--bluetooth", "2", "--vendor", "7A3D", "--product", "0D41"}, 0},
        {{"--vendor", "7A3D", "--product", "0D41"}, kErrNoPersonality},
        {{"--bluetooth", "1", "--vendor", "7A3D", "--product", "0D41"}, kErrNoPersonality},
        {{"--bluetooth", "2", "--vendor", "7A3D", "--product", "0C41"}, kErrNoPersonality},
        {{"--vendor", "1", "--product", "2"}, kErrNoPersonality},
        {{"--vendor", "xyz", "--product", "2"}, kErrMalformed},
        {{"--vendor", "7A3D"}, kErrMalformed},
        {{"--bluetooth", "2", "--vendor", "7A3D", "--product", "0D41", "--interface", "0"},
         kErrMalformed},
        {{"--vendor", "7A3D", "--product", "0C41", "--speed", "9"}, kErrMalformed},
    };
    // Four rows succeed, three USB and one Bluetooth. The first device is attached by two of them
    // and counts twice, so the daemon must report four mice.
    int driven = 0;
    for (const Case &c : cases) {
        Args args{"attach"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(testing::PrintToString(args));
        EXPECT_EQ(daemon_.control(args), c.status);
        driven += c.status == 0;
    }
    EXPECT_EQ(mouse_info().num_mice, driven);
    std::string log, listed;
    daemon_.control({"log"}, &log);
    EXPECT_NE(log.find("no plug-in personality matches USB vendor 0x0001 product 0x0002"),
              std::string::npos)
        << log;
    daemon_.control({"personalities"}, &listed);
    // The list is sorted by plug-in name. The device numbers follow the order of plugin_devices()
    // across both plug-ins, so the Bluetooth device is number 3, and the plug-in that got no
    // device still shows its template's personality.
    EXPECT_EQ(listed, "TQDBluetoothHIDMouse/TestDevice3: Bluetooth source 2 vendor 0x7a3d "
                      "product 0x0d41\n"
                      "TQDUSBHIDMouse/TestDevice1: USB vendor 0x7a3d product 0x0c41 interface 0\n"
                      "TQDUSBHIDMouse/TestDevice2: USB vendor 0x047d product 0x2048 interface 1\n"
                      "TQDUSBMouseAlt/TQDUSBMouseAlt: USB vendor 0x0000 product 0x0000 "
                      "interface 0\n");
}

// Every item has one fixed length, which is also the result of a successful write or read. Asking
// for a single byte more is an error, not a shorter answer.
TEST_P(DriverDaemonTest, DataItemsKeepExactLengths) {
    struct Case {
        uint32_t code;
        uint16_t index;
        int length;
    };
    const Case cases[] = {{QD_REQ_ACCESS_GLOBAL_DATA, 2, 5},   {QD_REQ_ACCESS_GLOBAL_DATA, 9, 4},
                          {QD_REQ_ACCESS_GLOBAL_DATA, 13, 2},  {QD_REQ_ACCESS_GLOBAL_DATA, 37, 12},
                          {QD_REQ_ACCESS_GLOBAL_DATA, 91, 88}, {QD_REQ_ACCESS_GLOBAL_DATA, 97, 132},
                          {QD_REQ_ACCESS_APP_DATA, 8, 2},      {QD_REQ_ACCESS_APP_DATA, 17, 434},
                          {QD_REQ_ACCESS_APP_DATA, 72, 4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.index);
        Bytes value(c.length);
        // The pattern depends on position and item, so shifted bytes or another item's data would
        // not match. Item 2 gets 2, 9, 16, 23, 30; longer items wrap around at 256.
        for (int i = 0; i < c.length; ++i)
            value[i] = uint8_t(i * 7 + c.index);
        Bytes write = item_header(c.length, c.index, 1);
        write.insert(write.end(), value.begin(), value.end());
        Reply w = client_.request(c.code, write);
        ASSERT_TRUE(w.valid);
        EXPECT_EQ(w.result, c.length);
        Reply r = client_.request(c.code, item_header(c.length, c.index, 2));
        EXPECT_EQ(r.result, c.length);
        EXPECT_EQ(r.data, value);
        EXPECT_EQ(client_.request(c.code, item_header(c.length + 1, c.index, 2)).result,
                  kErrBadLength);
    }
    // Indexes between valid ones can be unassigned: 3 is no global item and 2 is no application
    // item.
    EXPECT_EQ(client_.request(QD_REQ_ACCESS_GLOBAL_DATA, item_header(4, 3, 2)).result,
              kErrBadIndex);
    EXPECT_EQ(client_.request(QD_REQ_ACCESS_APP_DATA, item_header(5, 2, 2)).result, kErrBadIndex);
    // A write whose data is shorter than its length word is refused, not half-stored.
    Bytes short_write = item_header(4, 9, 1);
    // The header announces four bytes but just one follows.
    short_write.push_back(1);
    EXPECT_EQ(client_.request(QD_REQ_ACCESS_GLOBAL_DATA, short_write).result, kErrMalformed);
}

// Spaces of the edited set are numbered from 1 to 255 and global ones from 256 to 319, so the
// number alone tells the scope.
TEST_P(DriverDaemonTest, DataSpacesAreNumberedByScope) {
    Reply local = client_.request(QD_REQ_ALLOCATE_SPACE, space_header(-1, 10));
    EXPECT_GE(local.result, 1);
    EXPECT_LT(local.result, 256);
    Reply global = client_.request(QD_REQ_ALLOCATE_SPACE, space_header(-2, 6));
    EXPECT_EQ(global.result, 256);
    EXPECT_EQ(client_.request(QD_REQ_GET_DATA_SIZE, space_header(global.result, 0)).result, 6);

    Bytes write;
    // Here the header's last word is the direction: 0 writes the bytes that follow, 1 reads them
    // back. The size, 6, includes the terminating zero.
    put(write, int16_t(global.result));
    put(write, uint16_t(6));
    put(write, uint32_t(0));
    write.insert(write.end(), {'a', 'b', 'c', 'd', 'e', 0});
    EXPECT_EQ(client_.request(QD_REQ_ACCESS_DATA, write).result, 6);
    Bytes read;
    put(read, int16_t(global.result));
    put(read, uint16_t(6));
    put(read, uint32_t(1));
    EXPECT_EQ(client_.request(QD_REQ_ACCESS_DATA, read).data, (Bytes{'a', 'b', 'c', 'd', 'e', 0}));

    // "All" releases the edited set's spaces only; global ones go one by one.
    client_.request(QD_REQ_DEALLOCATE_SPACE, space_header(-1, 0));
    EXPECT_EQ(client_.request(QD_REQ_GET_DATA_SIZE, space_header(local.result, 0)).result,
              kErrNotFound);
    EXPECT_EQ(client_.request(QD_REQ_GET_DATA_SIZE, space_header(256, 0)).result, 6);
    EXPECT_EQ(client_.request(QD_REQ_DEALLOCATE_SPACE, space_header(256, 0)).result, 1);
    EXPECT_EQ(client_.request(QD_REQ_GET_DATA_SIZE, space_header(256, 0)).result, kErrNotFound);
    // There are 64 global numbers, 256 to 319, so 320 is the first one out of range. With 256
    // released above, exactly 64 allocations fit and the next one finds no space.
    EXPECT_EQ(client_.request(QD_REQ_ALLOCATE_SPACE, space_header(320, 4)).result, kErrBadIndex);
    for (int i = 0; i < 64; ++i)
        ASSERT_GE(client_.request(QD_REQ_ALLOCATE_SPACE, space_header(-2, 1)).result, 256);
    EXPECT_EQ(client_.request(QD_REQ_ALLOCATE_SPACE, space_header(-2, 1)).result, kErrNoSpace);
}

// Lists are kept per button, modifiers and menu index. For a list request the result is the number
// of actions.
TEST_P(DriverDaemonTest, ActionListsAndNamesPerItem) {
    std::vector<act_item> click{act_item_make(1, 1), act_item_make(2, 2)};
    EXPECT_EQ(client_.request(QD_REQ_SET_ACTION_LIST, action_list(key(0), click)).result, 2);
    EXPECT_EQ(client_.request(QD_REQ_GET_ACTION_LIST_SIZE, key(0)).result, 2);
    Reply list = client_.request(QD_REQ_GET_ACTION_LIST, key(0));
    ASSERT_EQ(list.result, 2);
    // A 16-bit count comes before the two actions of 16 bytes, so the second action starts at byte
    // 18.
    ASSERT_EQ(list.data.size(), 2u + 32);
    act_item second;
    std::memcpy(&second, list.data.data() + 2 + 16, 16);
    EXPECT_EQ(second.act, 2);

    EXPECT_EQ(
        client_.request(QD_REQ_SET_MENU_ACTION_LIST, action_list(key(19, 0, 2), click)).result, 2);
    EXPECT_EQ(client_.request(QD_REQ_GET_MENU_ACTION_LIST_SIZE, key(19, 0, 2)).result, 2);
    // The list stored under menu index 2 does not show up as the button's own list, which stays
    // empty.
    EXPECT_EQ(client_.request(QD_REQ_GET_ACTION_LIST_SIZE, key(19)).result, 0);

    action_list_info info{};
    std::strcpy(info.name_str, "Click");
    info.short_cut = 0xFF;
    info.flags = QD_FLAG_IS_PRESET;
    // The request is the key followed by the 36-byte name record; reading the name returns the
    // record without the key.
    Bytes set_name = key(19, 0, 1);
    put(set_name, info);
    EXPECT_EQ(client_.request(QD_REQ_SET_ACTION_NAME, set_name).result, 1);
    Reply name = client_.request(QD_REQ_GET_ACTION_NAME, key(19, 0, 1));
    EXPECT_EQ(name.result, 1);
    ASSERT_EQ(name.data.size(), 36u);
    EXPECT_STREQ(reinterpret_cast<const char *>(name.data.data()), "Click");
    // A button without a name is not an error: the result is 0.
    EXPECT_EQ(client_.request(QD_REQ_GET_ACTION_NAME, key(3)).result, 0);

    // Wrong counts, unknown buttons and a menu index on a plain setter are refused.
    Bytes bad_count = action_list(key(0), click);
    // Byte 4 is the low byte of the count. It now claims three actions while the data of two
    // follows.
    bad_count[4] = 3;
    EXPECT_EQ(client_.request(QD_REQ_SET_ACTION_LIST, bad_count).result, kErrMalformed);
    // Button 24 is outside the range this request takes. In the next check the button is valid,
    // but menu index 1 needs the menu variant of the request.
    EXPECT_EQ(client_.request(QD_REQ_SET_ACTION_LIST, action_list(key(24), click)).result,
              kErrBadIndex);
    EXPECT_EQ(client_.request(QD_REQ_SET_ACTION_LIST, action_list(key(0, 0, 1), click)).result,
              kErrBadIndex);
}

// Follows data through a set: the client numbers dataspaces within each block, the daemon replaces
// these with numbers of its own spaces, and reading a response back must undo that.
TEST_P(DriverDaemonTest, ResponseSetsRoundTripWithTheirData) {
    std::string url = "http://example.org/";
    std::string page = "http://example.org/page";
    Bytes set;
    for (const Bytes &b :
         {response_block(2, 0, 0, "Web", 0, {act_item_make(QD_ACT_LAUNCH_URL, 2)}, &url),
          response_block(19, 0, 0, "", QD_FLAG_IS_PRESET,
                         {act_item_make(QD_ACT_POPUP_MENU, 1, 2, 1)}),
          response_block(19, 0, 1, "Page", QD_FLAG_GLOBAL, {act_item_make(QD_ACT_LAUNCH_URL, 2)},
                         &page),
          response_block(19, 0, 2, "Home", QD_FLAG_GLOBAL, {act_item_make(QD_ACT_HOME_PAGE, 2)})})
        set.insert(set.end(), b.begin(), b.end());
    // The result counts the blocks stored, one for button 2 and three for button 19.
    Reply stored = client_.request(QD_REQ_SET_RESPONSE_DATA, set);
    ASSERT_TRUE(stored.valid);
    EXPECT_EQ(stored.result, 4);

    // Per-item view: the data action names a driver data space of the right scope.
    Reply local = client_.request(QD_REQ_GET_ACTION_LIST, key(2));
    // The list starts with a 16-bit count, so the first action is at byte 2. Its data number was 0
    // in the block and now names a driver space, below 256 for an ordinary button and from 256 to
    // 319 for preset button 19.
    act_item item;
    std::memcpy(&item, local.data.data() + 2, 16);
    EXPECT_LT(act_item_ch12(item), 256);
    Reply preset = client_.request(QD_REQ_GET_MENU_ACTION_LIST, key(19, 0, 1));
    std::memcpy(&item, preset.data.data() + 2, 16);
    EXPECT_GE(act_item_ch12(item), 256);
    EXPECT_LE(act_item_ch12(item), 319);

    // The full response is the button's own block followed by its menu items in order. The result
    // is 0 although data comes back, so it must not be taken for the number of blocks.
    Reply full = client_.request(QD_REQ_GET_FULL_RESPONSE, key(19));
    EXPECT_EQ(full.result, 0);
    auto blocks = parse_set(full.data);
    ASSERT_EQ(blocks.size(), 3u);
    EXPECT_EQ(blocks[0].flags, QD_FLAG_IS_PRESET);
    EXPECT_EQ(blocks[1].name, "Page");
    ASSERT_EQ(blocks[1].spaces.size(), 1u);
    EXPECT_EQ(blocks[1].spaces[0], page + '\0');
    EXPECT_EQ(act_item_ch12(blocks[1].actions[0]), 0); // back to the block's own numbering
    EXPECT_EQ(blocks[2].menu, 2);

    // A single response gives just the block the key names, with its dataspace.
    auto single = parse_set(client_.request(QD_REQ_GET_SINGLE_RESPONSE, key(2)).data);
    ASSERT_EQ(single.size(), 1u);
    EXPECT_EQ(single[0].spaces.at(0), url + '\0');

    // With 0 and 25 as the leading bytes the request returns all four stored blocks, ordered by
    // button, so button 2 comes before 19.
    Bytes range{0, 25, 0, 0};
    put(range, uint32_t(0));
    auto all = parse_set(client_.request(QD_REQ_GET_RESPONSES, range).data);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].button, 2);
    EXPECT_EQ(all[1].button, 19);

    // Replacing the button's response frees the data space the old one owned.
    Bytes replace = response_block(19, 0, 0, "Nothing", 0, {});
    // The new block for menu index 0 replaces the whole response: both menu items disappear as
    // well, and one block is left. The variable item still holds the action of the "Page" entry,
    // so its space number can be looked up and must be gone.
    EXPECT_EQ(client_.request(QD_REQ_SET_RESPONSE_DATA, replace).result, 1);
    EXPECT_EQ(client_.request(QD_REQ_GET_DATA_SIZE, space_header(act_item_ch12(item), 0)).result,
              kErrNotFound);
    EXPECT_EQ(parse_set(client_.request(QD_REQ_GET_FULL_RESPONSE, key(19)).data).size(), 1u);
}

// The good block comes first, so a daemon that stored blocks as it read them would leave an action
// on button 2. That list has to be empty after the refusal.
TEST_P(DriverDaemonTest, BadResponseSetChangesNothing) {
    std::string url = "u";
    Bytes good = response_block(2, 0, 0, "A", 0, {act_item_make(QD_ACT_LAUNCH_URL, 2)}, &url);
    // The action refers to dataspace 1, but the block brings just one, which has index 0.
    Bytes bad = response_block(3, 0, 0, "B", 0, {act_item_make(QD_ACT_LAUNCH_URL, 2, 1)}, &url);
    Bytes set = good;
    set.insert(set.end(), bad.begin(), bad.end()); // its action names a missing dataspace
    EXPECT_EQ(client_.request(QD_REQ_SET_RESPONSE_DATA, set).result, kErrMalformed);
    EXPECT_EQ(client_.request(QD_REQ_GET_ACTION_LIST_SIZE, key(2)).result, 0);
    // One stray byte behind a valid block makes the whole set malformed.
    Bytes trailing = good;
    trailing.push_back(0);
    EXPECT_EQ(client_.request(QD_REQ_SET_RESPONSE_DATA, trailing).result, kErrMalformed);
}

// The daemon keeps one action set per application. Requests that change a button act on the set
// being edited, while a click uses the set of the application in front.
TEST_P(DriverDaemonTest, ApplicationSets) {
    // Names go over the wire back to back, each closed by a zero byte.
    auto strings = [](std::initializer_list<std::string> parts) {
        Bytes b;
        for (const std::string &s : parts) {
            b.insert(b.end(), s.begin(), s.end());
            b.push_back(0);
        }
        return b;
    };
    Bytes index1;
    put(index1, int16_t(1));
    // Index 1 names no set until an application is added; naming one to edit creates it and makes
    // it the target of the next changes.
    EXPECT_EQ(client_.request(QD_REQ_GET_APP_NAME, index1).result, kErrBadIndex);
    EXPECT_EQ(client_.request(QD_REQ_CURRENT_EDIT_APP, strings({"Browser", "Firefox"})).result, 1);
    Reply name = client_.request(QD_REQ_GET_APP_NAME, index1);
    EXPECT_EQ(name.result, 1);
    EXPECT_EQ(name.data, strings({"Browser", "Firefox"}));
    EXPECT_EQ(client_.request(QD_REQ_QUERY_EDIT_APP).data, strings({"Browser", "Firefox"}));

    // The set holds its own buttons; the presets stay global.
    std::vector<act_item> click{act_item_make(1, 1), act_item_make(2, 2)};
    // Both lists are sent while the Firefox set is edited. After the edited set is changed, button
    // 0 is empty, but preset button 18 still has its two actions because presets belong to no
    // single set.
    client_.request(QD_REQ_SET_ACTION_LIST, action_list(key(0), click));
    client_.request(QD_REQ_SET_ACTION_LIST, action_list(key(18), click));
    client_.request(QD_REQ_CURRENT_EDIT_APP, strings({"", ""}));
    EXPECT_EQ(client_.request(QD_REQ_GET_ACTION_LIST_SIZE, key(0)).result, 0);
    EXPECT_EQ(client_.request(QD_REQ_GET_ACTION_LIST_SIZE, key(18)).result, 2);

    Bytes front;
    // Eight is the length of "Firefox" with its terminating zero.
    put(front, uint32_t(8));
    Bytes firefox = strings({"Firefox"});
    front.insert(front.end(), firefox.begin(), firefox.end());
    EXPECT_EQ(client_.request(QD_REQ_DO_SWITCH_APP, front).result, 1);
    // Button 0 has actions in the Firefox set alone, so the log line shows that the click used the
    // front application's set, not the one being edited.
    ASSERT_EQ(daemon_.control({"click", "0"}), 0);
    std::string log;
    daemon_.control({"log"}, &log);
    EXPECT_NE(log.find("left button down"), std::string::npos) << log;

    // The second deletion must fail, and index 1 is invalid again as it was at the start.
    EXPECT_EQ(client_.request(QD_REQ_DELETE_APP_NAME, strings({"Firefox"})).result, 1);
    EXPECT_EQ(client_.request(QD_REQ_DELETE_APP_NAME, strings({"Firefox"})).result, kErrNotFound);
    EXPECT_EQ(client_.request(QD_REQ_GET_APP_NAME, index1).result, kErrBadIndex);

    // The cache header is a 32-bit length, a 16-bit zero, the direction and a zero byte. A write
    // answers with the length as four bytes; a read answers with the data and then that length, so
    // "xyz" comes back as seven bytes.
    Bytes cache;
    put(cache, uint32_t(3));
    put(cache, int16_t(0));
    cache.insert(cache.end(), {1, 0, 'x', 'y', 'z'});
    Reply written = client_.request(QD_REQ_ACCESS_CACHE_DATA, cache);
    ASSERT_EQ(written.data.size(), 4u);
    EXPECT_EQ(written.data[0], 3);
    Bytes read;
    put(read, uint32_t(3));
    put(read, int16_t(0));
    read.insert(read.end(), {2, 0});
    EXPECT_EQ(client_.request(QD_REQ_ACCESS_CACHE_DATA, read).data,
              (Bytes{'x', 'y', 'z', 3, 0, 0, 0}));
}

TEST_P(DriverDaemonTest, ButtonPressQueuesEventsAndAnnouncesThem) {
    // The subscription has to exist before the first command, or messages sent in between would be
    // missed.
    InterestWatch watch(client_.service());
    ASSERT_TRUE(watch.subscribed());

    std::string url = "http://example.org/";
    Bytes set = response_block(2, 0, 0, "Web", 0, {act_item_make(QD_ACT_LAUNCH_URL, 2)}, &url);
    ASSERT_EQ(client_.request(QD_REQ_SET_RESPONSE_DATA, set).result, 1);
    ASSERT_EQ(daemon_.control({"press", "B3Button"}), 0);
    ASSERT_EQ(daemon_.control({"release", "B3Button"}), 0);
    ASSERT_EQ(daemon_.control({"media", "next"}), 0);
    watch.port().wait_and_dispatch(2000);
    // One wait may deliver one message or several, so it is repeated until both are there or a
    // wait times out; the size check below then reports what is lacking.
    while (watch.messages().size() < 2 && watch.port().wait_and_dispatch(2000) > 0) {
    }
    ASSERT_EQ(watch.messages().size(), 2u);
    EXPECT_EQ(watch.messages()[0].first, 0xF9488FFFu);
    EXPECT_EQ(watch.messages()[1].first, 0xF9488012u);

    // Taking an event removes it from the queue. The result is the event's kind and the data its
    // text with the terminating zero; an empty queue gives 0, which is also what shows that the
    // press, release and media key queued no second event.
    Reply event = client_.request(QD_REQ_GET_NEXT_BACKGROUND_EVENT);
    EXPECT_EQ(event.result, kEventLaunchURL);
    EXPECT_EQ(std::string(event.data.begin(), event.data.end()), url + '\0');
    EXPECT_EQ(client_.request(QD_REQ_GET_NEXT_BACKGROUND_EVENT).result, 0);
}

// Follows a popup menu from the click to the chosen action. The click only prepares the menu and
// queues an event; the client then asks for the size and the names and sends back the number of
// the chosen item.
TEST_P(DriverDaemonTest, PopupMenuPreparesNamesAndPlaysTheChoice) {
    std::string text = "hello";
    Bytes set;
    for (const Bytes &b :
         {response_block(20, 0, 0, "Menu", QD_FLAG_IS_PRESET,
                         {act_item_make(QD_ACT_POPUP_MENU, 1, 2, 1)}),
          response_block(20, 0, 1, "Copy", QD_FLAG_GLOBAL, {act_item_make(QD_ACT_KEYSTROKE, 1, 8)}),
          response_block(20, 0, 2, "Paste", QD_FLAG_GLOBAL, {act_item_make(QD_ACT_PASTE_TEXT, 2)},
                         &text)})
        set.insert(set.end(), b.begin(), b.end());
    ASSERT_EQ(client_.request(QD_REQ_SET_RESPONSE_DATA, set).result, 3);
    // Storing the menu does not prepare it, so there is no size to report before the click.
    EXPECT_EQ(client_.request(QD_REQ_CHECK_MENU_SIZE).result, kErrNotFound);
    ASSERT_EQ(daemon_.control({"click", "20"}), 0);
    EXPECT_EQ(client_.request(QD_REQ_GET_NEXT_BACKGROUND_EVENT).result, kEventPopupMenu);
    Reply flags = client_.request(QD_REQ_ACCESS_GLOBAL_DATA, item_header(2, 73, 2));
    EXPECT_EQ(flags.data[0] & 1, 1);

    Reply size = client_.request(QD_REQ_CHECK_MENU_SIZE);
    EXPECT_EQ(size.result, 1);
    ASSERT_EQ(size.data.size(), 4u);
    EXPECT_EQ(size.data[0], 3); // two items and the title
    Bytes cap;
    // The number sent is how many names the caller has room for. Two is less than the three
    // available, and the request is refused rather than cut short.
    put(cap, int16_t(2));
    EXPECT_EQ(client_.request(QD_REQ_GET_MENU_NAMES, cap).result, kErrBadLength);
    cap.clear();
    put(cap, int16_t(3));
    Reply names = client_.request(QD_REQ_GET_MENU_NAMES, cap);
    ASSERT_EQ(names.result, 3);
    // Three names of 32 bytes each and eight more bytes, 104 in all. The second name starts at
    // byte 32.
    ASSERT_EQ(names.data.size(), 3u * 32 + 8);
    EXPECT_STREQ(reinterpret_cast<const char *>(names.data.data() + 32), "Paste");

    // Item 2 is the "Paste" entry. Playing it queues an event that carries the text stored in the
    // entry's dataspace.
    Bytes choice;
    put(choice, int16_t(2));
    EXPECT_EQ(client_.request(QD_REQ_EXECUTE_MENU_ITEMS, choice).result, 1);
    Reply paste = client_.request(QD_REQ_GET_NEXT_BACKGROUND_EVENT);
    EXPECT_EQ(paste.result, kEventPasteText);
    EXPECT_EQ(std::string(paste.data.begin(), paste.data.end()), text + '\0');
    // Clearing drops the prepared menu, so asking for its size fails as it did before the click.
    EXPECT_EQ(client_.request(QD_REQ_CLEAR_ALL_MENU_LISTS).result, 1);
    EXPECT_EQ(client_.request(QD_REQ_CHECK_MENU_SIZE).result, kErrNotFound);
}

// A device attached before the agent sent its descriptors gets its unique id once they come.
TEST_P(DriverDaemonTest, DescriptorsNameDevicesAttachedBeforeThem) {
    // The device is attached by its ids while the daemon has no descriptor. The personality is
    // enough to drive it, but its unique id and flags are still 0.
    ASSERT_EQ(
        daemon_.control({"attach", "--bluetooth", "2", "--vendor", "7A3D", "--product", "0D41"}),
        0);
    mouse_version_info info = mouse_info();
    ASSERT_EQ(info.num_mice, 1);
    EXPECT_EQ(info.mice[0].unique_id, 0u);
    EXPECT_EQ(info.mice[0].device_flags, 0);
    // The USB descriptor with the same ids is not this device.
    EXPECT_EQ(
        initialize({descriptor("7a3d", "0d41", 76), descriptor("7a3d", "0d41", 77, 0, 2)}).result,
        2);
    // Both descriptors have the same vendor and product, in lower case. The second has Bluetooth
    // source 2 like the attached device, so the device becomes 77, and detaching 76 finds nothing.
    info = mouse_info();
    EXPECT_EQ(info.mice[0].unique_id, 77u);
    EXPECT_EQ(info.mice[0].device_flags, QD_DEVICE_HAS_SCROLL_WHEEL);
    EXPECT_EQ(daemon_.control({"detach", "76"}), kErrNotFound);
    EXPECT_EQ(daemon_.control({"detach", "77"}), 0);
    EXPECT_EQ(mouse_info().num_mice, 0);

    // The count says one descriptor, so the extra byte behind it makes the request malformed.
    Bytes init;
    put(init, int16_t(1));
    put(init, descriptor("047d", "2048", 5));
    init.push_back(0);
    EXPECT_EQ(client_.request(QD_REQ_INITIALIZE_DRIVER, init).result, kErrMalformed);
}

// Broken frames in the input area: each gets a well-formed reply with a negative result.
TEST_P(DriverDaemonTest, MalformedBlocksGetNegativeResults) {
    // Builds a complete request by hand so it can be damaged before it is sent. A request block
    // adds ten bytes to its data: the six of any block and four for the code.
    auto block = [](uint32_t code, const Bytes &data) {
        Bytes b(data.size() + 10);
        qdtransfer_block c;
        QDTransferStartWithRequest(&c, b.data(), uint32_t(b.size()), code);
        QDTransferAdd(&c, data.data(), uint32_t(data.size()));
        QDTransferEnd(&c);
        return b;
    };
    Bytes bad_checksum = block(QD_REQ_GET_ACTION_LIST_SIZE, {0, 0, 0, 0});
    // One flipped bit leaves the length word correct, so the checksum alone can reveal the damage.
    bad_checksum.back() ^= 0x80;
    Bytes too_long = block(QD_REQ_GET_ACTION_LIST_SIZE, {0, 0, 0, 0});
    // The areas hold 65536 bytes, so a block of 70000 would reach past the end. The length has to
    // be checked before the checksum is computed over it.
    uint32_t huge = 70000;
    std::memcpy(too_long.data(), &huge, 4);
    // The length word says 5, one less than the six bytes of an empty block.
    Bytes too_short = {5, 0, 0, 0, 0, 0};
    Bytes no_code = block(0, {});
    no_code.resize(6); // a valid empty block, so no request code at all
    // The length word is 6: itself and the two checksum bytes set next, with nothing in between.
    std::memcpy(no_code.data(), "\x06\x00\x00\x00", 4);
    no_code[4] = 0x21;
    no_code[5] = 0x43;
    struct Case {
        const char *what;
        Bytes frame;
        int16_t expected;
    };
    // The menu index in the last row is made of the bytes 0 and 1, low byte first, which is 256.
    // Code 22 lies among the numbers of known requests but is answered like the unknown 99.
    const Case cases[] = {
        {"checksum", bad_checksum, kErrMalformed},
        {"length beyond the area", too_long, kErrMalformed},
        {"length below the minimum", too_short, kErrMalformed},
        {"no request code", no_code, kErrMalformed},
        {"truncated key", block(QD_REQ_GET_ACTION_LIST_SIZE, {0, 0}), kErrMalformed},
        {"extra bytes", block(QD_REQ_GET_MOUSE_INFO, {1}), kErrMalformed},
        {"unknown code", block(99, {}), kErrUnknownRequest},
        {"unissued code 22", block(22, {}), kErrUnknownRequest},
        {"menu index out of range", block(QD_REQ_GET_MENU_ACTION_LIST_SIZE, {1, 0, 0, 1}),
         kErrBadIndex},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The call itself succeeds for each broken frame; the refusal is in the result of a valid
        // reply. Clients therefore have to look at both.
        Reply r = client_.send_raw(c.frame);
        EXPECT_EQ(r.kr, iokit::kr_success);
        ASSERT_TRUE(r.valid);
        EXPECT_EQ(r.result, c.expected);
    }
    EXPECT_EQ(client_.request(QD_REQ_GET_ACTION_LIST_SIZE, key(0)).result, 0); // still serving
}

// An area id is valid just on the connection that created it, even when another client learns the
// number.
TEST_P(DriverDaemonTest, AreasAreCappedAndOwnedPerClient) {
    DriverClient::Area area;
    // One byte above the maximum and zero bytes are both refused.
    EXPECT_EQ(client_.new_area(kMaxAreaSize + 1, area), iokit::kr_bad_argument);
    EXPECT_EQ(client_.new_area(0, area), iokit::kr_bad_argument);

    DriverClient other;
    ASSERT_EQ(other.open(), iokit::kr_success);
    // The output area is the second client's own, so the foreign input area is the reason for the
    // refusal.
    uint64_t inputs[2] = {client_.in().id, other.out().id};
    uint64_t output = 0;
    EXPECT_EQ(other.connection().call_scalar_method(kSelectorTransfer, inputs, {&output, 1}),
              iokit::kr_bad_argument);
    void *address = nullptr;
    uint32_t size = 0;
    EXPECT_EQ(other.connection().map_memory(client_.in().id, &address, &size),
              iokit::kr_bad_argument);
}

TEST_P(DriverDaemonTest, ReplyThatDoesNotFitIsReportedAndKept) {
    DriverClient::Area small;
    // The small area belongs to the same connection as the normal ones, so it can serve as output
    // for one transfer while the request still goes through the normal input area.
    ASSERT_EQ(client_.new_area(16, small), iokit::kr_success);
    std::string url(200, 'u');
    ASSERT_EQ(
        client_
            .request(QD_REQ_SET_RESPONSE_DATA,
                     response_block(2, 0, 0, "W", 0, {act_item_make(QD_ACT_LAUNCH_URL, 2)}, &url))
            .result,
        1);
    ASSERT_EQ(daemon_.control({"click", "2"}), 0);
    qdtransfer_block c;
    // The request is built by hand because request() always names the normal output area.
    QDTransferStartWithRequest(&c, client_.in().address, client_.in().size,
                               QD_REQ_GET_NEXT_BACKGROUND_EVENT);
    QDTransferEnd(&c);
    uint64_t inputs[2] = {client_.in().id, small.id};
    uint64_t output = 0;
    ASSERT_EQ(client_.connection().call_scalar_method(kSelectorTransfer, inputs, {&output, 1}),
              iokit::kr_success);
    // The URL of 200 characters and its zero byte make 201 bytes of data. A reply adds eight:
    // length word, result and checksum. The call succeeds and reports the 209 bytes needed.
    EXPECT_EQ(output, 201u + 8);
    // Asked again with room, the event is still there.
    EXPECT_EQ(client_.request(QD_REQ_GET_NEXT_BACKGROUND_EVENT).result, kEventLaunchURL);
}

TEST_P(DriverDaemonTest, FaultInjection) {
    // A transfer error makes the call itself fail and hands the given number through as the output
    // scalar, whether negative or positive.
    ASSERT_EQ(daemon_.control({"fault", "transfer-error", "-36"}), 0);
    Reply r = client_.request(QD_REQ_GET_ACTION_LIST_SIZE, key(0));
    EXPECT_NE(r.kr, iokit::kr_success);
    EXPECT_EQ(r.output, -36);
    ASSERT_EQ(daemon_.control({"fault", "transfer-error", "5"}), 0);
    r = client_.request(QD_REQ_GET_ACTION_LIST_SIZE, key(0));
    EXPECT_NE(r.kr, iokit::kr_success);
    EXPECT_EQ(r.output, 5);

    // Here the call succeeds, but the reply block does not validate, so the client gets no result
    // and no data.
    ASSERT_EQ(daemon_.control({"fault", "bad-checksum"}), 0);
    r = client_.request(QD_REQ_GET_MOUSE_INFO);
    EXPECT_EQ(r.kr, iokit::kr_success);
    EXPECT_FALSE(r.valid);

    // The reply loses two bytes of data but is framed correctly, so only a check of the data's
    // size can notice. The next request gets the full size again: the fault applied to one reply.
    ASSERT_EQ(daemon_.control({"fault", "data-length", "-2"}), 0);
    r = client_.request(QD_REQ_GET_MOUSE_INFO);
    ASSERT_TRUE(r.valid);
    EXPECT_EQ(r.data.size(), sizeof(mouse_version_info) - 2);

    EXPECT_EQ(client_.request(QD_REQ_GET_MOUSE_INFO).data.size(), sizeof(mouse_version_info));
    EXPECT_NE(daemon_.control({"fault", "sideways"}), 0);
}

// The version comes from the command line first and is then changed by a control command. The
// client keeps its connection and sees the new version with its next request.
TEST(DriverDaemonVersions, ReportsTheConfiguredDriverVersion) {
    TestDriverDaemon daemon({"--driver-version", "0x0200", "--driver-revision", "0"});
    ASSERT_TRUE(daemon.running()) << daemon.error();
    DriverClient client;
    ASSERT_EQ(client.open(), iokit::kr_success);
    mouse_version_info info;
    std::memcpy(&info, client.request(QD_REQ_GET_MOUSE_INFO).data.data(), sizeof info);
    EXPECT_EQ(info.driver_version, 0x0200);
    EXPECT_EQ(info.driver_revision, 0);
    ASSERT_EQ(daemon.control({"driver-version", "0x0300", "1"}), 0);
    std::memcpy(&info, client.request(QD_REQ_GET_MOUSE_INFO).data.data(), sizeof info);
    EXPECT_EQ(info.driver_version, 0x0300);
}

// The daemon counts as running although nobody can talk to it. The mismatch shows when a client
// opens the service, as an error of its own and not as a missing service.
TEST(DriverDaemonVersions, TransportMismatchFailsClearly) {
    TestDriverDaemon daemon({"--transport-version", "99"});
    ASSERT_TRUE(daemon.running()) << daemon.error();
    EXPECT_EQ(daemon.control({"ping"}), -1); // no control channel across versions either
    DriverClient client;
    EXPECT_EQ(client.open(), iokit::kr_version_mismatch);
}

TEST(DriverDaemonServices, LookupAndTheADBID32FirmwareCall) {
    {
        // This part runs before a daemon exists and points the variable at a path where nothing
        // listens. The daemon created below sets the variable to its own socket.
        DriverClient none;
        ::setenv("QD_DRIVER_SOCKET", "/tmp/qd-no-such-driver.socket", 1);
        EXPECT_EQ(none.open(), iokit::kr_not_found);
    }
    TestDriverDaemon daemon;
    ASSERT_TRUE(daemon.running()) << daemon.error();
    DriverClient unknown;
    // A running daemon that lacks the class gives the same answer as no daemon at all.
    EXPECT_EQ(unknown.open(65536, "com_example_Other"), iokit::kr_not_found);

    DriverClient adb;
    // For this class open() stops after connecting, so no areas exist and the test calls the
    // connection directly.
    ASSERT_EQ(adb.open(65536, iokit::kADBID32MouseClass), iokit::kr_success);
    uint8_t zeros[4] = {};
    // The call takes exactly four bytes. The one with three is refused and not counted, which is
    // why the dump shows 1 after two calls.
    EXPECT_EQ(adb.connection().call_struct_method(0, zeros, 4, nullptr, nullptr),
              iokit::kr_success);
    EXPECT_EQ(adb.connection().call_struct_method(0, zeros, 3, nullptr, nullptr),
              iokit::kr_bad_argument);
    std::string dump;
    daemon.control({"dump"}, &dump);
    EXPECT_NE(dump.find("<key>ADBID32FirmwareCalls</key>\n\t<integer>1</integer>"),
              std::string::npos)
        << dump;
}

// ---------------------------------------------------------------------------------------
// Active user and peer credentials

Bytes active_user(int32_t uid, uint16_t action) {
    Bytes b;
    put(b, uint32_t(8));
    put(b, uint16_t(98));
    b.push_back(1);
    b.push_back(0);
    put(b, qd_active_user_record{uid, action, 0});
    return b;
}

using qd::test::run_as_user;

TEST_P(DriverDaemonTest, ActiveUserHandshakeChecksPeerCredentials) {
    QD_SKIP_WITHOUT_OTHER_USERS();
    InterestWatch watch(client_.service());
    ASSERT_TRUE(watch.subscribed());

    // Root may name any user.
    EXPECT_EQ(client_.request(QD_REQ_ACCESS_GLOBAL_DATA, active_user(501, 2)).result, 8);
    watch.port().wait_and_dispatch(2000);
    ASSERT_EQ(watch.messages().size(), 1u);
    EXPECT_EQ(watch.messages()[0], std::make_pair(0xF948800Eu, uint64_t(501)));

    // User 502 may not claim 501, nor clear it; nor may it claim itself while 501 is active
    // (no logind here to say who is on the console), but it may once 501 withdrew.
    EXPECT_EQ(
        run_as_user(
            502,
            [] {
                DriverClient c;
                return c.open() == iokit::kr_success &&
                               c.request(QD_REQ_ACCESS_GLOBAL_DATA, active_user(502, 2)).result ==
                                   kErrNotPermitted
                           ? 0
                           : 1;
            }),
        0);
    EXPECT_EQ(client_.request(QD_REQ_ACCESS_GLOBAL_DATA, active_user(501, 1)).result, 8);
    int child = run_as_user(502, [] {
        DriverClient c;
        if (c.open() != iokit::kr_success)
            return 1;
        if (c.request(QD_REQ_ACCESS_GLOBAL_DATA, active_user(501, 2)).result != kErrNotPermitted)
            return 2;
        if (c.request(QD_REQ_ACCESS_GLOBAL_DATA, active_user(501, 1)).result != kErrNotPermitted)
            return 3;
        if (c.request(QD_REQ_ACCESS_GLOBAL_DATA, active_user(502, 2)).result != 8)
            return 4;
        if (c.request(QD_REQ_ACCESS_GLOBAL_DATA, active_user(502, 1)).result != 8)
            return 5;
        return 0;
    });
    EXPECT_EQ(child, 0);
    while (watch.messages().size() < 4 && watch.port().wait_and_dispatch(2000) > 0) {
    }
    ASSERT_EQ(watch.messages().size(), 4u);
    EXPECT_EQ(watch.messages()[1], std::make_pair(0xF948800Fu, uint64_t(501)));
    EXPECT_EQ(watch.messages()[2], std::make_pair(0xF948800Eu, uint64_t(502)));
    EXPECT_EQ(watch.messages()[3], std::make_pair(0xF948800Fu, uint64_t(502)));
    Reply record = client_.request(QD_REQ_ACCESS_GLOBAL_DATA, [] {
        Bytes b;
        put(b, uint32_t(8));
        put(b, uint16_t(98));
        b.push_back(2);
        b.push_back(0);
        return b;
    }());
    qd_active_user_record now;
    std::memcpy(&now, record.data.data(), sizeof now);
    EXPECT_EQ(now.uid, -1);

    // The control channel is not for other users.
    EXPECT_EQ(run_as_user(502,
                          [&] {
                              ControlClient control;
                              return control.connect(daemon_.socket_path()) ? 1 : 0;
                          }),
              0);
}

TEST_P(DriverDaemonTest, ClientKilledMidRequestLosesOnlyItsOwnState) {
    // The fixture's client claims a user first, so there is state of another connection that has
    // to survive the child's death.
    ASSERT_EQ(client_.request(QD_REQ_ACCESS_GLOBAL_DATA, active_user(0, 2)).result, 8);
    int sync[2];
    ASSERT_EQ(::pipe(sync), 0);
    pid_t child = ::fork();
    // The child is a copy of the test process and holds copies of the fixture's objects. It leaves
    // through _exit, so their destructors do not run and stop the daemon the parent still uses.
    if (child == 0) {
        DriverClient c;
        if (c.open() != iokit::kr_success)
            ::_exit(1);
        // Half a frame, then wait to be killed.
        uint8_t half[6] = {3, 0, 0, 0, 40, 0};
        (void)!::write(c.connection().socket_fd(), half, sizeof half);
        (void)!::write(sync[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    char ready;
    // The byte arrives after the half frame was written, so the daemon's client list is read while
    // the child is connected with a request under way.
    ASSERT_EQ(::read(sync[0], &ready, 1), 1);
    std::string clients;
    daemon_.control({"clients"}, &clients);
    EXPECT_NE(clients.find("pid=" + std::to_string(child)), std::string::npos) << clients;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(sync[0]);
    ::close(sync[1]);

    // Everyone else is still served, and what they hold is intact.
    EXPECT_EQ(client_.request(QD_REQ_GET_ACTION_LIST_SIZE, key(0)).result, 0);
    // The child's descriptors are closed once waitpid has returned, and the request above lets the
    // daemon notice it before the list is read again.
    daemon_.control({"clients"}, &clients);
    EXPECT_EQ(clients.find("pid=" + std::to_string(child)), std::string::npos) << clients;
    std::string dump;
    daemon_.control({"dump"}, &dump);
    // The active user was claimed by the fixture's client, not by the child, so it is still in the
    // dump.
    EXPECT_NE(dump.find("<key>ActiveUser</key>"), std::string::npos);
}

// One user in two sessions: the session off the console withdraws its user when it hears
// that user was accepted, but the claim is the console session's, and stays.
TEST_P(DriverDaemonTest, OnlyTheClaimingConnectionWithdrawsItsUser) {
    // The test's own user id needs no special rights, so both connections may claim and withdraw
    // it. What tells them apart is the connection, not the user.
    const auto uid = static_cast<int32_t>(::getuid());
    DriverClient console, other;
    ASSERT_EQ(console.open(), iokit::kr_success);
    ASSERT_EQ(other.open(), iokit::kr_success);
    InterestWatch watch(client_.service());
    ASSERT_TRUE(watch.subscribed());
    // Reads the active user through the fixture's client, a third connection that takes no part in
    // the claims.
    auto active_uid = [&] {
        Reply record = client_.request(QD_REQ_ACCESS_GLOBAL_DATA, item_header(8, 98, 2));
        qd_active_user_record now{};
        std::memcpy(&now, record.data.data(), sizeof now);
        return now.uid;
    };

    // Created before the first claim, so the log lines the claims cause are new to it.
    qd::test::LogWatch daemon_log([&] {
        std::string text;
        daemon_.control({"log"}, &text);
        return text;
    });
    const std::string me = std::to_string(uid);
    ASSERT_EQ(console.request(QD_REQ_ACCESS_GLOBAL_DATA, active_user(uid, 2)).result, 8);
    // The withdrawal is answered with 8 like one that took effect, although the claim stays. The
    // result cannot show the difference, so the test looks at the active user and the log.
    EXPECT_EQ(other.request(QD_REQ_ACCESS_GLOBAL_DATA, active_user(uid, 1)).result, 8);
    EXPECT_EQ(active_uid(), uid);
    EXPECT_TRUE(daemon_log.gained({"active user " + me, "kept active user " + me +
                                                            ": withdrawn by a connection that did "
                                                            "not claim it"}));
    // Only the acceptance was announced: nobody is asked to announce again.
    while (watch.port().wait_and_dispatch(300) > 0) {
    }
    // The loop above ends after a quiet interval. One message means that the ignored withdrawal
    // was not announced.
    ASSERT_EQ(watch.messages().size(), 1u);
    EXPECT_EQ(watch.messages()[0].first, 0xF948800Eu);

    // The claiming connection itself withdraws.
    EXPECT_EQ(console.request(QD_REQ_ACCESS_GLOBAL_DATA, active_user(uid, 1)).result, 8);
    EXPECT_EQ(active_uid(), -1);
    EXPECT_TRUE(daemon_log.gained({"active user " + me + " withdrawn"}));
    while (watch.messages().size() < 2 && watch.port().wait_and_dispatch(2000) > 0) {
    }
    ASSERT_EQ(watch.messages().size(), 2u);
    EXPECT_EQ(watch.messages()[1], std::make_pair(0xF948800Fu, uint64_t(uid)));
}

TEST_P(DriverDaemonTest, ActiveUserWithdrawnWhenItsConnectionCloses) {
    {
        // The agent claims the user and is destroyed at the end of the block without withdrawing,
        // so closing the connection has to do it.
        DriverClient agent;
        ASSERT_EQ(agent.open(), iokit::kr_success);
        ASSERT_EQ(agent.request(QD_REQ_ACCESS_GLOBAL_DATA, active_user(0, 2)).result, 8);
    }
    // The daemon notices the close on its next round; a request from us is that round.
    std::string dump;
    // The daemon may handle the close a little later than the requests. Up to 50 rounds with
    // pauses of 10 ms give it about half a second, and the loop ends as soon as the user is gone.
    for (int i = 0; i < 50; ++i) {
        client_.request(QD_REQ_GET_ACTION_LIST_SIZE, key(0));
        daemon_.control({"dump"}, &dump);
        if (dump.find("<key>ActiveUser</key>") == std::string::npos)
            break;
        ::usleep(10000);
    }
    EXPECT_EQ(dump.find("<key>ActiveUser</key>"), std::string::npos);
}

// Many clients with large requests under way at once hold more unread data than the
// daemon's read buffers: none of it is lost, and every client is answered in full.
TEST_P(DriverDaemonTest, LargeRequestsOfManyClientsAtOnceAreAllAnswered) {
    constexpr int kClients = 24;
    // The name fills the rest of the largest body allowed: together with the fixed part it makes
    // exactly kMaxBody bytes. No service has this name, so each client gets a short, known answer.
    const std::string class_name(wire::kMaxBody - sizeof(wire::HelloBody), 'x');
    std::vector<uint8_t> body;
    wire::append(body,
                 wire::HelloBody{wire::kMagic, iokit::kTransportVersion, wire::kRoleProbe, 0});
    body.insert(body.end(), class_name.begin(), class_name.end());
    std::vector<uint8_t> frame;
    // The header carries the body's length, so the body has to be complete before the frame is put
    // together.
    wire::append(frame, wire::Header{wire::kHello, uint32_t(body.size())});
    frame.insert(frame.end(), body.begin(), body.end());

    std::vector<int> sockets;
    for (int i = 0; i < kClients; ++i) {
        // Raw sockets are used because a normal client would send its whole greeting and wait for
        // the answer, while here all requests have to be unfinished at the same time.
        const int fd = wire::connect_unix(daemon_.socket_path());
        ASSERT_GE(fd, 0);
        sockets.push_back(fd);
    }
    // All but the last bytes first, while the daemon is stopped: when it goes on, every frame
    // is there to be read at once.
    const size_t held_back = 16;
    ASSERT_EQ(::kill(daemon_.pid(), SIGSTOP), 0);
    // Nobody reads while the daemon is stopped, so each frame has to fit into its socket's buffer.
    // MSG_NOSIGNAL turns a closed connection into a failed send instead of a signal that ends the
    // test.
    for (int fd : sockets)
        ASSERT_EQ(::send(fd, frame.data(), frame.size() - held_back, MSG_NOSIGNAL),
                  ssize_t(frame.size() - held_back));
    ASSERT_EQ(::kill(daemon_.pid(), SIGCONT), 0);
    ::usleep(50000);
    // By now the daemon has had time to read all 24 unfinished frames. The last 16 bytes complete
    // them one after another.
    for (int fd : sockets)
        ASSERT_EQ(::send(fd, frame.data() + frame.size() - held_back, held_back, MSG_NOSIGNAL),
                  ssize_t(held_back));
    for (int fd : sockets) {
        wire::Header header{};
        std::vector<uint8_t> reply;
        // Each socket must deliver one whole reply frame; a request whose data was lost would
        // leave its client without one.
        ASSERT_TRUE(wire::receive_frame(fd, header, reply));
        EXPECT_EQ(header.kind, wire::kHelloReply);
        wire::HelloReplyBody answer{};
        ASSERT_EQ(reply.size(), sizeof answer);
        std::memcpy(&answer, reply.data(), sizeof answer);
        EXPECT_EQ(answer.status, iokit::kr_not_found); // no such service, but answered
        ::close(fd);
    }
    // The fixture's own client, connected all along, is still served after the load.
    EXPECT_EQ(mouse_info().driver_version, 0x0300);
}

} // namespace
} // namespace qd::driver::test
