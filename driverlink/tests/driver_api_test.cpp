#include "driver_fixture.h"

#include "qd_driver_api.h"
#include "qd_response_blocks.h"

#include <array>
#include <cstring>
#include <vector>

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// A three-item list linked as the programs keep them.
std::array<act_item, 3> three_items() {
    std::array<act_item, 3> items{dclick_actlist[0], dclick_actlist[1], dclick_actlist[3]};
    act_item_set_ch12(items[1], 0x0105);
    items[2].mods = QD_MOD_CMD;
    act_item_link(items.data(), items.size());
    return items;
}

bool same_wire_bytes(const act_item &a, const act_item &b) {
    // Compares only the bytes before the next link. The link ties an item to its own array, so it
    // differs between a sent list and the one read back.
    return std::memcmp(&a, &b, offsetof(act_item, next)) == 0;
}

// Puts a two-item pop-up menu on the left button and plays it, so the driver has menu
// names to hand out.
void send_menu(qdtransfer_block *request) {
    // The menu itself goes in as menu index 0 and its items follow as 1 and 2, three blocks in
    // all. The empty string is the menu's title, which GetMenuNames later returns after the item
    // names.
    qd_append_block(request, [](void *tail, uint32_t room) {
        return build_menu_response_block(tail, room, 0, QD_BUTTON_B3, false, 2, "");
    });
    for (uint8_t item = 1; item <= 2; ++item)
        qd_append_block(request, [item](void *tail, uint32_t room) {
            return build_actlist_response_block(tail, room, 0, QD_BUTTON_B3, item, false,
                                                click_actlist, 2, item == 1 ? "One" : "Two");
        });
}

} // namespace

using DriverRequests = DriverLinkTest;

// The wire form holds 16 bytes per item and no links; the receiving side rebuilds the chain from
// the count. Three items make a request of 4 + 4 + 4 + 2 + 48 + 2 = 64 bytes.
TEST_F(DriverRequests, ActionListSettersSendKeyCountAndItemsInChainOrder) {
    auto items = three_items();
    EXPECT_GT(SetActionList(QD_MOD_SHIFT, QD_BUTTON_B4, items.data()), 0);
    // length word, code, key, count, 3 x 16, checksum
    EXPECT_EQ(request_length(), 4u + 4 + 4 + 2 + 48 + 2);
    const uint8_t *r = request_bytes();
    EXPECT_EQ(r[8], QD_BUTTON_B4); // key: button, modifiers, menu index
    EXPECT_EQ(r[9], QD_MOD_SHIFT);
    // Starts at -1 so that the 0 expected below must come from the request bytes.
    int16_t menu_index = -1;
    std::memcpy(&menu_index, r + 10, 2);
    EXPECT_EQ(menu_index, 0);

    EXPECT_EQ(GetActionListSize(QD_MOD_SHIFT, QD_BUTTON_B4), 3);
    std::array<act_item, 3> back{};
    EXPECT_GT(GetActionList(QD_MOD_SHIFT, QD_BUTTON_B4, back.data()), 0);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(same_wire_bytes(back[i], items[i])) << i;
    // The getter links the caller's array itself: each item points to its neighbour and the last
    // to null, ready to be walked as a chain.
    EXPECT_EQ(act_item_next(&back[0]), &back[1]);
    EXPECT_EQ(act_item_next(&back[1]), &back[2]);
    EXPECT_EQ(act_item_next(&back[2]), nullptr);

    // Starting at the second item sends the rest of the chain, two items, so the count follows the
    // links and not the array. The request shrinks by 16 bytes to 48.
    EXPECT_GT(SetMenuActionList(0, QD_BUTTON_B4, 2, items.data() + 1), 0);
    EXPECT_EQ(request_length(), 4u + 4 + 4 + 2 + 32 + 2);
    std::memcpy(&menu_index, request_bytes() + 10, 2);
    EXPECT_EQ(menu_index, 2);
    EXPECT_EQ(GetMenuActionListSize(0, QD_BUTTON_B4, 2), 2);
    std::array<act_item, 2> menu_back{};
    EXPECT_GT(GetMenuActionList(0, QD_BUTTON_B4, 2, menu_back.data()), 0);
    EXPECT_TRUE(same_wire_bytes(menu_back[0], items[1]));

    // The key has no modifiers, unlike the list stored above under shift. The request carries the
    // count and no items: 4 + 4 + 4 + 2 + 2 = 16 bytes.
    SetActionList(0, QD_BUTTON_B4, nullptr); // an empty list is a count of 0
    EXPECT_EQ(request_length(), 4u + 4 + 4 + 2 + 2);
    EXPECT_EQ(GetActionListSize(0, QD_BUTTON_B4), 0);
}

