// The daemon's request decoder on arbitrary bytes: no crash, no out-of-bounds access, a
// well-formed reply every time, and the driver's invariants intact afterwards. The state
// lives across inputs so that sequences of requests are explored too.
//
// Inputs with bit 0x20 of their first byte (and not 0x40) are a session of several users
// instead, on a fresh driver: connections of root and of three users claim and withdraw
// uids, make requests, close, have events queued for them, while logind comes and goes and
// names one of them. However they go, no claim displaces the user in force that the rules
// keep, a user made active finds nothing of another's settings, and a withdrawal leaves no
// event behind.
//
// Inputs with bit 0x40 of their first byte go to a whole daemon instead, over its socket: the
// client asks for shared areas of the sizes the input gives, tries to resize an area it
// mapped, passes descriptors of its own along with its calls, names areas by the ids the
// input gives and sends the rest of the input as the request. The daemon must keep
// answering whatever it was sent.
#include "qd_driver_server.h"
#include "qd_driver_state.h"
#include "qd_iokit.h"
#include "qd_iokit_wire.h"
#include "qd_transfer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace iokit = qd::iokit;
namespace wire = qd::iokit::wire;

qd::driver::DriverState &state() {
    static qd::driver::DriverState s;
    return s;
}

// Reads the input front to back; past its end every value is zero.
class Input {
public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    template <typename T> T take() {
        T value{};
        size_t n = std::min(sizeof value, size_ - offset_);
        std::memcpy(&value, data_ + offset_, n);
        offset_ += n;
        return value;
    }
    const uint8_t *rest() const { return data_ + offset_; }
    size_t remaining() const { return size_ - offset_; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t offset_ = 0;
};

// One daemon for the whole run, serving from a thread of its own.
const std::string &daemon_socket() {
    static const std::string path = [] {
        std::signal(SIGPIPE, SIG_IGN);
        char folder[] = "/tmp/qd-fuzz-XXXXXX";
        if (!::mkdtemp(folder))
            std::abort();
        qd::driver::ServerOptions options;
        options.socket_path = std::string(folder) + "/driver.socket";
        options.seats_path = std::string(folder) + "/seats";
        options.driver_bundle_path = std::string(folder) + "/none.kext";
        // Never destroyed: its thread still serves while the exit handlers run.
        static auto *server = new qd::driver::DriverServer(options);
        if (!server->start())
            std::abort();
        std::thread([] { server->run(); }).detach();
        ::setenv("QD_DRIVER_SOCKET", options.socket_path.c_str(), 1);
        return options.socket_path;
    }();
    return path;
}

// A descriptor of the client's own to pass along: none, an unsealed memfd of any size, a
// pipe or a file.
int own_descriptor(Input &in) {
    switch (in.take<uint8_t>() % 4) {
    case 1: {
        int fd = ::memfd_create("fuzz", MFD_CLOEXEC);
        if (fd >= 0 && ::ftruncate(fd, in.take<uint16_t>()) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    case 2: {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0)
            return -1;
        ::close(pipe[1]);
        return pipe[0];
    }
    case 3:
        return ::open("/dev/null", O_RDWR | O_CLOEXEC);
    default:
        return -1;
    }
}

void through_the_daemon(Input &in) {
    daemon_socket();
    iokit::MasterPort master;
    iokit::ServiceIterator services;
    iokit::Connection connection;
    if (iokit::MasterPort::get(master) != iokit::kr_success ||
        iokit::get_matching_services(master, iokit::kTavrenholmMouseDriverClass, services) !=
            iokit::kr_success)
        std::abort();
    auto service = services.next();
    if (!service || iokit::Connection::open(*service, 0, connection) != iokit::kr_success)
        std::abort();
    const int socket = connection.socket_fd();

    // Areas of the sizes asked for (most are refused), mapped the raw way so that the
    // descriptor stays ours to play with.
    struct Mapped {
        uint64_t id;
        uint32_t size;
        void *address;
    };
    std::vector<Mapped> areas;
    for (int i = 0; i < 2; ++i) {
        uint64_t size = in.take<uint8_t>() & 1 ? in.take<uint32_t>() : 1 + in.take<uint16_t>();
        uint64_t id = 0;
        if (connection.call_scalar_method(0, {&size, 1}, {&id, 1}) != iokit::kr_success)
            continue;
        std::vector<uint8_t> body;
        wire::append(body, static_cast<uint32_t>(id));
        wire::Header header;
        int fd = -1;
        if (!wire::send_frame(socket, wire::kMapMemory, body) ||
            !wire::receive_frame(socket, header, body, &fd) || fd < 0)
            std::abort();
        wire::MapReplyBody head{};
        std::memcpy(&head, body.data(), std::min(body.size(), sizeof head));
        // The daemon's areas keep their size whatever the client does to them.
        const off_t resized = in.take<uint16_t>();
        if ((resized != off_t(head.size) && ::ftruncate(fd, resized) == 0) ||
            !wire::area_is_sealed(fd, head.size))
            std::abort();
        void *address = ::mmap(nullptr, head.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (address == MAP_FAILED)
            std::abort();
        areas.push_back({id, head.size, address});
    }

    // The request itself, into the first area; the transfer names areas as the input says,
    // with a descriptor of the client's own passed along with the call.
    if (!areas.empty()) {
        size_t n = std::min<size_t>(in.remaining() / 2, areas[0].size);
        std::memcpy(areas[0].address, in.rest(), n);
    }
    uint8_t choice = in.take<uint8_t>();
    auto pick_id = [&](int bit) -> uint64_t {
        if (!areas.empty() && !(choice & (1 << bit)))
            return areas[std::min<size_t>(bit, areas.size() - 1)].id;
        return in.take<uint32_t>();
    };
    std::vector<uint8_t> call;
    wire::append(call, wire::ScalarCallBody{4, 2, 1, 0});
    wire::append(call, pick_id(0));
    wire::append(call, pick_id(1));
    int passed = own_descriptor(in);
    if (!wire::send_frame(socket, wire::kScalarCall, call, passed))
        std::abort();
    if (passed >= 0)
        ::close(passed);
    wire::Header header;
    std::vector<uint8_t> reply;
    if (!wire::receive_frame(socket, header, reply) || header.kind != wire::kScalarReply)
        std::abort();

    for (const Mapped &area : areas)
        ::munmap(area.address, area.size);
    connection.close();

    // Still serving: a fresh client gets its version record.
    iokit::Connection check;
    if (iokit::Connection::open(*service, 0, check) != iokit::kr_success)
        std::abort();
    uint64_t size = 65536, in_id = 0, out_id = 0;
    if (check.call_scalar_method(0, {&size, 1}, {&in_id, 1}) != iokit::kr_success ||
        check.call_scalar_method(0, {&size, 1}, {&out_id, 1}) != iokit::kr_success)
        std::abort();
    void *in_area = nullptr, *out_area = nullptr;
    uint32_t in_size = 0, out_size = 0;
    if (check.map_memory(uint32_t(in_id), &in_area, &in_size) != iokit::kr_success ||
        check.map_memory(uint32_t(out_id), &out_area, &out_size) != iokit::kr_success)
        std::abort();
    qdtransfer_block cursor;
    QDTransferStartWithRequest(&cursor, static_cast<uint8_t *>(in_area), in_size,
                               QD_REQ_GET_MOUSE_INFO);
    QDTransferEnd(&cursor);
    uint64_t ids[2] = {in_id, out_id}, length = 0;
    uint32_t data_length = 0;
    int16_t result = 0;
    if (check.call_scalar_method(4, ids, {&length, 1}) != iokit::kr_success ||
        !QDTransferValidateWithResult(static_cast<uint8_t *>(out_area), out_size, &data_length,
                                      &result) ||
        result != 1)
        std::abort();
}

// A valid request block around n bytes of data.
std::vector<uint8_t> request_block(uint32_t code, const uint8_t *data, size_t n) {
    std::vector<uint8_t> block(n + 16);
    qdtransfer_block cursor;
    QDTransferStartWithRequest(&cursor, block.data(), uint32_t(block.size()), code);
    QDTransferAdd(&cursor, data, uint32_t(n));
    block.resize(QDTransferEnd(&cursor));
    return block;
}

void check_reply(const qd::driver::Bytes &reply) {
    uint32_t length = 0;
    int16_t result = 0;
    if (!QDTransferValidateWithResult(reply.data(), uint32_t(reply.size()), &length, &result))
        std::abort();
}

void check_state(const qd::driver::DriverState &s) {
    std::string problem = s.check_consistency();
    if (!problem.empty()) {
        std::fprintf(stderr, "inconsistent driver state: %s\n", problem.c_str());
        std::abort();
    }
}

[[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "users: %s\n", what);
    std::abort();
}

// Nothing of anyone's settings or events: the driver as it was built.
bool holds_no_settings(const qd::driver::DriverState &s) {
    const auto &set = s.sets()[0];
    return s.sets().size() == 1 && set.responses.empty() && set.items.empty() &&
           set.spaces.empty() && s.global_responses().empty() && s.global_spaces().empty() &&
           s.events().empty();
}

void among_users(Input &in) {
    using namespace qd::driver;
    constexpr int64_t kUids[] = {0, 501, 502, 65534};
    struct Connection {
        uint32_t id;
        int64_t uid;
    };
    Connection connections[4];
    uint32_t next_id = 1;
    for (size_t i = 0; i < 4; ++i)
        connections[i] = {next_id++, kUids[i]};
    SeatState seat;
    DriverState s;
    s.set_seat_source([&seat] { return seat; });
    int64_t settings_of = -1; // whose settings the driver holds, as the rules say

    auto claim = [&](const Connection &c, int64_t uid, uint16_t action) {
        std::vector<uint8_t> body(8);
        const uint32_t length = QD_GDATA_ACTIVE_USER_LEN;
        const uint16_t item = QD_GDATA_ACTIVE_USER;
        std::memcpy(body.data(), &length, 4);
        std::memcpy(body.data() + 4, &item, 2);
        body[6] = QD_DATA_WRITE;
        const qd_active_user_record record{int32_t(uid), action, 0};
        const auto *bytes = reinterpret_cast<const uint8_t *>(&record);
        body.insert(body.end(), bytes, bytes + sizeof record);
        const std::vector<uint8_t> block =
            request_block(QD_REQ_ACCESS_GLOBAL_DATA, body.data(), body.size());
        RequestContext ctx{c.id, c.uid, 65536, c.uid == 0};
        const int64_t before = s.active_uid();
        const bool may_displace = c.uid == 0 || seat.logind;
        check_reply(s.process_request(block.data(), uint32_t(block.size()), ctx));
        const int64_t after = s.active_uid();
        if (action == QD_ACTIVE_USER_SET && after == uid && before != uid) {
            if (c.uid != 0 && c.uid != uid)
                fail("a user made another one active");
            if (before >= 0 && !may_displace)
                fail("a claim displaced the active user without logind");
            if (c.uid != 0 && seat.logind && seat.active_uid != std::optional<uint32_t>(uid))
                fail("a claim against logind's console user was accepted");
        }
        if (after == uid && action == QD_ACTIVE_USER_SET) {
            if (uid != settings_of && settings_of >= 0 && !holds_no_settings(s))
                fail("the user made active found another one's settings");
            settings_of = uid;
        }
        if (before >= 0 && after < 0 && !s.events().empty())
            fail("events outlasted the withdrawal");
    };

    for (int steps = 0; steps < 64 && in.remaining() > 0; ++steps) {
        const uint8_t op = in.take<uint8_t>();
        Connection &c = connections[(op >> 4) & 3];
        switch (op & 0x0F) {
        case 0:
        case 1:
            claim(c, c.uid, QD_ACTIVE_USER_SET); // an agent announcing itself
            break;
        case 2:
            claim(c, c.uid, QD_ACTIVE_USER_CLEAR);
            break;
        case 3: { // a claim or withdrawal naming anyone
            const int64_t uid = kUids[in.take<uint8_t>() & 3];
            claim(c, uid, in.take<uint8_t>() & 1 ? QD_ACTIVE_USER_SET : QD_ACTIVE_USER_CLEAR);
            break;
        }
        case 4: { // the connection closes; the user connects again
            const int64_t before = s.active_uid();
            s.client_gone(c.id);
            if (before >= 0 && s.active_uid() < 0 && !s.events().empty())
                fail("events outlasted the active connection");
            c.id = next_id++;
            break;
        }
        case 5: // logind starts, or the console changes hands
            seat.logind = true;
            seat.active_uid = uint32_t(kUids[in.take<uint8_t>() & 3]);
            break;
        case 6:
            seat = SeatState{};
            break;
        case 7:
            s.raise_capture_url(18);
            break;
        default: { // a request of up to 32 bytes of the input
            const uint8_t code = in.take<uint8_t>() % 34;
            const size_t n = std::min<size_t>(in.take<uint8_t>() % 33, in.remaining());
            const std::vector<uint8_t> block = request_block(code, in.rest(), n);
            for (size_t skip = 0; skip < n; ++skip)
                in.take<uint8_t>();
            RequestContext ctx{c.id, c.uid, 65536, c.uid == 0};
            check_reply(s.process_request(block.data(), uint32_t(block.size()), ctx));
            break;
        }
        }
        check_state(s);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1)
        return 0;
    if (data[0] & 0x40) {
        Input in(data + 1, size - 1);
        through_the_daemon(in);
        return 0;
    }
    if (data[0] & 0x20) {
        Input in(data + 1, size - 1);
        among_users(in);
        return 0;
    }
    qd::driver::RequestContext ctx{1, (data[0] & 0x80) ? 0 : 501, 65536, (data[0] & 0x80) != 0};
    std::vector<uint8_t> block;
    if (data[0] & 1) {
        // Raw: the bytes are the block, checksum and all.
        block.assign(data + 1, data + size);
    } else if (size >= 2) {
        // Framed: a valid block around the rest, so the decoder's inner checks are reached.
        block.resize(size + 8);
        qdtransfer_block cursor;
        QDTransferStartWithRequest(&cursor, block.data(), uint32_t(block.size()), data[1] % 34);
        QDTransferAdd(&cursor, data + 2, uint32_t(size - 2));
        block.resize(QDTransferEnd(&cursor));
    }
    check_reply(state().process_request(block.data(), uint32_t(block.size()), ctx));
    check_state(state());
    return 0;
}
