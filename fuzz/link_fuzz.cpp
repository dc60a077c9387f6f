// Any byte string given to the response-block readers and the dumps: no crash, no read
// outside the buffer, and every block the reader accepts is self-consistent.
#include "qd_response_blocks.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

FILE *sink() {
    static FILE *null_file = std::fopen("/dev/null", "w");
    return null_file;
}

void check_block(const uint8_t *payload, uint32_t length) {
    qd_response_block_view view;
    if (!qd_read_response_block(payload, length, &view))
        return;
    uint32_t actions = QD_ACT_ITEM_SIZE * view.header.num_actions;
    if (view.actions + actions != view.dataspaces ||
        view.dataspaces + view.dataspaces_length != payload + length)
        std::abort();
    for (uint16_t i = 0; i < view.header.num_actions; ++i) {
        act_item item = qd_response_block_action(view, i);
        qd_dataspace_view ds;
        if (qd_response_block_dataspace(view, act_item_ch12(item), &ds) &&
            (ds.data < view.dataspaces ||
             ds.data + ds.ds_length > view.dataspaces + view.dataspaces_length))
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > UINT32_MAX)
        return 0;
    // An exact-size copy so that the sanitizer sees any read past the end.
    std::vector<uint8_t> buf(data, data + size);
    const uint8_t *bytes = buf.empty() ? nullptr : buf.data();
    const auto length = static_cast<uint32_t>(size);

    display_set_response_request(bytes, length, sink());
    display_response_blocks(bytes, length, sink());
    display_response_block(bytes, length, sink());
    check_block(bytes, length);

    // The same bytes as the payload of a valid block, so the walk reaches the block readers
    // without having to guess a checksum.
    std::vector<uint8_t> wrapped(size + QD_TRANSFER_MIN_LENGTH);
    qdtransfer_block block;
    QDTransferStart(&block, wrapped.data(), static_cast<uint32_t>(wrapped.size()));
    QDTransferAdd(&block, bytes, length);
    QDTransferEnd(&block);
    display_response_blocks(wrapped.data(), static_cast<uint32_t>(wrapped.size()), sink());

    qdtransfer_walker walker;
    QDTransferWalkStart(&walker, bytes, length);
    uint32_t payload_length = 0;
    while (const uint8_t *payload = QDTransferWalkNext(&walker, &payload_length))
        check_block(payload, payload_length);
    return 0;
}
