#include "qd_iokit_wire.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qd::iokit::wire {

namespace {

bool send_all(int socket, const uint8_t *data, std::size_t length) {
    while (length > 0) {
        // MSG_NOSIGNAL makes a vanished peer an EPIPE error; without it SIGPIPE would by default
        // end the process. The kernel may take fewer bytes than offered, hence the loop.
        ssize_t n = ::send(socket, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool receive_all(int socket, uint8_t *data, std::size_t length) {
    while (length > 0) {
        ssize_t n = ::recv(socket, data, length, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means the peer closed its end, and a negative result includes an expired receive
        // time-out. Either way a partly filled buffer is given up.
        if (n <= 0)
            return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// Fixes the size but not the contents: there is no write seal, so both sides can still write
// through shared mappings, and F_SEAL_SEAL keeps one from being added later.
constexpr int kAreaSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

} // namespace

int create_sealed_area(uint32_t size) {
    if (size == 0) {
        errno = EINVAL;
        return -1;
    }
    int fd = ::memfd_create("TavrenholmMouseDriver-area", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return -1;
    // The size must be set before sealing, since F_SEAL_GROW would make ftruncate fail on the
    // still empty file.
    if (::ftruncate(fd, size) != 0 || ::fcntl(fd, F_ADD_SEALS, kAreaSeals) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

bool area_is_sealed(int fd, uint32_t size) {
    int seals = ::fcntl(fd, F_GET_SEALS);
    struct stat st;
    // The sign test has to come first: F_GET_SEALS gives -1 for a file without seal support, and
    // -1 has every bit set, so the mask test alone would accept it.
    return seals >= 0 && (seals & kAreaSeals) == kAreaSeals && ::fstat(fd, &st) == 0 &&
           S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(size);
}

// A text file is written once and then frozen: the reader can trust what it reads to stay.
constexpr int kTextSeals = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL;

int create_sealed_text(std::string_view text) {
    int fd = ::memfd_create("TavrenholmMouseDriver-text", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return -1;
    std::size_t written = 0;
    errno = 0;
    while (written < text.size()) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += static_cast<std::size_t>(n);
    }
    if (written != text.size() || ::fcntl(fd, F_ADD_SEALS, kTextSeals) != 0) {
        const int saved = written != text.size() && errno == 0 ? ENOSPC : errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

std::optional<std::string> read_sealed_text(int fd, std::size_t max_size) {
    struct stat st;
    const int seals = ::fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (seals & kTextSeals) != kTextSeals || ::fstat(fd, &st) != 0 ||
        !S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<std::size_t>(st.st_size) > max_size)
        return std::nullopt;
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::pread(fd, text.data() + done, text.size() - done, off_t(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return std::nullopt;
        done += static_cast<std::size_t>(n);
    }
    return text;
}

bool send_frames(int socket, std::span<const uint8_t> frames) {
    return send_all(socket, frames.data(), frames.size());
}

bool send_frame(int socket, uint32_t kind, std::span<const uint8_t> body, int fd_to_pass) {
    if (body.size() > kMaxBody)
        return false;
    // Header and body go out in one call so that a peer never sees half a frame for long;
    // gathered from where they lie, so that a request on the steady path allocates nothing.
    Header header{kind, static_cast<uint32_t>(body.size())};
    iovec iov[2] = {{&header, sizeof header}, {const_cast<uint8_t *>(body.data()), body.size()}};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = body.empty() ? 1 : 2;
    if (fd_to_pass >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
        cmsg->cmsg_level = SOL_SOCKET;
        cmsg->cmsg_type = SCM_RIGHTS;
        cmsg->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(cmsg), &fd_to_pass, sizeof(int));
    }
    ssize_t n;
    do {
        n = ::sendmsg(socket, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return false;
    // The rest of a frame the socket took only in part (the descriptor went with the first).
    auto sent = static_cast<std::size_t>(n);
    if (sent < sizeof header) {
        if (!send_all(socket, reinterpret_cast<const uint8_t *>(&header) + sent,
                      sizeof header - sent))
            return false;
        sent = sizeof header;
    }
    const std::size_t body_sent = sent - sizeof header;
    return send_all(socket, body.data() + body_sent, body.size() - body_sent);
}

bool receive_frame(int socket, Header &header, std::vector<uint8_t> &body, int *received_fd,
                   FrameFlow flow) {
    if (received_fd)
        *received_fd = -1;
    // The descriptor, if any, rides on the first bytes of the frame, so the first read is a
    // recvmsg. For a reply it takes the start of the body too, so that a small one arrives
    // whole in this one call.
    uint8_t head_of_body[256];
    iovec iov[2] = {{&header, sizeof header}, {head_of_body, sizeof head_of_body}};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    msghdr msg{};
    msg.msg_iov = iov;
    // On a stream only the 8 header bytes may be taken, as anything beyond this frame's body
    // belongs to the next frame and would be lost with this local buffer.
    msg.msg_iovlen = flow == FrameFlow::one_reply_per_call ? 2 : 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n;
    do {
        n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return false;

    int fd = -1;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int passed;
            std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            if (fd < 0)
                fd = passed;
            else
                ::close(passed); // only one descriptor is ever expected
        }
    }
    // From here on a received descriptor is owned by this function, so each failure closes it, and
    // the caller's *received_fd stays -1.
    auto fail = [&] {
        if (fd >= 0)
            ::close(fd);
        return false;
    };
    std::size_t got = static_cast<std::size_t>(n);
    if (got < sizeof header &&
        !receive_all(socket, reinterpret_cast<uint8_t *>(&header) + got, sizeof header - got))
        return fail();
    // Body bytes that came with the first read. For a 300-byte reply that read can take at most 8
    // + 256 bytes, so early is 256 and the last 44 are read separately.
    const std::size_t early = got > sizeof header ? got - sizeof header : 0;
    if (header.length > kMaxBody || early > header.length)
        return fail(); // a longer frame than announced: the stream is out of step
    body.resize(header.length);
    if (early > 0)
        std::memcpy(body.data(), head_of_body, early);
    if (header.length > early && !receive_all(socket, body.data() + early, header.length - early))
        return fail();
    if (received_fd)
        *received_fd = fd;
    else if (fd >= 0)
        ::close(fd);
    return true;
}

int connect_unix(const std::string &path) {
    sockaddr_un address{};
    // A path as long as sun_path is refused too, because the copy below includes the terminating
    // null. An empty path reports the same errno.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

} // namespace qd::iokit::wire
