/*
 * Checks response blocks in three stages: building and reading them in memory, dumping them as
 * text, and sending whole sets through the driver fixture. A block travels in a transfer frame of
 * a four-byte length, a payload and a two-byte checksum; the payload is a 44-byte header, 16-byte
 * actions and then nested dataspace frames. The builders return the size they need even when the
 * buffer is null or short, so the helpers run them once to measure and again to write. The sending
 * tests depend on this too, because a set callback runs again when an area has to grow.
 */
#include "driver_fixture.h"

#include "qd_driver_api.h"
#include "qd_response_blocks.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Runs the builder with a null buffer to learn the size, then with a buffer of exactly that size.
// Both runs must return the same length, so the callable has to describe the same block each time.
template <typename Build> Bytes built(Build &&build) {
    uint32_t length = build(nullptr, 0);
    Bytes block(length);
    EXPECT_EQ(build(block.data(), length), length);
    return block;
}

// Removes the transfer frame first and then parses the payload inside it. The expectations do not
// stop the test, so after a bad frame the reader is still called, with a null payload. Callers
// keep the block alive while they use the view.
qd_response_block_view read_block(const Bytes &block) {
    uint32_t payload_length = 0;
    const uint8_t *payload =
        QDTransferValidate(block.data(), static_cast<uint32_t>(block.size()), &payload_length);
    EXPECT_NE(payload, nullptr);
    qd_response_block_view view{};
    EXPECT_TRUE(qd_read_response_block(payload, payload_length, &view));
    return view;
}

// The dump of a set, as text.
template <typename Dump> std::string dumped(Dump &&dump) {
    char *text = nullptr;
    size_t size = 0;
    // The stream keeps its text in a buffer it allocates and reports through text and size. Those
    // two can be relied on only after a flush or close, so the stream is closed before they are
    // read. The buffer outlives the stream and has to be freed here.
    FILE *out = open_memstream(&text, &size);
    dump(out);
    std::fclose(out);
    std::string result(text, size);
    std::free(text);
    return result;
}

// One click, one menu with two items, one URL with its dataspace.
void append_small_set(qdtransfer_block *request, void *) {
    // Each lambda receives the free tail of the request and its size and returns the length its
    // block needs, so the same code serves for measuring and for writing. With two actions this
    // block takes 6 + 44 + 2 * 16 = 82 bytes, the offset at which a later test finds block #2.
    qd_append_block(request, [](void *tail, uint32_t room) {
        return build_actlist_response_block(tail, room, 0, QD_BUTTON_LEFT, 0, false, click_actlist,
                                            2, "Click");
    });
    // The menu itself is one block whose item count is 2. Its items are the next two blocks, which
    // repeat the button and modifiers and differ from the menu by their menu index, 1 and 2, where
    // the menu has 0.
    qd_append_block(request, [](void *tail, uint32_t room) {
        return build_menu_response_block(tail, room, QD_MOD_SHIFT, QD_BUTTON_RIGHT, false, 2,
                                         "Menu");
    });
    qd_append_block(request, [](void *tail, uint32_t room) {
        return build_actlist_response_block(tail, room, QD_MOD_SHIFT, QD_BUTTON_RIGHT, 1, false,
                                            dclick_actlist, 4, "Double");
    });
    qd_append_block(request, [](void *tail, uint32_t room) {
        return build_actlist_response_block(tail, room, QD_MOD_SHIFT, QD_BUTTON_RIGHT, 2, false,
                                            home_page_actlist, 1, "Home");
    });
    // Static storage lets the lambda below use the array without capturing it. The length passed
    // is sizeof url - 1, so the 20 characters travel without their terminating zero.
    static const char url[] = "http://example.org/q";
    qd_append_block(request, [](void *tail, uint32_t room) {
        return build_dataspace_response_block(tail, room, 0, QD_BUTTON_PRESET1, 0, true,
                                              launch_url_actlist, 1, url, sizeof url - 1, 0,
                                              "Site");
    });
}

