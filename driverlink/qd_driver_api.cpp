/*
 * Turns each call of the driver interface into a request block in shared input memory, has the
 * driver process it and unpacks the reply block from the shared output area. Nearly all calls go
 * through MakeSimpleTransferRequest3, which connects, builds the block, runs the transfer and
 * validates the reply; the functions around it choose the request code, lay out the header and
 * check the reply's length. SetResponseDataStart and SetResponseData split that path in two, so
 * that the caller can write the block itself between them. Returned reply pointers refer to the
 * shared output area, so their data must be used or copied before the next request.
 */
#include "qd_driver_api.h"

#include <algorithm>
#include <cstring>

namespace {

// Builds the request in place in the input area, growing the area and building again
// from the start while it does not fit. False when the area cannot grow.
template <typename Fill> bool build_request(uint32_t code, Fill &&fill) {
    for (;;) {
        // The area is looked up again on each pass, so that a resize is seen with its new address
        // and size.
        qd_driver_shared_memory *in = qd_driver_input_area();
        qdtransfer_block block;
        QDTransferStartWithRequest(&block, in->address, in->size, code);
        fill(&block);
        // The length counts what the whole request needs, even when that exceeds the area, so it
        // serves as the size to grow to. With an area of 4096 bytes and a request of 6000, the
        // first pass asks for 6000 and the second one fits.
        uint32_t length = QDTransferEnd(&block);
        if (length <= in->size)
            return true;
        // The resize call takes an int, and a length above INT32_MAX would turn negative in the
        // cast.
        if (length > static_cast<uint32_t>(INT32_MAX) ||
            !ResizeInputSharedMemory(static_cast<int>(length)))
            return false;
    }
}

// The reply block in the output area: its data, or null (with length and result 0) when it
// is not a valid reply.
const uint8_t *read_reply(uint32_t *replyLength, int16_t *result) {
    qd_driver_shared_memory *out = qd_driver_output_area();
    uint32_t length = 0;
    qdtransfer_buffer_result code = 0;
    // A valid reply may itself carry result 0, so callers must test the pointer, not the result,
    // to recognise an invalid one.
    const uint8_t *data = QDTransferValidateWithResult(out->address, out->size, &length, &code);
    *replyLength = data ? length : 0;
    *result = data ? code : 0;
    return data;
}

// The key stores the button before the modifiers, the reverse of the argument order. Both are
// bytes, so a swap would compile unnoticed.
qd_response_key response_key(uint8_t mods, uint8_t button, int16_t menuIndex) {
    return qd_response_key{button, mods, menuIndex};
}

// The header of the data-item and cache requests.
struct item_request {
    uint32_t length;
    int16_t index;
    uint8_t direction;
    uint8_t zero;
};
// The header is sent as raw bytes, so padding or a changed field would alter what the driver
// receives.
static_assert(sizeof(item_request) == 8);

// The header of the data-space requests (index, a 16-bit value, a 32-bit value).
struct space_request {
    int16_t index;
    // Holds the clamped length in QDAccessData and the size in AllocateSpace.
    int16_t value16;
    // Holds isGet in QDAccessData; space_call sends 0.
    uint32_t value32;
};
static_assert(sizeof(space_request) == 8);

// Serves both global and application data. A read returns 0 for a failed transfer, a negative
// result or a reply of the wrong length, while a write hands on the driver's result even when it
// is negative.
int16_t access_item(uint32_t code, uint8_t index, uint8_t direction, void *data, uint32_t length) {
    item_request header{length, index, direction, 0};
    uint32_t replyLength = 0;
    int16_t result = 0;
    if (direction == QD_DATA_READ) {
        const uint8_t *reply = MakeSimpleTransferRequest3(code, &header, sizeof header, nullptr, 0,
                                                          nullptr, 0, &replyLength, &result);
        // The length must match exactly before anything is copied, so a failed read leaves the
        // caller's buffer untouched.
        if (!reply || result < 0 || replyLength != length)
            return 0;
        if (data && length > 0)
            std::memcpy(data, reply, length);
        return result;
    }
    // For a write the data follows the header as a second part, and the reply only has to be
    // valid; its length is not checked.
    const uint8_t *reply = MakeSimpleTransferRequest3(code, &header, sizeof header, data, length,
                                                      nullptr, 0, &replyLength, &result);
    return reply ? result : 0;
}

// Without a valid reply the caller gets on_failure whatever the cause, and the specific error left
// in result is dropped.
int16_t space_call(uint32_t code, int16_t index, int16_t value16, int16_t on_failure) {
    space_request request{index, value16, 0};
    uint32_t replyLength = 0;
    int16_t result = 0;
    const uint8_t *reply = MakeSimpleTransferRequest3(code, &request, sizeof request, nullptr, 0,
                                                      nullptr, 0, &replyLength, &result);
    return reply ? result : on_failure;
}

// A request whose only failure answer is 0.
int16_t result_or_zero(uint32_t code, const void *part1, uint32_t len1, const void *part2 = nullptr,
                       uint32_t len2 = 0) {
    uint32_t replyLength = 0;
    int16_t result = 0;
    const uint8_t *reply = MakeSimpleTransferRequest3(code, part1, len1, part2, len2, nullptr, 0,
                                                      &replyLength, &result);
    // A negative result that arrives in a valid reply is still passed on; only a failed transfer
    // is turned into 0.
    return reply ? result : 0;
}

// Expects a reply made of a 16-bit item count followed by that many act_item records. There is no
// capacity argument, so a non-null list must have room for everything the driver returns.
int16_t get_list(uint32_t code, const qd_response_key &key, act_item *list) {
    uint32_t replyLength = 0;
    int16_t result = 0;
    const uint8_t *reply = MakeSimpleTransferRequest3(code, &key, sizeof key, nullptr, 0, nullptr,
                                                      0, &replyLength, &result);
    // Here result may also hold a transfer error, which is passed on, unlike in result_or_zero.
    if (!reply || result < 1)
        return result;
    if (replyLength < 2)
        return QD_ERR_TRANSPORT;
    uint16_t count = 0;
    // Copied byte by byte because the reply data need not be aligned for a 16-bit read.
    std::memcpy(&count, reply, sizeof count);
    // The count comes from the reply itself, so it must agree with the bytes received before it
    // sets the size of the copy. Three items need exactly 2 + 3 * sizeof(act_item) bytes.
    if (replyLength != 2u + sizeof(act_item) * count)
        return QD_ERR_TRANSPORT;
    if (list && count > 0) {
        std::memcpy(list, reply + 2, sizeof(act_item) * count);
        // The records were copied as plain bytes, so the chain between them has to be set up again
        // for their place in the caller's array.
        act_item_link(list, count);
    }
    return result;
}

int16_t set_list(uint32_t code, const qd_response_key &key, const act_item *list) {
    // Lists are contiguous arrays, so the chain's items go out as one part.
    size_t items = act_item_count(list);
    // The count travels as 16 bits; 65536 items would be announced as 0, so such a list is refused
    // before anything is sent.
    if (items > UINT16_MAX)
        return 0;
    auto count = static_cast<uint16_t>(items);
    uint32_t replyLength = 0;
    int16_t result = 0;
    // Uses the layout that get_list reads: the count, then the records. An empty list sends a
    // count of 0 and no third part.
    const uint8_t *reply = MakeSimpleTransferRequest3(
        code, &key, sizeof key, &count, sizeof count, list,
        static_cast<uint32_t>(sizeof(act_item) * count), &replyLength, &result);
    return reply ? result : 0;
}

// Two NUL-terminated strings, label first, at the start of a reply whose last byte is NUL.
int16_t read_app_names(const uint8_t *reply, uint32_t length, int16_t result, char *label,
                       char *appName) {
    // The NUL in the last byte keeps both strlen calls below inside the reply.
    if (!reply || result != 1 || length == 0 || reply[length - 1] != 0)
        return 0;
    const char *first = reinterpret_cast<const char *>(reply);
    size_t first_length = std::strlen(first);
    if (first_length + 1 >= length)
        return 0; // nothing follows the label
    // For a reply of "Mail", NUL, "mail", NUL the length is 10 and first_length is 4, so the
    // second string starts at offset 5. With the label alone the length is 5, and the check above
    // has already returned.
    const char *second = first + first_length + 1;
    size_t second_length = std::strlen(second);
    // The capacity includes the terminating NUL. Both lengths are checked before either copy, so a
    // failure changes neither buffer.
    if (first_length >= QD_APP_NAME_CAPACITY || second_length >= QD_APP_NAME_CAPACITY)
        return 0;
    if (label)
        std::memcpy(label, first, first_length + 1);
    if (appName)
        std::memcpy(appName, second, second_length + 1);
    return 1;
}

// The NUL is counted because it is sent too, and it marks where one string ends and the next
// begins.
uint32_t c_string_size(const char *s) {
    return static_cast<uint32_t>(std::strlen(s) + 1);
}

} // namespace

