// The transfer method's two halves around the decoder, shared by every way of reaching the
// driver (the daemon's socket, a driver in the same process).
#pragma once

#include "qd_driver_state.h"

namespace qd::driver {

// The copy of a request and its reply block, kept by a connection's owner between requests
// so that a request allocates only while they grow to the largest one so far.
struct TransferBuffers {
    Bytes request;
    Bytes reply;
};

// Decodes the request block that lies in an input area its client may still be writing: the
// block is copied out first (its length word read once and bounded by the area). Returns the
// reply block, which lies in buffers.reply.
Bytes &process_area_request(DriverState &state, const void *input_area, uint32_t input_size,
                            const RequestContext &context, TransferBuffers &buffers);

// Writes the reply into the output area when it fits and returns its length either way:
// a client whose area is too small grows it and asks again.
int64_t deliver_reply(const Bytes &reply, void *output_area, uint32_t output_size);

} // namespace qd::driver