Bytes small_set_request() {
    // The first pass has no buffer and only adds up lengths; the second writes into a vector of
    // exactly that size. The final length is compared again because a second pass that needed more
    // room would leave an incomplete request.
    qdtransfer_block measure;
    QDTransferStartWithRequest(&measure, nullptr, 0, QD_REQ_SET_RESPONSE_DATA);
    append_small_set(&measure, nullptr);
    Bytes request(QDTransferEnd(&measure));
    qdtransfer_block block;
    QDTransferStartWithRequest(&block, request.data(), static_cast<uint32_t>(request.size()),
                               QD_REQ_SET_RESPONSE_DATA);
    append_small_set(&block, nullptr);
    EXPECT_EQ(QDTransferEnd(&block), request.size());
    return request;
}

} // namespace

TEST(ResponseBlockBuilders, SizesAndHeaders) {
    // With no actions and no dataspaces, the frame and header remain: 4 + 44 + 2 = 50 bytes. A
    // null list is accepted here together with a count of 0.
    Bytes nothing = built([](void *b, uint32_t c) {
        return build_actlist_response_block(b, c, 0, QD_BUTTON_B3, 0, false, nullptr, 0, "");
    });
    EXPECT_EQ(nothing.size(), 50u);
    EXPECT_EQ(read_block(nothing).header.num_actions, 0);

    Bytes click = built([](void *b, uint32_t c) {
        return build_actlist_response_block(b, c, QD_MOD_CMD, QD_BUTTON_LEFT, 7, false,
                                            click_actlist, 2, "Click");
    });
    EXPECT_EQ(click.size(), 82u);
    qd_response_block_view view = read_block(click);
    EXPECT_EQ(view.header.button_id, QD_BUTTON_LEFT);
    EXPECT_EQ(view.header.mods, QD_MOD_CMD);
    EXPECT_EQ(view.header.menu_index, 7);
    EXPECT_STREQ(view.header.name_str, "Click");
    EXPECT_EQ(view.header.short_cut, QD_NO_SHORTCUT);
    EXPECT_EQ(view.header.flags, QD_FLAG_NONE);
    // The reader numbers actions from 0, so index 1 is the second one, while the text dump numbers
    // them from 1.
    act_item second = qd_response_block_action(view, 1);
    EXPECT_EQ(second.act, QD_ACT_LEFT_UP);
    EXPECT_EQ(second.act_seq, QD_SEQ_RELEASE);
    EXPECT_EQ(second.next, 0u); // the link word travels as 0

    // The 40-character name is cut to its first 31 characters and still ends in a zero. The true
    // argument shows up as the global flag.
    Bytes long_name = built([](void *b, uint32_t c) {
        return build_actlist_response_block(b, c, 0, 0, 0, true, click_actlist, 2,
                                            "0123456789012345678901234567890123456789");
    });
    view = read_block(long_name);
    EXPECT_STREQ(view.header.name_str, "0123456789012345678901234567890");
    EXPECT_EQ(view.header.flags, QD_FLAG_GLOBAL);

    Bytes paste = built([](void *b, uint32_t c) {
        return build_dataspace_response_block(b, c, 0, QD_BUTTON_B4, 0, false, paste_text_actlist,
                                              1, "abc", 4, 0, "Paste");
    });
    // The last term is the nested dataspace frame: 6 bytes of framing, a 4-byte dataspace header
    // and the 4 data bytes of "abc" with its zero, 14 in all. The whole block is 80 bytes.
    EXPECT_EQ(paste.size(), 6u + 44 + 16 + 14);
    view = read_block(paste);
    EXPECT_EQ(view.header.num_dataspaces, 1);
    qd_dataspace_view ds{};
    ASSERT_TRUE(qd_response_block_dataspace(view, 0, &ds));
    EXPECT_EQ(ds.ds_length, 4);
    EXPECT_EQ(std::memcmp(ds.data, "abc", 4), 0);
    EXPECT_EQ(qd_response_block_action(view, 0).act, QD_ACT_PASTE_TEXT);
    // One dataspace means index 0 is the last valid one; an index equal to the count is refused.
    EXPECT_FALSE(qd_response_block_dataspace(view, 1, &ds));
}

