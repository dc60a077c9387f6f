/*
 * Serializes button responses into transfer blocks, reads and dumps them, and drives the exchange
 * that hands a set of them to the driver. A builder opens a writer, appends the 44-byte header,
 * then the actions, then the dataspace if there is one, and closes the writer last, because
 * closing computes the checksum over everything before it. The header announces the counts, so
 * what follows has to match them. The readers take a payload whose framing has already been
 * checked and walk it by those same counts. The dumps follow the same path but print what they can
 * of a damaged block.
 */
#include "qd_response_blocks.h"

#include "qd_driver_api.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace {

// The 16-bit ch12 is split low byte first, so 0x0102 is stored as 0x02, 0x01 whatever the
// machine's byte order. The link word tells a continued list from its last entry, so a list must
// pass true for every entry but the last.
constexpr act_item canned(int16_t act, uint8_t act_seq, uint16_t ch12, bool more) {
    return act_item{0,
                    {static_cast<uint8_t>(ch12 & 0xFF), static_cast<uint8_t>(ch12 >> 8)},
                    act_seq,
                    0,
                    act,
                    0,
                    more ? QD_ACT_LINK_FOLLOWS : QD_ACT_LINK_END};
}

// Appends `count` actions; their link words mean nothing on the wire and go out as 0.
void add_actions(qdtransfer_block *writer, const act_item *actions, uint16_t count) {
    for (uint16_t i = 0; i < count; ++i) {
        // Zeroed first, so a null array still yields `count` blank actions and the block keeps the
        // size its header announces.
        act_item item{};
        if (actions)
            item = actions[i];
        item.next = 0;
        QDTransferAdd(writer, &item, sizeof item);
    }
}

// Shared by the action-list and dataspace builders. The menu builder picks its own flag, so do not
// route it through here.
uint16_t response_flags(bool preset) {
    return preset ? QD_FLAG_GLOBAL : QD_FLAG_NONE;
}

// Copies a record out of unaligned bytes. The caller must already have checked that sizeof(T)
// bytes are there, and T has to be trivially copyable.
template <typename T> T load(const uint8_t *p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

} // namespace

const act_item click_actlist[2] = {
    canned(QD_ACT_LEFT_DOWN, QD_SEQ_PRESS, 0, true),
    canned(QD_ACT_LEFT_UP, QD_SEQ_RELEASE, 0, false),
};
const act_item rclick_actlist[2] = {
    canned(QD_ACT_RIGHT_DOWN, QD_SEQ_PRESS, 0, true),
    canned(QD_ACT_RIGHT_UP, QD_SEQ_RELEASE, 0, false),
};
// Both releases are left-up actions, but only the last one carries the release sequence; the one
// in the middle keeps the press sequence.
const act_item dclick_actlist[4] = {
    canned(QD_ACT_LEFT_DOWN, QD_SEQ_PRESS, 0, true),
    canned(QD_ACT_LEFT_UP, QD_SEQ_PRESS, 0, true),
    canned(QD_ACT_LEFT_DOWN, QD_SEQ_PRESS, 0, true),
    canned(QD_ACT_LEFT_UP, QD_SEQ_RELEASE, 0, false),
};
const act_item drag_actlist[2] = {
    canned(QD_ACT_LEFT_DOWN, QD_SEQ_PRESS, 0, true),
    canned(QD_ACT_LEFT_UP, QD_SEQ_LATCH_RELEASE, 0, false),
};
const act_item app_menu_actlist[1] = {canned(QD_ACT_APP_MENU, QD_SEQ_PRESS, 1, false)};
const act_item home_page_actlist[1] = {canned(QD_ACT_HOME_PAGE, QD_SEQ_PRESS, 0, false)};
const act_item scroll_up_actlist[2] = {
    canned(QD_ACT_SCROLL, QD_SEQ_PRESS, QD_SCROLL_UP, true),
    canned(QD_ACT_SCROLL, QD_SEQ_RELEASE, QD_SCROLL_UP, false),
};
const act_item scroll_down_actlist[2] = {
    canned(QD_ACT_SCROLL, QD_SEQ_PRESS, QD_SCROLL_DOWN, true),
    canned(QD_ACT_SCROLL, QD_SEQ_RELEASE, QD_SCROLL_DOWN, false),
};
const act_item mouse_scroll_actlist[2] = {
    canned(QD_ACT_SCROLL, QD_SEQ_PRESS, QD_SCROLL_MOUSE_SCROLL, true),
    canned(QD_ACT_SCROLL, QD_SEQ_LATCH_RELEASE, QD_SCROLL_MOUSE_SCROLL, false),
};
const act_item toggle_hscroll_actlist[1] = {
    canned(QD_ACT_SCROLL, QD_SEQ_PRESS, QD_SCROLL_TOGGLE_HORIZONTAL, false)};
