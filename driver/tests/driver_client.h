// A bare user client for the daemon tests: one connection, an input and an output area,
// requests built in place and replies read in place, with nothing of the driver link.
#pragma once

#include "qd_driver_protocol.h"
#include "qd_iokit.h"
#include "qd_transfer.h"

#include <cstring>
#include <string>
#include <vector>

namespace qd::driver::test {

using Bytes = std::vector<uint8_t>;

// Appends the object's bytes as they lie in memory, in host byte order and with any padding. T
// must therefore be trivially copyable and laid out just as the daemon reads it.
template <typename T> void put(Bytes &out, const T &value) {
    const auto *p = reinterpret_cast<const uint8_t *>(&value);
    out.insert(out.end(), p, p + sizeof(T));
}

// A response block as the clients build them (one optional dataspace with ds_index 0).
inline Bytes response_block(uint8_t button, uint8_t mods, int16_t menu, const char *name,
                            uint16_t flags, const std::vector<act_item> &actions,
                            const std::string *space = nullptr) {
    Bytes payload{button, mods};
    put(payload, menu);
    action_list_info info{};
    std::strncpy(info.name_str, name, 31);
    info.short_cut = QD_NO_SHORTCUT;
    info.flags = flags;
    put(payload, info);
    put(payload, uint16_t(actions.size()));
    put(payload, uint16_t(space ? 1 : 0));
    for (const act_item &a : actions)
        put(payload, a);
    auto wrap = [](const Bytes &inner) {
        Bytes block(inner.size() + 6);
        qdtransfer_block c;
        QDTransferStart(&c, block.data(), uint32_t(block.size()));
        QDTransferAdd(&c, inner.data(), uint32_t(inner.size()));
        QDTransferEnd(&c);
        return block;
    };
    if (space) {
        Bytes ds;
        put(ds, uint16_t(0));
        put(ds, uint16_t(space->size() + 1));
        ds.insert(ds.end(), space->begin(), space->end());
        ds.push_back(0);
        Bytes inner = wrap(ds);
        payload.insert(payload.end(), inner.begin(), inner.end());
    }
    return wrap(payload);
}

// The outcome of one transfer, in layers: kr is the call itself, output its scalar, and result and
// data count only when valid is true. A call that fails early leaves the later fields at their
// defaults.
struct Reply {
    iokit::kern_return_t kr = 0;
    int64_t output = 0; // the transfer's output scalar
    bool valid = false; // the reply block validated
    int16_t result = 0;
    Bytes data;
};

// Call open() first: the request methods write straight into the input area, whose address is null
// until then.
class DriverClient {
public:
    // Connects to the service class at $QD_DRIVER_SOCKET and sets up two areas.
    iokit::kern_return_t open(uint32_t area_size = 65536,
                              std::string_view service = iokit::kTavrenholmMouseDriverClass) {
        iokit::MasterPort master;
        iokit::kern_return_t kr = iokit::MasterPort::get(master);
        iokit::ServiceIterator services;
        if (kr == iokit::kr_success)
            kr = iokit::get_matching_services(master, service, services);
        if (kr != iokit::kr_success)
            return kr;
        service_ = *services.next();
        kr = iokit::Connection::open(service_, 0, connection_);
        // A service of another class is only connected to. It gets no areas, so just connection()
        // is of use afterwards, not request() or send_raw().
        if (kr != iokit::kr_success || service != iokit::kTavrenholmMouseDriverClass)
            return kr;
        if ((kr = new_area(area_size, in_)) != iokit::kr_success)
            return kr;
        return new_area(area_size, out_);
    }

    // A plain handle to a shared area; copying or dropping it unmaps nothing.
    struct Area {
        uint32_t id = 0;
        uint8_t *address = nullptr;
        uint32_t size = 0;
    };