TEST(ResponseBlockBuilders, PresetMenuBaseAndItems) {
    // For a menu block the true argument sets the combined preset flag, whereas the item blocks
    // further down, made by the action-list builder, get just the global flag from it.
    Bytes base = built(
        [](void *b, uint32_t c) { return build_menu_response_block(b, c, 0, 19, true, 3, ""); });
    qd_response_block_view view = read_block(base);
    EXPECT_EQ(view.header.menu_index, 0);
    EXPECT_EQ(view.header.flags, QD_FLAG_IS_PRESET);
    EXPECT_STREQ(view.header.name_str, "");
    ASSERT_EQ(view.header.num_actions, 1);
    act_item menu = qd_response_block_action(view, 0);
    EXPECT_EQ(menu.act, QD_ACT_POPUP_MENU);
    // The popup action carries the number of menu items in ch12, here 3.
    EXPECT_EQ(act_item_ch12(menu), 3);
    // The offset skips the 4-byte length word and the 44-byte header, then goes to byte 2 of the
    // first action.
    EXPECT_EQ(base[4 + 44 + 2], 3); // ch12 low byte first
    EXPECT_EQ(base[4 + 44 + 3], 0);

    // Items use menu indices from 1 up, as index 0 is taken by the menu block built above.
    for (uint8_t item = 1; item <= 3; ++item) {
        Bytes block = built([item](void *b, uint32_t c) {
            return build_actlist_response_block(b, c, 0, 19, item, true, rclick_actlist, 2, "It");
        });
        EXPECT_EQ(read_block(block).header.menu_index, item);
        EXPECT_EQ(read_block(block).header.flags, QD_FLAG_GLOBAL);
    }
}

TEST(ResponseBlockBuilders, ShortBuffersOnlyMeasureAndNeverOverrun) {
    const char data[] = "a text to paste";
    auto build = [&](void *b, uint32_t c) {
        return build_dataspace_response_block(b, c, 0, 3, 0, false, paste_text_actlist, 1, data,
                                              sizeof data, 0, "P");
    };
    // Here this is 6 + 44 + 16 for the block with its action, plus 6 + 4 + 16 for the dataspace,
    // 92 bytes.
    uint32_t needed = build(nullptr, 0);
    // The capacities end at different places in the 92-byte block: before anything, inside the
    // length word, inside the action, inside the dataspace, and one byte short of the whole.
    for (uint32_t capacity : {0u, 3u, 49u, 70u, needed - 1}) {
        // The buffer is larger than the capacity reported to the builder and filled with a marker,
        // so a write past the capacity changes a marker byte instead of going unnoticed. The full
        // size must be returned each time, since a caller uses it to allocate.
        Bytes buffer(needed + 8, 0xCC);
        EXPECT_EQ(build(buffer.data(), capacity), needed) << capacity;
        for (size_t i = capacity; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], 0xCC) << capacity << " " << i;
    }
    // Data longer than a dataspace can describe is cut to what it can.
    Bytes big(70000, 'x');
    // The data length is kept in 16 bits, so 65535 bytes is the most one dataspace can hold. The
    // returned size counts the shortened data plus 6 bytes of framing and the 4-byte header.
    uint32_t length = build_dataspace_block(nullptr, 0, big.data(), 70000, 0);
    EXPECT_EQ(length, 6u + 4 + 65535);
}

TEST(ResponseBlockBuilders, CannedListsAreLinkedArrays) {
    // One row per canned list. The act and ch12 values are those of its first item and last_seq is
    // that of its last; for a list of one, both describe the same item.
    struct Case {
        const act_item *list;
        size_t count;
        int16_t first_act;
        uint8_t last_seq;
        uint16_t ch12;
    };
    const Case cases[] = {
        {click_actlist, 2, QD_ACT_LEFT_DOWN, 2, 0},
        {rclick_actlist, 2, QD_ACT_RIGHT_DOWN, 2, 0},
        {dclick_actlist, 4, QD_ACT_LEFT_DOWN, 2, 0},
        {drag_actlist, 2, QD_ACT_LEFT_DOWN, 8, 0},
        {app_menu_actlist, 1, QD_ACT_APP_MENU, 1, 1},
        {home_page_actlist, 1, QD_ACT_HOME_PAGE, 1, 0},
        {scroll_up_actlist, 2, QD_ACT_SCROLL, 2, 8},
        {scroll_down_actlist, 2, QD_ACT_SCROLL, 2, 9},
        {mouse_scroll_actlist, 2, QD_ACT_SCROLL, 8, 4},
        {toggle_hscroll_actlist, 1, QD_ACT_SCROLL, 1, 0x10},
        {menu_action, 1, QD_ACT_POPUP_MENU, 1, 0},
        {paste_text_actlist, 1, QD_ACT_PASTE_TEXT, 2, 0},
        {launch_file_actlist, 1, QD_ACT_LAUNCH_FILE, 2, 0},
        {launch_url_actlist, 1, QD_ACT_LAUNCH_URL, 2, 0},
    };
    for (const Case &c : cases) {
        // The count comes from following the links, so it matches the array size only if the list
        // is linked through to its last item and ends there. The index in the next checks depends
        // on that.
        EXPECT_EQ(act_item_count(c.list), c.count) << c.first_act;
        EXPECT_EQ(c.list[0].act, c.first_act);
        EXPECT_EQ(c.list[c.count - 1].act_seq, c.last_seq) << c.first_act;
        EXPECT_EQ(act_item_ch12(c.list[0]), c.ch12) << c.first_act;
        EXPECT_EQ(c.list[0].mods, 0);
        EXPECT_EQ(c.list[0].extra_info, 0u);
    }
    // In a double click the first button-up already belongs to the press; only the fourth action
    // waits for the release. The table above looks at the first and last items and would miss a
    // wrong value here.
    EXPECT_EQ(dclick_actlist[1].act, QD_ACT_LEFT_UP);
    EXPECT_EQ(dclick_actlist[1].act_seq, QD_SEQ_PRESS);
}