const act_item menu_action[1] = {canned(QD_ACT_POPUP_MENU, QD_SEQ_PRESS, 0, false)};
const act_item paste_text_actlist[1] = {canned(QD_ACT_PASTE_TEXT, QD_SEQ_RELEASE, 0, false)};
const act_item launch_file_actlist[1] = {canned(QD_ACT_LAUNCH_FILE, QD_SEQ_RELEASE, 0, false)};
const act_item launch_url_actlist[1] = {canned(QD_ACT_LAUNCH_URL, QD_SEQ_RELEASE, 0, false)};

// ---------------------------------------------------------------------------------------
// Builders

void add_response_block_header(qdtransfer_block *writer, uint8_t mods, uint8_t button_id,
                               uint8_t menu_index, const char *name, uint16_t flags,
                               uint8_t short_cut, uint16_t num_actions, uint16_t num_dataspaces) {
    // Zeroing covers the reserved byte and the unused end of the name, so equal arguments give
    // equal bytes and an equal checksum.
    qd_response_block_header header{};
    header.button_id = button_id;
    header.mods = mods;
    header.menu_index = menu_index;
    // At most 31 bytes: the zeroed header keeps the terminator.
    if (name)
        std::memcpy(header.name_str, name, ::strnlen(name, sizeof header.name_str - 1));
    header.short_cut = short_cut;
    header.flags = flags;
    // These counts are promises: the caller has to append exactly this many actions and dataspace
    // blocks next, or qd_read_response_block rejects the result.
    header.num_actions = num_actions;
    header.num_dataspaces = num_dataspaces;
    QDTransferAdd(writer, &header, sizeof header);
}

// For the two actions of click_actlist the writer's offset goes from 4 to 48 after the header, 80
// after the actions and 82 after the checksum. The same 82 comes back when the buffer is null or
// too short, so a result above `capacity` means the block is incomplete.
uint32_t build_actlist_response_block(void *buffer, uint32_t capacity, uint8_t mods,
                                      uint8_t button_id, uint8_t menu_index, bool preset,
                                      const act_item *actions, uint16_t count, const char *name) {
    qdtransfer_block block;
    QDTransferStart(&block, buffer, capacity);
    add_response_block_header(&block, mods, button_id, menu_index, name, response_flags(preset),
                              QD_NO_SHORTCUT, count, 0);
    add_actions(&block, actions, count);
    return QDTransferEnd(&block);
}

uint32_t build_menu_response_block(void *buffer, uint32_t capacity, uint8_t mods, uint8_t button_id,
                                   bool preset, uint16_t item_count, const char *name) {
    // The canned entry is a shared constant, so the item count goes into a local copy.
    act_item action = menu_action[0];
    act_item_set_ch12(action, item_count);
    qdtransfer_block block;
    QDTransferStart(&block, buffer, capacity);
    add_response_block_header(&block, mods, button_id, 0, name,
                              preset ? QD_FLAG_IS_PRESET : QD_FLAG_NONE, QD_NO_SHORTCUT, 1, 0);
    add_actions(&block, &action, 1);
    return QDTransferEnd(&block);
}

uint32_t build_dataspace_block(void *buffer, uint32_t capacity, const void *data,
                               uint32_t data_length, uint16_t ds_index) {
    // QDTransferAdd reserves room for a null source without filling it, so a null pointer is
    // turned into an empty dataspace instead.
    if (!data)
        data_length = 0;
    // Clamping has to come before the narrowing: 70000 bytes become 65535, where a bare cast would
    // announce 4464.
    qd_dataspace_header header{ds_index,
                               static_cast<uint16_t>(std::min(data_length, QD_DATASPACE_MAX_DATA))};
    qdtransfer_block block;
    QDTransferStart(&block, buffer, capacity);
    QDTransferAdd(&block, &header, sizeof header);
    // Uses the clamped length from the header, which keeps ds_length equal to the bytes that
    // follow, as qd_read_dataspace_block demands.
    QDTransferAdd(&block, data, header.ds_length);
    return QDTransferEnd(&block);
}

