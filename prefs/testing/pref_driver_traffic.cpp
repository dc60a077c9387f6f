/*
 * Receives the transfer calls that the linker redirects, copies the request out of the shared
 * input area, runs the real transfer and reads the result from the output area. While a recorder
 * lives, each such exchange is appended to its list; otherwise the call goes straight through. The
 * recorder is found through one global pointer, which its constructor sets and its destructor
 * clears. replay_request sends a recorded block again without recording it, and describe_request
 * turns a block into a line of text.
 */
#include "pref_driver_traffic.h"

#include "qd_driver_connection.h"
#include "qd_response_blocks.h"
#include "qd_transfer.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

// The link is told (--wrap, see CMakeLists.txt) to send every call of CallDriverTransfer to
// the recorder below, which passes it on to the real function. The symbol is the mangled name
// of exactly this signature; should it ever change, this stops compiling rather than silently
// recording nothing.
static_assert(std::is_same_v<decltype(&CallDriverTransfer), int16_t (*)(int, uint32_t *)>,
              "update the wrapped symbol name in pref_driver_traffic.cpp and CMakeLists.txt");
// C linkage keeps these names from being mangled a second time: they already consist of the
// linker's prefix and the mangled name, where 18 is the length of CallDriverTransfer and iPj
// stands for int and unsigned int pointer.
extern "C" int16_t __real__Z18CallDriverTransferiPj(int allowResize, uint32_t *replyLength);
extern "C" int16_t __wrap__Z18CallDriverTransferiPj(int allowResize, uint32_t *replyLength);