TEST(ResponseBlockReaders, RejectIncompleteOrPaddedBlocks) {
    Bytes paste = built([](void *b, uint32_t c) {
        return build_dataspace_response_block(b, c, 0, 2, 0, false, paste_text_actlist, 1, "hi", 3,
                                              0, "P");
    });
    // Drops the length word and checksum of the outer frame, leaving what the reader takes: 44
    // header bytes, 16 for the action and 13 for the dataspace frame, 73 in all. Since the outer
    // checksum is gone, the edits below are judged by the structure checks alone.
    Bytes payload(paste.begin() + 4, paste.end() - 2);
    auto valid = [](const Bytes &p) {
        return qd_read_response_block(p.data(), static_cast<uint32_t>(p.size()), nullptr);
    };
    EXPECT_TRUE(valid(payload));

    Bytes extra = payload;
    extra.push_back(0);
    EXPECT_FALSE(valid(extra)) << "bytes after the last dataspace";
    // One byte less than the 44-byte header.
    Bytes cut(payload.begin(), payload.begin() + 43);
    EXPECT_FALSE(valid(cut)) << "short header";
    Bytes more_actions = payload;
    // Offset 40 holds the low byte of the action count. Nine actions would need 144 bytes, but 29
    // follow the header.
    more_actions[40] = 9;
    EXPECT_FALSE(valid(more_actions)) << "actions beyond the block";
    Bytes more_spaces = payload;
    // Offset 42 holds the low byte of the dataspace count. The single dataspace frame uses up the
    // payload, so nothing is left for a second.
    more_spaces[42] = 2;
    EXPECT_FALSE(valid(more_spaces)) << "a missing dataspace";
    // A dataspace block with a valid checksum whose ds_length says 2 but which carries 3.
    Bytes wrong_length(payload.begin(), payload.begin() + 44 + 16);
    // 13 bytes are the 4-byte length, the 4-byte dataspace header, 3 data bytes and the 2-byte
    // checksum. The frame is made with the transfer functions directly because the dataspace
    // builder would write a matching ds_length.
    uint8_t ds[13];
    qdtransfer_block block;
    QDTransferStart(&block, ds, sizeof ds);
    qd_dataspace_header header{0, 2};
    QDTransferAdd(&block, &header, sizeof header);
    QDTransferAdd(&block, "hi", 3);
    ASSERT_EQ(QDTransferEnd(&block), sizeof ds);
    // The 60 bytes kept from the good payload are the header and its action, so the replaced
    // dataspace is the only difference from the block accepted above.
    wrong_length.insert(wrong_length.end(), ds, ds + sizeof ds);
    EXPECT_FALSE(valid(wrong_length)) << "ds_length mismatch";
    // The dataspace reader reports failure as 0, the count of bytes it used, and here it is called
    // without a place for a result.
    EXPECT_EQ(qd_read_dataspace_block(ds, sizeof ds, nullptr), 0u);
}

