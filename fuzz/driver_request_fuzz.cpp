// The daemon's request decoder on arbitrary bytes: no crash, no out-of-bounds access, a
// well-formed reply every time, and the driver's invariants intact afterwards. The state
// lives across inputs so that sequences of requests are explored too.
#include "qd_driver_state.h"
#include "qd_transfer.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

qd::driver::DriverState &state() {
    static qd::driver::DriverState s;
    return s;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    qd::driver::RequestContext ctx{1, (data[0] & 0x80) ? 0 : 501, 65536};
    std::vector<uint8_t> block;
    if (data[0] & 1) {
        // Raw: the bytes are the block, checksum and all.
        block.assign(data + 1, data + size);
    } else if (size >= 2) {
        // Framed: a valid block around the rest, so the decoder's inner checks are reached.
        block.resize(size + 8);
        qdtransfer_block cursor;
        QDTransferStartWithRequest(&cursor, block.data(), uint32_t(block.size()), data[1] % 34);
        QDTransferAdd(&cursor, data + 2, uint32_t(size - 2));
        block.resize(QDTransferEnd(&cursor));
    }
    qd::driver::Bytes reply = state().process_request(block.data(), uint32_t(block.size()), ctx);
    uint32_t length = 0;
    int16_t result = 0;
    if (!QDTransferValidateWithResult(reply.data(), uint32_t(reply.size()), &length, &result))
        std::abort();
    std::string problem = state().check_consistency();
    if (!problem.empty()) {
        std::fprintf(stderr, "inconsistent driver state: %s\n", problem.c_str());
        std::abort();
    }
    return 0;
}
