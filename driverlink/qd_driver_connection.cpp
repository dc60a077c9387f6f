/*
 * Keeps the process's single link to the driver and passes requests through two mapped areas. A
 * request already lies in the input area when CallDriverTransfer runs; that function connects if
 * needed, names both areas by id in one scalar call, and enlarges the output area and sends again
 * while the reply does not fit. Everything works on the one state behind link(). Areas are
 * created, mapped and released through the open transport, so opening comes before newSharedMemory
 * and closing comes after releaseSharedMemory.
 */
#include "qd_driver_connection.h"

#include "qd_driver_transport.h"
#include "qd_iokit.h"
#include "qd_portable.h"

#include <array>
#include <climits>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace iokit = qd::iokit;

const char *const kTavrenholmMouseDriverServiceClass =
    "com_tavrenholm_quilldeck_iokit_TavrenholmMouseDriver";

namespace {

// Selectors of the scalar methods. The first takes a size and gives back an area id, the second
// takes that id, and the third takes the input area's id followed by the output area's.
enum : uint32_t {
    kQDNewSharedMemory = 0,
    kMyReleaseSharedMemory = 1,
    kQDTransfer = 4,
};

// The daemon's user client behind its socket.
class SocketTransport final : public qd::driverlink::DriverTransport {
public:
    bool open() override {
        iokit::MasterPort master;
        if (iokit::MasterPort::get(master) != iokit::kr_success) {
            std::fprintf(stderr, "Unable to get Master Port\n");
            return false;
        }
        iokit::ServiceIterator iterator;
        if (iokit::get_matching_services(master, kTavrenholmMouseDriverServiceClass, iterator) !=
            iokit::kr_success) {
            std::fprintf(stderr, "Service '%s' not found\n", kTavrenholmMouseDriverServiceClass);
            return false;
        }
        // Only the first matching service is tried. The status starts as "not found" so that an
        // empty iterator ends in the same failure branch as a refused open.
        std::optional<iokit::Service> service = iterator.next();
        iokit::kern_return_t kr = iokit::kr_not_found;
        if (service)
            kr = iokit::Connection::open(*service, 0, connection_);
        if (kr != iokit::kr_success || !connection_.is_open()) {
            std::fprintf(stderr, "Unable to open service '%s'\n",
                         kTavrenholmMouseDriverServiceClass);
            connection_.close();
            return false;
        }
        return true;
    }
    bool is_open() const override { return connection_.is_open(); }
    void close() override { connection_.close(); }

    iokit::kern_return_t call_method(uint32_t selector, std::span<const uint64_t> inputs,
                                     uint64_t *output) override {
        // The output is handed back whatever the status is, because CallDriverTransfer looks for
        // the driver's own error code in it when the call fails.
        std::array<uint64_t, 1> outputs{0};
        iokit::kern_return_t kr = connection_.call_scalar_method(selector, inputs, outputs);
        *output = outputs[0];
        return kr;
    }
    iokit::kern_return_t map_memory(uint32_t memory_id, void **address, uint32_t *size) override {
        return connection_.map_memory(memory_id, address, size);
    }
    iokit::kern_return_t unmap_memory(uint32_t memory_id, void *address) override {
        return connection_.unmap_memory(memory_id, address);
    }

private:
    iokit::Connection connection_;
};

// The one connection of this process and its two areas. Owned here and nowhere else: the
// areas are created and released only by this file. Connected means the connection is open
// with both areas: a broken exchange closes the connection, and with it the link.
struct DriverLink {
    std::unique_ptr<qd::driverlink::DriverTransport> tqd_connect =
        std::make_unique<SocketTransport>();
    qd_driver_shared_memory *in_shmem = nullptr;
    qd_driver_shared_memory *out_shmem = nullptr;

    bool connected() const { return tqd_connect->is_open() && in_shmem && out_shmem; }
};

// The state is built on the first call, so no other static object can reach it before it exists.
DriverLink &link() {
    static DriverLink state;
    return state;
}

// A scalar method with the given inputs and one output, which starts at 0 and is written
// back even when the method fails.
iokit::kern_return_t call_method(uint32_t selector, std::initializer_list<uint64_t> inputs,
                                 uint64_t *output) {
    *output = 0;
    return link().tqd_connect->call_method(
        selector, std::span<const uint64_t>(inputs.begin(), inputs.size()), output);
}

void free_area_record(qd_driver_shared_memory *area) {
    tqd_free(area);
}

} // namespace