TEST(ResponseBlockDumps, GoldenTextOfASmallSet) {
    Bytes request = small_set_request();
    // The dump takes the request with its frame and request code and shows the five blocks in the
    // order they were added.
    std::string text = dumped([&](FILE *out) {
        display_set_response_request(request.data(), static_cast<uint32_t>(request.size()), out);
    });
    // The text is compared whole, so a change in spacing, number base or line order fails the
    // test. Blocks, actions and dataspaces are numbered from 1, whereas ds_index is the stored
    // value and starts at 0. Data bytes are printed 16 to a line, so the 20-byte URL fills one
    // line and puts 4 bytes on the next. The act values are decimal; ch12, mods and extra_info are
    // hexadecimal.
    EXPECT_EQ(text, "    API code = 27\n"
                    "    Response Block #1:\n"
                    "        Button ID=0, Mods=0x0, Menuidx=0\n"
                    "        Response Name: Click\n"
                    "        Response Flags=0x0, Shortcut ID=255\n"
                    "        Num Actions=2, Num Dataspaces = 0\n"
                    "        Action #1: act=1, act_seq=1, ch12=0x0, mods=0x0, extra_info=0x0\n"
                    "        Action #2: act=2, act_seq=2, ch12=0x0, mods=0x0, extra_info=0x0\n"
                    "    Response Block #2:\n"
                    "        Button ID=1, Mods=0x1, Menuidx=0\n"
                    "        Response Name: Menu\n"
                    "        Response Flags=0x0, Shortcut ID=255\n"
                    "        Num Actions=1, Num Dataspaces = 0\n"
                    "        Action #1: act=8192, act_seq=1, ch12=0x2, mods=0x0, extra_info=0x0\n"
                    "    Response Block #3:\n"
                    "        Button ID=1, Mods=0x1, Menuidx=1\n"
                    "        Response Name: Double\n"
                    "        Response Flags=0x0, Shortcut ID=255\n"
                    "        Num Actions=4, Num Dataspaces = 0\n"
                    "        Action #1: act=1, act_seq=1, ch12=0x0, mods=0x0, extra_info=0x0\n"
                    "        Action #2: act=2, act_seq=1, ch12=0x0, mods=0x0, extra_info=0x0\n"
                    "        Action #3: act=1, act_seq=1, ch12=0x0, mods=0x0, extra_info=0x0\n"
                    "        Action #4: act=2, act_seq=2, ch12=0x0, mods=0x0, extra_info=0x0\n"
                    "    Response Block #4:\n"
                    "        Button ID=1, Mods=0x1, Menuidx=2\n"
                    "        Response Name: Home\n"
                    "        Response Flags=0x0, Shortcut ID=255\n"
                    "        Num Actions=1, Num Dataspaces = 0\n"
                    "        Action #1: act=20992, act_seq=1, ch12=0x0, mods=0x0, extra_info=0x0\n"
                    "    Response Block #5:\n"
                    "        Button ID=18, Mods=0x0, Menuidx=0\n"
                    "        Response Name: Site\n"
                    "        Response Flags=0x4, Shortcut ID=255\n"
                    "        Num Actions=1, Num Dataspaces = 1\n"
                    "        Action #1: act=32512, act_seq=2, ch12=0x0, mods=0x0, extra_info=0x0\n"
                    "        Dataspace #1: ds_index=0, ds_length=20\n"
                    "            < 68 74 74 70 3a 2f 2f 65 78 61 6d 70 6c 65 2e 6f \n"
                    "              72 67 2f 71  >\n");
}

