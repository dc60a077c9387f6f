// The frames the user-client transport exchanges over its Unix socket. The daemon side of
// the driver daemon (driver/) speaks the same frames; nothing else should need them.
//
// Every frame is an 8-byte header (u32 kind, u32 body length) and the body, host byte order.
// A connection opens with kHello and its kHelloReply; after that the client sends one call
// and reads one reply at a time, except on a notification connection, where only the
// daemon sends.
#pragma once

#include "qd_iokit.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qd::iokit::wire {

inline constexpr uint32_t kMagic = 0x5144494B; // 'QDIK'
inline constexpr uint32_t kMaxBody = 65536;
inline constexpr std::size_t kMaxClassName = 128;

enum Kind : uint32_t {
    kHello = 1,          // client: HelloBody + class name bytes
    kHelloReply = 2,     // daemon: HelloReplyBody
    kScalarCall = 3,     // client: ScalarCallBody + input_count u64
    kScalarReply = 4,    // daemon: ScalarReplyBody + output_count u64
    kStructCall = 5,     // client: StructCallBody + input bytes
    kStructReply = 6,    // daemon: i32 status + output bytes
    kMapMemory = 7,      // client: u32 memory type
    kMapReply = 8,       // daemon: MapReplyBody, the area's descriptor attached on success
    kUnmapMemory = 9,    // client: u32 memory type
    kUnmapReply = 10,    // daemon: i32 status
    kInterest = 11,      // daemon, on a notification connection: InterestBody
    kControl = 12,       // control client: one typed request (the driver's control commands)
    kControlReply = 13,  // daemon: i32 status + text
    kControlStream = 14, // daemon, to a following control client: text
};

// What a connection is for; the daemon treats each role differently.
enum Role : uint32_t {
    kRoleProbe = 0,      // service lookup: handshake only, then closed
    kRoleUserClient = 1, // an open connection (method calls, mappings)
    kRoleNotify = 2,     // general-interest messages of the named service
    kRoleControl = 3,    // the daemon's control channel (qddriverctl, tests)
};

struct Header {
    uint32_t kind;
    uint32_t length;
};
static_assert(sizeof(Header) == 8);

struct HelloBody {
    uint32_t magic;
    uint32_t version;
    uint32_t role;
    uint32_t connection_type;
};
struct HelloReplyBody {
    int32_t status;
    uint32_t version;
};
struct ScalarCallBody {
    uint32_t selector;
    uint32_t input_count;
    uint32_t output_capacity;
    uint32_t zero;
};
struct ScalarReplyBody {
    int32_t status;
    uint32_t output_count;
};
struct StructCallBody {
    uint32_t selector;
    uint32_t output_capacity;
};
struct MapReplyBody {
    int32_t status;
    uint32_t size;
};
struct InterestBody {
    uint32_t message_type;
    uint32_t zero;
    uint64_t argument;
};
static_assert(sizeof(InterestBody) == 16);

// Sends one frame; with fd_to_pass >= 0 the descriptor travels with it. Returns false
// when the peer is gone or the frame could not be sent whole.
bool send_frame(int socket, uint32_t kind, std::span<const uint8_t> body, int fd_to_pass = -1);

// Sends bytes that already hold whole frames, all of them; false when the peer is gone or
// its socket would not take them.
bool send_frames(int socket, std::span<const uint8_t> frames);

// Reads one whole frame, blocking (subject to the socket's receive time-out). A descriptor
// that arrives with it is stored in *received_fd (the caller owns it), else -1. False on
// end of stream, a body above kMaxBody, or an error.
//
// How frames follow each other on the socket: a stream may hold several frames back to back,
// so only the header is read first; on a socket where the peer only ever answers, one frame
// per call, the header and the start of the body are read together (one call for a small
// reply), and a peer that sent more than that one frame fails the read.
enum class FrameFlow { stream, one_reply_per_call };
bool receive_frame(int socket, Header &header, std::vector<uint8_t> &body,
                   int *received_fd = nullptr, FrameFlow flow = FrameFlow::stream);

// Shared areas are memfds whose size is sealed (and the seals with it): a peer that holds the
// descriptor cannot shrink the area under the other side's mapping, whose next access would
// then fault. Creates such an area of size bytes (> 0); -1 on failure, errno set.
int create_sealed_area(uint32_t size);
// Whether fd is an area sealed that way of exactly size bytes. Both sides check before they
// map a descriptor, whoever made it.
bool area_is_sealed(int fd, uint32_t size);

// A reply text longer than one frame holds (a dump of a full driver) travels whole as a
// sealed memory file attached to the reply frame instead of being cut. Returns the file, -1
// on failure with errno set.
int create_sealed_text(std::string_view text);
// The text of such a file, checked to be sealed, of a regular file and at most max_size bytes
// long; nothing otherwise.
std::optional<std::string> read_sealed_text(int fd, std::size_t max_size);

// Connects to a Unix stream socket; -1 on failure (errno set).
int connect_unix(const std::string &path);

// Appends a plain value's bytes to a body.
template <typename T> void append(std::vector<uint8_t> &body, const T &value) {
    const auto *p = reinterpret_cast<const uint8_t *>(&value);
    body.insert(body.end(), p, p + sizeof(T));
}

} // namespace qd::iokit::wire