// Nests a complete dataspace block, with its own length and checksum, inside the response block.
// One action and 10 data bytes take 44 + 16 + 20 bytes of payload, where 20 is 4 + 4 + 10 + 2, and
// 86 with the outer framing. The header announces one dataspace even when `data` is null, and an
// empty one is then written.
uint32_t build_dataspace_response_block(void *buffer, uint32_t capacity, uint8_t mods,
                                        uint8_t button_id, uint8_t menu_index, bool preset,
                                        const act_item *actions, uint16_t count, const void *data,
                                        uint32_t data_length, uint16_t ds_index, const char *name) {
    qdtransfer_block block;
    QDTransferStart(&block, buffer, capacity);
    add_response_block_header(&block, mods, button_id, menu_index, name, response_flags(preset),
                              QD_NO_SHORTCUT, count, 1);
    add_actions(&block, actions, count);
    // The inner block is built directly in the outer writer's free tail. If no room is left the
    // tail is null and the inner builder just measures, yet its length still counts towards the
    // outer total.
    qd_append_block(&block, [&](void *tail, uint32_t available) {
        return build_dataspace_block(tail, available, data, data_length, ds_index);
    });
    return QDTransferEnd(&block);
}

// ---------------------------------------------------------------------------------------
// Readers

uint32_t qd_read_dataspace_block(const uint8_t *block, uint32_t capacity, qd_dataspace_view *out) {
    uint32_t payload_length = 0;
    const uint8_t *payload = QDTransferValidate(block, capacity, &payload_length);
    if (!payload || payload_length < sizeof(qd_dataspace_header))
        return 0;
    auto header = load<qd_dataspace_header>(payload);
    // The length in the header and the framing must agree exactly: 10 data bytes need a payload of
    // 14. Neither a cut nor a padded dataspace passes.
    if (header.ds_length != payload_length - sizeof header)
        return 0;
    if (out)
        *out = qd_dataspace_view{header.ds_index, header.ds_length, payload + sizeof header};
    // This is the framed length, not the payload length, so callers can add it to their offset. A
    // validated block has a nonzero length, which leaves 0 free to mean failure.
    return QDTransferBlockLength(block);
}

bool qd_read_response_block(const uint8_t *payload, uint32_t length, qd_response_block_view *out) {
    if (!payload || length < QD_RESPONSE_HEADER_SIZE)
        return false;
    auto header = load<qd_response_block_header>(payload);
    uint32_t remaining = length - QD_RESPONSE_HEADER_SIZE;
    // At most 16 x 65535 = 1048560, so the product cannot overflow 32 bits.
    uint32_t action_bytes = QD_ACT_ITEM_SIZE * header.num_actions;
    if (remaining < action_bytes)
        return false;
    const uint8_t *dataspaces = payload + QD_RESPONSE_HEADER_SIZE + action_bytes;
    uint32_t dataspaces_length = remaining - action_bytes;
    uint32_t offset = 0;
    // An accepted step never exceeds the capacity passed in, so `offset` stays within
    // dataspaces_length and the subtraction cannot wrap.
    for (uint16_t i = 0; i < header.num_dataspaces; ++i) {
        uint32_t step =
            qd_read_dataspace_block(dataspaces + offset, dataspaces_length - offset, nullptr);
        if (step == 0)
            return false;
        offset += step;
    }
    // Bytes left after the last announced dataspace make the block invalid. With num_dataspaces =
    // 0 this requires the payload to end right after the actions.
    if (offset != dataspaces_length)
        return false;
    // The header is copied but the pointers refer to the caller's payload, which must outlive the
    // view. On failure `out` is left untouched.
    if (out)
        *out = qd_response_block_view{header, payload + QD_RESPONSE_HEADER_SIZE, dataspaces,
                                      dataspaces_length};
    return true;
}

// For i = 2 the copy starts 32 bytes into the actions.
act_item qd_response_block_action(const qd_response_block_view &view, uint16_t i) {
    return load<act_item>(view.actions + QD_ACT_ITEM_SIZE * i);
}

