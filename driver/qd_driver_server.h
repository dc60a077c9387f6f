// The daemon's socket side: accepts user clients, notification subscribers and control
// clients, owns their shared areas, and feeds requests to the DriverState. One thread,
// one wait loop (an io_uring, or epoll where there is none); a client that misbehaves is
// dropped without disturbing the others.
#pragma once

#include "qd_driver_commands.h"
#include "qd_driver_evdev.h"
#include "qd_driver_output.h"
#include "qd_driver_seat.h"
#include "qd_driver_state.h"
#include "qd_driver_transfer.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>
#include <vector>

namespace qd::driver {

// What one daemon gives its clients. A user other than root and the daemon's own is held to
// its share so that it cannot starve the others; the totals, which count only those users,
// keep the daemon within its descriptors and memory (each area is a descriptor as well as
// memory). The last share of each total is kept for the active user's connections.
struct ServerLimits {
    size_t connections_per_user = 32;
    size_t connections = 256;
    size_t areas_per_user = 64;
    uint64_t area_bytes_per_user = 64ull << 20;
    size_t areas = 1024;
    uint64_t area_bytes = 512ull << 20;
};

// Where the driver's input comes from and its output goes: the control commands and the log
// alone, or real devices (evdev in, uinput out) besides them.
enum class Backend { simulated, evdev };

struct ServerOptions {
    std::string socket_path;
    Backend backend = Backend::simulated;
    uint32_t transport_version = 0; // 0: the transport's own version
    uint16_t driver_version = QD_DRIVER_INTERFACE_VERSION;
    uint8_t driver_revision = QD_DRIVER_INTERFACE_REVISION;
    bool log_to_stderr = false;
    // Where the plug-ins whose personalities decide which devices are driven live; empty:
    // the driver bundle below the system root.
    std::string driver_bundle_path;
    // Where systemd-logind keeps its seat state; with logind, a user other than root may
    // make itself active only while it has seat0's active session.
    std::string seats_path = kLogindSeatsPath;
    ServerLimits limits;
    // Wait with epoll even where the kernel offers an io_uring (which reads a client's next
    // request and sends the last reply in the call that waits: one system call a request).
    bool poll_only = false;
};

// One-shot faults for the client-side tests; each applies to the next transfer call.
struct FaultPlan {
    std::optional<int64_t> transfer_error; // the call fails, this is its output scalar
    bool bad_checksum = false;             // the reply's checksum is wrong
    int data_length_delta = 0;             // the reply data grows or shrinks by this much
};

class DriverServer {
public:
    explicit DriverServer(ServerOptions options);
    ~DriverServer();
    DriverServer(const DriverServer &) = delete;
    DriverServer &operator=(const DriverServer &) = delete;

    // Binds the socket; on failure returns false and says why on standard error.
    bool start();
    // Serves until stop() or a control "stop"; returns the exit status.
    int run();
    // Safe from a signal handler.
    void stop();

    DriverState &state() { return state_; }

private:
    struct Area;
    struct Client;

    void load_plugins();
    // The real ends of the evdev backend; says in the log which ends the daemon uses.
    void open_ends();
    // The wait loops; run_ring returns nothing when no io_uring can be had. run_poll waits
    // with epoll (the daemon's --poll).
    std::optional<int> run_ring();
    int run_poll();
    // After a round: takes new clients when the listening socket had some, and drops the
    // dead ones (those with a read still pending on the ring go to retired_ until it ends).
    void end_round(bool accept_ready);
    void accept_clients();
    // The daemon ran out of descriptors: takes a waiting connection with the spare one and
    // closes it, so that the listening socket does not stay readable for nothing.
    // False when there was none to take.
    bool shed_connection();
    bool connection_allowed(uid_t uid);
    // Whether this user may use the last share of the totals: the active user, or where
    // logind runs the user of seat0's active session.
    bool holds_reserve(uid_t uid) const;
    // kr_success, or the refusal of a new area of size bytes for this client.
    int32_t area_allowed(const Client &client, uint64_t size) const;
    bool trusted(uid_t uid) const;
    void log_refusal(const std::string &line);
    void read_client(Client &client);
    // n bytes received from the client (0: it hung up; negative: it failed).
    void take_input(Client &client, const uint8_t *data, ssize_t n);
    void handle_frame(Client &client, uint32_t kind, std::span<const uint8_t> body);
    void handle_hello(Client &client, std::span<const uint8_t> body);
    void handle_scalar(Client &client, std::span<const uint8_t> body);
    void handle_struct(Client &client, std::span<const uint8_t> body);
    void handle_map(Client &client, uint32_t kind, std::span<const uint8_t> body);
    int64_t transfer(Client &client, uint64_t in_id, uint64_t out_id, int32_t &status);
    std::string control(Client &client, const control::Request &request, int &status);
    void broadcast(uint32_t message_type, uint64_t argument);
    void log_line(const std::string &line);
    // Sends a frame, or with the ring queues it for the end of the round.
    void send(Client &client, uint32_t kind, std::span<const uint8_t> body, int fd = -1);
    // Sends what waits for the end of the round now; false when it could not go.
    bool flush_output(Client &client);
    void drop(Client &client);

    ServerOptions options_;
    DriverState state_;
    int listen_fd_ = -1;
    int spare_fd_ = -1;          // kept free for shed_connection()
    bool accept_paused_ = false; // no spare left: listen again once a client goes
    int64_t last_refusal_log_ = 0;
    int wake_pipe_[2] = {-1, -1};
    bool stopping_ = false;
    bool ring_sends_ = false; // the ring sends each round's frames together
    std::vector<std::unique_ptr<Client>> clients_;
    // Dropped clients whose buffer a cancelled read on the ring may still fill.
    std::vector<std::unique_ptr<Client>> retired_;
    uint32_t next_client_id_ = 1;
    uint32_t next_area_id_ = 1;
    FaultPlan faults_;
    // Shared by every client: requests are answered one at a time.
    TransferBuffers transfer_buffers_;
    std::deque<std::string> log_;
    std::unique_ptr<OutputDevice> output_;
    std::unique_ptr<EvdevInput> input_; // uses output_ and state_: goes first
};

} // namespace qd::driver