bool ConnectToDriver() {
    DriverLink &state = link();
    if (state.connected())
        return true;
    // What is left of a link that broke (the daemon went away or restarted).
    DisconnectFromDriver();

    if (!state.tqd_connect->open())
        return false;

    // Both areas are requested before either is checked. If just one was made,
    // DisconnectFromDriver releases it and skips the null one.
    state.in_shmem = newSharedMemory(QD_SHARED_MEMORY_STEP);
    state.out_shmem = newSharedMemory(QD_SHARED_MEMORY_STEP);
    if (!state.in_shmem || !state.out_shmem) {
        std::fprintf(stderr, "Unable to allocate shared driver memory areas\n");
        DisconnectFromDriver();
        return false;
    }
    return true;
}

void DisconnectFromDriver() {
    DriverLink &state = link();
    if (state.tqd_connect->is_open()) {
        // Both releases call into the driver, so they must come before close(). Clearing the
        // pointers makes a second disconnect harmless and keeps connected() false.
        releaseSharedMemory(state.in_shmem);
        state.in_shmem = nullptr;
        releaseSharedMemory(state.out_shmem);
        state.out_shmem = nullptr;
        state.tqd_connect->close();
    } else {
        // The daemon went away under us: the mappings went with the connection, only the
        // records are left.
        free_area_record(state.in_shmem);
        state.in_shmem = nullptr;
        free_area_record(state.out_shmem);
        state.out_shmem = nullptr;
        state.tqd_connect->close();
    }
}

// Works in three steps: allocate the record, have the driver create the area, map it. A failure
// undoes the steps already done, so the caller gets either a complete area or null with nothing
// left to release.
qd_driver_shared_memory *newSharedMemory(int size) {
    auto *area =
        static_cast<qd_driver_shared_memory *>(tqd_malloc(sizeof(qd_driver_shared_memory)));
    if (!area) {
        std::fprintf(stderr, "Unable to allocate shared memory structure\n");
        return nullptr;
    }
    area->size = static_cast<uint32_t>(size);
    area->memory_id = 0;
    area->address = nullptr;

    uint64_t memory_id = 0;
    iokit::kern_return_t kr = call_method(kQDNewSharedMemory, {area->size}, &memory_id);
    if (kr != iokit::kr_success) {
        std::fprintf(stderr, "kQDNewSharedMemory failed with result = %d\n", kr);
        free_area_record(area);
        return nullptr;
    }
    area->memory_id = static_cast<uint32_t>(memory_id);

    // The mapping receives the address of the size field and may change it. Later fit checks and
    // growth start from that field, not from the size first asked for.
    kr = link().tqd_connect->map_memory(area->memory_id, &area->address, &area->size);
    if (kr != iokit::kr_success || !area->address) {
        if (kr != iokit::kr_success)
            std::fprintf(stderr, "IOConnectMapMemory() failed with result = %d\n", kr);
        else
            std::fprintf(stderr, "IOConnectMapMemory() failed to initialize memory\n");
        // The driver made the area; without this it would keep it until we disconnect.
        uint64_t ignored = 0;
        call_method(kMyReleaseSharedMemory, {area->memory_id}, &ignored);
        free_area_record(area);
        return nullptr;
    }
    return area;
}

// A failed unmap or release is printed but does not stop the rest, so the record is freed in every
// case and the pointer must not be used afterwards.
void releaseSharedMemory(qd_driver_shared_memory *area) {
    if (!area)
        return;
    iokit::kern_return_t kr = link().tqd_connect->unmap_memory(area->memory_id, area->address);
    if (kr != iokit::kr_success)
        std::fprintf(stderr, "QD - IOConnectUnmapMemory() failed with result = %x\n",
                     static_cast<unsigned>(kr));
    uint64_t ignored = 0;
    kr = call_method(kMyReleaseSharedMemory, {area->memory_id}, &ignored);
    if (kr != iokit::kr_success)
        std::fprintf(stderr, "QD - kMyReleaseSharedMemory failed with result = %d\n", kr);
    free_area_record(area);
}