namespace qd::prefs_test {

namespace {

driver_traffic_recorder *g_recorder = nullptr;

// The request block lying in the input area, or nothing when it is not a whole block.
std::vector<uint8_t> input_block() {
    // The area must hold the length word before it can be read, and the whole block before it is
    // copied. A length of 80 in an area of 64 bytes gives an empty vector.
    const qd_driver_shared_memory *in = qd_driver_input_area();
    if (!in || in->size < sizeof(uint32_t))
        return {};
    const uint32_t length = QDTransferBlockLength(in->address);
    if (length > in->size)
        return {};
    const auto *bytes = static_cast<const uint8_t *>(in->address);
    return {bytes, bytes + length};
}

int16_t reply_result() {
    const qd_driver_shared_memory *out = qd_driver_output_area();
    uint32_t length = 0;
    qdtransfer_buffer_result result = 0;
    if (!out || !QDTransferValidateWithResult(out->address, out->size, &length, &result))
        return 0;
    return result;
}

// Copies the bytes because a field inside a block need not be aligned for T.
template <class T> T load(const uint8_t *p) {
    T value;
    std::memcpy(&value, p, sizeof value);
    return value;
}

// NUL-terminated strings one after the other, joined by '|'.
std::string c_strings(const uint8_t *data, uint32_t length) {
    std::string out;
    uint32_t at = 0;
    while (at < length) {
        const auto *start = reinterpret_cast<const char *>(data + at);
        // The bounded search lets a last string without a terminator end at the data's end. For
        // "Browser" and "Browser App", 20 bytes with their terminators, the offset goes 0, 8, 20
        // and the result is "Browser|Browser App".
        const size_t n = strnlen(start, length - at);
        if (at > 0)
            out += '|';
        out.append(start, n);
        at += static_cast<uint32_t>(n) + 1;
    }
    return out;
}

std::string data_item(const char *kind, const uint8_t *data, uint32_t length) {
    // The index takes bytes 4 and 5 and the direction byte 6, so shorter data is not read at all.
    if (length < 8)
        return std::string(kind) + " ?";
    const int16_t index = load<int16_t>(data + 4);
    const uint8_t direction = data[6];
    return std::string(kind) + " " + std::to_string(index) +
           (direction == QD_DATA_WRITE  ? " write"
            : direction == QD_DATA_READ ? " read"
                                        : " ?");
}

std::string response_set_buttons(const uint8_t *data, uint32_t length) {
    std::vector<int> buttons;
    qdtransfer_walker walker;
    QDTransferWalkStart(&walker, data, length);
    uint32_t block_length = 0;
    while (const uint8_t *payload = QDTransferWalkNext(&walker, &block_length)) {
        qd_response_block_view view{};
        if (!qd_read_response_block(payload, block_length, &view))
            return "SetResponseData ?";
        // Blocks with another menu index are passed over, so a button's further blocks do not list
        // it again.
        if (view.header.menu_index == 0)
            buttons.push_back(view.header.button_id);
    }
    // The walk can also end before the data does; leftover bytes tell that apart from a complete
    // walk.
    if (walker.remaining != 0)
        return "SetResponseData ?";
    // Sorting makes the text independent of the order of the blocks in the request.
    std::sort(buttons.begin(), buttons.end());
    std::string out = "SetResponseData";
    for (int button : buttons)
        out += " " + std::to_string(button);
    return out;
}

} // namespace

// The recorder's side of the wrapped call.
struct traffic_tap {
    // Sits in this struct because the recorder names it as a friend, which opens the private
    // request list to it.
    static int16_t transfer(int allowResize, uint32_t *replyLength) {
        driver_traffic_recorder *recorder = g_recorder;
        if (!recorder)
            return __real__Z18CallDriverTransferiPj(allowResize, replyLength);
        driver_request request;
        // Copied before the real call, so the record does not depend on what the transfer leaves
        // in the input area.
        request.block = input_block();
        request.allow_resize = allowResize;
        request.status = __real__Z18CallDriverTransferiPj(allowResize, replyLength);
        // After a failed transfer the output area is not consulted, as its content need not belong
        // to this request.
        request.result = request.status == 0 ? reply_result() : 0;
        const int16_t status = request.status;
        recorder->requests_.push_back(std::move(request));
        return status;
    }
};

driver_traffic_recorder::driver_traffic_recorder() {
    g_recorder = this;
}
driver_traffic_recorder::~driver_traffic_recorder() {
    // A recorder that a newer one has replaced must not clear its successor's pointer.
    if (g_recorder == this)
        g_recorder = nullptr;
}

int16_t replay_request(const driver_request &request, int16_t *result) {
    *result = 0;
    if (!ConnectToDriver())
        return QD_ERR_NOT_CONNECTED;
    const auto size = static_cast<uint32_t>(request.block.size());
    // The connection has to be up before the input area is used. The area is grown just when the
    // block does not fit.
    if (qd_driver_input_area()->size < size && !ResizeInputSharedMemory(static_cast<int>(size)))
        return QD_ERR_INPUT_AREA_GROW;
    // The address is fetched after any resize, because growing may move the area.
    std::memcpy(qd_driver_input_area()->address, request.block.data(), size);
    uint32_t reply_length = 0;
    // Calling the real function directly keeps the replay out of the list of a recorder that is
    // still alive.
    const int16_t status = __real__Z18CallDriverTransferiPj(request.allow_resize, &reply_length);
    if (status == 0)
        *result = reply_result();
    return status;
}

std::string describe_request(const driver_request &request) {
    uint32_t length = 0, code = 0;
    const uint8_t *data = QDTransferValidateWithRequest(
        request.block.data(), static_cast<uint32_t>(request.block.size()), &length, &code);
    if (!data)
        return "Invalid";
    // The cases that read fixed positions check the length first and fall back to a question mark
    // after the name, so a block that validates but has an unexpected size still gets a line.
    switch (code) {
    case QD_REQ_IN_CONTROL_PANEL:
        return length == 1 ? "InControlPanel " + std::to_string(data[0]) : "InControlPanel ?";
    case QD_REQ_CURRENT_EDIT_APP:
        return "CurrentEditApp " + c_strings(data, length);
    case QD_REQ_DELETE_APP_NAME:
        return "DeleteAppName " + c_strings(data, length);
    case QD_REQ_GET_APP_NAME:
        return length == 2 ? "GetAppName " + std::to_string(load<int16_t>(data)) : "GetAppName ?";
    case QD_REQ_ACCESS_GLOBAL_DATA:
        return data_item("GlobalData", data, length);
    case QD_REQ_ACCESS_APP_DATA:
        return data_item("AppData", data, length);
    case QD_REQ_GET_RESPONSES:
        return length >= 2
                   ? "GetResponses " + std::to_string(data[0]) + "-" + std::to_string(data[1])
                   : "GetResponses ?";
    case QD_REQ_SET_RESPONSE_DATA:
        return response_set_buttons(data, length);
    default:
        return "Request " + std::to_string(code);
    }
}

} // namespace qd::prefs_test

extern "C" int16_t __wrap__Z18CallDriverTransferiPj(int allowResize, uint32_t *replyLength) {
    return qd::prefs_test::traffic_tap::transfer(allowResize, replyLength);
}
