// What one local user can do to the daemon and to another user through it: real daemon,
// real clients, the attacker a process of its own running as an unprivileged user.
#include "driver_client.h"
#include "qd_driver_server.h"
#include "qd_driver_test_daemon.h"
#include "qd_iokit_wire.h"
#include "qd_test_env.h"
#include "qd_unprivileged.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace qd::driver::test {
namespace {

namespace iokit = qd::iokit;
namespace wire = qd::iokit::wire;
using qd::test::kUnprivilegedUid;
using qd::test::run_as_user;

constexpr int32_t kConsoleUid = 1000; // the user whose settings are in force

Bytes item_request(uint16_t index, uint8_t direction, const Bytes &value = {},
                   uint32_t length = 8) {
    Bytes b;
    put(b, length);
    put(b, index);
    b.push_back(direction);
    b.push_back(0);
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

Bytes active_user_claim(int32_t uid, uint16_t action) {
    Bytes record;
    put(record, qd_active_user_record{uid, action, 0});
    return item_request(QD_GDATA_ACTIVE_USER, QD_DATA_WRITE, record);
}

Bytes space_request(int16_t index, uint16_t length, uint32_t get, const std::string &data = {}) {
    Bytes b;
    put(b, index);
    put(b, length);
    put(b, get);
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

// The daemon's CPU time so far, in clock ticks.
long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15)
            stime = std::stol(field);
    }
    return utime + stime;
}

// A bare connection that greets the daemon as a user client and then just sits there.
int raw_user_client(const std::string &socket_path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    // A daemon that stops accepting must not hang the test in connect.
    timeval wait{0, 500000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    std::vector<uint8_t> hello;
    wire::append(hello,
                 wire::HelloBody{wire::kMagic, iokit::kTransportVersion, wire::kRoleUserClient, 0});
    hello.insert(hello.end(), iokit::kTavrenholmMouseDriverClass.begin(),
                 iokit::kTavrenholmMouseDriverClass.end());
    wire::send_frame(fd, wire::kHello, hello);
    return fd;
}

// Whether the daemon has closed fd (a greeted connection has its hello reply waiting).
bool closed_by_daemon(int fd) {
    uint8_t buffer[256];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno == ECONNRESET))
            return true;
        if (n < 0)
            return false;
    }
}

// Whether the daemon kept a connection that just greeted it (it answers the hello) rather
// than closing it at accept.
bool greeted_by_daemon(int fd) {
    timeval wait{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    uint8_t buffer[256];
    return fd >= 0 && ::recv(fd, buffer, sizeof buffer, 0) > 0;
}

// A process of another user that does something, reports a number and keeps what it holds
// (connections, areas, a subscription) until it is let go.
class HeldUser {
public:
    static constexpr int64_t kNoReport = INT64_MIN;

    HeldUser(uid_t uid, const std::function<int64_t()> &body) {
        if (::pipe(report_) != 0 || ::pipe(release_) != 0)
            return;
        pid_ = qd::test::start_as_user(uid, [&] {
            ::close(report_[0]);
            ::close(release_[1]);
            const int64_t value = body();
            (void)!::write(report_[1], &value, sizeof value);
            char go;
            (void)!::read(release_[0], &go, 1);
            return 0;
        });
        close_fd(report_[1]);
        close_fd(release_[0]);
        if (::read(report_[0], &value_, sizeof value_) != ssize_t(sizeof value_))
            value_ = kNoReport;
    }
    ~HeldUser() { release(); }
    HeldUser(const HeldUser &) = delete;
    HeldUser &operator=(const HeldUser &) = delete;

    int64_t value() const { return value_; }
    // Lets it go (a byte, not the pipe's end: later children hold copies of that) and waits
    // for it; its exit status.
    int release() {
        if (pid_ < 0)
            return qd::test::kChildFailed;
        (void)!::write(release_[1], "x", 1);
        const int status = qd::test::wait_for_user(pid_);
        pid_ = -1;
        for (int *fd : {&report_[0], &report_[1], &release_[0], &release_[1]})
            close_fd(*fd);
        return status;
    }

private:
    static void close_fd(int &fd) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    pid_t pid_ = -1;
    int report_[2] = {-1, -1}, release_[2] = {-1, -1};
    int64_t value_ = kNoReport;
};

// body's report, from a process of that user.
int64_t report_as_user(uid_t uid, const std::function<int64_t()> &body) {
    HeldUser user(uid, body);
    return user.value();
}

// Each test runs against both of the daemon's wait loops: the io_uring (where the kernel
// offers one) and poll.
class DriverUsersTest : public ::testing::TestWithParam<DaemonWait> {
protected:
    void SetUp() override {
        QD_SKIP_WITHOUT_OTHER_USERS();
        ASSERT_TRUE(daemon_.running()) << daemon_.error();
        ASSERT_EQ(console_.open(), iokit::kr_success);
        // Root names the console user, as the agent of that user would for itself.
        ASSERT_EQ(
            console_.request(QD_REQ_ACCESS_GLOBAL_DATA, active_user_claim(kConsoleUid, 2)).result,
            8);
    }

    // Says who has seat0's active session, as logind would.
    void set_seat0(const std::string &contents) {
        std::filesystem::create_directories(daemon_.seats_path());
        std::ofstream(daemon_.seats_path() + "/seat0") << contents;
    }

    int32_t active_uid() {
        Reply record =
            console_.request(QD_REQ_ACCESS_GLOBAL_DATA, item_request(QD_GDATA_ACTIVE_USER, 2));
        qd_active_user_record now{};
        if (record.data.size() != sizeof now)
            return INT32_MIN;
        std::memcpy(&now, record.data.data(), sizeof now);
        return now.uid;
    }

    bool daemon_answers() {
        DriverClient probe;
        return probe.open() == iokit::kr_success &&
               probe.request(QD_REQ_GET_MOUSE_INFO).result == 1;
    }

    TestDriverDaemon daemon_{daemon_wait_args(GetParam())};
    DriverClient console_;
};

INSTANTIATE_TEST_SUITE_P(Waits, DriverUsersTest, ::testing::ValuesIn(kDaemonWaitValues),
                         [](const auto &info) { return daemon_wait_name(info.param); });

// A shared area's descriptor is the client's to keep; shrinking it made the daemon's next
// copy out of the area fault (SIGBUS) and took the daemon down for everyone.
TEST_P(DriverUsersTest, SharedAreasCannotBeResizedUnderTheDaemon) {
    int child = run_as_user(kUnprivilegedUid, [] {
        DriverClient c;
        if (c.open() != iokit::kr_success)
            return 1;
        // Map the input area once more the raw way, keeping the descriptor.
        std::vector<uint8_t> body;
        wire::append(body, c.in().id);
        if (!wire::send_frame(c.connection().socket_fd(), wire::kMapMemory, body))
            return 2;
        wire::Header header;
        int fd = -1;
        if (!wire::receive_frame(c.connection().socket_fd(), header, body, &fd) || fd < 0)
            return 3;
        if (!wire::area_is_sealed(fd, c.in().size))
            return 4;
        bool resized = ::ftruncate(fd, 0) == 0 || ::ftruncate(fd, 1 << 20) == 0 ||
                       ::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE) == 0;
        ::close(fd);
        if (resized)
            return 5;
        return c.request(QD_REQ_GET_MOUSE_INFO).result == 1 ? 0 : 6;
    });
    EXPECT_EQ(child, 0);
    EXPECT_TRUE(daemon_answers());
}

