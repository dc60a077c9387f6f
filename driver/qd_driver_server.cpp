#include "qd_driver_server.h"

#include "qd_driver_commands.h"
#include "qd_driver_transfer.h"
#include "qd_iokit_wire.h"
#include "qd_played_events.h"
#include "qd_transfer.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <liburing.h>
#include <optional>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <variant>

namespace qd::driver {

namespace iokit = qd::iokit;
namespace wire = qd::iokit::wire;

namespace {

constexpr size_t kLogLines = 1000;
constexpr int kAcceptsPerRound = 16;
constexpr size_t kMaxPendingInput = sizeof(wire::Header) + wire::kMaxBody;
// What one read takes from a client: many requests at once, and more than any one needs.
constexpr size_t kReadSize = 16384;
constexpr unsigned kRingEntries = 256;
// The buffers the ring's reads fill, shared by every client (a power of two).
constexpr unsigned kRingBuffers = 64;
constexpr int kRingBufferGroup = 0;
// What a completion on the ring belongs to: one of these, a client's read (its Client *), or
// a client's send (its Client * with the lowest bit set).
constexpr uint64_t kRingListen = 1, kRingWake = 2, kRingCancel = 3, kRingInput = 4;
constexpr uint64_t kRingSendBit = 1;
// What may wait for a client's next send before it counts as not listening any more.
constexpr size_t kMaxPendingOutput = 1 << 20;

template <typename T> bool read_at(std::span<const uint8_t> body, size_t offset, T &value) {
    if (body.size() < offset + sizeof(T))
        return false;
    std::memcpy(&value, body.data() + offset, sizeof(T));
    return true;
}

// One lambda per alternative of a variant.
template <typename... Handlers> struct overloaded : Handlers... { using Handlers::operator()...; };
// Deduces the base classes from the lambdas passed, whose types cannot be written out.
template <typename... Handlers> overloaded(Handlers...) -> overloaded<Handlers...>;

// Pads to four digits: 5 becomes 0x0005. The longest result, for a full 32-bit value, has 10
// characters and fits the buffer.
std::string hex_text(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

const char *role_name(uint32_t role) {
    switch (role) {
    case wire::kRoleUserClient:
        return "user-client";
    case wire::kRoleNotify:
        return "notify";
    case wire::kRoleControl:
        return "control";
    default:
        return "probe";
    }
}

} // namespace

// A piece of shared memory: the descriptor that handle_map() passes to the client and the server's
// own mapping of it. It is a plain struct without a destructor, so code that takes one out of a
// client's map has to unmap and close it first.
struct DriverServer::Area {
    int fd = -1;
    void *address = nullptr;
    uint32_t size = 0;
};

struct DriverServer::Client {
    int fd = -1;
    uint32_t id = 0;
    bool greeted = false;
    bool dead = false;
    bool close_after_reply = false;
    bool following = false;
    uint32_t role = wire::kRoleProbe;
    std::string class_name;
    pid_t pid = 0;
    uid_t uid = 0;
    std::vector<uint8_t> input;
    std::map<uint32_t, Area> areas;
    // Whether the ring reads for this client (until the read ends, on its own or cancelled).
    bool reading = false;
    // With the ring, frames go out together at the end of the round, in the system call that
    // waits for the next one: output holds them, in_flight what the ring is sending.
    std::vector<uint8_t> output;
    std::vector<uint8_t> in_flight;
    bool sending = false;
    // Whether the wait without a ring watches this client.
    bool watched = false;
};

DriverServer::DriverServer(ServerOptions options)
    : options_(std::move(options)),
      state_(DriverOutput{[this](uint32_t type, uint64_t arg) { broadcast(type, arg); },
                          [this](const std::string &line) { log_line(line); },
                          [this](const OutputEvent &event) {
                              if (output_)
                                  output_->play(event);
                          }}) {
    if (options_.transport_version == 0)
        options_.transport_version = iokit::kTransportVersion;
    state_.set_driver_version(options_.driver_version, options_.driver_revision);
    state_.set_seat_source([this] { return read_seat0(options_.seats_path); });
}

DriverServer::~DriverServer() {
    input_.reset(); // lets go of the devices while the log still has its readers
    for (auto &client : clients_)
        drop(*client);
    clients_.clear();
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(options_.socket_path.c_str());
    }
    for (int fd : wake_pipe_)
        if (fd >= 0)
            ::close(fd);
    if (spare_fd_ >= 0)
        ::close(spare_fd_);
}

bool DriverServer::start() {
    const std::string &path = options_.socket_path;
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        std::fprintf(stderr, "TavrenholmMouseDriver: socket path '%s' is empty or too long\n",
                     path.c_str());
        return false;
    }
    // A socket file that nobody answers on is left over from a crash; a live one means
    // another daemon already serves this path.
    int probe = wire::connect_unix(path);
    if (probe >= 0) {
        ::close(probe);
        std::fprintf(stderr, "TavrenholmMouseDriver: already running at %s\n", path.c_str());
        return false;
    }
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        ::unlink(path.c_str());

    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
        std::fprintf(stderr, "TavrenholmMouseDriver: cannot listen at %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return false;
    }
    // Every user's agent connects; what a client may do is decided by its credentials.
    ::chmod(path.c_str(), 0666);
    if (::pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    // Room for every connection and area the limits allow, where the hard limit permits.
    const ServerLimits &limits = options_.limits;
    rlimit files{};
    const rlim_t wanted = limits.connections + limits.areas + 32;
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < wanted) {
        files.rlim_cur = std::min(wanted, files.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    load_plugins();
    open_ends();
    return true;
}

void DriverServer::open_ends() {
    if (options_.backend == Backend::simulated) {
        log_line("input: the control commands (attach, press, ...); output: the log");
        return;
    }
    std::string why;
    output_ = open_uinput_output(&why);
    if (output_) {
        log_line("output: " + output_->description());
    } else {
        // The agent of the active user plays what the driver plays, on its display.
        auto agents = [this](const uint64_t *argument) {
            bool any = false;
            std::vector<uint8_t> body;
            if (argument)
                wire::append(body,
                             wire::InterestBody{interest_message_type(driverlink::kPlayedEventCode),
                                                0, *argument});
            for (auto &client : clients_)
                if (client->greeted && !client->dead && client->role == wire::kRoleNotify &&
                    client->class_name == iokit::kTavrenholmMouseDriverClass &&
                    state_.active_uid() >= 0 && int64_t(client->uid) == state_.active_uid()) {
                    any = true;
                    if (argument)
                        send(*client, wire::kInterest, body);
                }
            return any;
        };
        output_ = make_agent_output([agents](uint64_t argument) { agents(&argument); },
                                    [agents] { return agents(nullptr); });
        log_line("output: " + output_->description() + " (no uinput: " + why +
                 "); the log alone while no agent is active");
    }
    input_ = std::make_unique<EvdevInput>(state_, output_.get(),
                                          [this](const std::string &line) { log_line(line); });
    if (input_->start(&why)) {
        log_line("input: evdev devices through udev (" + input_->summary() +
                 "), and the control commands");
    } else {
        log_line("input: the control commands only (" + why + ")");
        input_.reset();
    }
}

// Problems are logged and do not keep the daemon from starting. Whatever did load is installed,
// even if that is nothing.
void DriverServer::load_plugins() {
    const std::string bundle = options_.driver_bundle_path.empty() ? default_driver_bundle_path()
                                                                   : options_.driver_bundle_path;
    PersonalityTable table = load_personalities(bundle);
    for (const std::string &problem : table.problems)
        log_line("plug-ins: " + problem);
    log_line("plug-ins: " + std::to_string(table.personalities.size()) + " personalities from " +
             bundle);
    // This moves the list out of the table, so the count has to be logged before it.
    state_.set_personalities(std::move(table.personalities));
}

// Touches nothing but the pipe, so a caller outside the loop's thread needs no lock. The result of
// the write can be ignored: a pipe too full to take the byte is readable already, which is all the
// loop waits for.
void DriverServer::stop() {
    char byte = 1;
    if (wake_pipe_[1] >= 0)
        (void)!::write(wake_pipe_[1], &byte, 1);
}

// Returns 0 after a stop and 1 when waiting failed. run_ring() comes back without a value only
// before it has served anyone, so run_poll() can start from scratch.
int DriverServer::run() {
    if (options_.log_to_stderr)
        std::fprintf(stderr, "TavrenholmMouseDriver: listening on %s\n",
                     options_.socket_path.c_str());
    if (!options_.poll_only)
        if (std::optional<int> status = run_ring())
            return *status;
    return run_poll();
}

namespace {

// A free submission entry, making room by submitting what is queued when the ring is full.
io_uring_sqe *ring_entry(io_uring &ring) {
    io_uring_sqe *entry = io_uring_get_sqe(&ring);
    while (!entry) {
        // A null return means that the submit itself failed, and the callers differ in their
        // answer. The wake-up poll and a cancel within the loop end it with status 1, the
        // listening poll is tried again next round, and a client without a read is marked dead.
        if (io_uring_submit(&ring) < 0)
            return nullptr;
        entry = io_uring_get_sqe(&ring);
    }
    return entry;
}

} // namespace

std::optional<int> DriverServer::run_ring() {
    io_uring ring;
    // Only this thread uses the ring, and it looks at completions only when it waits: the
    // kernel then finishes a read in that wait instead of interrupting the thread for it.
    int error = io_uring_queue_init(kRingEntries, &ring,
                                    IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN);
    if (error == -EINVAL) // kernels before 6.1
        error = io_uring_queue_init(kRingEntries, &ring, 0);
    if (error < 0) {
        // Kernels without it, or sandboxes that forbid it.
        log_line(std::string("waiting with epoll: no io_uring (") + std::strerror(-error) + ")");
        return std::nullopt;
    }
    // The ring picks a free buffer for each read as data arrives: a read stays armed across
    // requests instead of being submitted again for each one.
    void *ring_memory = nullptr;
    if (::posix_memalign(&ring_memory, 4096, kRingBuffers * sizeof(io_uring_buf)) != 0)
        ring_memory = nullptr;
    const std::unique_ptr<void, decltype(&std::free)> ring_memory_owner(ring_memory, &std::free);
    auto *buffer_ring = static_cast<io_uring_buf_ring *>(ring_memory);
    io_uring_buf_reg registration{};
    registration.ring_addr = reinterpret_cast<uintptr_t>(ring_memory);
    registration.ring_entries = kRingBuffers;
    registration.bgid = kRingBufferGroup;
    if (!ring_memory || (error = io_uring_register_buf_ring(&ring, &registration, 0)) != 0) {
        io_uring_queue_exit(&ring);
        // Kernels before 5.19.
        log_line(std::string("waiting with epoll: no io_uring buffer ring (") +
                 std::strerror(ring_memory ? -error : ENOMEM) + ")");
        return std::nullopt;
    }
    io_uring_buf_ring_init(buffer_ring);
    const auto buffers = std::make_unique<uint8_t[]>(kRingBuffers * kReadSize);
    const int mask = io_uring_buf_ring_mask(kRingBuffers);
    auto give_back = [&](unsigned id) {
        io_uring_buf_ring_add(buffer_ring, buffers.get() + id * kReadSize, kReadSize, id, mask, 0);
        io_uring_buf_ring_advance(buffer_ring, 1);
    };
    for (unsigned id = 0; id < kRingBuffers; ++id)
        give_back(id);

    bool listen_armed = false, input_armed = false, input_ready = false;
    auto arm_poll = [&](int fd, uint64_t tag) {
        io_uring_sqe *entry = ring_entry(ring);
        if (!entry)
            return false;
        io_uring_prep_poll_add(entry, fd, POLLIN);
        io_uring_sqe_set_data64(entry, tag);
        return true;
    };
    auto cancel_read = [&](Client &client) {
        io_uring_sqe *entry = ring_entry(ring);
        if (!entry)
            return false;
        io_uring_prep_cancel64(entry, reinterpret_cast<uintptr_t>(&client), 0);
        io_uring_sqe_set_data64(entry, kRingCancel);
        return true;
    };
    // Hands each completion to its owner; true when the listening socket has clients waiting.
    auto reap = [&]() {
        bool accept_ready = false;
        unsigned head, seen = 0;
        io_uring_cqe *done;
        io_uring_for_each_cqe(&ring, head, done) {
            ++seen;
            const uint64_t tag = io_uring_cqe_get_data64(done);
            if (tag == kRingListen) {
                listen_armed = false;
                accept_ready = true;
            } else if (tag == kRingWake) {
                stopping_ = true;
            } else if (tag == kRingInput) {
                input_armed = false;
                input_ready = true;
            } else if (tag == kRingCancel) {
                // A cancellation's own completion: the read it ended reports separately.
            } else if (tag & kRingSendBit) {
                Client &client =
                    *reinterpret_cast<Client *>(static_cast<uintptr_t>(tag & ~kRingSendBit));
                client.sending = false;
                // A socket too full to take it all: the peer is not listening any more.
                if (done->res != static_cast<int>(client.in_flight.size()))
                    client.dead = true;
            } else {
                Client &client = *reinterpret_cast<Client *>(static_cast<uintptr_t>(tag));
                if (!(done->flags & IORING_CQE_F_MORE))
                    client.reading = false;
                if (done->flags & IORING_CQE_F_BUFFER) {
                    const unsigned id = done->flags >> IORING_CQE_BUFFER_SHIFT;
                    take_input(client, buffers.get() + id * kReadSize, done->res);
                    give_back(id);
                } else if (done->res != -EINTR && done->res != -EAGAIN && done->res != -ECANCELED &&
                           done->res != -ENOBUFS) {
                    take_input(client, nullptr, done->res); // hung up, or failed
                }
            }
        }
        io_uring_cq_advance(&ring, seen);
        std::erase_if(retired_,
                      [](const auto &client) { return !client->reading && !client->sending; });
        return accept_ready;
    };
    // Queues each client's waiting frames as one send, which the wait submits; returns how
    // many were queued.
    auto queue_sends = [&] {
        unsigned queued = 0;
        for (auto &client : clients_) {
            if (client->dead || client->sending || client->output.empty())
                continue;
            io_uring_sqe *entry = ring_entry(ring);
            if (!entry) {
                flush_output(*client);
                continue;
            }
            client->in_flight.swap(client->output);
            client->output.clear();
            // Never waits for room: a full socket fails the send, as a direct send would.
            io_uring_prep_send(entry, client->fd, client->in_flight.data(),
                               client->in_flight.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            io_uring_sqe_set_data64(entry,
                                    reinterpret_cast<uintptr_t>(client.get()) | kRingSendBit);
            client->sending = true;
            ++queued;
        }
        return queued;
    };
    ring_sends_ = true;

    int status = 0;
    if (!arm_poll(wake_pipe_[0], kRingWake))
        status = 1;
    while (!stopping_ && status == 0) {
        if (!listen_armed && !accept_paused_)
            listen_armed = arm_poll(listen_fd_, kRingListen);
        if (input_ && !input_armed)
            input_armed = arm_poll(input_->fd(), kRingInput);
        // A read for each client that has none armed. Completions come in the order the data
        // arrived, so a client that keeps sending takes no turn from one that sends once; one
        // that takes every free buffer leaves the others' data waiting in their sockets for
        // a round, where their reads are armed again.
        for (auto &client : clients_) {
            if (client->dead || client->reading)
                continue;
            io_uring_sqe *entry = ring_entry(ring);
            if (!entry) {
                client->dead = true;
                continue;
            }
            io_uring_prep_recv_multishot(entry, client->fd, nullptr, 0, 0);
            entry->flags |= IOSQE_BUFFER_SELECT;
            entry->buf_group = kRingBufferGroup;
            io_uring_sqe_set_data64(entry, reinterpret_cast<uintptr_t>(client.get()));
            client->reading = true;
        }
        // The sends complete as they are submitted, without waiting for room; what the wait
        // waits for is one completion more than those, the next request.
        const unsigned sends = queue_sends();
        const int waited = io_uring_submit_and_wait(&ring, sends + 1);
        if (waited < 0 && waited != -EINTR && waited != -EAGAIN && waited != -EBUSY) {
            std::fprintf(stderr, "TavrenholmMouseDriver: waiting failed: %s\n",
                         std::strerror(-waited));
            status = 1;
            break;
        }
        const bool accept_ready = reap();
        if (input_ready && input_) {
            input_ready = false;
            input_->dispatch();
        }
        for (auto &client : clients_)
            if (client->dead && client->reading && !cancel_read(*client))
                status = 1;
        end_round(accept_ready);
    }
    // Nothing may land in a client's buffer once it is freed: every pending read is
    // cancelled and seen to its end before the ring goes, and every send too.
    for (auto &client : clients_)
        if (client->reading)
            cancel_read(*client);
    auto reading = [&] {
        return !retired_.empty() ||
               std::any_of(clients_.begin(), clients_.end(),
                           [](const auto &client) { return client->reading || client->sending; });
    };
    while (reading()) {
        if (const int waited = io_uring_submit_and_wait(&ring, 1);
            waited < 0 && waited != -EINTR && waited != -EAGAIN && waited != -EBUSY)
            break;
        reap();
    }
    io_uring_queue_exit(&ring);
    // What the last round answered (the reply to a control "stop") goes out directly.
    ring_sends_ = false;
    for (auto &client : clients_)
        flush_output(*client);
    return status;
}

int DriverServer::run_poll() {
    // epoll keeps the set it watches between waits: a round costs the one wait, not a
    // registration of every descriptor for it.
    const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll < 0) {
        std::fprintf(stderr, "TavrenholmMouseDriver: epoll failed: %s\n", std::strerror(errno));
        return 1;
    }
    const auto watch = [&](int op, int fd, uint32_t events, void *owner) {
        epoll_event event{};
        event.events = events;
        event.data.ptr = owner;
        return ::epoll_ctl(epoll, op, fd, &event) == 0;
    };
    // The listening socket, the wake pipe and the devices are known by these addresses; a
    // client by its own.
    char listen_tag = 0, wake_tag = 0, input_tag = 0;
    bool listen_watched = !accept_paused_;
    if (!watch(EPOLL_CTL_ADD, listen_fd_, listen_watched ? uint32_t(EPOLLIN) : 0u, &listen_tag) ||
        !watch(EPOLL_CTL_ADD, wake_pipe_[0], EPOLLIN, &wake_tag) ||
        (input_ && !watch(EPOLL_CTL_ADD, input_->fd(), EPOLLIN, &input_tag))) {
        std::fprintf(stderr, "TavrenholmMouseDriver: epoll failed: %s\n", std::strerror(errno));
        ::close(epoll);
        return 1;
    }
    int status = 0;
    epoll_event ready[64];
    while (!stopping_) {
        if (listen_watched == accept_paused_) {
            listen_watched = !accept_paused_;
            watch(EPOLL_CTL_MOD, listen_fd_, listen_watched ? uint32_t(EPOLLIN) : 0u, &listen_tag);
        }
        // New clients join here, after the round that accepted them; a closed descriptor
        // leaves the set by itself.
        for (auto &client : clients_)
            if (!client->watched && !client->dead) {
                client->watched = watch(EPOLL_CTL_ADD, client->fd, EPOLLIN, client.get());
                client->dead = !client->watched;
            }
        const int count = ::epoll_wait(epoll, ready, std::size(ready), -1);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "TavrenholmMouseDriver: epoll failed: %s\n", std::strerror(errno));
            status = 1;
            break;
        }
        bool accept_ready = false, input_ready = false;
        // Clients in the order they became ready, then the devices; those dropped go only
        // after the round.
        for (int i = 0; i < count; ++i) {
            if (ready[i].data.ptr == &wake_tag)
                stopping_ = true;
            else if (ready[i].data.ptr == &listen_tag)
                accept_ready = true;
            else if (ready[i].data.ptr == &input_tag)
                input_ready = true;
            else
                read_client(*static_cast<Client *>(ready[i].data.ptr));
        }
        if (input_ready && input_)
            input_->dispatch();
        end_round(accept_ready);
    }
    ::close(epoll);
    return status;
}