bool qd_response_block_dataspace(const qd_response_block_view &view, uint16_t ds_index,
                                 qd_dataspace_view *out) {
    uint32_t offset = 0;
    for (uint16_t i = 0; i < view.header.num_dataspaces; ++i) {
        // Dataspaces vary in length and have no offset table, so finding one means stepping
        // through its predecessors, checking the checksum of each again.
        qd_dataspace_view dataspace{};
        uint32_t step = qd_read_dataspace_block(view.dataspaces + offset,
                                                view.dataspaces_length - offset, &dataspace);
        if (step == 0)
            return false;
        // The first match wins if two dataspaces share an index.
        if (dataspace.ds_index == ds_index) {
            if (out)
                *out = dataspace;
            return true;
        }
        offset += step;
    }
    return false;
}

// ---------------------------------------------------------------------------------------
// Sending a response set

int16_t QDSendResponseSet(qd_response_set_appender append, void *context, uint32_t *requestLength,
                          uint32_t *replyLength) {
    uint32_t request_length = 0;
    uint32_t reply_length = 0;
    int16_t status = 0;
    // A pass builds the whole request anew. One that did not fit was merely counted past the end
    // of the area, so there is nothing complete to resume from.
    for (;;) {
        qdtransfer_block request;
        uint32_t capacity = 0;
        // Must run in every pass, since both the writer and the capacity have to reflect an area
        // that may just have grown.
        SetResponseDataStart(&request, &capacity);
        if (!qd_driver_is_connected()) {
            status = QD_ERR_NOT_CONNECTED;
            break;
        }
        if (append)
            append(&request, context);
        request_length = QDTransferEnd(&request);
        // The writer counts bytes that did not fit, so this length is the exact size needed. With
        // a capacity of 4096 and a request of 5000, the area is resized to 5000 and the request
        // rebuilt before anything is sent.
        if (request_length > capacity) {
            // The resize call takes an int, so larger lengths are refused before the cast. A
            // writer whose offset saturated at the 32-bit maximum ends here too.
            if (request_length > static_cast<uint32_t>(INT_MAX) ||
                !ResizeInputSharedMemory(static_cast<int>(request_length))) {
                status = QD_ERR_INPUT_AREA_GROW;
                break;
            }
            continue;
        }
        status = SetResponseData(&reply_length);
        // Success and every other error leave the loop here. When the reply was too large, the
        // output area grows and the next pass builds and sends the request again, so the
        // appender's context must still be usable.
        if (status != QD_ERR_REPLY_TOO_LARGE)
            break;
        // A reply exactly as long as the area does not fit either, so ask for one byte more.
        if (reply_length >= static_cast<uint32_t>(INT_MAX) ||
            !ResizeOutputSharedMemory(static_cast<int>(reply_length) + 1)) {
            status = QD_ERR_OUTPUT_AREA_GROW;
            break;
        }
    }
    // Both lengths are reported on failure as well, so a caller can learn how much room was needed
    // when an area could not grow.
    if (requestLength)
        *requestLength = request_length;
    if (replyLength)
        *replyLength = reply_length;
    return status;
}

// ---------------------------------------------------------------------------------------
// Dumps

void display_set_response_request(const void *request, uint32_t length, FILE *out) {
    uint32_t payload_length = 0;
    uint32_t code = 0;
    // Removes the outer framing and the leading request code, which leaves the back-to-back
    // response blocks.
    const uint8_t *payload = QDTransferValidateWithRequest(request, length, &payload_length, &code);
    if (!payload) {
        std::fprintf(out, "    Response request invalid\n");
        return;
    }
    std::fprintf(out, "    API code = %ld\n", static_cast<long>(code));
    display_response_blocks(payload, payload_length, out);
}

void display_response_blocks(const void *set, uint32_t length, FILE *out) {
    const auto *position = static_cast<const uint8_t *>(set);
    uint32_t remaining = set ? length : 0;
    for (int number = 1; remaining > 0; ++number) {
        uint32_t payload_length = 0;
        const uint8_t *payload = QDTransferValidate(position, remaining, &payload_length);
        // A damaged block's length cannot be relied on to find the next one, so the dump ends
        // here.
        if (!payload) {
            std::fprintf(out, "    Response Block #%d: <invalid>\n", number);
            return;
        }
        std::fprintf(out, "    Response Block #%d:\n", number);
        display_response_block(payload, payload_length, out);
        // Validation has shown the step to be nonzero and no larger than `remaining`, so the loop
        // advances and cannot wrap.
        uint32_t step = QDTransferBlockLength(position);
        position += step;
        remaining -= step;
    }
}

