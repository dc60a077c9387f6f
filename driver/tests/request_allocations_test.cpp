// A request in the steady state allocates nothing on either side: the daemon's server runs
// on a thread of this process, the driver link's calls on the main thread, and each
// thread's allocations are counted while a round of the requests an agent and a pane make
// all the time goes back and forth. The first round may allocate (buffers grow to the
// largest request so far); the rounds after it may not.
#include "qd_alloc_count.h"
#include "qd_driver_api.h"
#include "qd_driver_connection.h"
#include "qd_driver_server_thread.h"
#include "qd_response_blocks.h"

#include <gtest/gtest.h>

#include <cstring>

namespace qd::driver {
namespace {

// What each request of the round answers, checked so that a round that failed early
// cannot pass for one that allocated nothing.
struct Answers {
    int16_t list_size = 0;
    int16_t list = 0;
    act_item items[QD_MAX_ACTIONS]{};
    int16_t mouse_info = 0;
    int16_t scroll_item = 0;
    int16_t empty_event_result = 1;
    uint32_t empty_event_length = 1;
};

Answers round_of_requests() {
    Answers a;
    a.list_size = GetActionListSize(0, 0);
    a.list = GetActionList(0, 0, a.items);
    mouse_version_info info{};
    a.mouse_info = GetMouseInfo(&info);
    scroll_settings scroll{};
    a.scroll_item = QDAccessAppData(QD_ADATA_SCROLL_SETTINGS, QD_DATA_READ, &scroll, sizeof scroll);
    GetNextBackgroundEvent(&a.empty_event_length, &a.empty_event_result);
    return a;
}

bool same(const Answers &a, const Answers &b) {
    return a.list_size == b.list_size && a.list == b.list &&
           std::memcmp(a.items, b.items, sizeof a.items) == 0 && a.mouse_info == b.mouse_info &&
           a.scroll_item == b.scroll_item && a.empty_event_result == b.empty_event_result &&
           a.empty_event_length == b.empty_event_length;
}

class RequestAllocationsTest : public ::testing::TestWithParam<DaemonWait> {};

TEST_P(RequestAllocationsTest, NeitherSideAllocatesOnceWarm) {
    std::atomic<uint64_t> daemon_allocations{0};
    {
        ServerThread server(GetParam(),
                            [&] { qd::test::count_thread_allocations(&daemon_allocations); });
        ASSERT_TRUE(server.running()) << server.error();
        ASSERT_TRUE(ConnectToDriver());
        ASSERT_EQ(SetActionList(0, 0, dclick_actlist), 4);

        const Answers first = round_of_requests();
        EXPECT_EQ(first.list_size, 4);
        EXPECT_EQ(first.list, 4);
        EXPECT_EQ(first.items[1].act, dclick_actlist[1].act);
        EXPECT_EQ(first.mouse_info, 1);
        EXPECT_EQ(first.scroll_item, int16_t(sizeof(scroll_settings)));
        EXPECT_EQ(first.empty_event_length, 0u);

        uint64_t client_allocations = 0;
        const uint64_t daemon_before = daemon_allocations.load();
        {
            qd::test::ThreadAllocations client;
            for (int round = 0; round < 50; ++round) {
                const Answers again = round_of_requests();
                ASSERT_TRUE(same(again, first)) << "round " << round;
            }
            client_allocations = client.count();
        }
        // Every reply was read, so the daemon has finished each request it counted.
        const uint64_t daemon_during = daemon_allocations.load() - daemon_before;
        EXPECT_EQ(client_allocations, 0u) << "the driver link allocated";
        EXPECT_EQ(daemon_during, 0u) << "the daemon allocated";
        DisconnectFromDriver();
    }
}

INSTANTIATE_TEST_SUITE_P(Waits, RequestAllocationsTest, ::testing::ValuesIn(kDaemonWaitValues),
                         [](const auto &info) { return daemon_wait_name(info.param); });

} // namespace
} // namespace qd::driver