// The client maps only sealed areas too: a peer at the daemon's socket that hands out an
// area it could shrink is refused.
TEST(DriverClientAreas, UnsealedAreaFromThePeerIsNotMapped) {
    qd::test::ScratchRoot scratch;
    char folder[] = "/tmp/qd-fake-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/driver.socket";
    int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // Answers every handshake and every map request, the latter with a plain memfd.
    std::thread peer([listener] {
        for (int connection; (connection = ::accept(listener, nullptr, nullptr)) >= 0;) {
            wire::Header header;
            std::vector<uint8_t> body;
            while (wire::receive_frame(connection, header, body)) {
                std::vector<uint8_t> reply;
                if (header.kind == wire::kHello) {
                    wire::append(reply, wire::HelloReplyBody{0, iokit::kTransportVersion});
                    wire::send_frame(connection, wire::kHelloReply, reply);
                } else if (header.kind == wire::kMapMemory) {
                    int area = ::memfd_create("unsealed", MFD_CLOEXEC);
                    (void)!::ftruncate(area, 4096);
                    wire::append(reply, wire::MapReplyBody{0, 4096});
                    wire::send_frame(connection, wire::kMapReply, reply, area);
                    ::close(area);
                }
            }
            ::close(connection);
        }
    });
    ::setenv("QD_DRIVER_SOCKET", path.c_str(), 1);
    {
        iokit::MasterPort master;
        ASSERT_EQ(iokit::MasterPort::get(master), iokit::kr_success);
        iokit::ServiceIterator services;
        ASSERT_EQ(
            iokit::get_matching_services(master, iokit::kTavrenholmMouseDriverClass, services),
            iokit::kr_success);
        auto service = services.next();
        ASSERT_TRUE(service);
        iokit::Connection connection;
        ASSERT_EQ(iokit::Connection::open(*service, 0, connection), iokit::kr_success);
        void *mapped = nullptr;
        uint32_t size = 0;
        EXPECT_EQ(connection.map_memory(1, &mapped, &size), iokit::kr_bad_argument);
        EXPECT_EQ(mapped, nullptr);
    }
    ::unsetenv("QD_DRIVER_SOCKET");
    ::shutdown(listener, SHUT_RDWR);
    ::close(listener);
    peer.join();
    std::filesystem::remove_all(folder);
}

