#include "qd_paths.h"
#include "qd_test_env.h"
#include "qd_test_process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// A program copied into an installed tree finds that tree without being told; outside any
// tree it falls back to the build's root; $QD_ROOT always wins.
class InstallationRoot : public ::testing::Test {
protected:
    void SetUp() override {
        tree_ = scratch_.dir() + "/usr/lib/quilldeck";
        fs::create_directories(tree_ + "/usr/local/bin");
        fs::copy_file(QD_ROOT_PROBE, tree_ + "/usr/local/bin/probe");
        fs::copy_file(QD_ROOT_PROBE, scratch_.dir() + "/loose-probe");
        fs::create_directories(scratch_.dir() + "/usr/bin");
        fs::create_symlink("../lib/quilldeck/usr/local/bin/probe",
                           scratch_.dir() + "/usr/bin/probe");
    }

    void mark_tree() {
        qd::test::write_file(
            tree_ + "/System/Library/Extensions/TavrenholmMouseDriver.kext/Contents/Info.plist",
            "<plist/>");
    }

    std::string root_seen_by(const std::string &program) {
        const auto run = qd::test::run_program(program, {program});
        EXPECT_EQ(run.status, 0) << run.err;
        return run.out;
    }

    qd::test::ScratchRoot scratch_;
    std::string tree_;
};

TEST_F(InstallationRoot, ProgramsFindTheTreeTheySitIn) {
    ::unsetenv("QD_ROOT");
    mark_tree();
    EXPECT_EQ(root_seen_by(tree_ + "/usr/local/bin/probe"), tree_ + "\n");
    // Through a link on PATH, the link's target counts.
    EXPECT_EQ(root_seen_by(scratch_.dir() + "/usr/bin/probe"), tree_ + "\n");
    EXPECT_EQ(root_seen_by(scratch_.dir() + "/loose-probe"), std::string(QD_INSTALL_ROOT) + "\n");
}

TEST_F(InstallationRoot, AFolderWithoutTheDriverIsNoTree) {
    ::unsetenv("QD_ROOT");
    EXPECT_EQ(root_seen_by(tree_ + "/usr/local/bin/probe"), std::string(QD_INSTALL_ROOT) + "\n");
}

TEST_F(InstallationRoot, TheEnvironmentWins) {
    mark_tree();
    EXPECT_EQ(root_seen_by(tree_ + "/usr/local/bin/probe"), scratch_.root() + "\n");
}

} // namespace
