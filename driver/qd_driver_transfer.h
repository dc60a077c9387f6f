// The transfer method's two halves around the decoder, shared by every way of reaching the
// driver (the daemon's socket, a driver in the same process).
#pragma once

#include "qd_driver_state.h"

namespace qd::driver {

// Decodes the request block that lies in an input area its client may still be writing: the
// block is copied out first (its length word read once and bounded by the area).
Bytes process_area_request(DriverState &state, const void *input_area, uint32_t input_size,
                           const RequestContext &context);

// Writes the reply into the output area when it fits and returns its length either way:
// a client whose area is too small grows it and asks again.
int64_t deliver_reply(const Bytes &reply, void *output_area, uint32_t output_size);

} // namespace qd::driver
