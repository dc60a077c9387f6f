// How the driver link reaches the driver: the three methods of its user client and the
// mapping of the areas those methods create. The default is the daemon's socket; a program
// may put another transport in its place, such as a driver in the same process, so that fuzz
// targets and benchmarks can drive the driver's own state without a socket in between.
#pragma once

#include "qd_iokit.h"

#include <cstdint>
#include <memory>
#include <span>

namespace qd::driverlink {

class DriverTransport {
public:
    virtual ~DriverTransport() = default;

    // Connects; on failure says why on standard error and returns false.
    virtual bool open() = 0;
    virtual bool is_open() const = 0;
    virtual void close() = 0;

    // A scalar method with one output, which is written back even when the method fails.
    virtual iokit::kern_return_t call_method(uint32_t selector, std::span<const uint64_t> inputs,
                                             uint64_t *output) = 0;
    virtual iokit::kern_return_t map_memory(uint32_t memory_id, void **address, uint32_t *size) = 0;
    virtual iokit::kern_return_t unmap_memory(uint32_t memory_id, void *address) = 0;
};

// Disconnects and makes transport the way to the driver from the next connection on; null
// puts the daemon's socket back.
void set_driver_transport(std::unique_ptr<DriverTransport> transport);

} // namespace qd::driverlink