// Everything that reads or changes the console user's settings, or takes its events, is
// refused to another user; the handshake and what the driver is are open to all.
TEST_P(DriverUsersTest, OnlyTheActiveUserReachesItsSettingsAndEvents) {
    const std::string url = "https://example.com/secret";
    // (An allocation request has the layout of a data space access.)
    Reply space =
        console_.request(QD_REQ_ALLOCATE_SPACE, space_request(-2, uint16_t(url.size()), 0));
    ASSERT_GT(space.result, 0);
    ASSERT_EQ(console_
                  .request(QD_REQ_ACCESS_DATA,
                           space_request(int16_t(space.result), uint16_t(url.size()), 0, url))
                  .result,
              int(url.size()));
    ASSERT_EQ(daemon_.control({"capture", "18"}), 0); // an event waiting for the agent

    const int16_t index = static_cast<int16_t>(space.result);
    struct Case {
        const char *what;
        uint32_t code;
        Bytes data;
    };
    const Bytes key{2, 0, 0, 0};
    Bytes list = key;
    put(list, uint16_t(0));
    const Case refused[] = {
        {"descriptors", QD_REQ_INITIALIZE_DRIVER, {0, 0}},
        {"read a data space", QD_REQ_ACCESS_DATA, space_request(index, uint16_t(url.size()), 1)},
        {"write a data space", QD_REQ_ACCESS_DATA, space_request(index, 1, 0, "x")},
        {"read a global item", QD_REQ_ACCESS_GLOBAL_DATA,
         item_request(QD_GDATA_CHORD_SPEED, 2, {}, 4)},
        {"allocate", QD_REQ_ALLOCATE_SPACE, space_request(-2, 0, 0)},
        {"release all", QD_REQ_DEALLOCATE_SPACE, space_request(-1, 0, 0)},
        {"size of a space", QD_REQ_GET_DATA_SIZE, space_request(index, 0, 0)},
        {"action list", QD_REQ_GET_ACTION_LIST, key},
        {"set an action list", QD_REQ_SET_ACTION_LIST, list},
        {"switch application", QD_REQ_DO_SWITCH_APP, {2, 0, 0, 0, 'x', 0}},
        {"application set names", QD_REQ_GET_APP_NAME, {0, 0}},
        {"editing state", QD_REQ_IN_CONTROL_PANEL, {1}},
        {"responses", QD_REQ_GET_RESPONSES, {0, 23, 0, 0, 1, 0, 0, 0}},
        {"set responses", QD_REQ_SET_RESPONSE_DATA, {}},
        {"events", QD_REQ_GET_NEXT_BACKGROUND_EVENT, {}},
        {"play a menu item", QD_REQ_EXECUTE_MENU_ITEMS, {1, 0}},
    };
    int child = run_as_user(kUnprivilegedUid, [&] {
        DriverClient c;
        if (c.open() != iokit::kr_success)
            return 100;
        int failures = 0;
        for (const Case &r : refused) {
            Reply reply = c.request(r.code, r.data);
            if (!reply.valid || reply.result != kErrNotPermitted || !reply.data.empty()) {
                std::fprintf(stderr, "%s: result %d\n", r.what, reply.result);
                ++failures;
            }
        }
        // Open to anyone: the version check, and reading and making the handshake.
        failures += c.request(QD_REQ_GET_MOUSE_INFO).result != 1;
        failures +=
            c.request(QD_REQ_ACCESS_GLOBAL_DATA, item_request(QD_GDATA_ACTIVE_USER, QD_DATA_READ))
                .result != 8;
        // Withdrawing someone else is still not allowed.
        failures +=
            c.request(QD_REQ_ACCESS_GLOBAL_DATA, active_user_claim(kConsoleUid, 1)).result !=
            kErrNotPermitted;
        return failures;
    });
    EXPECT_EQ(child, 0);

    // Nothing of the console user's changed or went.
    EXPECT_EQ(
        console_.request(QD_REQ_ACCESS_DATA, space_request(index, uint16_t(url.size()), 1)).data,
        Bytes(url.begin(), url.end()));
    EXPECT_EQ(console_.request(QD_REQ_GET_NEXT_BACKGROUND_EVENT).result, kEventCaptureURL);
    qd_active_user_record now{};
    Reply record =
        console_.request(QD_REQ_ACCESS_GLOBAL_DATA, item_request(QD_GDATA_ACTIVE_USER, 2));
    ASSERT_EQ(record.data.size(), sizeof now);
    std::memcpy(&now, record.data.data(), sizeof now);
    EXPECT_EQ(now.uid, kConsoleUid);
}

// The agent of a session that is not on the console drains the queue at start; refused, it
// stops at once rather than ask again and again.
TEST_P(DriverUsersTest, InactiveAgentsQueueReadEndsAtTheRefusal) {
    int child = run_as_user(kUnprivilegedUid, [] {
        DriverClient c;
        if (c.open() != iokit::kr_success)
            return 1;
        Reply r = c.request(QD_REQ_GET_NEXT_BACKGROUND_EVENT);
        return r.valid && r.result == kErrNotPermitted ? 0 : 2;
    });
    EXPECT_EQ(child, 0);
}