// Sends up to three parts as one request and returns the reply's data, or null on failure. Both
// out-parameters are written on every path, so neither may be null. With a null return, result
// holds the connection error, the error for an area that cannot grow or the nonzero transfer
// status; 0 means that the reply block was invalid.
const uint8_t *MakeSimpleTransferRequest3(uint32_t code, const void *part1, uint32_t len1,
                                          const void *part2, uint32_t len2, const void *part3,
                                          uint32_t len3, uint32_t *replyLength, int16_t *result) {
    *replyLength = 0;
    if (!ConnectToDriver()) {
        *result = QD_ERR_NOT_CONNECTED;
        return nullptr;
    }
    // This may run several times while the area grows, each time on a newly started block, so it
    // must not change anything outside the block.
    bool built = build_request(code, [&](qdtransfer_block *block) {
        // Parts that are null or have no bytes are left out, which is why callers pass nullptr and
        // 0 for those they do not use.
        for (auto [part, length] : {std::pair{part1, len1}, {part2, len2}, {part3, len3}})
            if (part && length)
                QDTransferAdd(block, part, length);
    });
    if (!built) {
        *result = QD_ERR_INPUT_AREA_GROW;
        return nullptr;
    }
    int16_t status = CallDriverTransfer(1, replyLength);
    // Any nonzero status ends the request here, positive ones included, whereas SetResponseData
    // stops only at negative ones.
    if (status != 0) {
        *result = status;
        return nullptr;
    }
    // Replaces the length set by the transfer with that of the data inside the validated block.
    return read_reply(replyLength, result);
}

