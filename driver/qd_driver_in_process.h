// The driver in the calling process: the driver link's transport straight into a
// DriverState, with areas in ordinary memory. For fuzz targets and benchmarks that want the
// driver's own work without the socket and the second process; tests of the link keep using
// the real daemon.
#pragma once

#include "qd_driver_state.h"
#include "qd_driver_transfer.h"
#include "qd_driver_transport.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace qd::driver {

class InProcessDriver final : public driverlink::DriverTransport {
public:
    // A driver with the plug-ins' personalities loaded from the staged driver bundle, as the
    // daemon starts.
    InProcessDriver();
    // A driver with personalities loaded before, for callers that make a fresh driver again
    // and again from one bundle.
    explicit InProcessDriver(std::vector<Personality> personalities);

    bool open() override;
    bool is_open() const override { return open_; }
    void close() override;
    iokit::kern_return_t call_method(uint32_t selector, std::span<const uint64_t> inputs,
                                     uint64_t *output) override;
    iokit::kern_return_t map_memory(uint32_t memory_id, void **address, uint32_t *size) override;
    iokit::kern_return_t unmap_memory(uint32_t memory_id, void *address) override;

    // The state behind the link, for what a test would ask the daemon's control channel.
    DriverState &state() { return state_; }

private:
    // The state outlives connections, as the daemon's does.
    DriverState state_;
    bool open_ = false;
    uint32_t client_id_ = 0;
    // The caller is this process: the daemon's own user, who may make every request. Asked
    // once: a fuzz target makes millions of requests.
    const int64_t euid_;
    std::map<uint32_t, std::vector<uint8_t>> areas_;
    uint32_t next_area_id_ = 1;
    TransferBuffers buffers_;
};

// Puts a new in-process driver behind the driver link and returns it (owned by the link
// until another transport replaces it).
InProcessDriver &use_in_process_driver();
InProcessDriver &use_in_process_driver(std::vector<Personality> personalities);

} // namespace qd::driver