// With logind, the console is whoever has seat0's active session: another user cannot make
// itself active and displace the console user's agent.
TEST_P(DriverUsersTest, ClaimsFollowTheActiveSessionOfSeat0) {
    enum { accepted, refused, other };
    auto claim_own_uid = [] {
        DriverClient c;
        if (c.open() != iokit::kr_success)
            return int(other);
        int16_t result =
            c.request(QD_REQ_ACCESS_GLOBAL_DATA, active_user_claim(int32_t(kUnprivilegedUid), 2))
                .result;
        return int(result == 8 ? accepted : result == kErrNotPermitted ? refused : other);
    };
    set_seat0("# This is private data. Do not parse.\nIS_SEAT0=1\nACTIVE=c2\nACTIVE_UID=" +
              std::to_string(kConsoleUid) + "\n");
    EXPECT_EQ(run_as_user(kUnprivilegedUid, claim_own_uid), refused);
    set_seat0("IS_SEAT0=1\n"); // nobody on the console
    EXPECT_EQ(run_as_user(kUnprivilegedUid, claim_own_uid), refused);
    Reply record =
        console_.request(QD_REQ_ACCESS_GLOBAL_DATA, item_request(QD_GDATA_ACTIVE_USER, 2));
    qd_active_user_record now{};
    ASSERT_EQ(record.data.size(), sizeof now);
    std::memcpy(&now, record.data.data(), sizeof now);
    EXPECT_EQ(now.uid, kConsoleUid);

    // The user switched to gets in.
    set_seat0("IS_SEAT0=1\nACTIVE=c3\nACTIVE_UID=" + std::to_string(kUnprivilegedUid) + "\n");
    EXPECT_EQ(run_as_user(kUnprivilegedUid, claim_own_uid), accepted);
}

// Without logind nothing tells who is on the console: another user took over the driver and
// with it the console user's settings and events. Now a user may make itself active only
// while nobody is (or when it already is); root still names anyone.
TEST_P(DriverUsersTest, WithoutLogindNobodyDisplacesTheActiveUser) {
    ASSERT_FALSE(std::filesystem::exists(daemon_.seats_path() + "/seat0"));
    enum : int64_t { accepted = 8, refused = kErrNotPermitted };
    auto claim = [](int32_t uid, uint16_t action) {
        return [uid, action]() -> int64_t {
            DriverClient c;
            if (c.open() != iokit::kr_success)
                return 100;
            return c.request(QD_REQ_ACCESS_GLOBAL_DATA, active_user_claim(uid, action)).result;
        };
    };
    const int32_t other = int32_t(kUnprivilegedUid);

    // The console user is active (root named it for its agent): the other user is refused
    // and reaches nothing of its settings.
    EXPECT_EQ(report_as_user(kUnprivilegedUid, claim(other, 2)), refused);
    EXPECT_EQ(active_uid(), kConsoleUid);
    std::string log;
    daemon_.control({"log"}, &log);
    EXPECT_NE(log.find("refused active-user claim of uid " + std::to_string(other) +
                       ": another user is active, and without logind nothing says who is on "
                       "the console"),
              std::string::npos)
        << log;
    EXPECT_EQ(run_as_user(kUnprivilegedUid,
                          [] {
                              DriverClient c;
                              return c.open() == iokit::kr_success &&
                                             c.request(QD_REQ_GET_NEXT_BACKGROUND_EVENT).result ==
                                                 kErrNotPermitted
                                         ? 0
                                         : 1;
                          }),
              0);

    // Once the console user's agent withdrew, the next one to come gets in, may claim again
    // while it is active, and is not displaced by the first either.
    ASSERT_EQ(console_.request(QD_REQ_ACCESS_GLOBAL_DATA, active_user_claim(kConsoleUid, 1)).result,
              accepted);
    HeldUser next(kUnprivilegedUid, [&] {
        static DriverClient c; // the child's, kept until it is let go
        if (c.open() != iokit::kr_success)
            return int64_t(100);
        int64_t first = c.request(QD_REQ_ACCESS_GLOBAL_DATA, active_user_claim(other, 2)).result;
        int64_t again = c.request(QD_REQ_ACCESS_GLOBAL_DATA, active_user_claim(other, 2)).result;
        return first == accepted && again == accepted ? int64_t(0) : first * 1000 + again;
    });
    EXPECT_EQ(next.value(), 0);
    EXPECT_EQ(active_uid(), other);
    HeldUser first(kConsoleUid, claim(kConsoleUid, 2));
    EXPECT_EQ(first.value(), refused);
    EXPECT_EQ(active_uid(), other);

    // Root names whom it likes.
    EXPECT_EQ(console_.request(QD_REQ_ACCESS_GLOBAL_DATA, active_user_claim(kConsoleUid, 2)).result,
              accepted);
    EXPECT_EQ(active_uid(), kConsoleUid);
    EXPECT_EQ(next.release(), 0);
    EXPECT_EQ(active_uid(), kConsoleUid) << "the displaced connection's end withdraws nothing";
}