int16_t InitializeDriver(const void *descriptors, int16_t count) {
    uint32_t replyLength = 0;
    int16_t result = 0;
    // A negative count must not reach the unsigned multiplication, where -1 would become
    // 4294967295. It still goes to the driver unchanged, just without a table.
    uint32_t table_size = count > 0 ? static_cast<uint32_t>(count) * QD_DEVICE_DESCRIPTOR_SIZE : 0;
    const uint8_t *reply =
        MakeSimpleTransferRequest3(QD_REQ_INITIALIZE_DRIVER, &count, sizeof count, descriptors,
                                   table_size, nullptr, 0, &replyLength, &result);
    return reply ? result : QD_ERR_NOT_CONNECTED;
}

// Reads or writes a data space, depending on isGet. A successful read returns the reply in the
// output area and also copies it when data is given, so a caller may pass null and use the pointer
// directly.
const uint8_t *QDAccessData(int16_t index, uint16_t length, uint32_t isGet, void *data,
                            uint32_t maxLength) {
    // The smaller length is used in the header, for the data sent and for the reply check: a
    // length of 300 with a maxLength of 256 becomes 256 throughout.
    auto clamped = static_cast<uint16_t>(std::min<uint32_t>(length, maxLength));
    // The cast keeps the 16 bits as they are; 40000 is stored as -25536 but has the same bytes.
    space_request header{index, static_cast<int16_t>(clamped), isGet};
    uint32_t replyLength = 0;
    int16_t result = 0;
    if (isGet) {
        const uint8_t *reply =
            MakeSimpleTransferRequest3(QD_REQ_ACCESS_DATA, &header, sizeof header, nullptr, 0,
                                       nullptr, 0, &replyLength, &result);
        // A refused read or one of another length has no data a caller could take.
        if (!reply || result < 0 || replyLength != clamped || clamped == 0)
            return nullptr;
        if (data)
            std::memcpy(data, reply, clamped);
        return reply;
    }
    return MakeSimpleTransferRequest3(QD_REQ_ACCESS_DATA, &header, sizeof header, data, clamped,
                                      nullptr, 0, &replyLength, &result);
}