TEST_F(DriverRequests, ActionNamesRoundTrip) {
    action_list_info info{};
    std::strcpy(info.name_str, "Copy");
    info.short_cut = QD_NO_SHORTCUT;
    info.flags = QD_FLAG_GLOBAL;
    ASSERT_GT(SetActionList(0, QD_BUTTON_PRESET1, click_actlist), 0);
    EXPECT_GT(SetActionName(0, QD_BUTTON_PRESET1, 0, &info), 0);
    // The 36 bytes are the whole name record, sent at fixed size however short the name is: 50
    // bytes in all for "Copy".
    EXPECT_EQ(request_length(), 4u + 4 + 4 + 36 + 2);
    action_list_info back{};
    EXPECT_GE(GetActionName(0, QD_BUTTON_PRESET1, 0, &back), 0);
    EXPECT_STREQ(back.name_str, "Copy");
    EXPECT_EQ(back.flags, QD_FLAG_GLOBAL);
}

TEST_F(DriverRequests, MalformedGetterRepliesAreRejected) {
    auto items = three_items();
    ASSERT_GT(SetActionList(0, QD_BUTTON_B3, items.data()), 0);

    // Count 3 but 40 data bytes.
    std::array<act_item, 3> untouched{};
    // The marker shows whether a rejected reply touched the caller's array. The reply is checked
    // before the copy, so not even the items that arrived complete are written.
    std::memset(untouched.data(), 0xEE, sizeof untouched);
    auto list = untouched;
    reply_data_changes_by(-10);
    EXPECT_EQ(GetActionList(0, QD_BUTTON_B3, list.data()), QD_ERR_TRANSPORT);
    EXPECT_EQ(std::memcmp(list.data(), untouched.data(), sizeof list), 0);

    // A data item shorter than asked for.
    uint32_t speed = 250;
    ASSERT_GT(QDAccessGlobalData(QD_GDATA_CHORD_SPEED, QD_DATA_WRITE, &speed, 4), 0);
    uint32_t read_back = 0xDEADBEEF;
    reply_data_changes_by(-2);
    // Two bytes arrive where four were asked for, and nothing is copied; the marker in read_back
    // survives.
    EXPECT_EQ(QDAccessGlobalData(QD_GDATA_CHORD_SPEED, QD_DATA_READ, &read_back, 4), 0);
    EXPECT_EQ(read_back, 0xDEADBEEF);
    // The short reply also returned 0, which this check would accept, so the value read back is
    // what proves the read worked.
    EXPECT_GE(QDAccessGlobalData(QD_GDATA_CHORD_SPEED, QD_DATA_READ, &read_back, 4), 0);
    EXPECT_EQ(read_back, 250u);

    // A name record that is not 36 bytes.
    action_list_info info{};
    // One byte too many is refused like one too few, because the record has a fixed size.
    reply_data_changes_by(1);
    EXPECT_EQ(GetActionName(0, QD_BUTTON_B3, 0, &info), 0);

    // A mouse record longer than ours: only 180 bytes are copied.
    std::array<uint8_t, 200> record;
    // The 20 bytes beyond the 180-byte record act as a guard: a copy that trusted the reply's
    // length would overwrite them.
    record.fill(0xAA);
    reply_data_changes_by(20);
    EXPECT_GE(GetMouseInfo(reinterpret_cast<mouse_version_info *>(record.data())), 0);
    EXPECT_EQ(record[180], 0xAA);
    EXPECT_EQ(record[199], 0xAA);
    mouse_version_info mouse{};
    mouse.info_size = sizeof mouse;
    EXPECT_GE(GetMouseInfo(&mouse), 0);
    EXPECT_EQ(mouse.driver_version, QD_DRIVER_INTERFACE_VERSION);
    EXPECT_EQ(mouse.driver_revision, QD_DRIVER_INTERFACE_REVISION);
    EXPECT_EQ(std::memcmp(record.data(), &mouse, 8), 0);

    // A reply whose checksum is wrong is no reply.
    control({"fault", "bad-checksum"});
    // Both start at 77 so that the zeros below prove they were written. The result is 0 even
    // though the reply was dropped, so the null pointer is what tells the caller of the failure.
    uint32_t reply_length = 77;
    int16_t result = 77;
    EXPECT_EQ(MakeSimpleTransferRequest3(QD_REQ_GET_ACTION_LIST_SIZE, "\2\0\0\0", 4, nullptr, 0,
                                         nullptr, 0, &reply_length, &result),
              nullptr);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(reply_length, 0u);
    // The earlier fault was used up by one reply, so it is armed again. The list on this button
    // still has three items; the 0 comes from the dropped reply.
    control({"fault", "bad-checksum"});
    EXPECT_EQ(GetActionListSize(0, QD_BUTTON_B3), 0);
}