// The user who comes to the console found the last one's settings in the driver: file
// paths, URLs and pasted texts, its application sets, cached legacy data, and was handed its
// queued events. A claim for another user now starts from the driver's built-in state,
// whether the last user's agent still holds the driver or withdrew first; the same user
// claiming again keeps its own settings, but events do not outlast a withdrawal.
TEST_P(DriverUsersTest, TheNextConsoleUserFindsNothingOfTheLastOne) {
    const std::string secret = "/home/console/Secret plans.txt";
    const Bytes chord_speed{7, 0, 0, 0};
    const int32_t next_uid = int32_t(kUnprivilegedUid);
    // The console user's agent loads its settings and has an event waiting (root's
    // connection stands in for that agent: it made the console user active).
    auto load_console_settings = [&] {
        Reply space =
            console_.request(QD_REQ_ALLOCATE_SPACE, space_request(-2, uint16_t(secret.size()), 0));
        ASSERT_GE(space.result, QD_FIRST_GLOBAL_SPACE);
        ASSERT_EQ(
            console_
                .request(QD_REQ_ACCESS_DATA,
                         space_request(int16_t(space.result), uint16_t(secret.size()), 0, secret))
                .result,
            int(secret.size()));
        const Bytes app_set{'P', 'l', 'a', 'n', 's', 0, 'E', 'd', 'i', 't', 'o', 'r', 0};
        ASSERT_EQ(console_.request(QD_REQ_CURRENT_EDIT_APP, app_set).result, 1);
        ASSERT_EQ(console_.request(QD_REQ_CURRENT_EDIT_APP, {0, 0}).result, 1); // default set
        Bytes list{2, 0, 0, 0};
        put(list, uint16_t(1));
        put(list, act_item_make(QD_ACT_RIGHT_DOWN, 1));
        ASSERT_EQ(console_.request(QD_REQ_SET_ACTION_LIST, list).result, 1);
        Bytes cache;
        put(cache, uint32_t(secret.size()));
        put(cache, int16_t(4));
        cache.insert(cache.end(), {1, 0});
        cache.insert(cache.end(), secret.begin(), secret.end());
        ASSERT_EQ(console_.request(QD_REQ_ACCESS_CACHE_DATA, cache).result, 1);
        ASSERT_EQ(console_
                      .request(QD_REQ_ACCESS_GLOBAL_DATA,
                               item_request(QD_GDATA_CHORD_SPEED, QD_DATA_WRITE, chord_speed, 4))
                      .result,
                  4);
        ASSERT_EQ(daemon_.control({"capture", "18"}), 0);
    };
    // What the next user's agent finds once it is active; each line names a leftover.
    auto leftovers = [&](DriverClient &c) {
        std::vector<std::string> found;
        for (int16_t index = QD_FIRST_GLOBAL_SPACE; index <= QD_LAST_GLOBAL_SPACE; ++index)
            if (c.request(QD_REQ_GET_DATA_SIZE, space_request(index, 0, 0)).result >= 0)
                found.push_back("data space " + std::to_string(index));
        if (c.request(QD_REQ_GET_ACTION_LIST_SIZE, {2, 0, 0, 0}).result != 0)
            found.push_back("an action list");
        if (c.request(QD_REQ_GET_APP_NAME, {1, 0}).result != kErrBadIndex)
            found.push_back("an application set");
        Bytes read_cache;
        put(read_cache, uint32_t(secret.size()));
        put(read_cache, int16_t(4));
        read_cache.insert(read_cache.end(), {2, 0});
        if (c.request(QD_REQ_ACCESS_CACHE_DATA, read_cache).data.size() != sizeof(uint32_t))
            found.push_back("cached legacy data");
        if (c.request(QD_REQ_ACCESS_GLOBAL_DATA, item_request(QD_GDATA_CHORD_SPEED, 2, {}, 4))
                .data == chord_speed)
            found.push_back("the chord speed");
        if (int16_t event = c.request(QD_REQ_GET_NEXT_BACKGROUND_EVENT).result; event != 0)
            found.push_back("event " + std::to_string(event));
        return found;
    };

    struct Case {
        const char *what;
        bool withdrawn_first;
    };
    for (const Case &c : {Case{"the last user's agent still holds the driver", false},
                          Case{"the last user's agent withdrew first", true}}) {
        SCOPED_TRACE(c.what);
        set_seat0("IS_SEAT0=1\nACTIVE_UID=" + std::to_string(kConsoleUid) + "\n");
        ASSERT_EQ(
            console_.request(QD_REQ_ACCESS_GLOBAL_DATA, active_user_claim(kConsoleUid, 2)).result,
            8);
        load_console_settings();
        if (c.withdrawn_first) {
            ASSERT_EQ(console_.request(QD_REQ_ACCESS_GLOBAL_DATA, active_user_claim(kConsoleUid, 1))
                          .result,
                      8);
        }

        // A switch of users: logind now has the other user on the console.
        set_seat0("IS_SEAT0=1\nACTIVE_UID=" + std::to_string(next_uid) + "\n");
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        int child = run_as_user(kUnprivilegedUid, [&] {
            DriverClient next;
            if (next.open() != iokit::kr_success)
                return 100;
            if (next.request(QD_REQ_ACCESS_GLOBAL_DATA, active_user_claim(next_uid, 2)).result != 8)
                return 101;
            std::string text;
            for (const std::string &line : leftovers(next))
                text += line + "\n";
            (void)!::write(pipe_fds[1], text.data(), text.size());
            return 0;
        });
        ::close(pipe_fds[1]);
        std::string found;
        char buffer[256];
        for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
            found.append(buffer, size_t(n));
        ::close(pipe_fds[0]);
        EXPECT_EQ(child, 0);
        EXPECT_EQ(found, "") << "what the next user found of the last one's";
        std::string dump;
        daemon_.control({"dump"}, &dump);
        EXPECT_EQ(dump.find("Secret plans"), std::string::npos);
        EXPECT_EQ(dump.find("Editor"), std::string::npos);
    }

    // The same user again, as an agent reconnecting: its settings stay, its events went
    // when it withdrew.
    set_seat0("IS_SEAT0=1\nACTIVE_UID=" + std::to_string(kConsoleUid) + "\n");
    ASSERT_EQ(console_.request(QD_REQ_ACCESS_GLOBAL_DATA, active_user_claim(kConsoleUid, 2)).result,
              8);
    load_console_settings();
    ASSERT_EQ(console_.request(QD_REQ_ACCESS_GLOBAL_DATA, active_user_claim(kConsoleUid, 1)).result,
              8);
    ASSERT_EQ(console_.request(QD_REQ_ACCESS_GLOBAL_DATA, active_user_claim(kConsoleUid, 2)).result,
              8);
    const std::vector<std::string> kept = leftovers(console_);
    EXPECT_EQ(kept, (std::vector<std::string>{"data space " + std::to_string(QD_FIRST_GLOBAL_SPACE),
                                              "an action list", "an application set",
                                              "cached legacy data", "the chord speed"}));
    // And an event queued for a connected agent is gone once its connection closes.
    ASSERT_EQ(daemon_.control({"capture", "18"}), 0);
    EXPECT_EQ(run_as_user(kConsoleUid,
                          [] {
                              DriverClient agent;
                              return agent.open() == iokit::kr_success &&
                                             agent.request(QD_REQ_ACCESS_GLOBAL_DATA,
                                                           active_user_claim(kConsoleUid, 2))
                                                     .result == 8
                                         ? 0
                                         : 1;
                          }),
              0);
    ASSERT_EQ(console_.request(QD_REQ_ACCESS_GLOBAL_DATA, active_user_claim(kConsoleUid, 2)).result,
              8);
    EXPECT_EQ(console_.request(QD_REQ_GET_NEXT_BACKGROUND_EVENT).result, 0);
}