int16_t QDAccessGlobalData(uint8_t index, uint8_t direction, void *data, uint32_t length) {
    return access_item(QD_REQ_ACCESS_GLOBAL_DATA, index, direction, data, length);
}

int16_t QDAccessAppData(uint8_t index, uint8_t direction, void *data, uint32_t length) {
    return access_item(QD_REQ_ACCESS_APP_DATA, index, direction, data, length);
}

int16_t AllocateSpace(int16_t size, int16_t index) {
    // The arguments change places here: space_call takes the index first and the size as its
    // 16-bit value.
    return space_call(QD_REQ_ALLOCATE_SPACE, index, size, QD_ERR_NOT_CONNECTED);
}

void DeallocateSpace(int16_t index) {
    // Nothing is reported back, so a failed release goes unnoticed by the caller.
    space_call(QD_REQ_DEALLOCATE_SPACE, index, 0, 0);
}

int16_t GetDataSize(int16_t index) {
    return space_call(QD_REQ_GET_DATA_SIZE, index, 0, QD_ERR_NOT_CONNECTED);
}

int16_t GetActionList(uint8_t mods, uint8_t button, act_item *list) {
    // Main lists use menu index 0 in the key; the menu variant below passes the caller's index.
    return get_list(QD_REQ_GET_ACTION_LIST, response_key(mods, button, 0), list);
}

int16_t GetMenuActionList(uint8_t mods, uint8_t button, int16_t menuIndex, act_item *list) {
    return get_list(QD_REQ_GET_MENU_ACTION_LIST, response_key(mods, button, menuIndex), list);
}

int16_t GetActionListSize(uint8_t mods, uint8_t button) {
    qd_response_key key = response_key(mods, button, 0);
    return result_or_zero(QD_REQ_GET_ACTION_LIST_SIZE, &key, sizeof key);
}

int16_t GetMenuActionListSize(uint8_t mods, uint8_t button, int16_t menuIndex) {
    qd_response_key key = response_key(mods, button, menuIndex);
    return result_or_zero(QD_REQ_GET_MENU_ACTION_LIST_SIZE, &key, sizeof key);
}

int16_t GetActionName(uint8_t mods, uint8_t button, int16_t menuIndex, action_list_info *info) {
    qd_response_key key = response_key(mods, button, menuIndex);
    uint32_t replyLength = 0;
    int16_t result = 0;
    const uint8_t *reply = MakeSimpleTransferRequest3(
        QD_REQ_GET_ACTION_NAME, &key, sizeof key, nullptr, 0, nullptr, 0, &replyLength, &result);
    // The reply is copied as a whole structure, so any other length is refused instead of filling
    // info partly.
    if (!reply || result < 0 || replyLength != sizeof(action_list_info))
        return 0;
    if (info)
        std::memcpy(info, reply, sizeof(action_list_info));
    return result;
}

