// The scripted process list: walking it, looking processes up, the front process.
#include "qd_process_manager.h"

#include <gtest/gtest.h>

namespace qd::carbon {
namespace {

ProcessInfo app(const char *name, OSType signature, OSType type = kApplicationType, pid_t pid = 0) {
    ProcessInfo info;
    info.name = name;
    info.signature = signature;
    info.type = type;
    info.pid = pid;
    return info;
}

// Puts three processes in launch order behind the process calls. Two share the signature TQTX, so
// lookups by signature have a tie to settle, and the pids 100 to 102 tell them apart.
class ScriptedProcessesTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto pm = std::make_unique<ScriptedProcessManager>();
        pm_ = pm.get();
        finder_ = pm->add(app("Finder", four_cc("FNDR"), four_cc("MACS"), 100));
        first_ = pm->add(app("Quilldeck Background", four_cc("TQTX"), kApplicationType, 101));
        second_ = pm->add(app("Quilldeck Background 2", four_cc("TQTX"), kApplicationType, 102));
        // Ownership moves to the scope object, but the manager itself stays where it is, so pm_
        // can go on scripting it for as long as scoped_ lives.
        scoped_ = std::make_unique<ScopedProcessManager>(std::move(pm));
    }

    ScriptedProcessManager *pm_ = nullptr;
    ProcessSerialNumber finder_, first_, second_;
    std::unique_ptr<ScopedProcessManager> scoped_;
};

TEST_F(ScriptedProcessesTest, WalkInLaunchOrder) {
    std::vector<std::string> names;
    // kNoProcess asks for the start of the list. Each call then replaces psn with the process
    // after it, until the end gives something other than noErr.
    ProcessSerialNumber psn{0, kNoProcess};
    while (GetNextProcess(psn) == noErr) {
        ProcessInfo info;
        ASSERT_EQ(GetProcessInformation(psn, info), noErr);
        names.push_back(info.name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Finder", "Quilldeck Background",
                                               "Quilldeck Background 2"}));
    // A serial number that is not in the list is an error; the walk does not start over from it.
    ProcessSerialNumber unknown{0, 0x999};
    EXPECT_EQ(GetNextProcess(unknown), procNotFound);
}

TEST_F(ScriptedProcessesTest, SameSignatureFindsTheFirstLaunched) {
    ProcessSerialNumber psn;
    ProcessInfo info;
    ASSERT_EQ(FindProcessBySignature(four_cc("TQTX"), 0, psn, &info), noErr);
    EXPECT_EQ(psn, first_);
    EXPECT_EQ(info.pid, 101);
    // The signature matches but Finder's type is MACS, so asking for an application finds nothing.
    // The zero passed in the other lookups accepts any type.
    EXPECT_EQ(FindProcessBySignature(four_cc("FNDR"), kApplicationType, psn), procNotFound);
    pm_->remove(first_);
    ASSERT_EQ(FindProcessBySignature(four_cc("TQTX"), 0, psn), noErr);
    EXPECT_EQ(psn, second_);
}

TEST_F(ScriptedProcessesTest, FrontCurrentAndFailures) {
    ProcessSerialNumber psn;
    EXPECT_EQ(GetFrontProcess(psn), procNotFound);
    ASSERT_EQ(SetFrontProcess(second_), noErr);
    ASSERT_EQ(GetFrontProcess(psn), noErr);
    EXPECT_EQ(psn, second_);
    // The refused request leaves no trace: front_requests holds second_ alone.
    EXPECT_EQ(SetFrontProcess({0, 0x999}), procNotFound);
    EXPECT_EQ(pm_->front_requests(), (std::vector<ProcessSerialNumber>{second_}));

    // The scripted list has no current process until one registers. After that kCurrentProcess and
    // the real serial number name the same process.
    EXPECT_EQ(GetCurrentProcess(psn), procNotFound);
    ASSERT_EQ(RegisterCurrentProcess({"Tester", four_cc("QDTS"), kApplicationType, true, {}}),
              noErr);
    ASSERT_EQ(GetCurrentProcess(psn), noErr);
    bool same = false;
    ASSERT_EQ(SameProcess(psn, {0, kCurrentProcess}, same), noErr);
    EXPECT_TRUE(same);
    ASSERT_EQ(GetProcessForPID(102, psn), noErr);
    EXPECT_EQ(psn, second_);

    // The scripted error wins over calls that would succeed: a front process is set and TQTX is
    // still in the list.
    pm_->fail_with(connectionInvalid);
    EXPECT_EQ(GetFrontProcess(psn), connectionInvalid);
    EXPECT_EQ(FindProcessBySignature(four_cc("TQTX"), 0, psn), connectionInvalid);
}

} // namespace
} // namespace qd::carbon