namespace {

void display_dataspace_bytes(const uint8_t *data, uint32_t count, FILE *out) {
    std::fprintf(out, "            < ");
    for (uint32_t i = 0; i < count; ++i) {
        // Breaking before byte 17 rather than after byte 16 avoids an empty line when the count is
        // a multiple of 16. The 14 spaces line up with the first byte after the opening bracket.
        if (i > 0 && i % 16 == 0)
            std::fprintf(out, "\n              ");
        std::fprintf(out, "%2x ", data[i]);
    }
    std::fprintf(out, " >\n");
}

} // namespace

// More lenient than qd_read_response_block: it prints the header before judging the rest and
// reports mismatches instead of rejecting the block. The length checks before the header and the
// action list still have to precede their reads.
void display_response_block(const void *payload_start, uint32_t length, FILE *out) {
    const auto *payload = static_cast<const uint8_t *>(payload_start);
    if (!payload || length < QD_RESPONSE_HEADER_SIZE) {
        std::fprintf(out, "        Buffer length (%ld) less than block header size\n",
                     static_cast<long>(payload ? length : 0));
        return;
    }
    auto header = load<qd_response_block_header>(payload);
    std::fprintf(out, "        Button ID=%d, Mods=0x%x, Menuidx=%d\n", header.button_id,
                 header.mods, header.menu_index);
    // The name of a damaged block need not end within its field.
    std::fprintf(out, "        Response Name: %.*s\n", static_cast<int>(sizeof header.name_str),
                 header.name_str);
    std::fprintf(out, "        Response Flags=0x%x, Shortcut ID=%d\n", header.flags,
                 header.short_cut);
    std::fprintf(out, "        Num Actions=%d, Num Dataspaces = %d\n", header.num_actions,
                 header.num_dataspaces);

    const uint8_t *position = payload + QD_RESPONSE_HEADER_SIZE;
    uint32_t remaining = length - QD_RESPONSE_HEADER_SIZE;
    uint32_t action_bytes = QD_ACT_ITEM_SIZE * header.num_actions;
    if (remaining < action_bytes) {
        std::fprintf(out, "        Remaining Buffer length (%ld) less than action list size\n",
                     static_cast<long>(remaining));
        return;
    }
    for (uint16_t i = 0; i < header.num_actions; ++i) {
        auto item = load<act_item>(position + QD_ACT_ITEM_SIZE * i);
        std::fprintf(out,
                     "        Action #%ld: act=%d, act_seq=%d, ch12=0x%x, mods=0x%x, "
                     "extra_info=0x%lx\n",
                     static_cast<long>(i + 1), item.act, item.act_seq, act_item_ch12(item),
                     item.mods, static_cast<unsigned long>(item.extra_info));
    }
    position += action_bytes;
    remaining -= action_bytes;

    for (uint16_t i = 0; i < header.num_dataspaces; ++i) {
        long number = i + 1;
        uint32_t payload_length = 0;
        const uint8_t *ds = QDTransferValidate(position, remaining, &payload_length);
        // The loop stops without stepping, so the bytes of the bad dataspace are counted in the
        // extra-space message at the end.
        if (!ds) {
            std::fprintf(out, "        Dataspace #%ld: <invalid>\n", number);
            break;
        }
        // The framing is valid here even though the payload is short, so the dump can still step
        // over this block and go on.
        if (payload_length < sizeof(qd_dataspace_header)) {
            std::fprintf(out, "        Dataspace #%ld: Buffer too small (%ld) for header\n", number,
                         static_cast<long>(payload_length));
        } else {
            auto ds_header = load<qd_dataspace_header>(ds);
            uint32_t data_length = payload_length - sizeof ds_header;
            std::fprintf(out, "        Dataspace #%ld: ds_index=%d, ds_length=%d\n", number,
                         ds_header.ds_index, ds_header.ds_length);
            // The smaller of the two lengths is dumped after a mismatch: a ds_length of 50 in a
            // block holding 10 data bytes prints 10.
            if (ds_header.ds_length != data_length)
                std::fprintf(out,
                             "            Remaining block length (%ld) mismatches ds_length.\n",
                             static_cast<long>(data_length));
            display_dataspace_bytes(ds + sizeof ds_header,
                                    std::min<uint32_t>(ds_header.ds_length, data_length), out);
        }
        uint32_t step = QDTransferBlockLength(position);
        position += step;
        remaining -= step;
    }
    if (remaining > 0)
        std::fprintf(out, "        Extra space (%ld bytes) in response block\n",
                     static_cast<long>(remaining));
}