int16_t SetActionList(uint8_t mods, uint8_t button, const act_item *list) {
    return set_list(QD_REQ_SET_ACTION_LIST, response_key(mods, button, 0), list);
}

int16_t SetMenuActionList(uint8_t mods, uint8_t button, int16_t menuIndex, const act_item *list) {
    return set_list(QD_REQ_SET_MENU_ACTION_LIST, response_key(mods, button, menuIndex), list);
}

int16_t SetActionName(uint8_t mods, uint8_t button, int16_t menuIndex,
                      const action_list_info *info) {
    qd_response_key key = response_key(mods, button, menuIndex);
    // With a null info only the key is sent, since its length is then 0.
    return result_or_zero(QD_REQ_SET_ACTION_NAME, &key, sizeof key, info,
                          info ? sizeof(action_list_info) : 0);
}

int16_t GetMouseInfo(mouse_version_info *info) {
    uint32_t replyLength = 0;
    int16_t result = 0;
    const uint8_t *reply = MakeSimpleTransferRequest3(QD_REQ_GET_MOUSE_INFO, nullptr, 0, nullptr, 0,
                                                      nullptr, 0, &replyLength, &result);
    if (!reply || result < 0 || replyLength == 0)
        return 0;
    // Replies shorter or longer than the structure are accepted. A shorter one leaves the
    // remaining bytes of info as they were, so a caller that reads all fields should clear it
    // first; a longer one is cut off.
    if (info)
        std::memcpy(info, reply, std::min<uint32_t>(replyLength, sizeof(mouse_version_info)));
    return result;
}

const uint8_t *QDDoSwitchApp(const char *processName, uint32_t length) {
    uint32_t replyLength = 0;
    int16_t result = 0;
    // The length goes ahead of the name, so processName is sent as counted bytes and need not end
    // in NUL. The caller must make sure that many bytes are readable.
    return MakeSimpleTransferRequest3(QD_REQ_DO_SWITCH_APP, &length, sizeof length, processName,
                                      processName ? length : 0, nullptr, 0, &replyLength, &result);
}

int16_t CurrentEditApp(const char *label, const char *appName) {
    // Null is replaced before c_string_size runs, because strlen must not be given a null pointer.
    label = label ? label : "";
    appName = appName ? appName : "";
    return result_or_zero(QD_REQ_CURRENT_EDIT_APP, label, c_string_size(label), appName,
                          c_string_size(appName));
}

int16_t GetAppName(int16_t index, char *label, char *appName) {
    uint32_t replyLength = 0;
    int16_t result = 0;
    const uint8_t *reply = MakeSimpleTransferRequest3(
        QD_REQ_GET_APP_NAME, &index, sizeof index, nullptr, 0, nullptr, 0, &replyLength, &result);
    return read_app_names(reply, replyLength, result, label, appName);
}

int16_t QueryEditApp(char *label, char *appName) {
    uint32_t replyLength = 0;
    int16_t result = 0;
    const uint8_t *reply = MakeSimpleTransferRequest3(QD_REQ_QUERY_EDIT_APP, nullptr, 0, nullptr, 0,
                                                      nullptr, 0, &replyLength, &result);
    return read_app_names(reply, replyLength, result, label, appName);
}

int16_t DeleteAppName(const char *appName) {
    appName = appName ? appName : "";
    return result_or_zero(QD_REQ_DELETE_APP_NAME, appName, c_string_size(appName));
}

int16_t InControlPanel(uint8_t flag) {
    return result_or_zero(QD_REQ_IN_CONTROL_PANEL, &flag, sizeof flag);
}

