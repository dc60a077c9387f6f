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
#include <fcntl.h>
#include <filesystem>
#include <fstream>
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
    // No logind: a user may claim itself, as it always could.
    EXPECT_EQ(run_as_user(kUnprivilegedUid, claim_own_uid), accepted);
    ASSERT_EQ(console_.request(QD_REQ_ACCESS_GLOBAL_DATA, active_user_claim(kConsoleUid, 2)).result,
              8);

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

// Root has no share of its own, but everyone together stays within the daemon's totals:
// connections beyond them are closed, areas beyond them refused.
TEST_P(DriverUsersTest, TotalsHoldForEveryone) {
    const ServerLimits limits; // the daemon runs with the defaults
    // Open so far: the test daemon's control connection and the console user's client.
    const size_t open_now = 2, extra = 6;
    std::vector<int> fds;
    for (size_t i = 0; i < limits.connections - open_now + extra; ++i)
        fds.push_back(raw_user_client(daemon_.socket_path()));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    size_t closed = 0;
    for (int fd : fds)
        closed += closed_by_daemon(fd);
    EXPECT_EQ(closed, extra);
    for (int fd : fds)
        ::close(fd);

    std::vector<std::unique_ptr<DriverClient>> clients;
    uint64_t granted = 2 * 65536; // the console user's two areas
    iokit::kern_return_t refusal = iokit::kr_success;
    while (refusal == iokit::kr_success && clients.size() < 4) {
        clients.push_back(std::make_unique<DriverClient>());
        ASSERT_EQ(clients.back()->open(), iokit::kr_success);
        granted += 2 * 65536;
        for (int a = 0; a < 14 && refusal == iokit::kr_success; ++a) {
            DriverClient::Area area;
            refusal = clients.back()->new_area(kMaxAreaSize, area);
            granted += refusal == iokit::kr_success ? kMaxAreaSize : 0;
        }
    }
    EXPECT_EQ(refusal, iokit::kr_no_memory);
    EXPECT_LE(granted, limits.area_bytes);
    EXPECT_GT(granted, limits.area_bytes - kMaxAreaSize);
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
