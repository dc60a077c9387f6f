#include "qd_iokit.h"

#include "qd_iokit_wire.h"
#include "qd_paths.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace qd::iokit {

namespace {

// A daemon that stops answering must not hang its clients forever.
constexpr int kReplyTimeoutSeconds = 10;

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

void set_timeouts(int fd) {
    timeval tv{kReplyTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Connects and performs the version handshake for one role. On failure the status says
// why; a version mismatch is also explained on standard error, once per attempt, because a
// bare status would leave the user guessing.
kern_return_t handshake(const std::string &socket_path, std::string_view class_name, uint32_t role,
                        uint32_t connection_type, UniqueFd &out) {
    if (class_name.empty() || class_name.size() > wire::kMaxClassName)
        return kr_bad_argument;
    UniqueFd fd(wire::connect_unix(socket_path));
    if (fd.get() < 0)
        return kr_not_found;
    set_timeouts(fd.get());

    std::vector<uint8_t> body;
    wire::append(body, wire::HelloBody{wire::kMagic, kTransportVersion, role, connection_type});
    body.insert(body.end(), class_name.begin(), class_name.end());
    if (!wire::send_frame(fd.get(), wire::kHello, body))
        return kr_ipc_error;

    wire::Header header{};
    std::vector<uint8_t> reply;
    if (!wire::receive_frame(fd.get(), header, reply) || header.kind != wire::kHelloReply ||
        reply.size() < sizeof(wire::HelloReplyBody))
        return kr_ipc_error;
    wire::HelloReplyBody answer;
    std::memcpy(&answer, reply.data(), sizeof answer);
    if (answer.status == kr_version_mismatch || answer.version != kTransportVersion) {
        std::fprintf(stderr,
                     "TavrenholmMouseDriver at %s speaks transport version %u; this program "
                     "speaks version %u\n",
                     socket_path.c_str(), answer.version, kTransportVersion);
        return kr_version_mismatch;
    }
    if (answer.status != kr_success)
        return answer.status;
    out = std::move(fd);
    return kr_success;
}

bool read_status_reply(int fd, uint32_t kind, std::vector<uint8_t> &body, int32_t &status,
                       int *received_fd = nullptr) {
    wire::Header header{};
    // The daemon writes to a user client only to answer its calls.
    if (!wire::receive_frame(fd, header, body, received_fd, wire::FrameFlow::one_reply_per_call))
        return false;
    if (header.kind != kind || body.size() < sizeof(int32_t)) {
        if (received_fd && *received_fd >= 0) {
            ::close(*received_fd);
            *received_fd = -1;
        }
        return false;
    }
    std::memcpy(&status, body.data(), sizeof status);
    return true;
}

} // namespace

std::string driver_socket_path() {
    const char *env = std::getenv("QD_DRIVER_SOCKET");
    if (env && *env)
        return env;
    return cf::system_path("/var/run/TavrenholmMouseDriver.socket");
}

kern_return_t MasterPort::get(MasterPort &out) {
    std::string path = driver_socket_path();
    if (path.empty() || path.size() >= sizeof(sockaddr_un{}.sun_path))
        return kr_bad_argument;
    out.socket_path_ = std::move(path);
    return kr_success;
}

std::optional<Service> ServiceIterator::next() {
    std::optional<Service> service = std::move(pending_);
    pending_.reset();
    return service;
}

Service::Service(std::string class_name, std::string socket_path)
    : class_name_(std::move(class_name)), socket_path_(std::move(socket_path)) {
    static std::atomic<uint32_t> last_handle{0x1000};
    handle_ = ++last_handle;
}

kern_return_t get_matching_services(const MasterPort &master, std::string_view class_name,
                                    ServiceIterator &out) {
    out.pending_.reset();
    UniqueFd probe;
    kern_return_t kr = handshake(master.socket_path(), class_name, wire::kRoleProbe, 0, probe);
    if (kr != kr_success)
        return kr;
    out.pending_ = Service(std::string(class_name), master.socket_path());
    return kr_success;
}

// ---------------------------------------------------------------------------------------
// Connection

struct Connection::Impl {
    struct Mapping {
        uint32_t memory_type;
        void *address;
        std::size_t size;
    };
    UniqueFd socket;
    std::vector<Mapping> mappings;
    // The call being built and the reply being read, kept between calls so that a call
    // allocates only while these grow to the largest one so far.
    std::vector<uint8_t> call;
    std::vector<uint8_t> reply;

    ~Impl() {
        for (const Mapping &m : mappings)
            ::munmap(m.address, m.size);
    }

    // An empty call body to append to.
    std::vector<uint8_t> &new_call() {
        call.clear();
        return call;
    }

    // Sends the call and reads its reply into `reply`; a broken exchange closes the
    // connection, since the stream can no longer be trusted to be in step.
    bool exchange(uint32_t kind, uint32_t reply_kind, int32_t &status, int *received_fd = nullptr) {
        if (wire::send_frame(socket.get(), kind, call) &&
            read_status_reply(socket.get(), reply_kind, reply, status, received_fd))
            return true;
        socket.reset();
        return false;
    }
};

Connection::Connection() = default;
Connection::~Connection() = default;
Connection::Connection(Connection &&) noexcept = default;
Connection &Connection::operator=(Connection &&) noexcept = default;

kern_return_t Connection::open(const Service &service, uint32_t type, Connection &out) {
    out.close();
    if (!service.valid())
        return kr_bad_argument;
    UniqueFd fd;
    kern_return_t kr =
        handshake(service.socket_path(), service.class_name(), wire::kRoleUserClient, type, fd);
    if (kr != kr_success)
        return kr;
    out.impl_ = std::make_unique<Impl>();
    out.impl_->socket = std::move(fd);
    return kr_success;
}

bool Connection::is_open() const {
    return impl_ && impl_->socket.get() >= 0;
}

void Connection::close() {
    impl_.reset();
}

int Connection::socket_fd() const {
    return impl_ ? impl_->socket.get() : -1;
}

kern_return_t Connection::call_scalar_method(uint32_t selector, std::span<const uint64_t> inputs,
                                             std::span<uint64_t> outputs, uint32_t *output_count) {
    if (output_count)
        *output_count = 0;
    if (!is_open())
        return kr_not_open;
    if (inputs.size() > kMaxScalars)
        return kr_bad_argument;
    std::vector<uint8_t> &body = impl_->new_call();
    uint32_t capacity = static_cast<uint32_t>(std::min(outputs.size(), kMaxScalars));
    wire::append(body,
                 wire::ScalarCallBody{selector, static_cast<uint32_t>(inputs.size()), capacity, 0});
    for (uint64_t value : inputs)
        wire::append(body, value);

    int32_t status = 0;
    if (!impl_->exchange(wire::kScalarCall, wire::kScalarReply, status))
        return kr_ipc_error;
    const std::vector<uint8_t> &reply = impl_->reply;
    if (reply.size() < sizeof(wire::ScalarReplyBody))
        return kr_ipc_error;
    wire::ScalarReplyBody head;
    std::memcpy(&head, reply.data(), sizeof head);
    std::size_t available = (reply.size() - sizeof head) / sizeof(uint64_t);
    std::size_t count = std::min<std::size_t>({head.output_count, available, capacity});
    if (count > 0) // no outputs asked for: there may be no buffer at all
        std::memcpy(outputs.data(), reply.data() + sizeof head, count * sizeof(uint64_t));
    if (output_count)
        *output_count = static_cast<uint32_t>(count);
    return head.status;
}

kern_return_t Connection::call_struct_method(uint32_t selector, const void *input,
                                             std::size_t input_size, void *output,
                                             std::size_t *output_size) {
    std::size_t capacity = output_size && output ? *output_size : 0;
    if (output_size)
        *output_size = 0;
    if (!is_open())
        return kr_not_open;
    if (input_size > kMaxStructBytes || (input_size > 0 && !input))
        return kr_bad_argument;
    capacity = std::min(capacity, kMaxStructBytes);
    std::vector<uint8_t> &body = impl_->new_call();
    wire::append(body, wire::StructCallBody{selector, static_cast<uint32_t>(capacity)});
    const auto *bytes = static_cast<const uint8_t *>(input);
    if (input_size > 0)
        body.insert(body.end(), bytes, bytes + input_size);

    int32_t status = 0;
    if (!impl_->exchange(wire::kStructCall, wire::kStructReply, status))
        return kr_ipc_error;
    const std::vector<uint8_t> &reply = impl_->reply;
    std::size_t count = std::min(reply.size() - sizeof(int32_t), capacity);
    if (count > 0)
        std::memcpy(output, reply.data() + sizeof(int32_t), count);
    if (output_size)
        *output_size = count;
    return status;
}

kern_return_t Connection::map_memory(uint32_t memory_type, void **address, uint32_t *size) {
    if (!address || !size)
        return kr_bad_argument;
    *address = nullptr;
    *size = 0;
    if (!is_open())
        return kr_not_open;
    wire::append(impl_->new_call(), memory_type);
    int32_t status = 0;
    int raw_fd = -1;
    if (!impl_->exchange(wire::kMapMemory, wire::kMapReply, status, &raw_fd))
        return kr_ipc_error;
    const std::vector<uint8_t> &reply = impl_->reply;
    UniqueFd area(raw_fd);
    if (status != kr_success)
        return status;
    if (reply.size() < sizeof(wire::MapReplyBody) || area.get() < 0)
        return kr_ipc_error;
    wire::MapReplyBody head;
    std::memcpy(&head, reply.data(), sizeof head);
    // An area that could change size under the mapping is not mapped at all.
    if (head.size == 0 || !wire::area_is_sealed(area.get(), head.size))
        return kr_bad_argument;
    void *mapped = ::mmap(nullptr, head.size, PROT_READ | PROT_WRITE, MAP_SHARED, area.get(), 0);
    if (mapped == MAP_FAILED)
        return kr_no_memory;
    impl_->mappings.push_back({memory_type, mapped, head.size});
    *address = mapped;
    *size = head.size;
    return kr_success;
}

kern_return_t Connection::unmap_memory(uint32_t memory_type, void *address) {
    if (!impl_)
        return kr_not_open;
    auto &mappings = impl_->mappings;
    for (auto it = mappings.begin(); it != mappings.end(); ++it) {
        if (it->memory_type != memory_type || it->address != address)
            continue;
        ::munmap(it->address, it->size);
        mappings.erase(it);
        if (!is_open())
            return kr_success; // nothing left to tell a daemon that is gone
        wire::append(impl_->new_call(), memory_type);
        int32_t status = 0;
        if (!impl_->exchange(wire::kUnmapMemory, wire::kUnmapReply, status))
            return kr_ipc_error;
        return status;
    }
    return kr_bad_argument;
}

// ---------------------------------------------------------------------------------------
// Notification port

struct NotificationPort::Impl {
    struct Subscription {
        UniqueFd socket;
        Service service;
        InterestCallback callback;
        void *refcon;
    };
    UniqueFd epoll;
    std::map<NotificationId, Subscription> subscriptions;
    NotificationId next_id = 1;

    void drop(std::map<NotificationId, Subscription>::iterator it) {
        ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, it->second.socket.get(), nullptr);
        subscriptions.erase(it);
    }
};

NotificationPort::NotificationPort() = default;
NotificationPort::~NotificationPort() = default;
NotificationPort::NotificationPort(NotificationPort &&) noexcept = default;
NotificationPort &NotificationPort::operator=(NotificationPort &&) noexcept = default;

kern_return_t NotificationPort::create(const MasterPort &, NotificationPort &out) {
    auto impl = std::make_unique<Impl>();
    impl->epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (impl->epoll.get() < 0)
        return kr_no_memory;
    out.impl_ = std::move(impl);
    return kr_success;
}

bool NotificationPort::valid() const {
    return impl_ != nullptr;
}

int NotificationPort::fd() const {
    return impl_ ? impl_->epoll.get() : -1;
}

kern_return_t NotificationPort::add_interest_notification(const Service &service,
                                                          InterestCallback callback, void *refcon,
                                                          NotificationId *id) {
    if (id)
        *id = 0;
    if (!impl_)
        return kr_not_open;
    if (!service.valid() || !callback)
        return kr_bad_argument;
    UniqueFd fd;
    kern_return_t kr =
        handshake(service.socket_path(), service.class_name(), wire::kRoleNotify, 0, fd);
    if (kr != kr_success)
        return kr;
    NotificationId new_id = impl_->next_id++;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u32 = new_id;
    if (::epoll_ctl(impl_->epoll.get(), EPOLL_CTL_ADD, fd.get(), &event) != 0)
        return kr_no_memory;
    impl_->subscriptions.emplace(new_id,
                                 Impl::Subscription{std::move(fd), service, callback, refcon});
    if (id)
        *id = new_id;
    return kr_success;
}

kern_return_t NotificationPort::remove_interest_notification(NotificationId id) {
    if (!impl_)
        return kr_not_open;
    auto it = impl_->subscriptions.find(id);
    if (it == impl_->subscriptions.end())
        return kr_bad_argument;
    impl_->drop(it);
    return kr_success;
}

bool NotificationPort::subscribed(NotificationId id) const {
    return impl_ && impl_->subscriptions.contains(id);
}

int NotificationPort::dispatch() {
    if (!impl_)
        return 0;
    int delivered = 0;
    // Collect first: a callback may add or remove subscriptions.
    std::vector<NotificationId> ids;
    for (const auto &entry : impl_->subscriptions)
        ids.push_back(entry.first);
    for (NotificationId id : ids) {
        for (;;) {
            auto it = impl_->subscriptions.find(id);
            if (it == impl_->subscriptions.end())
                break;
            pollfd p{it->second.socket.get(), POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR)))
                break;
            wire::Header header{};
            std::vector<uint8_t> body;
            if (!wire::receive_frame(it->second.socket.get(), header, body)) {
                impl_->drop(it);
                break;
            }
            if (header.kind != wire::kInterest || body.size() < sizeof(wire::InterestBody))
                continue;
            wire::InterestBody message;
            std::memcpy(&message, body.data(), sizeof message);
            // Copy what the callback needs: it may remove its own subscription.
            Service service = it->second.service;
            InterestCallback callback = it->second.callback;
            void *refcon = it->second.refcon;
            callback(refcon, service, message.message_type, message.argument);
            ++delivered;
        }
    }
    return delivered;
}

int NotificationPort::wait_and_dispatch(int timeout_ms) {
    if (!impl_)
        return 0;
    pollfd p{impl_->epoll.get(), POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    return ready > 0 ? dispatch() : 0;
}

} // namespace qd::iokit
