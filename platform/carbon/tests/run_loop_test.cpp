// Timers, file-descriptor sources, nested loops and quitting the application loop.
#include "qd_gestalt.h"
#include "qd_run_loop.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace qd::carbon {
namespace {

class RunLoopTest : public ::testing::Test {
protected:
    void SetUp() override { EnsureEventLoop(); }
};

TEST_F(RunLoopTest, TimerFiresAfterItsDelayThenAtItsInterval) {
    // Read before the timer is installed, so the measured delay cannot come out shorter than the
    // real one through a late start.
    const std::uint32_t start = TickCount();
    std::vector<std::uint32_t> ticks;
    auto timer = EventLoopTimer::install(0.1, 0.02, [&ticks](EventLoopTimer &) {
        ticks.push_back(TickCount());
        if (ticks.size() == 3)
            QuitApplicationEventLoop();
    });
    RunApplicationEventLoop();
    ASSERT_EQ(ticks.size(), 3u);
    EXPECT_GE(ticks[0] - start, 5u); // 0.1 s = 6 ticks, less rounding
    // Two intervals of 0.02 s are 2.4 ticks; the bound of 6 leaves room for a busy machine.
    EXPECT_LT(ticks[2] - ticks[0], 6u);
    EXPECT_TRUE(timer->is_pending());
    EXPECT_EQ(timer->fire_count(), 3u);
}

TEST_F(RunLoopTest, OneShotParkedAndRemovedTimers) {
    int once = 0, parked = 0, removed = 0;
    auto one_shot = EventLoopTimer::install(0.0, 0, [&once](EventLoopTimer &) { ++once; });
    auto parked_timer =
        EventLoopTimer::install(0.01, 0.01, [&parked](EventLoopTimer &) { ++parked; });
    // The timer was due after 10 ms. Moved to forever, it stays silent through the 100 ms wait and
    // no longer counts as pending, though the object lives on.
    parked_timer->set_next_fire_time(kEventDurationForever);
    // Declared apart from the install so that the action can reach the pointer that owns its own
    // timer. Even a delay of 0 fires from the loop and not inside install, so the pointer is set
    // by then.
    std::unique_ptr<EventLoopTimer> self_removing;
    self_removing = EventLoopTimer::install(0.0, 0.01, [&](EventLoopTimer &) {
        ++removed;
        self_removing.reset(); // a timer may go away from its own action
    });
    ModalLoop wait;
    EXPECT_EQ(wait.run(0.1), ModalLoop::Result::TimedOut);
    EXPECT_EQ(once, 1);
    EXPECT_FALSE(one_shot->is_pending());
    EXPECT_EQ(parked, 0);
    EXPECT_FALSE(parked_timer->is_pending());
    EXPECT_EQ(removed, 1);
}

// Both kinds of loop remember a quit that comes early. The 5 second limit tells the cases apart: a
// forgotten quit would end in TimedOut.
TEST_F(RunLoopTest, QuitBeforeTheLoopRunsIsKept) {
    QuitApplicationEventLoop();
    RunApplicationEventLoop(); // returns at once
    ModalLoop loop;
    loop.quit();
    EXPECT_EQ(loop.run(5.0), ModalLoop::Result::Quit);
}

// The timer writes into the pipe while the loop waits; the source then reads the bytes and quits
// the loop from its callback.
TEST_F(RunLoopTest, FileDescriptorSourceCallsWhenReadable) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ModalLoop loop;
    std::string got;
    auto source = FileDescriptorSource::add(fds[0], [&](int fd) {
        char buffer[16];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // read gives -1 on failure, which as a size would be enormous, so it is raised to 0 and
        // nothing is appended.
        got.append(buffer, std::size_t(std::max<ssize_t>(n, 0)));
        loop.quit();
    });
    ASSERT_TRUE(source);
    auto writer = EventLoopTimer::install(
        0.01, 0, [&](EventLoopTimer &) { ASSERT_EQ(::write(fds[1], "ping", 4), 4); });
    EXPECT_EQ(loop.run(5.0), ModalLoop::Result::Quit);
    EXPECT_EQ(got, "ping");
    EXPECT_EQ(FileDescriptorSource::add(-1, [](int) {}), nullptr);
    // The source goes before its descriptor is closed, so the loop never watches a closed number
    // that the system may hand out again.
    source.reset();
    ::close(fds[0]);
    ::close(fds[1]);
}

// The inner loop has no time limit and ends through the stopper after 50 ms. The 5 ms timer could
// fire about ten times by then; asking for more than two allows for a slow machine.
TEST_F(RunLoopTest, NestedLoopsServeTimers) {
    int outer_ticks = 0;
    auto timer =
        EventLoopTimer::install(0.0, 0.005, [&outer_ticks](EventLoopTimer &) { ++outer_ticks; });
    ModalLoop inner;
    auto stopper = EventLoopTimer::install(0.05, 0, [&inner](EventLoopTimer &) { inner.quit(); });
    EXPECT_EQ(inner.run(), ModalLoop::Result::Quit);
    EXPECT_GT(outer_ticks, 2);
    EXPECT_FALSE(inner.is_running());
}

TEST(Gestalt, SystemVersionAndOverrides) {
    std::int32_t value = 0;
    EXPECT_EQ(Gestalt(gestaltSystemVersion, &value), noErr);
    EXPECT_EQ(value, 0x1049);
    EXPECT_EQ(Gestalt(four_cc("zzzz"), &value), gestaltUndefSelectorErr);
    EXPECT_EQ(Gestalt(gestaltSystemVersion, nullptr), paramErr);
    {
        ScopedGestaltAnswer older(gestaltSystemVersion, 0x1028);
        EXPECT_EQ(Gestalt(gestaltSystemVersion, &value), noErr);
        EXPECT_EQ(value, 0x1028);
        // The newest answer wins, and an empty one makes the selector unknown. The two go away in
        // reverse order at the end of the block, which brings back the built-in answer.
        ScopedGestaltAnswer unknown(gestaltSystemVersion, std::nullopt);
        EXPECT_EQ(Gestalt(gestaltSystemVersion, &value), gestaltUndefSelectorErr);
    }
    EXPECT_EQ(Gestalt(gestaltSystemVersion, &value), noErr);
    EXPECT_EQ(value, 0x1049);
}

} // namespace
} // namespace qd::carbon