bool resizeSharedMemory(qd_driver_shared_memory **area, int needed) {
    if (!area)
        return false;
    // Counts in 64 bits so that adding steps cannot wrap. With a current size of 65536, needed =
    // 65537 gives 131072, while needed = 65536 or less keeps 65536 but still replaces the area
    // with a new one.
    uint64_t size = *area ? (*area)->size : QD_SHARED_MEMORY_STEP;
    while (needed > 0 && static_cast<uint64_t>(needed) > size)
        size += QD_SHARED_MEMORY_STEP;
    // newSharedMemory takes an int. From a 65536-byte area, needed = 2147483647 rounds up to
    // 2147483648, one more than an int holds, and is refused here.
    if (size > INT_MAX)
        return false;
    // The new area is made before the old one is released, so a failure leaves the caller's area
    // usable. Both exist for a moment, and the id changes with the replacement.
    qd_driver_shared_memory *grown = newSharedMemory(static_cast<int>(size));
    if (!grown)
        return false;
    releaseSharedMemory(*area);
    *area = grown;
    return true;
}

bool ResizeInputSharedMemory(int needed) {
    return resizeSharedMemory(&link().in_shmem, needed);
}

bool ResizeOutputSharedMemory(int needed) {
    return resizeSharedMemory(&link().out_shmem, needed);
}

int16_t CallDriverTransfer(int allowResize, uint32_t *replyLength) {
    for (;;) {
        if (!ConnectToDriver())
            return QD_ERR_NOT_CONNECTED;
        // The ids are read afresh on each pass, because growing the output area replaces its
        // record and its id.
        DriverLink &state = link();

        uint64_t output = 0;
        iokit::kern_return_t kr = call_method(
            kQDTransfer, {state.in_shmem->memory_id, state.out_shmem->memory_id}, &output);
        auto scalar = static_cast<int32_t>(static_cast<uint32_t>(output));
        if (kr != iokit::kr_success) {
            std::fprintf(stderr, "Quilldeck - Driver comm failed with error 0x%x and output=%d\n",
                         static_cast<unsigned>(kr), scalar);
            // A driver code that does not survive the cut to 16 bits as a negative value is
            // no code the caller could tell from success.
            auto code = static_cast<int16_t>(scalar);
            // For example, -10 passes through as -10, but -65536 would be cut to 0 and -40000 to
            // 25536, so both become QD_ERR_TRANSPORT.
            return scalar < 0 && code < 0 ? code : QD_ERR_TRANSPORT;
        }

        uint32_t reported = static_cast<uint32_t>(output);
        if (replyLength)
            *replyLength = reported;
        // The area must be strictly larger than the reply. A reply of 65536 bytes does not fit an
        // area of 65536; asking for 65537 then grows it to 131072.
        if (state.out_shmem->size > reported)
            return 0;
        if (!allowResize)
            return QD_ERR_REPLY_TOO_LARGE;
        // The first test keeps the conversion to int and the + 1 below from overflowing.
        if (reported >= static_cast<uint32_t>(INT_MAX) ||
            !ResizeOutputSharedMemory(static_cast<int>(reported) + 1))
            return QD_ERR_OUTPUT_AREA_GROW;
    }
}

void qd::driverlink::set_driver_transport(std::unique_ptr<DriverTransport> transport) {
    // Disconnecting comes first because the areas belong to the old transport and have to be
    // released through it.
    DisconnectFromDriver();
    link().tqd_connect = transport ? std::move(transport) : std::make_unique<SocketTransport>();
}

bool qd_driver_is_connected() {
    return link().connected();
}

qd_driver_shared_memory *qd_driver_input_area() {
    return link().connected() ? link().in_shmem : nullptr;
}

qd_driver_shared_memory *qd_driver_output_area() {
    return link().connected() ? link().out_shmem : nullptr;
}