TEST(ResponseBlockDumps, DamagedBlocksAreNamedAndTheDumpStops) {
    Bytes request = small_set_request();
    Bytes spoiled = request;
    // Changing one bit of the outer checksum makes the whole request unusable, so no block is
    // listed, though the blocks inside are intact.
    spoiled.back() ^= 1;
    EXPECT_EQ(dumped([&](FILE *out) {
                  display_set_response_request(spoiled.data(),
                                               static_cast<uint32_t>(spoiled.size()), out);
              }),
              "    Response request invalid\n");

    // A byte inside block #2 spoils its checksum: block #1 is shown, the walk stops at #2.
    Bytes set(request.begin() + 8, request.end() - 2);
    // Removing the length word and request code (8 bytes) and the checksum (2) leaves the bare
    // sequence of blocks. Block #1 takes 82 bytes, so offset 82 + 10 lies in the header of block
    // #2, past its length word: its length is still right and just its checksum fails.
    set[82 + 10] ^= 0x40;
    std::string text = dumped([&](FILE *out) {
        display_response_blocks(set.data(), static_cast<uint32_t>(set.size()), out);
    });
    EXPECT_EQ(text.find("    Response Block #1:\n"), 0u) << text;
    std::string tail = "    Response Block #2: <invalid>\n";
    ASSERT_GE(text.size(), tail.size());
    // The invalid line must be the very last text. The walk does not go on to block #3 even though
    // the length of block #2 could still be followed.
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

    uint8_t short_block[20] = {};
    EXPECT_EQ(dumped([&](FILE *out) { display_response_block(short_block, 20, out); }),
              "        Buffer length (20) less than block header size\n");

    // A header that promises more than the block holds, and a dataspace with slack.
    Bytes paste = built([](void *b, uint32_t c) {
        return build_dataspace_response_block(b, c, 0, 2, 0, false, paste_text_actlist, 1, "hi", 3,
                                              0, "P");
    });
    Bytes payload(paste.begin() + 4, paste.end() - 2);
    Bytes many_actions = payload;
    // The payload has 73 bytes, of which 29 remain after the header. Five actions need 5 * 16 =
    // 80, so the dump gives the remaining size in place of the actions.
    many_actions[40] = 5;
    text = dumped([&](FILE *out) {
        display_response_block(many_actions.data(), static_cast<uint32_t>(many_actions.size()),
                               out);
    });
    EXPECT_NE(text.find("        Remaining Buffer length (29) less than action list size\n"),
              std::string::npos)
        << text;

    Bytes padded = payload;
    // The three added bytes are too few for a transfer frame, so the second dataspace is invalid.
    // They are then reported as extra space, which shows that the dump continues to its final size
    // check after a bad dataspace.
    padded.insert(padded.end(), {1, 2, 3});
    padded[42] = 2; // a second dataspace that is not there
    text = dumped([&](FILE *out) {
        display_response_block(padded.data(), static_cast<uint32_t>(padded.size()), out);
    });
    EXPECT_NE(text.find("        Dataspace #1: ds_index=0, ds_length=3\n"
                        "            < 68 69  0  >\n"
                        "        Dataspace #2: <invalid>\n"
                        "        Extra space (3 bytes) in response block\n"),
              std::string::npos)
        << text;
}

// ---------------------------------------------------------------------------------------
// Sending sets to the driver

namespace {

// Context handed to the set callback. The call counter lets a test see how often the set was
// built, and the text sets the size of each response.
struct BigSet {
    int calls = 0;
    int blocks = 0;
    std::string text = std::string(9000, 'p');
};

// Eight paste-text responses of 9000 bytes each: more than one 64 KiB area.
void append_big_set(qdtransfer_block *request, void *context) {
    auto *set = static_cast<BigSet *>(context);
    // Counts each time the set is started, so a rebuild from the beginning shows as one more call.
    ++set->calls;
    for (uint8_t button = 6; button < 6 + 8; ++button) {
        // With the default text a block takes 6 + 44 + 16 + 6 + 4 + 9001 = 9077 bytes. Eight of
        // them make 72616, more than the 65536 of the starting area.
        qd_append_block(request, [&](void *tail, uint32_t room) {
            return build_dataspace_response_block(
                tail, room, 0, button, 0, false, paste_text_actlist, 1, set->text.c_str(),
                static_cast<uint32_t>(set->text.size() + 1), 0, "Paste");
        });
    }
}

} // namespace

using ResponseSets = DriverLinkTest;