    // Two steps: the daemon creates the area and returns its id, then the mapping fills in the
    // address and size. If the mapping fails, the area has an id but a null address.
    iokit::kern_return_t new_area(uint64_t size, Area &area) {
        uint64_t id = 0;
        iokit::kern_return_t kr =
            connection_.call_scalar_method(kSelectorNewSharedMemory, {&size, 1}, {&id, 1});
        if (kr != iokit::kr_success)
            return kr;
        void *address = nullptr;
        kr = connection_.map_memory(static_cast<uint32_t>(id), &address, &area.size);
        area.id = static_cast<uint32_t>(id);
        area.address = static_cast<uint8_t *>(address);
        return kr;
    }

    // Sends raw bytes as they stand in the input area.
    Reply send_raw(const Bytes &block) {
        // The copy is cut to the area's size, and bytes of an earlier request stay behind a
        // shorter block. The daemon has to go by the block's own length word.
        std::memcpy(in_.address, block.data(), std::min<size_t>(block.size(), in_.size));
        return transfer();
    }

    // Frames the data with its request code in the input area and runs the transfer. With the
    // default empty data the block carries the code alone.
    Reply request(uint32_t code, const Bytes &data = {}) {
        qdtransfer_block cursor;
        QDTransferStartWithRequest(&cursor, in_.address, in_.size, code);
        QDTransferAdd(&cursor, data.data(), static_cast<uint32_t>(data.size()));
        QDTransferEnd(&cursor);
        return transfer();
    }

    Reply transfer() {
        Reply reply;
        uint64_t inputs[2] = {in_.id, out_.id};
        uint64_t output = 0;
        reply.kr = connection_.call_scalar_method(kSelectorTransfer, inputs, {&output, 1});
        reply.output = static_cast<int64_t>(output);
        // A successful call can still report a reply too long for the area: output is then the
        // length needed, and nothing is validated. Output is signed, so a negative value is not
        // mistaken for a huge length.
        if (reply.kr != iokit::kr_success || reply.output >= out_.size)
            return reply;
        uint32_t length = 0;
        // The returned pointer leads into the output area, which the next transfer overwrites, so
        // the data is copied into the reply.
        const uint8_t *data =
            QDTransferValidateWithResult(out_.address, out_.size, &length, &reply.result);
        reply.valid = data != nullptr;
        if (data)
            reply.data.assign(data, data + length);
        return reply;
    }

    iokit::Connection &connection() { return connection_; }
    const iokit::Service &service() const { return service_; }
    Area &in() { return in_; }
    Area &out() { return out_; }

private:
    iokit::Service service_;
    iokit::Connection connection_;
    Area in_, out_;
};

// Collects interest messages.
struct InterestLog {
    std::vector<std::pair<uint32_t, uint64_t>> messages;
    // The port calls this with the pointer given at registration, which must be an InterestLog
    // that still exists at the same address.
    static void callback(void *refcon, const iokit::Service &, uint32_t type, uint64_t arg) {
        static_cast<InterestLog *>(refcon)->messages.emplace_back(type, arg);
    }
};

// A subscriber to a service's messages, as an agent is one: its port and what it received.
class InterestWatch {
public:
    // The steps build on each other and stop at the first failure. A constructor cannot return
    // that, so tests check subscribed() before they wait for messages.
    explicit InterestWatch(const iokit::Service &service) {
        subscribed_ = iokit::MasterPort::get(master_) == iokit::kr_success &&
                      iokit::NotificationPort::create(master_, port_) == iokit::kr_success &&
                      port_.add_interest_notification(service, InterestLog::callback, &log_,
                                                      nullptr) == iokit::kr_success;
    }
    InterestWatch(const InterestWatch &) = delete; // the port holds the log's address
    InterestWatch &operator=(const InterestWatch &) = delete;

    bool subscribed() const { return subscribed_; }
    iokit::NotificationPort &port() { return port_; }
    std::vector<std::pair<uint32_t, uint64_t>> &messages() { return log_.messages; }

private:
    iokit::MasterPort master_;
    iokit::NotificationPort port_;
    InterestLog log_;
    bool subscribed_ = false;
};

} // namespace qd::driver::test
