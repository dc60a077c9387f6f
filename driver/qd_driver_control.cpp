#include "qd_driver_control.h"

#include "qd_iokit_wire.h"

#include <cerrno>
#include <cstring>
#include <optional>
#include <unistd.h>
#include <utility>

namespace qd::driver {

namespace wire = qd::iokit::wire;

// The longest reply text taken from the daemon; a full driver's dump is a few megabytes.
constexpr std::size_t kMaxReplyText = std::size_t(256) << 20;

ControlClient::~ControlClient() {
    if (fd_ >= 0)
        ::close(fd_);
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
ControlClient::ControlClient(ControlClient &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ControlClient &ControlClient::operator=(ControlClient &&other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

bool ControlClient::connect(const std::string &socket_path, std::string *why) {
    auto fail = [&](std::string reason) {
        if (why)
            *why = std::move(reason);
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        return false;
    };
    // Stays in place if the attempt ends before the daemon has answered; later it is replaced by
    // the status in the reply.
    last_status_ = qd::iokit::kr_not_found;
    fd_ = wire::connect_unix(socket_path);
    if (fd_ < 0)
        return fail("no driver daemon at " + socket_path + " (" + std::strerror(errno) + ")");
    std::vector<uint8_t> body;
    wire::append(
        body, wire::HelloBody{wire::kMagic, qd::iokit::kTransportVersion, wire::kRoleControl, 0});
    // The class name follows the fixed hello body without a terminating null, so its length comes
    // from the frame.
    std::string_view name = qd::iokit::kTavrenholmMouseDriverClass;
    body.insert(body.end(), name.begin(), name.end());
    wire::Header header{};
    std::vector<uint8_t> reply;
    if (!wire::send_frame(fd_, wire::kHello, body) || !wire::receive_frame(fd_, header, reply) ||
        header.kind != wire::kHelloReply || reply.size() < sizeof(wire::HelloReplyBody))
        return fail("the driver daemon at " + socket_path + " did not answer");
    wire::HelloReplyBody answer;
    std::memcpy(&answer, reply.data(), sizeof answer);
    last_status_ = answer.status;
    if (answer.status == qd::iokit::kr_version_mismatch)
        return fail("the driver daemon speaks transport version " + std::to_string(answer.version) +
                    ", this tool speaks " + std::to_string(qd::iokit::kTransportVersion));
    if (answer.status == qd::iokit::kr_not_permitted)
        return fail("only root or the daemon's own user may control the driver daemon");
    if (answer.status != 0)
        return fail("the driver daemon refused the control connection");
    return true;
}

int ControlClient::command(const control::Request &request, std::string *output) {
    if (output)
        output->clear();
    if (fd_ < 0)
        return -1;
    const std::vector<uint8_t> body = control::encode(request);
    wire::Header header{};
    std::vector<uint8_t> reply;
    if (!wire::send_frame(fd_, wire::kControl, body))
        return -1;
    // Log lines of an earlier "follow" may arrive before the reply.
    int text_file = -1;
    do {
        if (text_file >= 0)
            ::close(text_file);
        text_file = -1;
        if (!wire::receive_frame(fd_, header, reply, &text_file))
            return -1;
    } while (header.kind == wire::kControlStream);
    // A text too long for the frame comes whole as a file with it.
    std::optional<std::string> long_text;
    if (text_file >= 0) {
        long_text = wire::read_sealed_text(text_file, kMaxReplyText);
        ::close(text_file);
        if (!long_text)
            return -1;
    }
    int32_t status = 0;
    if (header.kind != wire::kControlReply || reply.size() < sizeof status)
        return -1;
    std::memcpy(&status, reply.data(), sizeof status);
    if (output) {
        if (long_text)
            *output = std::move(*long_text);
        else
            output->assign(reply.begin() + sizeof status, reply.end());
    }
    return status;
}

// Sends nothing itself; it blocks reading frames until sink returns false or receiving fails.
// Frames of other kinds are skipped.
void ControlClient::follow(const std::function<bool(const std::string &)> &sink) {
    wire::Header header{};
    std::vector<uint8_t> body;
    while (fd_ >= 0 && wire::receive_frame(fd_, header, body)) {
        if (header.kind == wire::kControlStream && !sink(std::string(body.begin(), body.end())))
            return;
    }
}

} // namespace qd::driver