TEST_F(DriverRequests, UnusedRequestBytesAreZeroAndArgumentsLandInPlace) {
    int16_t index = AllocateSpace(12, QD_ALLOC_GLOBAL_SPACE);
    ASSERT_GE(index, 0);
    // The pointer is used again for the later requests, since each is built at the start of the
    // same input area.
    const uint8_t *r = request_bytes() + 8; // after length word and code
    int16_t fields[2];
    std::memcpy(fields, r, 4);
    EXPECT_EQ(fields[0], QD_ALLOC_GLOBAL_SPACE);
    EXPECT_EQ(fields[1], 12);
    EXPECT_EQ(std::memcmp(r + 4, "\0\0\0\0", 4), 0);

    EXPECT_EQ(GetDataSize(index), 12);
    std::memcpy(fields, r, 4);
    EXPECT_EQ(fields[0], index);
    // Bytes 2 and 3 held the 12 of the previous request, so zeros here prove that the argument
    // bytes are cleared for each request.
    EXPECT_EQ(std::memcmp(r + 2, "\0\0\0\0\0\0", 6), 0);

    uint8_t scroll[2] = {0x08, 0};
    EXPECT_GT(QDAccessGlobalData(QD_GDATA_SCROLL_FLAGS, QD_DATA_WRITE, scroll, 2), 0);
    uint32_t length = 0;
    std::memcpy(&length, r, 4);
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(r[4], QD_GDATA_SCROLL_FLAGS);
    EXPECT_EQ(r[5], 0); // item index is 16 bits
    EXPECT_EQ(r[6], QD_DATA_WRITE);
    EXPECT_EQ(r[7], 0);
    // 4 + 4 + 8 + 2 + 2 = 20 bytes: length word, code, the eight argument bytes checked above, the
    // two data bytes and the checksum.
    EXPECT_EQ(request_length(), 4u + 4 + 8 + 2 + 2);

    DeallocateSpace(index);
    // A freed index is answered with a negative size, which sets it apart from a space that
    // exists.
    EXPECT_LT(GetDataSize(index), 0);
}

TEST_F(DriverRequests, DataSpacesAreReadAndWrittenAtTheClampedLength) {
    int16_t index = AllocateSpace(6, QD_ALLOC_GLOBAL_SPACE);
    ASSERT_GE(index, 0);
    // The third argument is 0 for a write and 1 for a read. The length used is the smaller of the
    // requested length and the limit: 6 and 100 give 6, which is "hello" with its NUL.
    EXPECT_NE(QDAccessData(index, 6, 0, const_cast<char *>("hello"), 100), nullptr);
    char text[8] = "xxxxxxx";
    EXPECT_NE(QDAccessData(index, 6, 1, text, 100), nullptr);
    EXPECT_STREQ(text, "hello");

    // Clamped to 6 bytes although 200 were asked for.
    std::memset(text, 'x', sizeof text);
    EXPECT_NE(QDAccessData(index, 200, 1, text, 6), nullptr);
    EXPECT_STREQ(text, "hello");
    // The request itself carries the clamped length at offset 10, so the driver is never asked for
    // more than the buffer holds.
    uint16_t sent_length = 0;
    std::memcpy(&sent_length, request_bytes() + 10, 2);
    EXPECT_EQ(sent_length, 6);

    // A reply one byte short is neither copied nor handed out.
    std::memset(text, 'x', sizeof text);
    reply_data_changes_by(-1);
    EXPECT_EQ(QDAccessData(index, 6, 1, text, 6), nullptr);
    EXPECT_EQ(text[0], 'x');
    // Nor is what the driver answers when it refuses the read.
    DeallocateSpace(index);
    EXPECT_EQ(QDAccessData(index, 6, 1, text, 6), nullptr);
    // With a null buffer there is nothing to copy into, so the returned pointer alone reports the
    // refusal.
    EXPECT_EQ(QDAccessData(index, 6, 1, nullptr, 6), nullptr);
    EXPECT_EQ(text[0], 'x');
}