void DriverServer::end_round(bool accept_ready) {
    if (accept_ready)
        accept_clients();
    // Devices are grabbed while what is played reaches the desktop (an agent is active).
    if (input_ && output_)
        input_->set_grabbing(output_->ready());
    for (auto it = clients_.begin(); it != clients_.end();) {
        if ((*it)->dead) {
            drop(**it);
            if ((*it)->reading || (*it)->sending)
                retired_.push_back(std::move(*it));
            it = clients_.erase(it);
            accept_paused_ = false; // a descriptor is free again
        } else {
            ++it;
        }
    }
    if (spare_fd_ < 0 && (spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0)
        accept_paused_ = false;
}

// Root, or the user the daemon runs as. Such clients are exempt from the per-user limits and may
// open the control channel; the limits for the whole server bind them too.
bool DriverServer::trusted(uid_t uid) const {
    return uid == 0 || uid == ::geteuid();
}

void DriverServer::log_refusal(const std::string &line) {
    // A client that keeps trying gets one line a second, not a flooded log.
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // The second is shared by all clients and reasons: refusals at 41.2 and 41.9 give one line,
    // and one at 42.0 gives the next. The clock is monotonic, so setting the time of day does not
    // disturb this.
    if (now.tv_sec == last_refusal_log_)
        return;
    last_refusal_log_ = now.tv_sec;
    log_line(line);
}

bool DriverServer::holds_reserve(uid_t uid) const {
    if (state_.active_uid() == int64_t(uid))
        return true;
    // Where logind runs, the console user's agent may need to connect before it can claim.
    const SeatState seat = read_seat0(options_.seats_path);
    return seat.active_uid && *seat.active_uid == uid;
}

bool DriverServer::connection_allowed(uid_t uid) {
    // Root and the daemon's own user are neither held to a share nor counted in the totals:
    // no number of other users' connections keeps them out.
    if (trusted(uid))
        return true;
    const ServerLimits &limits = options_.limits;
    size_t all = 0, own = 0;
    for (const auto &client : clients_) {
        if (client->dead || trusted(client->uid))
            continue;
        ++all;
        own += client->uid == uid;
    }
    if (own >= limits.connections_per_user) {
        log_refusal("refused a connection of uid " + std::to_string(uid) + ": it has " +
                    std::to_string(own) + " open");
        return false;
    }
    // The last share of the total is the active user's: other users, each of them within
    // its own share, cannot together shut out the console user's agent.
    const size_t shared =
        limits.connections - std::min(limits.connections_per_user, limits.connections);
    if (all >= limits.connections || (all >= shared && !holds_reserve(uid))) {
        log_refusal("refused a connection of uid " + std::to_string(uid) + ": " +
                    std::to_string(all) + " connections of other users open");
        return false;
    }
    return true;
}

// Closes the spare descriptor to make room for one accept, hangs up on the client taken with it
// and opens the spare again. Otherwise that client would stay queued and keep the listening socket
// readable, waking the loop without end. Returns true when a client was turned away, so that
// accept_clients() goes on to the next.
bool DriverServer::shed_connection() {
    if (spare_fd_ < 0) {
        // Nothing to take it with: stop listening until a client goes, rather than wake
        // up for it again and again.
        accept_paused_ = true;
        return false;
    }
    ::close(spare_fd_);
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0)
        ::close(fd);
    // Comes after the close above, which frees the descriptor it needs. If it fails all the same,
    // spare_fd_ stays negative and end_round() tries again.
    spare_fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false; // nobody was waiting after all
    log_refusal("refused a connection: out of descriptors");
    return true;
}