TEST_F(ResponseSets, ALargeSetGrowsTheInputAreaAndIsRebuiltFromTheStart) {
    BigSet set;
    uint32_t request_length = 0, reply_length = 0;
    // The driver answers with the number of blocks it stored.
    EXPECT_EQ(QDSendResponseSet(append_big_set, &set, &request_length, &reply_length), 8);
    // The first call finds that the set does not fit the 64 KiB area; the second builds it again
    // from the first block in the grown one. Blocks written before the growth are not continued,
    // so a callback has to be repeatable.
    EXPECT_EQ(set.calls, 2);
    EXPECT_GT(request_length, 65536u);
    // The 72626 bytes needed lead to twice the starting size, not to an area of exactly that
    // length.
    EXPECT_EQ(qd_driver_input_area()->size, 131072u);
    // What the driver keeps is the whole set.
    for (uint8_t button = 6; button < 14; ++button) {
        uint32_t length = 0;
        int16_t result = 0;
        // What comes back is a framed block, so it goes through the same validation and parsing as
        // a locally built one. Button ids 6 to 13 are those used by the set callback.
        const uint8_t *block = GetSingleResponse(0, button, 0, &length, &result);
        ASSERT_NE(block, nullptr) << int(button);
        uint32_t payload_length = 0;
        const uint8_t *payload = QDTransferValidate(block, length, &payload_length);
        qd_response_block_view view;
        ASSERT_TRUE(qd_read_response_block(payload, payload_length, &view));
        qd_dataspace_view ds;
        // The ch12 of a paste action selects its dataspace, so the data is found through the
        // action and not by assuming index 0. The expected length is 9001, as the terminating zero
        // is stored too.
        ASSERT_TRUE(qd_response_block_dataspace(
            view, act_item_ch12(qd_response_block_action(view, 0)), &ds));
        EXPECT_EQ(ds.ds_length, set.text.size() + 1);
    }
    // Reading them all back needs a larger output area, which the request grows itself.
    uint32_t length = 0;
    int16_t result = 0;
    EXPECT_NE(GetResponses(6, 13, 0, 0, &length, &result), nullptr);
    EXPECT_GT(length, 65536u);
    EXPECT_EQ(qd_driver_output_area()->size, 131072u);
}

TEST_F(ResponseSets, AReplyThatDoesNotFitGrowsTheOutputAreaAndResends) {
    BigSet set;
    set.text = "short";
    // The request is small here, but 65530 data bytes with 4 bytes of length, 2 of result and 2 of
    // checksum come to 65538, just above the 65536 of the output area.
    reply_data_changes_by(65530);
    uint32_t request_length = 0, reply_length = 0;
    // The driver answers with the number of blocks it stored.
    EXPECT_EQ(QDSendResponseSet(append_big_set, &set, &request_length, &reply_length), 8);
    // Growing the output area means sending again, and the set is built anew for that. The input
    // area keeps its size because the request fitted from the start.
    EXPECT_EQ(set.calls, 2);
    EXPECT_EQ(qd_driver_output_area()->size, 131072u);
    EXPECT_EQ(qd_driver_input_area()->size, 65536u);
}

TEST_F(ResponseSets, FailuresEndTheProcedure) {
    // The driver's refusal of a malformed set.
    uint32_t request_length = 0, reply_length = 0;
    auto garbage = [](qdtransfer_block *request, void *) {
        // The length word says 7 but just 6 bytes are present, so the set holds an incomplete
        // block. The explicit count is needed because the string contains zero bytes.
        QDTransferAdd(request, "\7\0\0\0xx", 6);
    };
    int16_t status = QDSendResponseSet(garbage, nullptr, &request_length, &reply_length);
    EXPECT_LT(status, 0);
    // The reply itself is well formed and carries the driver's own negative result, which must
    // stay distinct from the code for a reply that cannot be validated.
    EXPECT_NE(status, QD_ERR_INVALID_REPLY);

    // An input area the driver will not make.
    auto huge = [](qdtransfer_block *request, void *) {
        // Asks for 64 MiB without supplying data. The space does not fit, so nothing is written,
        // yet the size still counts and makes the sender try to grow the area.
        QDTransferTakeSpace(request, 64u * 1024 * 1024);
    };
    // Captures the error output of the expected failure and throws it away, keeping it out of the
    // test log.
    testing::internal::CaptureStderr();
    EXPECT_EQ(QDSendResponseSet(huge, nullptr, &request_length, &reply_length),
              QD_ERR_INPUT_AREA_GROW);
    testing::internal::GetCapturedStderr();
    // The needed length is reported even though the request was never sent: length word, request
    // code, the 64 MiB and the checksum.
    EXPECT_EQ(request_length, 4u + 4 + 64 * 1024 * 1024 + 2);

    // An invalid reply to the set-response request.
    control({"fault", "bad-checksum"});
    EXPECT_EQ(QDSendResponseSet(append_small_set, nullptr, &request_length, &reply_length),
              QD_ERR_INVALID_REPLY);
    // The fault applies to one reply. The next send of the same set succeeds and returns 5, the
    // number of its blocks, so a failed exchange leaves the connection usable.
    EXPECT_EQ(QDSendResponseSet(append_small_set, nullptr, &request_length, &reply_length), 5);
}