TEST_F(DriverRequests, ApplicationSetNames) {
    char label[QD_APP_NAME_CAPACITY];
    char name[QD_APP_NAME_CAPACITY];
    std::strcpy(label, "junk");
    EXPECT_EQ(GetAppName(0, label, name), 1); // the default set
    EXPECT_STRNE(label, "junk");

    ASSERT_EQ(CurrentEditApp("Writing", "TextEdit"), 1);
    EXPECT_EQ(GetAppName(1, label, name), 1);
    EXPECT_STREQ(label, "Writing");
    EXPECT_STREQ(name, "TextEdit");
    std::strcpy(label, "");
    // The name still holds "TextEdit" from the call before and selects the set; the label was
    // emptied, so "Writing" can only come from the reply.
    EXPECT_EQ(QueryEditApp(label, name), 1);
    EXPECT_STREQ(label, "Writing");

    // Only the label and its NUL, nothing after it.
    ASSERT_EQ(CurrentEditApp("Finder", ""), 1);
    reply_data_changes_by(-1);
    std::strcpy(label, "kept");
    // Both strings must be complete before either is copied: the label arrived whole, yet the
    // caller's label stays "kept".
    EXPECT_EQ(GetAppName(2, label, name), 0);
    EXPECT_STREQ(label, "kept");
    EXPECT_EQ(GetAppName(2, label, name), 1);
    EXPECT_STREQ(label, "Finder");

    EXPECT_EQ(GetAppName(9, label, name), 0); // no such set
    EXPECT_GT(DeleteAppName("TextEdit"), 0);
    // Deleting a set moves the later ones down: "Finder", set 2 until now, answers as set 1. An
    // index kept across a deletion may therefore name another set.
    EXPECT_EQ(GetAppName(1, label, name), 1);
    EXPECT_STREQ(label, "Finder");
}

