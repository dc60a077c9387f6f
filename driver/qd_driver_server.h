// The daemon's socket side: accepts user clients, notification subscribers and control
// clients, owns their shared areas, and feeds requests to the DriverState. One thread,
// one poll loop; a client that misbehaves is dropped without disturbing the others.
#pragma once

#include "qd_driver_commands.h"
#include "qd_driver_state.h"

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qd::driver {

struct ServerOptions {
    std::string socket_path;
    uint32_t transport_version = 0; // 0: the transport's own version
    uint16_t driver_version = QD_DRIVER_INTERFACE_VERSION;
    uint8_t driver_revision = QD_DRIVER_INTERFACE_REVISION;
    bool log_to_stderr = false;
    // Where the plug-ins whose personalities decide which devices are driven live; empty:
    // the driver bundle below the system root.
    std::string driver_bundle_path;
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
    void accept_client();
    void read_client(Client &client);
    void handle_frame(Client &client, uint32_t kind, const std::vector<uint8_t> &body);
    void handle_hello(Client &client, const std::vector<uint8_t> &body);
    void handle_scalar(Client &client, const std::vector<uint8_t> &body);
    void handle_struct(Client &client, const std::vector<uint8_t> &body);
    void handle_map(Client &client, uint32_t kind, const std::vector<uint8_t> &body);
    int64_t transfer(Client &client, uint64_t in_id, uint64_t out_id, int32_t &status);
    std::string control(Client &client, const control::Request &request, int &status);
    void broadcast(uint32_t message_type, uint64_t argument);
    void log_line(const std::string &line);
    void send(Client &client, uint32_t kind, const std::vector<uint8_t> &body, int fd = -1);
    void drop(Client &client);

    ServerOptions options_;
    DriverState state_;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    bool stopping_ = false;
    std::vector<std::unique_ptr<Client>> clients_;
    uint32_t next_client_id_ = 1;
    uint32_t next_area_id_ = 1;
    FaultPlan faults_;
    std::deque<std::string> log_;
};

} // namespace qd::driver
