// User-client access to the mouse driver daemon, shaped like the kernel user-client calls
// the driver link was written against: find a service by its class name, open a
// connection, call scalar and structure methods, map the driver's shared areas, and
// receive its general-interest messages.
//
// Transport: a Unix stream socket at driver_socket_path(). Every connection starts with a
// version handshake; shared areas arrive as memfd descriptors (SCM_RIGHTS) and are mapped
// here, so request and reply bytes never travel through the socket. All calls are
// synchronous and meant for one thread; nothing here throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qd::iokit {

// A kernel-return style status: 0 is success, anything else a failure. The values follow
// the numbering of the platform the driver link was written for, so that "0x%x" messages
// look the same.
using kern_return_t = int32_t;
enum : kern_return_t {
    kr_success = 0,
    kr_error = static_cast<kern_return_t>(0xE00002BC),         // general failure
    kr_no_memory = static_cast<kern_return_t>(0xE00002BD),     // mapping or allocation failed
    kr_bad_argument = static_cast<kern_return_t>(0xE00002C2),  // invalid argument or object
    kr_unsupported = static_cast<kern_return_t>(0xE00002C7),   // unknown selector
    kr_ipc_error = static_cast<kern_return_t>(0xE00002CA),     // the daemon went away or timed out
    kr_not_open = static_cast<kern_return_t>(0xE00002CD),      // connection is closed
    kr_not_permitted = static_cast<kern_return_t>(0xE00002E2), // peer credentials refused
    kr_not_found = static_cast<kern_return_t>(0xE00002F0),     // no such service
    kr_version_mismatch = static_cast<kern_return_t>(0xE00002F1), // daemon speaks another protocol
};

// The service classes the mouse driver daemon publishes.
inline constexpr std::string_view kTavrenholmMouseDriverClass =
    "com_tavrenholm_quilldeck_iokit_TavrenholmMouseDriver";
inline constexpr std::string_view kADBID32MouseClass =
    "com_tavrenholm_quilldeck_iokit_ADBID32Mouse";

// Protocol version of the socket transport; client and daemon must agree exactly.
inline constexpr uint32_t kTransportVersion = 1;

// Where the daemon listens: $QD_DRIVER_SOCKET when set and not empty, else
// "/var/run/TavrenholmMouseDriver.socket" below the system root.
std::string driver_socket_path();

// Most scalar values a method call carries each way.
inline constexpr std::size_t kMaxScalars = 16;
// Most bytes a structure method carries each way.
inline constexpr std::size_t kMaxStructBytes = 4096;

// The entry point to the services: which daemon socket lookups go to.
class MasterPort {
public:
    // Fails with kr_bad_argument when the socket path cannot be used (empty or too long
    // for a Unix socket address).
    static kern_return_t get(MasterPort &out);
    const std::string &socket_path() const { return socket_path_; }

private:
    std::string socket_path_;
};

// One matched service: a class published by the daemon at a socket.
class Service {
public:
    Service() = default;
    Service(std::string class_name, std::string socket_path);
    const std::string &class_name() const { return class_name_; }
    const std::string &socket_path() const { return socket_path_; }
    bool valid() const { return !class_name_.empty(); }
    // This process's number for the matched service (copies share it; 0 for none), the
    // handle diagnostics name it by.
    uint32_t handle() const { return handle_; }

private:
    std::string class_name_;
    std::string socket_path_;
    uint32_t handle_ = 0;
};

// The services a lookup matched, in order.
class ServiceIterator {
public:
    // The next service, or nothing at the end.
    std::optional<Service> next();

private:
    friend kern_return_t get_matching_services(const MasterPort &, std::string_view,
                                               ServiceIterator &);
    std::optional<Service> pending_;
};

// Asks the daemon whether it publishes class_name. kr_not_found when no daemon listens or it
// does not publish that class, kr_version_mismatch when it speaks another protocol; on
// success out holds the matches.
kern_return_t get_matching_services(const MasterPort &master, std::string_view class_name,
                                    ServiceIterator &out);

// An open user-client connection. Move-only; closes itself when destroyed, which also
// unmaps every area still mapped through it.
class Connection {
public:
    Connection();
    ~Connection();
    Connection(Connection &&) noexcept;
    Connection &operator=(Connection &&) noexcept;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    // Opens a connection of the given type (the driver uses 0) to the service.
    static kern_return_t open(const Service &service, uint32_t type, Connection &out);
    bool is_open() const;
    // Closes the connection; the daemon releases everything it held for it.
    void close();

    // Scalar method: up to kMaxScalars inputs; outputs.size() is the capacity, and
    // *output_count (if not null) receives how many outputs the method returned. Outputs
    // are written back even when the method fails, so that a failing method can still
    // report a value (a negative number travels as its 64-bit two's complement).
    kern_return_t call_scalar_method(uint32_t selector, std::span<const uint64_t> inputs,
                                     std::span<uint64_t> outputs, uint32_t *output_count = nullptr);

    // Structure method: input bytes in, at most *output_size bytes out (output may be null
    // with output_size null or zero).
    kern_return_t call_struct_method(uint32_t selector, const void *input, std::size_t input_size,
                                     void *output, std::size_t *output_size);

    // Maps the area the driver knows as memory_type into this process (anywhere).
    kern_return_t map_memory(uint32_t memory_type, void **address, uint32_t *size);
    // Unmaps an area mapped with map_memory. kr_bad_argument when (memory_type, address) is
    // not a live mapping of this connection.
    kern_return_t unmap_memory(uint32_t memory_type, void *address);

    // The socket, for tests that need to misbehave on purpose.
    int socket_fd() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Called for every general-interest message of a subscribed service. The argument is the
// message's 64-bit argument (a user ID for the user-session messages).
using InterestCallback = void (*)(void *refcon, const Service &service, uint32_t message_type,
                                  uint64_t message_argument);

using NotificationId = uint32_t;

// Receives general-interest messages. fd() becomes readable whenever messages wait; a run
// loop watches it and calls dispatch(). Move-only; destroying it ends every subscription.
class NotificationPort {
public:
    NotificationPort();
    ~NotificationPort();
    NotificationPort(NotificationPort &&) noexcept;
    NotificationPort &operator=(NotificationPort &&) noexcept;
    NotificationPort(const NotificationPort &) = delete;
    NotificationPort &operator=(const NotificationPort &) = delete;

    static kern_return_t create(const MasterPort &master, NotificationPort &out);
    bool valid() const;

    // A descriptor that polls readable while messages wait, for a run-loop source.
    int fd() const;

    // Subscribes to the service's general-interest messages; *id names the subscription.
    kern_return_t add_interest_notification(const Service &service, InterestCallback callback,
                                            void *refcon, NotificationId *id);
    kern_return_t remove_interest_notification(NotificationId id);

    // Whether the subscription still stands: it ends when its daemon goes away.
    bool subscribed(NotificationId id) const;

    // Delivers every message already waiting, without blocking; returns how many were
    // delivered. A subscription whose daemon went away is dropped silently.
    int dispatch();
    // Waits up to timeout_ms (negative: forever) for at least one message, then dispatches.
    int wait_and_dispatch(int timeout_ms);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace qd::iokit