// Every subscriber of any user was told when a button queued an event, which media key was
// pressed, chords and toggles. Events go to the active user's subscribers (and root's) only;
// the handshake's messages, which every agent needs, to everyone.
TEST_P(DriverUsersTest, OnlyTheActiveUserHearsOfItsPresses) {
    // Each subscriber reports the codes it heard up to message 15, which ends the round.
    struct Listener {
        int ready[2], go[2], heard[2];
        pid_t pid;
    };
    auto start_listener = [](uid_t uid) {
        Listener l{};
        if (::pipe(l.ready) != 0 || ::pipe(l.heard) != 0)
            return l;
        l.pid = qd::test::start_as_user(uid, [&] {
            DriverClient c;
            if (c.open() != iokit::kr_success)
                return 1;
            InterestWatch watch(c.service());
            if (!watch.subscribed())
                return 2;
            (void)!::write(l.ready[1], "x", 1);
            auto ended = [&] {
                for (const auto &[type, argument] : watch.messages())
                    if (type == interest_message_type(kMessageAnnounceAgain))
                        return true;
                return false;
            };
            while (!ended() && watch.port().wait_and_dispatch(5000) > 0) {
            }
            for (const auto &[type, argument] : watch.messages()) {
                const uint32_t code = type - kInterestMessageBase;
                (void)!::write(l.heard[1], &code, sizeof code);
            }
            return 0;
        });
        ::close(l.ready[1]);
        ::close(l.heard[1]);
        char byte;
        (void)!::read(l.ready[0], &byte, 1);
        ::close(l.ready[0]);
        return l;
    };
    auto heard = [](Listener &l) {
        std::vector<uint32_t> codes;
        uint32_t code;
        while (::read(l.heard[0], &code, sizeof code) == ssize_t(sizeof code))
            codes.push_back(code);
        ::close(l.heard[0]);
        EXPECT_EQ(qd::test::wait_for_user(l.pid), 0);
        return codes;
    };

    Listener console = start_listener(kConsoleUid);
    Listener other = start_listener(kUnprivilegedUid);
    ASSERT_GT(console.pid, 0);
    ASSERT_GT(other.pid, 0);
    ASSERT_EQ(daemon_.control({"capture", "18"}), 0);
    ASSERT_EQ(daemon_.control({"media", "next"}), 0);
    ASSERT_EQ(daemon_.control({"chord"}), 0);
    ASSERT_EQ(daemon_.control({"hscroll"}), 0);
    ASSERT_EQ(console_.request(QD_REQ_ACCESS_GLOBAL_DATA, active_user_claim(kConsoleUid, 1)).result,
              8);
    const std::vector<uint32_t> to_console = heard(console), to_other = heard(other);
    EXPECT_EQ(to_console,
              (std::vector<uint32_t>{kMessageEventsQueued, kEventMediaFirst + 1, kEventChord,
                                     kEventHorizontalScrolling, kMessageAnnounceAgain}));
    EXPECT_EQ(to_other, (std::vector<uint32_t>{kMessageAnnounceAgain}));
}

