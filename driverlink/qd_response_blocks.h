// Response blocks: how one button response (header, actions, dataspaces with its URL, text or
// file alias) travels to and from the driver, the builders, the canned action lists of the
// standard responses, the readers, the procedure that sends a whole set of them, and a dump
// for diagnostics.
//
//   response block  = transfer block: 44-byte header, num_actions x 16-byte act_item,
//                     num_dataspaces dataspace blocks, nothing after
//   dataspace block = transfer block: u16 ds_index, u16 ds_length, ds_length bytes
//   response set    = response blocks back to back (a menu's item blocks follow its base)
//
// Blocks sit back to back at any byte offset, so readers never assume alignment.
#pragma once

#include "qd_records.h"
#include "qd_transfer.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct qd_response_block_header {
    uint8_t button_id;
    uint8_t mods;
    int16_t menu_index; // 0 = the button's own response, 1..N = menu item N
    char name_str[32];  // NUL-terminated, zero-filled
    uint8_t short_cut;  // QD_NO_SHORTCUT in everything the programs build
    uint8_t reserved;   // zero
    uint16_t flags;     // response flags, matched as a whole value
    uint16_t num_actions;
    uint16_t num_dataspaces;
};
static_assert(sizeof(qd_response_block_header) == 44);
static_assert(offsetof(qd_response_block_header, menu_index) == 2);
static_assert(offsetof(qd_response_block_header, name_str) == 4);
static_assert(offsetof(qd_response_block_header, short_cut) == 36);
static_assert(offsetof(qd_response_block_header, flags) == 38);
static_assert(offsetof(qd_response_block_header, num_actions) == 40);
static_assert(offsetof(qd_response_block_header, num_dataspaces) == 42);

struct qd_dataspace_header {
    uint16_t ds_index;
    uint16_t ds_length;
};
static_assert(sizeof(qd_dataspace_header) == 4);

constexpr uint32_t QD_RESPONSE_HEADER_SIZE = sizeof(qd_response_block_header);
constexpr uint32_t QD_ACT_ITEM_SIZE = sizeof(act_item);
constexpr uint32_t QD_DATASPACE_MAX_DATA = 0xFFFF;

// ---------------------------------------------------------------------------------------
// Canned action lists (linked, so they can also be handed to SetActionList).

extern const act_item click_actlist[2];
extern const act_item rclick_actlist[2];
extern const act_item dclick_actlist[4];
extern const act_item drag_actlist[2];
extern const act_item app_menu_actlist[1];
extern const act_item home_page_actlist[1];
extern const act_item scroll_up_actlist[2];
extern const act_item scroll_down_actlist[2];
extern const act_item mouse_scroll_actlist[2];
extern const act_item toggle_hscroll_actlist[1];
extern const act_item menu_action[1]; // ch12 = item count, filled in by the menu builder
extern const act_item paste_text_actlist[1];
extern const act_item launch_file_actlist[1];
extern const act_item launch_url_actlist[1];

// ---------------------------------------------------------------------------------------
// Builders. Each writes into (buffer, capacity), never past it, and returns the length the
// complete block needs; with a null or short buffer it only measures.

// Appends the 44-byte header to an open writer. The name keeps at most 31 characters;
// menu_index reaches positions 0 to 255.
void add_response_block_header(qdtransfer_block *writer, uint8_t mods, uint8_t button_id,
                               uint8_t menu_index, const char *name, uint16_t flags,
                               uint8_t short_cut, uint16_t num_actions, uint16_t num_dataspaces);

// A response of `count` actions copied from the array `actions`; flags "Global" when preset.
uint32_t build_actlist_response_block(void *buffer, uint32_t capacity, uint8_t mods,
                                      uint8_t button_id, uint8_t menu_index, bool preset,
                                      const act_item *actions, uint16_t count, const char *name);
// A menu base block whose one action announces item_count items; flags "IsPreset" when preset.
uint32_t build_menu_response_block(void *buffer, uint32_t capacity, uint8_t mods, uint8_t button_id,
                                   bool preset, uint16_t item_count, const char *name);
// A dataspace block. Data beyond QD_DATASPACE_MAX_DATA bytes cannot be described by its
// header and is left out.
uint32_t build_dataspace_block(void *buffer, uint32_t capacity, const void *data,
                               uint32_t data_length, uint16_t ds_index);
// A response of `count` actions and one dataspace.
uint32_t build_dataspace_response_block(void *buffer, uint32_t capacity, uint8_t mods,
                                        uint8_t button_id, uint8_t menu_index, bool preset,
                                        const act_item *actions, uint16_t count, const void *data,
                                        uint32_t data_length, uint16_t ds_index, const char *name);

// Appends a block built by `build` (called with the writer's free tail and its size, returning
// the block's full length) to an open writer. The writer counts the full length even when the
// block did not fit, so its final length tells how much room the whole thing needs.
template <typename Build> uint32_t qd_append_block(qdtransfer_block *writer, Build &&build) {
    uint32_t available = 0;
    void *tail = QDTransferAvailSpace(writer, &available);
    uint32_t length = build(tail, available);
    QDTransferTakeSpace(writer, length);
    return length;
}

// ---------------------------------------------------------------------------------------
// Readers

// One checked response block. Pointers point into the block; nothing is aligned.
struct qd_response_block_view {
    qd_response_block_header header;
    const uint8_t *actions;    // header.num_actions x 16 bytes
    const uint8_t *dataspaces; // header.num_dataspaces dataspace blocks
    uint32_t dataspaces_length;
};
struct qd_dataspace_view {
    uint16_t ds_index;
    uint16_t ds_length;
    const uint8_t *data;
};

// Reads a response block's payload; true only when it is wholly valid: a full header, room
// for every action, every dataspace block valid and well formed, and nothing after them.
bool qd_read_response_block(const uint8_t *payload, uint32_t length, qd_response_block_view *out);
// Action i (0-based) of a view, copied out; i must be below header.num_actions.
act_item qd_response_block_action(const qd_response_block_view &view, uint16_t i);
// Reads one well-formed dataspace block at `block` with `capacity` bytes available and
// returns its full length (to step over it), or 0 when it is not valid or not well formed.
uint32_t qd_read_dataspace_block(const uint8_t *block, uint32_t capacity, qd_dataspace_view *out);
// The dataspace whose ds_index is `ds_index` in a checked view; false when there is none.
bool qd_response_block_dataspace(const qd_response_block_view &view, uint16_t ds_index,
                                 qd_dataspace_view *out);

// ---------------------------------------------------------------------------------------
// Sending a response set

// Appends every block of the set to the open request. Called again from the start each time
// a shared area had to grow, so it must append the same blocks every time.
using qd_response_set_appender = void (*)(qdtransfer_block *request, void *context);

// The whole send procedure: start the request, append, end, grow the input area and rebuild
// while the request does not fit, send, and grow the output area and rebuild when the reply
// did not fit. Returns the driver's result (0 or more) on success, QD_ERR_INPUT_AREA_GROW with
// *requestLength, QD_ERR_OUTPUT_AREA_GROW with *replyLength, or the driver's negative code.
int16_t QDSendResponseSet(qd_response_set_appender append, void *context, uint32_t *requestLength,
                          uint32_t *replyLength);

// ---------------------------------------------------------------------------------------
// Dumps for diagnostics; standard error unless told otherwise.

void display_set_response_request(const void *request, uint32_t length, FILE *out = stderr);
void display_response_blocks(const void *set, uint32_t length, FILE *out = stderr);
void display_response_block(const void *payload, uint32_t length, FILE *out = stderr);