// A new set plays what the default set plays until it is told otherwise, and is a copy:
// changing one leaves the other alone.
TEST_F(DriverRequests, ANewApplicationSetStartsAsTheDefaultSet) {
    const auto items = three_items();
    ASSERT_EQ(SetActionList(0, QD_BUTTON_LEFT, const_cast<act_item *>(items.data())), 3);
    uint8_t scrolling[QD_ADATA_SCROLL_SETTINGS_LEN] = {3, 0, 0x12, 0x34};
    ASSERT_GT(QDAccessAppData(QD_ADATA_SCROLL_SETTINGS, QD_DATA_WRITE, scrolling, sizeof scrolling),
              0);

    ASSERT_EQ(CurrentEditApp("Writing", "TextEdit"), 1);
    std::vector<act_item> got(QD_MAX_ACTIONS);
    ASSERT_EQ(GetActionList(0, QD_BUTTON_LEFT, got.data()), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(same_wire_bytes(got[i], items[i])) << "item " << i;
    uint8_t read_back[QD_ADATA_SCROLL_SETTINGS_LEN]{};
    ASSERT_GT(QDAccessAppData(QD_ADATA_SCROLL_SETTINGS, QD_DATA_READ, read_back, sizeof read_back),
              0);
    EXPECT_EQ(std::memcmp(read_back, scrolling, sizeof scrolling), 0);

    act_item right = act_item_make(QD_ACT_RIGHT_DOWN, QD_SEQ_PRESS);
    act_item_link(&right, 1);
    ASSERT_EQ(SetActionList(0, QD_BUTTON_LEFT, &right), 1);
    ASSERT_EQ(CurrentEditApp("", ""), 1);
    EXPECT_EQ(GetActionList(0, QD_BUTTON_LEFT, got.data()), 3)
        << "the default set changed with the copy";
}

TEST_F(DriverRequests, MenuNamesOfAPendingMenu) {
    uint16_t count = 0, second = 0;
    char names[4][QD_MENU_NAME_SIZE];
    uint16_t first = 0;
    // Without a pending menu one call gives 0 and the other a negative code, so the two failures
    // need different tests in a caller.
    EXPECT_EQ(CheckMenuSize(&count, &second), 0); // no menu pending
    EXPECT_LT(GetMenuNames(4, names, &first, &second), 0);

    uint32_t request_length = 0, reply_length = 0;
    ASSERT_GE(QDSendResponseSet([](qdtransfer_block *r, void *) { send_menu(r); }, nullptr,
                                &request_length, &reply_length),
              0);
    // Sending the responses only stores them; the click on button 2 is what makes the menu
    // pending.
    control({"click", "2"});

    // The driver hands out one name more than the menu shows: the menu's own title.
    EXPECT_EQ(CheckMenuSize(&count, &second), 1);
    EXPECT_EQ(count, 3);
    reply_data_changes_by(1);
    EXPECT_EQ(CheckMenuSize(&count, &second), 0);

    // The return value is the number of names written, here the two items and the title; the array
    // has room for four.
    EXPECT_EQ(GetMenuNames(4, names, &first, &second), 3);
    EXPECT_STREQ(names[0], "One");
    EXPECT_STREQ(names[1], "Two");
    EXPECT_STREQ(names[2], "");
    reply_data_changes_by(1);
    EXPECT_EQ(GetMenuNames(4, names, &first, &second), QD_ERR_MALFORMED_MENU_NAMES);
    reply_data_changes_by(-8);
    // One byte more and eight bytes less both break the match between the data length and three
    // whole names, and both give the code for a malformed reply.
    EXPECT_EQ(GetMenuNames(4, names, &first, &second), QD_ERR_MALFORMED_MENU_NAMES);
    // The driver's own refusal comes back as it is.
    int16_t refused = GetMenuNames(1, names, &first, &second);
    EXPECT_LT(refused, 0);
    EXPECT_NE(refused, QD_ERR_MALFORMED_MENU_NAMES);

    EXPECT_GE(ExecuteMenuItems(1), 0);
}

TEST_F(DriverRequests, ResponsesComeBackAsBlocks) {
    ASSERT_GE(QDSendResponseSet([](qdtransfer_block *r, void *) { send_menu(r); }, nullptr, nullptr,
                                nullptr),
              0);
    uint32_t length = 0;
    int16_t result = -1;
    const uint8_t *full = GetFullResponse(0, QD_BUTTON_B3, &length, &result);
    ASSERT_NE(full, nullptr);
    EXPECT_EQ(result, 0);
    int blocks = 0;
    qdtransfer_walker walker;
    QDTransferWalkStart(&walker, full, length);
    uint32_t payload_length = 0;
    // The walk stops without an error at the first block that fails its check, so the block count
    // after the loop is needed to notice a damaged or missing one.
    while (const uint8_t *payload = QDTransferWalkNext(&walker, &payload_length)) {
        qd_response_block_view view;
        ASSERT_TRUE(qd_read_response_block(payload, payload_length, &view));
        // The number of blocks seen so far doubles as the expected index: 0 for the menu, then 1
        // and 2 for its items.
        EXPECT_EQ(view.header.menu_index, blocks);
        ++blocks;
    }
    EXPECT_EQ(blocks, 3);

    const uint8_t *single = GetSingleResponse(0, QD_BUTTON_B3, 2, &length, &result);
    ASSERT_NE(single, nullptr);
    uint32_t single_payload = 0;
    // The single response comes with its own frame, so it is validated with the returned length as
    // capacity before its payload is read.
    const uint8_t *payload = QDTransferValidate(single, length, &single_payload);
    qd_response_block_view view;
    ASSERT_TRUE(qd_read_response_block(payload, single_payload, &view));
    EXPECT_STREQ(view.header.name_str, "Two");

    const uint8_t *set = GetResponses(0, 23, 0, 0, &length, &result);
    EXPECT_NE(set, nullptr);
    EXPECT_GT(length, 0u);
}