// Reads or writes a cache item and returns the 32-bit value that ends the reply. Failure also
// returns 0, so a returned 0 does not tell the two apart.
uint32_t AccessCacheData(int16_t index, uint8_t direction, void *data, uint32_t length) {
    item_request header{length, index, direction, 0};
    bool reading = direction == QD_DATA_READ;
    uint32_t replyLength = 0;
    int16_t result = 0;
    const uint8_t *reply = MakeSimpleTransferRequest3(
        QD_REQ_ACCESS_CACHE_DATA, &header, sizeof header, reading ? nullptr : data,
        reading ? 0 : length, nullptr, 0, &replyLength, &result);
    uint32_t data_length = reading ? length : 0;
    // A read's reply holds the data and then the value, a write's reply the value alone. For 16
    // bytes that means a reply of 20 with the value at offset 16, or a reply of 4 with the value
    // at offset 0.
    if (!reply || result < 0 || replyLength != data_length + sizeof(uint32_t))
        return 0;
    if (reading && data && length > 0)
        std::memcpy(data, reply, length);
    uint32_t value = 0;
    // The offset depends on the caller's length and may be odd, so the value is copied out rather
    // than read through a pointer.
    std::memcpy(&value, reply + data_length, sizeof value);
    return value;
}

// Passes on the raw reply, null on failure, with the reason in result; unpacking it is left to the
// caller.
const uint8_t *GetSingleResponse(uint8_t mods, uint8_t button, int16_t menuIndex,
                                 uint32_t *replyLength, int16_t *result) {
    qd_response_key key = response_key(mods, button, menuIndex);
    return MakeSimpleTransferRequest3(QD_REQ_GET_SINGLE_RESPONSE, &key, sizeof key, nullptr, 0,
                                      nullptr, 0, replyLength, result);
}

const uint8_t *GetFullResponse(uint8_t mods, uint8_t button, uint32_t *replyLength,
                               int16_t *result) {
    qd_response_key key = response_key(mods, button, 0);
    return MakeSimpleTransferRequest3(QD_REQ_GET_FULL_RESPONSE, &key, sizeof key, nullptr, 0,
                                      nullptr, 0, replyLength, result);
}

const uint8_t *GetResponses(uint8_t firstButton, uint8_t lastButton, uint8_t mods, uint32_t allMods,
                            uint32_t *replyLength, int16_t *result) {
    // Four single bytes put the 32-bit field at offset 4, where it needs no padding. The assertion
    // below guards that, as the structure is sent as raw bytes.
    struct {
        uint8_t first, last, mods, zero;
        uint32_t all_mods;
    } request{firstButton, lastButton, mods, 0, allMods};
    static_assert(sizeof request == 8);
    return MakeSimpleTransferRequest3(QD_REQ_GET_RESPONSES, &request, sizeof request, nullptr, 0,
                                      nullptr, 0, replyLength, result);
}

// Opens a request that the caller fills through cursor and must finish before calling
// SetResponseData. The area is not grown on this path, so the caller has to keep the block within
// maxLength. No other request may come between the two calls, since it would overwrite the same
// input area.
void SetResponseDataStart(qdtransfer_block *cursor, uint32_t *maxLength) {
    if (!ConnectToDriver()) {
        *maxLength = 0;
        // Even without a connection the cursor is started, on an area of size 0, so the caller
        // does not work with an uninitialised block.
        QDTransferStartWithRequest(cursor, nullptr, 0, QD_REQ_SET_RESPONSE_DATA);
        return;
    }
    qd_driver_shared_memory *in = qd_driver_input_area();
    *maxLength = in->size;
    QDTransferStartWithRequest(cursor, in->address, in->size, QD_REQ_SET_RESPONSE_DATA);
}

// Sends the block begun by SetResponseDataStart. The length reported is the one from the transfer,
// not that of the data inside the reply block, and it is stored even when the call fails.
int16_t SetResponseData(uint32_t *replyLength) {
    uint32_t reported = 0;
    int16_t status = CallDriverTransfer(0, &reported);
    if (replyLength)
        *replyLength = reported;
    if (status < 0)
        return status;
    uint32_t length = 0;
    int16_t result = 0;
    // Null is turned into an error of its own, because read_reply leaves result at 0, which would
    // look like an ordinary answer.
    if (!read_reply(&length, &result))
        return QD_ERR_INVALID_REPLY;
    return result;
}