void DriverServer::accept_clients() {
    // A few per round: clients refused at once come straight back, and taking them for as
    // long as they keep coming would leave those already connected unserved.
    for (int round = 0; round < kAcceptsPerRound; ++round) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // Passing errors, but they use up one of the round's turns like an accepted client.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            if ((errno == EMFILE || errno == ENFILE) && shed_connection())
                continue;
            return; // EAGAIN: all taken
        }
        ucred cred{};
        socklen_t length = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 ||
            !connection_allowed(cred.uid)) {
            ::close(fd); // a peer we cannot identify, or one over its share, gets nothing
            continue;
        }
        auto client = std::make_unique<Client>();
        client->fd = fd;
        // The number under which the driver state knows this client, from its transfers to
        // client_gone().
        client->id = next_client_id_++;
        client->pid = cred.pid;
        client->uid = cred.uid;
        clients_.push_back(std::move(client));
    }
}

// Takes one read per round, so a busy client cannot hold up the others: what it leaves in the
// socket makes poll report it again.
void DriverServer::read_client(Client &client) {
    if (client.dead)
        return;
    uint8_t buffer[kReadSize];
    ssize_t n = ::recv(client.fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    take_input(client, buffer, n);
}

void DriverServer::take_input(Client &client, const uint8_t *data, ssize_t n) {
    if (client.dead)
        return;
    if (n <= 0) {
        client.dead = true; // gone, possibly in the middle of a frame
        return;
    }
    client.input.insert(client.input.end(), data, data + n);
    size_t offset = 0;
    while (!client.dead && client.input.size() - offset >= sizeof(wire::Header)) {
        wire::Header header;
        std::memcpy(&header, client.input.data() + offset, sizeof header);
        if (header.length > wire::kMaxBody) {
            client.dead = true;
            break;
        }
        if (client.input.size() - offset < sizeof header + header.length)
            break;
        const uint8_t *start = client.input.data() + offset + sizeof header;
        offset += sizeof header + header.length;
        handle_frame(client, header.kind, std::span<const uint8_t>(start, header.length));
        if (client.close_after_reply)
            client.dead = true;
    }
    client.input.erase(client.input.begin(), client.input.begin() + static_cast<long>(offset));
    if (client.input.size() > kMaxPendingInput)
        client.dead = true;
}

void DriverServer::send(Client &client, uint32_t kind, std::span<const uint8_t> body, int fd) {
    if (client.dead)
        return;
    if (body.size() > wire::kMaxBody) {
        client.dead = true;
        return;
    }
    // A descriptor goes with its frame directly, after what waits before it.
    if (ring_sends_ && fd < 0 && !client.close_after_reply) {
        const wire::Header header{kind, static_cast<uint32_t>(body.size())};
        const auto *head = reinterpret_cast<const uint8_t *>(&header);
        client.output.insert(client.output.end(), head, head + sizeof header);
        client.output.insert(client.output.end(), body.begin(), body.end());
        if (client.output.size() > kMaxPendingOutput)
            client.dead = true;
        return;
    }
    // Replies are small and clients read them at once; a peer that lets its socket fill
    // up is not listening any more.
    if (!flush_output(client) || !wire::send_frame(client.fd, kind, body, fd))
        client.dead = true;
}

bool DriverServer::flush_output(Client &client) {
    // Frames still on the ring would be overtaken: a client waits for each reply before its
    // next call, so only one that is not listening has any.
    if (client.output.empty() || client.fd < 0)
        return true;
    if (client.sending)
        return false;
    const bool sent = wire::send_frames(client.fd, client.output);
    client.output.clear();
    return sent;
}

void DriverServer::handle_frame(Client &client, uint32_t kind, std::span<const uint8_t> body) {
    if (!client.greeted) {
        if (kind == wire::kHello)
            handle_hello(client, body);
        else
            client.dead = true;
        return;
    }
    switch (client.role) {
    case wire::kRoleUserClient:
        if (kind == wire::kScalarCall)
            return handle_scalar(client, body);
        if (kind == wire::kStructCall)
            return handle_struct(client, body);
        if (kind == wire::kMapMemory || kind == wire::kUnmapMemory)
            return handle_map(client, kind, body);
        break;
    case wire::kRoleControl:
        if (kind == wire::kControl) {
            int status = kErrMalformed;
            std::string text;
            if (std::optional<control::Request> request = control::decode(body.data(), body.size()))
                text = control(client, *request, status);
            std::vector<uint8_t> reply;
            if (sizeof(int32_t) + text.size() <= wire::kMaxBody) {
                wire::append(reply, int32_t(status));
                reply.insert(reply.end(), text.begin(), text.end());
                send(client, wire::kControlReply, reply);
                return;
            }
            // Too long for a frame (a dump of a full driver): the whole text goes as a file
            // with the reply, never cut.
            const int file = wire::create_sealed_text(text);
            if (file < 0) {
                log_line("control reply of " + std::to_string(text.size()) +
                         " bytes not sent: " + std::strerror(errno));
                wire::append(reply, int32_t(kErrNoSpace));
                send(client, wire::kControlReply, reply);
                return;
            }
            wire::append(reply, int32_t(status));
            send(client, wire::kControlReply, reply, file);
            ::close(file);
            return;
        }
        break;
    default:
        break;
    }
    client.dead = true; // out of protocol
}

void DriverServer::handle_hello(Client &client, std::span<const uint8_t> body) {
    wire::HelloBody hello;
    std::vector<uint8_t> reply;
    auto answer = [&](iokit::kern_return_t status) {
        wire::append(reply, wire::HelloReplyBody{status, options_.transport_version});
        send(client, wire::kHelloReply, reply);
    };
    if (!read_at(body, 0, hello) || hello.magic != wire::kMagic) {
        client.dead = true;
        return;
    }
    if (hello.version != options_.transport_version) {
        log_line("refused client pid " + std::to_string(client.pid) + ": transport version " +
                 std::to_string(hello.version));
        answer(iokit::kr_version_mismatch);
        client.close_after_reply = true;
        return;
    }
    client.class_name.assign(body.begin() + sizeof hello, body.end());
    bool known = client.class_name == iokit::kTavrenholmMouseDriverClass ||
                 client.class_name == iokit::kADBID32MouseClass;
    client.role = hello.role;
    iokit::kern_return_t status = iokit::kr_success;
    switch (hello.role) {
    case wire::kRoleProbe:
        status = known ? iokit::kr_success : iokit::kr_not_found;
        client.close_after_reply = true;
        break;
    case wire::kRoleUserClient:
    case wire::kRoleNotify:
        if (!known)
            status = iokit::kr_not_found;
        else if (hello.role == wire::kRoleUserClient && hello.connection_type != 0)
            status = iokit::kr_bad_argument;
        break;
    case wire::kRoleControl:
        // The control channel plays the hardware: only root and the daemon's own user.
        if (!trusted(client.uid))
            status = iokit::kr_not_permitted;
        break;
    default:
        status = iokit::kr_bad_argument;
        break;
    }
    if (status != iokit::kr_success)
        client.close_after_reply = true;
    else
        client.greeted = true;
    answer(status);
}

void DriverServer::handle_scalar(Client &client, std::span<const uint8_t> body) {
    wire::ScalarCallBody call;
    if (!read_at(body, 0, call) || call.input_count > iokit::kMaxScalars ||
        body.size() != sizeof call + call.input_count * sizeof(uint64_t)) {
        client.dead = true;
        return;
    }
    std::array<uint64_t, iokit::kMaxScalars> input_values{};
    if (call.input_count > 0) // a call without inputs has no buffer to copy from
        std::memcpy(input_values.data(), body.data() + sizeof call,
                    call.input_count * sizeof(uint64_t));
    const std::span<const uint64_t> inputs(input_values.data(), call.input_count);

    int32_t status = iokit::kr_success;
    uint64_t output = 0;
    auto input = [&](size_t i) { return i < inputs.size() ? inputs[i] : 0; };
    if (client.class_name != iokit::kTavrenholmMouseDriverClass) {
        status = iokit::kr_unsupported;
    } else if (call.selector == kSelectorNewSharedMemory) {
        uint64_t size = input(0);
        if (inputs.size() != 1 || size == 0 || size > kMaxAreaSize ||
            client.areas.size() >= kMaxAreasPerClient) {
            status = iokit::kr_bad_argument;
        } else if ((status = area_allowed(client, size)) != iokit::kr_success) {
            log_refusal("refused a shared area of " + std::to_string(size) + " bytes to uid " +
                        std::to_string(client.uid) + ": over the limit");
        } else {
            Area area;
            area.size = static_cast<uint32_t>(size);
            area.fd = wire::create_sealed_area(area.size);
            if (area.fd >= 0)
                area.address =
                    ::mmap(nullptr, area.size, PROT_READ | PROT_WRITE, MAP_SHARED, area.fd, 0);
            if (area.fd < 0 || !area.address || area.address == MAP_FAILED) {
                if (area.fd >= 0)
                    ::close(area.fd);
                status = iokit::kr_no_memory;
            } else {
                uint32_t id = next_area_id_++;
                client.areas[id] = area;
                output = id;
            }
        }
    } else if (call.selector == kSelectorReleaseSharedMemory) {
        auto it = inputs.size() == 1 ? client.areas.find(static_cast<uint32_t>(input(0)))
                                     : client.areas.end();
        if (it == client.areas.end()) {
            status = iokit::kr_bad_argument;
        } else {
            ::munmap(it->second.address, it->second.size);
            ::close(it->second.fd);
            client.areas.erase(it);
            output = input(0);
        }
    } else if (call.selector == kSelectorTransfer) {
        if (inputs.size() != 2)
            status = iokit::kr_bad_argument;
        else
            output = static_cast<uint64_t>(transfer(client, input(0), input(1), status));
    } else {
        status = iokit::kr_unsupported;
    }

    struct {
        wire::ScalarReplyBody head;
        uint64_t output;
    } reply{{status, call.output_capacity > 0 ? 1u : 0u}, output};
    static_assert(sizeof reply == sizeof reply.head + sizeof reply.output);
    const auto *bytes = reinterpret_cast<const uint8_t *>(&reply);
    send(client, wire::kScalarReply,
         std::span(bytes, sizeof reply.head + reply.head.output_count * sizeof reply.output));
}

int32_t DriverServer::area_allowed(const Client &client, uint64_t size) const {
    // Root and the daemon's own user are not counted, as with connections.
    if (trusted(client.uid))
        return iokit::kr_success;
    const ServerLimits &limits = options_.limits;
    size_t areas = 0, own_areas = 0;
    uint64_t bytes = 0, own_bytes = 0;
    for (const auto &other : clients_) {
        if (trusted(other->uid))
            continue;
        for (const auto &[id, area] : other->areas) {
            ++areas;
            bytes += area.size;
            if (other->uid == client.uid) {
                ++own_areas;
                own_bytes += area.size;
            }
        }
    }
    bool over = own_areas >= limits.areas_per_user ||
                own_bytes + size > limits.area_bytes_per_user || areas >= limits.areas ||
                bytes + size > limits.area_bytes;
    // The last share of the totals is kept for the active user, as with connections.
    const size_t shared_areas = limits.areas - std::min(limits.areas_per_user, limits.areas);
    const uint64_t shared_bytes =
        limits.area_bytes - std::min(limits.area_bytes_per_user, limits.area_bytes);
    if (!over && (areas >= shared_areas || bytes + size > shared_bytes))
        over = !holds_reserve(client.uid);
    // What a failed allocation of the area would give: the client already reports it.
    return over ? iokit::kr_no_memory : iokit::kr_success;
}

int64_t DriverServer::transfer(Client &client, uint64_t in_id, uint64_t out_id, int32_t &status) {
    auto in = client.areas.find(static_cast<uint32_t>(in_id));
    auto out = client.areas.find(static_cast<uint32_t>(out_id));
    if (in == client.areas.end() || out == client.areas.end() || in_id > UINT32_MAX ||
        out_id > UINT32_MAX) {
        status = iokit::kr_bad_argument;
        return kErrBadIndex;
    }
    if (faults_.transfer_error) {
        int64_t value = *faults_.transfer_error;
        faults_.transfer_error.reset();
        log_line("fault: transfer fails with output " + std::to_string(value));
        status = iokit::kr_error;
        return value;
    }
    RequestContext ctx{client.id, static_cast<int64_t>(client.uid), out->second.size,
                       trusted(client.uid)};
    Bytes &reply =
        process_area_request(state_, in->second.address, in->second.size, ctx, transfer_buffers_);

    if (faults_.data_length_delta != 0) {
        int delta = faults_.data_length_delta;
        faults_.data_length_delta = 0;
        uint32_t len = QDTransferBlockLength(reply.data());
        uint32_t payload = len - QD_TRANSFER_MIN_LENGTH;
        int64_t wanted = int64_t(payload) + delta;
        if (wanted < 2)
            wanted = 2; // keep the result word so the block stays a reply
        Bytes payload_bytes(reply.begin() + 4, reply.begin() + 4 + payload);
        payload_bytes.resize(static_cast<size_t>(wanted), 0);
        reply.assign(payload_bytes.size() + QD_TRANSFER_MIN_LENGTH, 0);
        qdtransfer_block cursor;
        QDTransferStart(&cursor, reply.data(), static_cast<uint32_t>(reply.size()));
        QDTransferAdd(&cursor, payload_bytes.data(), static_cast<uint32_t>(payload_bytes.size()));
        QDTransferEnd(&cursor);
        log_line("fault: reply data length changed by " + std::to_string(delta));
    }
    if (faults_.bad_checksum) {
        faults_.bad_checksum = false;
        reply[reply.size() - 2] ^= 0x01;
        log_line("fault: reply checksum spoiled");
    }
    status = iokit::kr_success;
    return deliver_reply(reply, out->second.address, out->second.size);
}

void DriverServer::handle_struct(Client &client, std::span<const uint8_t> body) {
    wire::StructCallBody call;
    if (!read_at(body, 0, call)) {
        client.dead = true;
        return;
    }
    size_t input_size = body.size() - sizeof call;
    int32_t status = iokit::kr_unsupported;
    if (client.class_name == iokit::kADBID32MouseClass && call.selector == 0) {
        if (input_size == kADBID32FirmwareInputSize) {
            state_.record_adbid32_call();
            log_line("ADB-ID32 firmware update requested by pid " + std::to_string(client.pid));
            status = iokit::kr_success;
        } else {
            status = iokit::kr_bad_argument;
        }
    }
    std::vector<uint8_t> reply;
    wire::append(reply, status);
    send(client, wire::kStructReply, reply);
}

void DriverServer::handle_map(Client &client, uint32_t kind, std::span<const uint8_t> body) {
    uint32_t id = 0;
    if (!read_at(body, 0, id) || body.size() != sizeof id) {
        client.dead = true;
        return;
    }
    auto it = client.areas.find(id);
    std::vector<uint8_t> reply;
    if (kind == wire::kUnmapMemory) {
        wire::append(reply, it == client.areas.end() ? iokit::kr_bad_argument : iokit::kr_success);
        send(client, wire::kUnmapReply, reply);
        return;
    }
    if (it == client.areas.end()) {
        wire::append(reply, wire::MapReplyBody{iokit::kr_bad_argument, 0});
        send(client, wire::kMapReply, reply);
        return;
    }
    wire::append(reply, wire::MapReplyBody{iokit::kr_success, it->second.size});
    send(client, wire::kMapReply, reply, it->second.fd);
}

void DriverServer::broadcast(uint32_t message_type, uint64_t argument) {
    std::vector<uint8_t> body;
    wire::append(body, wire::InterestBody{message_type, 0, argument});
    for (auto &client : clients_)
        if (client->greeted && client->role == wire::kRoleNotify &&
            client->class_name == iokit::kTavrenholmMouseDriverClass &&
            state_.interest_permitted(message_type, client->uid, trusted(client->uid)))
            send(*client, wire::kInterest, body);
}

// A follower that cannot be reached is marked dead without a log line, so logging does not call
// itself.
void DriverServer::log_line(const std::string &line) {
    if (options_.log_to_stderr)
        std::fprintf(stderr, "TavrenholmMouseDriver: %s\n", line.c_str());
    log_.push_back(line);
    // One line was added, so removing one is enough to keep the bound.
    if (log_.size() > kLogLines)
        log_.pop_front();
    std::vector<uint8_t> body(line.begin(), line.end());
    body.push_back('\n');
    for (auto &client : clients_)
        if (client->following)
            send(*client, wire::kControlStream, body);
}

void DriverServer::drop(Client &client) {
    // What was answered before the client went (a refused hello's reply) still goes.
    flush_output(client);
    for (auto &[id, area] : client.areas) {
        ::munmap(area.address, area.size);
        ::close(area.fd);
    }
    client.areas.clear();
    if (client.fd >= 0)
        ::close(client.fd);
    client.fd = -1;
    if (client.role == wire::kRoleUserClient && client.greeted)
        state_.client_gone(client.id);
}

std::string DriverServer::control(Client &client, const control::Request &request, int &status) {
    using namespace control;
    status = 0;
    auto result = [&](int code) {
        status = code;
        return std::string();
    };
    auto listing = [](const auto &lines) {
        std::string text;
        for (const std::string &line : lines)
            text += line + "\n";
        return text;
    };
    auto visitor = overloaded{
        [&](const Ping &) { return std::string("pong\n"); },
        [&](const Stop &) {
            stopping_ = true;
            return std::string("stopping\n");
        },
        [&](const Dump &) { return state_.dump_plist(); },
        [&](const Log &) { return listing(log_); },
        [&](const Follow &) {
            client.following = true;
            return std::string("following\n");
        },
        [&](const Clients &) {
            std::vector<std::string> lines;
            for (const auto &c : clients_)
                if (c->greeted && !c->dead)
                    lines.push_back(std::to_string(c->id) + " " + role_name(c->role) +
                                    " pid=" + std::to_string(c->pid) +
                                    " uid=" + std::to_string(c->uid) + " class=" + c->class_name +
                                    " areas=" + std::to_string(c->areas.size()));
            return listing(lines);
        },
        [&](const Personalities &) {
            std::vector<std::string> lines;
            for (const Personality &p : state_.personalities())
                lines.push_back(
                    p.plugin + "/" + p.name + ": " +
                    (p.bluetooth ? "Bluetooth source " + std::to_string(p.vendor_id_source)
                                 : std::string("USB")) +
                    " vendor " + hex_text(p.vendor) + " product " + hex_text(p.product) +
                    (p.interface_number ? " interface " + std::to_string(*p.interface_number)
                                        : std::string()));
            return listing(lines);
        },
        [&](const Devices &) {
            if (input_)
                return listing(input_->device_lines());
            std::vector<std::string> lines;
            lines.push_back(options_.backend == Backend::simulated
                                ? "no devices are read: the simulated backend; attached with "
                                  "`attach`:"
                                : "no devices are read (see the log); attached with `attach`:");
            for (const AttachedDevice &device : state_.devices())
                lines.push_back("  " + describe(device.identity) + ": driven by " +
                                device.personality);
            return listing(lines);
        },
        [&](const Explain &r) {
            if (r.has_app > 1 || r.app_length > kExplainAppCapacity || r.button >= QD_BUTTON_COUNT)
                return result(kErrMalformed);
            std::optional<std::string> app;
            if (r.has_app)
                app = std::string(r.app, r.app_length);
            return listing(state_.explain(r.button, r.mods, app));
        },
        [&](const ToggleHorizontal &) { return result(state_.toggle_horizontal_scrolling()); },
        [&](const Scroll &r) {
            if (r.control > kScrollRing || r.forward > 1)
                return result(kErrMalformed);
            return result(state_.scroll(r.control == kScrollRing, r.forward != 0));
        },
        [&](const AttachById &r) { return result(state_.attach_device(r.unique_id)); },
        [&](const AttachHardware &r) {
            // Bluetooth devices have no interface number to match.
            if (r.device.bluetooth() && r.device.interface_number != 0)
                return result(kErrMalformed);
            return result(state_.attach_device(r.device));
        },
        [&](const Detach &r) { return result(state_.detach_device(r.unique_id)); },
        [&](const Button &r) {
            if (r.phase < kButtonPress || r.phase > kButtonClick)
                return result(kErrMalformed);
            int rc = 0;
            if (r.phase != kButtonRelease)
                rc = state_.press_button(r.button, r.mods);
            if (rc == 0 && r.phase != kButtonPress)
                rc = state_.release_button(r.button, r.mods);
            return result(rc);
        },
        [&](const Chord &r) {
            if (r.back > 1)
                return result(kErrMalformed);
            return result(state_.press_chord(r.back != 0));
        },
        [&](const LowBattery &r) { return result(state_.raise_low_battery(r.unique_id, r.flag)); },
        [&](const Media &r) { return result(state_.raise_media(r.code)); },
        [&](const Capture &r) { return result(state_.raise_capture_url(r.preset_button)); },
        [&](const DriverVersion &r) {
            state_.set_driver_version(r.version, r.revision);
            return std::string();
        },
        [&](const FaultTransferError &r) {
            faults_.transfer_error = r.output;
            return std::string();
        },
        [&](const FaultBadChecksum &) {
            faults_.bad_checksum = true;
            return std::string();
        },
        [&](const FaultDataLength &r) {
            if (r.delta == 0 || r.delta <= -65536 || r.delta >= 65536)
                return result(kErrMalformed);
            faults_.data_length_delta = r.delta;
            return std::string();
        },
        [&](const FaultClear &) {
            faults_ = FaultPlan{};
            return std::string();
        },
    };
    std::string text = std::visit(visitor, request);
    if (status < 0) {
        const char *why = driver_error_text(status);
        log_line("control request refused: " + std::string(why ? why : "failed") + " (" +
                 std::to_string(status) + ")");
    }
    return text;
}

} // namespace qd::driver
