// Any byte string given to the validators and the block walker: no crash, no read
// outside the buffer, and whatever validates is self-consistent.
#include "qd_transfer.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > UINT32_MAX)
        return 0;
    // An exact-size copy so that the sanitizer sees any read past the end.
    std::vector<uint8_t> buf(data, data + size);
    const uint8_t *block = buf.empty() ? nullptr : buf.data();
    const auto capacity = static_cast<uint32_t>(size);

    uint32_t len = 0, code = 0;
    qdtransfer_buffer_result result = 0;
    if (const uint8_t *p = QDTransferValidate(block, capacity, &len)) {
        if (p + len + 2 > buf.data() + size || len + 6 != QDTransferBlockLength(block))
            std::abort();
    } else if (len != 0) {
        std::abort();
    }
    if (!QDTransferValidateWithRequest(block, capacity, &len, &code) && len != 0)
        std::abort();
    if (!QDTransferValidateWithResult(block, capacity, &len, &result) && (len != 0 || result != 0))
        std::abort();

    qdtransfer_walker walker;
    QDTransferWalkStart(&walker, block, capacity);
    uint32_t total = 0;
    while (const uint8_t *p = QDTransferWalkNext(&walker, &len)) {
        volatile uint8_t sink = 0;
        for (uint32_t i = 0; i < len; ++i)
            sink = sink + p[i];
        total += len + 6;
        if (total > capacity)
            std::abort();
    }

    // Rebuilding the same payload into a buffer of the input's size never writes past it.
    std::vector<uint8_t> out(size);
    qdtransfer_block b;
    QDTransferStart(&b, out.empty() ? nullptr : out.data(), capacity);
    QDTransferAdd(&b, data, capacity / 2);
    uint32_t needed = QDTransferEnd(&b);
    if (needed != capacity / 2 + 6)
        std::abort();
    if (needed <= capacity && !QDTransferValidate(out.data(), capacity, &len))
        std::abort();
    return 0;
}