const uint8_t *GetNextBackgroundEvent(uint32_t *replyLength, int16_t *result) {
    return MakeSimpleTransferRequest3(QD_REQ_GET_NEXT_BACKGROUND_EVENT, nullptr, 0, nullptr, 0,
                                      nullptr, 0, replyLength, result);
}

int16_t ClearAllMenuLists() {
    uint32_t replyLength = 0;
    int16_t result = 0;
    // The returned pointer can be ignored: result already holds either the driver's answer or the
    // transfer error, and this request has no data to read.
    MakeSimpleTransferRequest3(QD_REQ_CLEAR_ALL_MENU_LISTS, nullptr, 0, nullptr, 0, nullptr, 0,
                               &replyLength, &result);
    return result;
}

int16_t CheckMenuSize(uint16_t *count, uint16_t *second) {
    uint32_t replyLength = 0;
    int16_t result = 0;
    const uint8_t *reply = MakeSimpleTransferRequest3(QD_REQ_CHECK_MENU_SIZE, nullptr, 0, nullptr,
                                                      0, nullptr, 0, &replyLength, &result);
    // The reply must be exactly two 16-bit values with result 1; otherwise both outputs keep their
    // old contents.
    if (!reply || result != 1 || replyLength != 4)
        return 0;
    if (count)
        std::memcpy(count, reply, 2);
    if (second)
        std::memcpy(second, reply + 2, 2);
    return 1;
}

// The driver's result is the number of names. The reply holds that many fixed-size names followed
// by two 32-bit values, and a null names still yields the count and those values.
int16_t GetMenuNames(int16_t capacity, char (*names)[QD_MENU_NAME_SIZE], uint16_t *first,
                     uint16_t *second) {
    uint32_t replyLength = 0;
    int16_t result = 0;
    const uint8_t *reply =
        MakeSimpleTransferRequest3(QD_REQ_GET_MENU_NAMES, &capacity, sizeof capacity, nullptr, 0,
                                   nullptr, 0, &replyLength, &result);
    // A failed transfer can leave a positive status in result, which the caller would take for a
    // number of names, so it becomes an error.
    if (!reply || result <= 0)
        return result > 0 ? QD_ERR_MALFORMED_MENU_NAMES : result;
    uint32_t n = static_cast<uint32_t>(result);
    // The capacity check keeps the copy within the caller's array. For 3 names the reply must be 3
    // * QD_MENU_NAME_SIZE + 8 bytes long.
    if (result > capacity || replyLength != QD_MENU_NAME_SIZE * n + 8)
        return QD_ERR_MALFORMED_MENU_NAMES;
    if (names) {
        std::memcpy(names, reply, QD_MENU_NAME_SIZE * n);
        // Names are read as C strings; one the driver filled to the brim must still end.
        for (uint32_t i = 0; i < n; ++i)
            names[i][QD_MENU_NAME_SIZE - 1] = '\0';
    }
    uint32_t values[2];
    std::memcpy(values, reply + QD_MENU_NAME_SIZE * n, sizeof values);
    // Only the low 16 bits of each value are handed out.
    if (first)
        *first = static_cast<uint16_t>(values[0]);
    if (second)
        *second = static_cast<uint16_t>(values[1]);
    return result;
}

int16_t ExecuteMenuItems(int16_t item) {
    uint32_t replyLength = 0;
    int16_t result = 0;
    // As in ClearAllMenuLists, result alone carries the outcome, including a failure to connect.
    MakeSimpleTransferRequest3(QD_REQ_EXECUTE_MENU_ITEMS, &item, sizeof item, nullptr, 0, nullptr,
                               0, &replyLength, &result);
    return result;
}
