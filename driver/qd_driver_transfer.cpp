#include "qd_driver_transfer.h"

#include "qd_transfer.h"

#include <cstring>

namespace qd::driver {

Bytes &process_area_request(DriverState &state, const void *input_area, uint32_t input_size,
                            const RequestContext &context, TransferBuffers &buffers) {
    const auto *area = static_cast<const uint8_t *>(input_area);
    uint32_t length = 0;
    if (input_size >= sizeof length)
        std::memcpy(&length, area, sizeof length);
    const uint32_t copied = (length >= QD_TRANSFER_MIN_LENGTH && length <= input_size)
                                ? length
                                : std::min<uint32_t>(sizeof length, input_size);
    buffers.request.assign(area, area + copied);
    state.process_request(buffers.request.data(), static_cast<uint32_t>(buffers.request.size()),
                          context, buffers.reply);
    return buffers.reply;
}

int64_t deliver_reply(const Bytes &reply, void *output_area, uint32_t output_size) {
    if (reply.size() < output_size)
        std::memcpy(output_area, reply.data(), reply.size());
    return static_cast<int64_t>(reply.size());
}

} // namespace qd::driver
