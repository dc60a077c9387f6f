// qdsessiond's process registry: launch order, updates, the front record, window owners that
// never registered.
#include "session_registry.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace qd::session {
namespace {

// Entries made here share one signature and one type code, so the tests tell them apart by bus
// name, pid, name and serial number.
Registration app(const char *name, bool background = false) {
    return {QString::fromLatin1(name), 0x54515458 /* 'TQTX' */, 0x4150504C, background, {}};
}

TEST(ProcessRegistry, LaunchOrderAndUpdatesInPlace) {
    ProcessRegistry registry;
    bool is_new = false;
    const auto a = registry.add(":1.1", 10, app("A"), is_new);
    EXPECT_TRUE(is_new);
    const auto b = registry.add(":1.2", 11, app("B", true), is_new);
    // The bus name and pid match the first call, so the entry is updated in place: is_new goes
    // back to false, the serial number stays a's, and the walk below shows the new name.
    const auto a2 = registry.add(":1.1", 10, app("A renamed"), is_new);
    EXPECT_FALSE(is_new);
    EXPECT_EQ(a2.psn_low, a.psn_low);
    EXPECT_EQ(a.psn_low, ProcessRegistry::kFirstSerial);
    EXPECT_GT(b.psn_low, a.psn_low);

    // A low half of 0 starts the walk before the first entry; passing an entry's own number yields
    // the one launched after it.
    EXPECT_EQ(registry.next(0, 0)->name, "A renamed");
    EXPECT_EQ(registry.next(0, a.psn_low)->psn_low, b.psn_low);
    EXPECT_EQ(registry.next(0, b.psn_low), nullptr);
    // An unknown serial number ends the walk just as the last entry does, so a caller can't tell
    // the two apart by the null result.
    EXPECT_EQ(registry.next(0, 0x9999), nullptr);
    EXPECT_EQ(registry.find_by_pid(11)->bus_name, ":1.2");
    EXPECT_EQ(registry.find_by_name("B")->psn_low, b.psn_low);

    ASSERT_TRUE(registry.remove(":1.1"));
    EXPECT_FALSE(registry.remove(":1.1"));
    EXPECT_EQ(registry.next(0, 0)->psn_low, b.psn_low);
    // A serial number is never handed out twice.
    EXPECT_GT(registry.add(":1.3", 12, app("C"), is_new).psn_low, b.psn_low);
}

TEST(ProcessRegistry, FrontFollowsLaunchesAndFallsBack) {
    ProcessRegistry registry;
    bool is_new = false;
    EXPECT_EQ(registry.front(), nullptr);
    const auto a = registry.add(":1.1", 10, app("A"), is_new);
    const auto bg = registry.add(":1.2", 11, app("agent", true), is_new);
    EXPECT_EQ(registry.front()->psn_low, a.psn_low); // background-only never comes forward
    const auto b = registry.add(":1.3", 12, app("B"), is_new);
    EXPECT_EQ(registry.front()->psn_low, b.psn_low);
    // The result says whether the front changed, so it is false both for a process already in
    // front and for an unknown number.
    EXPECT_TRUE(registry.bring_to_front(0, a.psn_low));
    EXPECT_FALSE(registry.bring_to_front(0, a.psn_low)); // already there
    EXPECT_FALSE(registry.bring_to_front(0, 0x9999));
    EXPECT_TRUE(registry.bring_to_front(0, bg.psn_low)); // but may be brought there
    // The fallback goes by who was in front last, not by launch order. The front record now runs
    // bg, A, B, so removing bg gives A, although B was launched later; removing A then gives B.
    registry.remove(":1.2");
    EXPECT_EQ(registry.front()->psn_low, a.psn_low);
    registry.remove(":1.1");
    EXPECT_EQ(registry.front()->psn_low, b.psn_low);
}

TEST(ProcessRegistry, WindowOwnersThatNeverRegistered) {
    ProcessRegistry registry;
    // The test's own pid is used because prune_unregistered must find that process alive further
    // down.
    const std::uint32_t self = std::uint32_t(::getpid());
    const auto &entry = registry.unregistered(self, "xterm");
    EXPECT_FALSE(entry.registered);
    EXPECT_EQ(entry.signature, 0x3F3F3F3Fu);
    EXPECT_TRUE(entry.bus_name.isEmpty());
    const std::uint32_t low = entry.psn_low;
    EXPECT_EQ(registry.unregistered(self, "xterm").psn_low, low); // the same process, same number
    EXPECT_EQ(registry.find(0, low)->name, "xterm");
    EXPECT_EQ(registry.next(0, 0), nullptr); // not part of the launch-order list
    registry.prune_unregistered();           // still alive
    EXPECT_NE(registry.find(0, low), nullptr);
}

TEST(ProcessRegistry, RegistrationLimits) {
    EXPECT_TRUE(registration_is_valid(app("Quilldeck Background")));
    EXPECT_FALSE(registration_is_valid(app("")));
    Registration long_name = app("x");
    // The limit is inclusive: 255 characters pass, 256 do not, and the empty name above is refused
    // as well.
    long_name.name = QString(256, QLatin1Char('n'));
    EXPECT_FALSE(registration_is_valid(long_name));
    long_name.name = QString(255, QLatin1Char('n'));
    EXPECT_TRUE(registration_is_valid(long_name));
}

} // namespace
} // namespace qd::session
