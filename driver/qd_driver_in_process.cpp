#include "qd_driver_in_process.h"

#include "qd_driver_connection.h"
#include "qd_driver_personalities.h"
#include "qd_driver_protocol.h"
#include "qd_driver_transfer.h"

#include <unistd.h>

#include <utility>

namespace qd::driver {

// Only the personalities are taken from the loaded table; its list of problems is dropped, so a
// missing bundle shows up as a driver that matches no device.
InProcessDriver::InProcessDriver()
    : InProcessDriver(load_personalities(default_driver_bundle_path()).personalities) {}

InProcessDriver::InProcessDriver(std::vector<Personality> personalities)
    : euid_(static_cast<int64_t>(::geteuid())) {
    state_.set_personalities(std::move(personalities));
}

bool InProcessDriver::open() {
    open_ = true;
    ++client_id_;
    return true;
}

// The client id is still the one open() handed out, which lets the state drop what it holds for
// this connection. Addresses from map_memory are dead after this. Area numbers are not reset, so a
// later connection does not get an old number again.
void InProcessDriver::close() {
    if (!open_)
        return;
    open_ = false;
    areas_.clear();
    state_.client_gone(client_id_);
}

// The daemon's user-client methods, with the same limits.
iokit::kern_return_t InProcessDriver::call_method(uint32_t selector,
                                                  std::span<const uint64_t> inputs,
                                                  uint64_t *output) {
    *output = 0;
    if (!open_)
        return iokit::kr_not_open;
    switch (selector) {
    case kSelectorNewSharedMemory: {
        if (inputs.size() != 1 || inputs[0] == 0 || inputs[0] > kMaxAreaSize ||
            areas_.size() >= kMaxAreasPerClient)
            return iokit::kr_bad_argument;
        const uint32_t id = next_area_id_++;
        areas_[id].assign(inputs[0], 0);
        *output = id;
        return iokit::kr_success;
    }
    case kSelectorReleaseSharedMemory:
        if (inputs.size() != 1 || inputs[0] > UINT32_MAX ||
            areas_.erase(static_cast<uint32_t>(inputs[0])) == 0)
            return iokit::kr_bad_argument;
        *output = inputs[0];
        return iokit::kr_success;
    case kSelectorTransfer: {
        const auto in = inputs.size() == 2 && inputs[0] <= UINT32_MAX
                            ? areas_.find(static_cast<uint32_t>(inputs[0]))
                            : areas_.end();
        const auto out = inputs.size() == 2 && inputs[1] <= UINT32_MAX
                             ? areas_.find(static_cast<uint32_t>(inputs[1]))
                             : areas_.end();
        if (in == areas_.end() || out == areas_.end()) {
            *output = static_cast<uint64_t>(int64_t{kErrBadIndex});
            return iokit::kr_bad_argument;
        }
        const auto out_size = static_cast<uint32_t>(out->second.size());
        const RequestContext context{client_id_, euid_, out_size, true};
        const Bytes &reply = process_area_request(
            state_, in->second.data(), static_cast<uint32_t>(in->second.size()), context, buffers_);
        *output = static_cast<uint64_t>(deliver_reply(reply, out->second.data(), out_size));
        return iokit::kr_success;
    }
    default:
        return iokit::kr_unsupported;
    }
}

// Hands out the area's own storage, not a copy. The address holds until the area is released or
// the link closed, because areas are never resized and adding others to the map does not move
// them.
iokit::kern_return_t InProcessDriver::map_memory(uint32_t memory_id, void **address,
                                                 uint32_t *size) {
    const auto it = areas_.find(memory_id);
    if (!open_ || it == areas_.end())
        return iokit::kr_bad_argument;
    *address = it->second.data();
    *size = static_cast<uint32_t>(it->second.size());
    return iokit::kr_success;
}

// Checks that the address belongs to the area and changes nothing else; the memory goes only when
// the area is released.
iokit::kern_return_t InProcessDriver::unmap_memory(uint32_t memory_id, void *address) {
    const auto it = areas_.find(memory_id);
    if (!open_ || it == areas_.end() || it->second.data() != address)
        return iokit::kr_bad_argument;
    return iokit::kr_success;
}

namespace {
// The reference is taken before the pointer is moved away. The move changes the owner, not the
// object's address, so it stays good for as long as the link keeps this transport.
InProcessDriver &install(std::unique_ptr<InProcessDriver> driver) {
    InProcessDriver &held = *driver;
    driverlink::set_driver_transport(std::move(driver));
    return held;
}
} // namespace

InProcessDriver &use_in_process_driver() {
    return install(std::make_unique<InProcessDriver>());
}

InProcessDriver &use_in_process_driver(std::vector<Personality> personalities) {
    return install(std::make_unique<InProcessDriver>(std::move(personalities)));
}

} // namespace qd::driver