// Connections beyond a user's share are closed at once; the others keep being served.
TEST_P(DriverUsersTest, ConnectionsOfOneUserAreLimited) {
    int held[2], release[2];
    ASSERT_EQ(::pipe(held), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t attacker = qd::test::start_as_user(kUnprivilegedUid, [&] {
        std::vector<int> fds;
        for (int i = 0; i < 200; ++i)
            fds.push_back(raw_user_client(daemon_.socket_path()));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        int closed = 0;
        for (int fd : fds)
            closed += closed_by_daemon(fd);
        (void)!::write(held[1], "x", 1);
        char go;
        (void)!::read(release[0], &go, 1);
        return closed == 200 - 32 ? 0 : 1;
    });
    char ready;
    ASSERT_EQ(::read(held[0], &ready, 1), 1);
    EXPECT_TRUE(daemon_answers()) << "while another user holds all it may";
    (void)!::write(release[1], "x", 1);
    EXPECT_EQ(qd::test::wait_for_user(attacker), 0);
    for (int fd : {held[0], held[1], release[0], release[1]})
        ::close(fd);
}

// Each uid of one user's subordinate range counts as a user of its own: eight of them held
// every connection (root's qddriverctl got no answer) and all the shared memory (the console
// user's agent got no area). Root and the daemon's own user are not counted now, and the
// last share of each total is kept for the active user.
TEST_P(DriverUsersTest, SubordinateUidsLeaveRoomForRootAndTheActiveUser) {
    const ServerLimits limits; // the daemon runs with the defaults
    const size_t users = limits.connections / limits.connections_per_user; // 8
    // Uids of one subordinate range, fresh ones for each part: the daemon may not yet have
    // seen the last part's connections go.
    auto subordinate = [](size_t i) { return uid_t(kUnprivilegedUid - 2 - i); };
    const uid_t bystander = subordinate(2 * users);

    // Connections: each uid asks for its whole share, one uid after another.
    {
        std::vector<std::unique_ptr<HeldUser>> crowd;
        int64_t kept = 0;
        for (size_t i = 0; i < users; ++i) {
            crowd.push_back(std::make_unique<HeldUser>(subordinate(i), [&] {
                static std::vector<int> fds; // the child's, kept until it is let go
                int64_t greeted = 0;
                for (size_t n = 0; n < limits.connections_per_user; ++n) {
                    fds.push_back(raw_user_client(daemon_.socket_path()));
                    greeted += greeted_by_daemon(fds.back());
                }
                return greeted;
            }));
            kept += crowd.back()->value();
        }
        EXPECT_EQ(kept, int64_t(limits.connections - limits.connections_per_user));
        EXPECT_TRUE(daemon_answers()) << "root, while other users hold all they may";
        auto greeted_as = [&](uid_t uid) {
            return report_as_user(uid, [&] {
                int fd = raw_user_client(daemon_.socket_path());
                const bool greeted = greeted_by_daemon(fd);
                ::close(fd);
                return int64_t(greeted);
            });
        };
        EXPECT_EQ(greeted_as(kConsoleUid), 1) << "the active user";
        EXPECT_EQ(greeted_as(bystander), 0) << "another user: the rest is the active user's";
        for (auto &user : crowd)
            EXPECT_EQ(user->release(), 0);
    }

    // Shared memory: each uid takes what it can get, largest areas first.
    {
        std::vector<std::unique_ptr<HeldUser>> crowd;
        int64_t granted = 0;
        for (size_t i = 0; i < users; ++i) {
            crowd.push_back(std::make_unique<HeldUser>(subordinate(users + i), [] {
                static DriverClient c; // the child's, kept until it is let go
                if (c.open() != iokit::kr_success)
                    return int64_t(0);
                int64_t bytes = 2 * 65536;
                for (uint32_t size = kMaxAreaSize; size >= 65536;) {
                    DriverClient::Area area;
                    if (c.new_area(size, area) == iokit::kr_success)
                        bytes += size;
                    else
                        size /= 2;
                }
                return bytes;
            }));
            granted += crowd.back()->value();
        }
        EXPECT_EQ(uint64_t(granted), limits.area_bytes - limits.area_bytes_per_user);
        EXPECT_EQ(report_as_user(kConsoleUid,
                                 [] {
                                     DriverClient agent;
                                     DriverClient::Area area;
                                     return int64_t(agent.open() == iokit::kr_success &&
                                                    agent.new_area(kMaxAreaSize, area) ==
                                                        iokit::kr_success);
                                 }),
                  1)
            << "the active user";
        EXPECT_EQ(report_as_user(bystander,
                                 [] {
                                     DriverClient c;
                                     return int64_t(c.open());
                                 }),
                  iokit::kr_no_memory)
            << "another user";
        DriverClient::Area area;
        EXPECT_EQ(console_.new_area(kMaxAreaSize, area), iokit::kr_success) << "root";
        for (auto &user : crowd)
            EXPECT_EQ(user->release(), 0);
    }
}

// Out of descriptors, the daemon takes waiting connections with its spare descriptor and
// closes them: it neither spins on the readable listening socket nor stops serving.
TEST_P(DriverUsersTest, OutOfDescriptorsTheDaemonNeitherSpinsNorStops) {
    rlimit few{48, 48};
    ASSERT_EQ(::prlimit(daemon_.pid(), RLIMIT_NOFILE, &few, nullptr), 0);
    std::vector<int> flood;
    for (int i = 0; i < 120; ++i)
        flood.push_back(raw_user_client(daemon_.socket_path()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long before = cpu_ticks(daemon_.pid());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long spent = cpu_ticks(daemon_.pid()) - before;
    EXPECT_LT(spent, ::sysconf(_SC_CLK_TCK) / 4) << "daemon CPU ticks in one idle second";
    // Still serving: a client that connects now gets its answers once others have gone.
    for (size_t i = 0; i < flood.size() / 2; ++i)
        ::close(flood[i]);
    bool answered = false;
    for (int attempt = 0; attempt < 50 && !answered; ++attempt) {
        answered = daemon_answers();
        if (!answered)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(answered);
    for (size_t i = flood.size() / 2; i < flood.size(); ++i)
        ::close(flood[i]);
}

// Shared memory is capped per user across all its connections, with the refusal a failed
// allocation gives; other users still get theirs.
TEST_P(DriverUsersTest, SharedMemoryIsCappedPerUser) {
    int child = run_as_user(kUnprivilegedUid, [] {
        std::vector<std::unique_ptr<DriverClient>> clients;
        uint64_t granted = 0;
        iokit::kern_return_t refusal = iokit::kr_success;
        for (int c = 0; c < 8 && refusal == iokit::kr_success; ++c) {
            auto client = std::make_unique<DriverClient>();
            if (client->open() != iokit::kr_success)
                return 1;
            granted += 2 * 65536;
            for (int a = 0; a < 14 && refusal == iokit::kr_success; ++a) {
                DriverClient::Area area;
                refusal = client->new_area(kMaxAreaSize, area);
                if (refusal == iokit::kr_success)
                    granted += kMaxAreaSize;
            }
            clients.push_back(std::move(client));
        }
        if (refusal != iokit::kr_no_memory)
            return 2;
        return granted <= (64u << 20) ? 0 : 3;
    });
    EXPECT_EQ(child, 0);
    DriverClient::Area area;
    EXPECT_EQ(console_.new_area(kMaxAreaSize, area), iokit::kr_success);
}

// Load: a crowd of one user's clients connecting, mapping areas and going again, as fast as
// they can, while the active user's agent keeps asking. Bounded: 40 clients for 2 seconds.
TEST_P(DriverUsersTest, ACrowdOfOneUserDoesNotStarveAnother) {
    constexpr int kCrowd = 40;
    constexpr auto kLoad = std::chrono::seconds(2);
    constexpr uid_t kAgentUid = kUnprivilegedUid - 1;
    ASSERT_EQ(console_.request(QD_REQ_ACCESS_GLOBAL_DATA, active_user_claim(kAgentUid, 2)).result,
              8);
    const auto until = std::chrono::steady_clock::now() + kLoad;
    std::vector<pid_t> crowd;
    for (int i = 0; i < kCrowd; ++i)
        crowd.push_back(qd::test::start_as_user(kUnprivilegedUid, [until] {
            int rounds = 0;
            while (std::chrono::steady_clock::now() < until) {
                DriverClient c;
                if (c.open() == iokit::kr_success) {
                    DriverClient::Area extra;
                    c.new_area(1 << 20, extra);
                    c.request(QD_REQ_GET_MOUSE_INFO);
                }
                ++rounds; // refused connections count too: they come straight back
            }
            return rounds > 0 ? 0 : 1;
        }));
    int timings[2];
    ASSERT_EQ(::pipe(timings), 0);
    pid_t agent = qd::test::start_as_user(kAgentUid, [&] {
        DriverClient c;
        if (c.open() != iokit::kr_success)
            return 1;
        double worst = 0;
        int answers = 0;
        while (std::chrono::steady_clock::now() < until) {
            auto asked = std::chrono::steady_clock::now();
            Reply r = c.request(QD_REQ_GET_RESPONSES, {0, 23, 0, 0, 1, 0, 0, 0});
            if (!r.valid || r.result < 0)
                return 2;
            worst = std::max(
                worst,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count());
            ++answers;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        (void)!::write(timings[1], &worst, sizeof worst);
        (void)!::write(timings[1], &answers, sizeof answers);
        return 0;
    });
    EXPECT_EQ(qd::test::wait_for_user(agent), 0);
    double worst = 0;
    int answers = 0;
    ASSERT_EQ(::read(timings[0], &worst, sizeof worst), ssize_t(sizeof worst));
    ASSERT_EQ(::read(timings[0], &answers, sizeof answers), ssize_t(sizeof answers));
    ::close(timings[0]);
    ::close(timings[1]);
    for (pid_t member : crowd)
        EXPECT_EQ(qd::test::wait_for_user(member), 0);
    std::printf("the active user's agent: %d answers, the slowest in %.1f ms\n", answers,
                worst * 1000);
    RecordProperty("worst_answer_ms", std::to_string(worst * 1000));
    EXPECT_LT(worst, 0.5);
    EXPECT_GT(answers, 100);
    EXPECT_TRUE(daemon_answers());
}

// Undefined behaviour (a copy from a null pointer) that aborted the sanitizer build.
TEST_P(DriverUsersTest, EmptyCopiesAreHarmless) {
    Reply empty = console_.request(QD_REQ_ALLOCATE_SPACE, space_request(-2, 0, 0)); // 0 bytes
    ASSERT_GT(empty.result, 0);
    EXPECT_EQ(
        console_.request(QD_REQ_ACCESS_DATA, space_request(int16_t(empty.result), 0, 0)).result, 0);
    uint64_t output = 0;
    EXPECT_EQ(console_.connection().call_scalar_method(kSelectorTransfer, {}, {&output, 1}),
              iokit::kr_bad_argument);
    EXPECT_EQ(console_.connection().call_scalar_method(kSelectorTransfer, {}, {}),
              iokit::kr_bad_argument);
    EXPECT_TRUE(daemon_answers());
}

} // namespace
} // namespace qd::driver::test
