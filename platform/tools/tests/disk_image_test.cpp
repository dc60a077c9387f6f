// Disk images as archives unpacked below the root's /Volumes, by the library and by the
// hdiutil stand-in the update commands run.
#include "qd_disk_image.h"
#include "qd_test_env.h"
#include "qd_test_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Makes an archive with tar from a folder's contents (names as given, in that order).
std::string make_image(const std::string &dir, const std::string &image,
                       const std::vector<std::string> &names, const std::string &flags = "-czf") {
    std::vector<std::string> args{"-C", dir, flags, image};
    args.insert(args.end(), names.begin(), names.end());
    const auto run = qd::test::run_program("/bin/tar", args);
    EXPECT_EQ(run.status, 0) << run.err;
    return image;
}

class DiskImage : public ::testing::Test {
protected:
    void SetUp() override {
        src_ = root_.dir() + "/src";
        qd::test::write_file(src_ + "/Quilldeck Update/Install.sh", "#!/bin/sh\nexit 0\n");
        qd::test::write_file(src_ + "/Quilldeck Update/Payload/Quilldeck.prefPane/Info", "v2");
        fs::permissions(src_ + "/Quilldeck Update/Install.sh", fs::perms::owner_exec,
                        fs::perm_options::add);
    }
    qd::test::ScratchRoot root_;
    std::string src_;
};

TEST_F(DiskImage, AttachesAtTheVolumeNameAndDetaches) {
    const std::string image = make_image(src_, root_.dir() + "/Update.tgz", {"Quilldeck Update"});
    auto mount = qd::tools::attach_disk_image(image);
    ASSERT_TRUE(mount) << mount.error().message;
    EXPECT_EQ(*mount, root_.path("/Volumes/Quilldeck Update"));
    EXPECT_EQ(qd::test::read_file(*mount + "/Payload/Quilldeck.prefPane/Info"), "v2");
    EXPECT_NE(fs::status(*mount + "/Install.sh").permissions() & fs::perms::owner_exec,
              fs::perms::none);
    // Mounted already.
    auto again = qd::tools::attach_disk_image(image);
    ASSERT_FALSE(again);
    EXPECT_THAT(again.error().message, HasSubstr("a volume of that name is mounted"));
    ASSERT_TRUE(qd::tools::detach_disk_image(*mount));
    EXPECT_FALSE(fs::exists(*mount));
    EXPECT_FALSE(qd::tools::detach_disk_image(*mount));
    EXPECT_FALSE(qd::tools::detach_disk_image(root_.path("/Library")));
}

TEST_F(DiskImage, AnImageWithoutOneTopFolderIsNamedAfterItsFile) {
    const std::string image = make_image(src_ + "/Quilldeck Update", root_.dir() + "/Fix 2.tar",
                                         {"Install.sh", "Payload"}, "-cf");
    auto mount = qd::tools::attach_disk_image(image);
    ASSERT_TRUE(mount) << mount.error().message;
    EXPECT_EQ(*mount, root_.path("/Volumes/Fix 2"));
    EXPECT_TRUE(fs::exists(*mount + "/Install.sh"));
}

TEST_F(DiskImage, RefusesEntriesThatLeaveTheVolume) {
    // A link to the outside and a file written through it; a name with "..".
    fs::create_directories(src_ + "/evil");
    fs::create_symlink("/tmp", src_ + "/evil/out");
    const std::string through = make_image(src_, root_.dir() + "/through.tar", {"evil/out"}, "-cf");
    // Append "evil/out/owned" as a plain file.
    qd::test::write_file(src_ + "/stage/evil/out/owned", "x");
    ASSERT_EQ(
        qd::test::run_program("/bin/tar", {"-C", src_ + "/stage", "-rf", through, "evil/out/owned"})
            .status,
        0);
    auto mount = qd::tools::attach_disk_image(through);
    EXPECT_FALSE(mount);
    EXPECT_FALSE(fs::exists("/tmp/owned"));
    EXPECT_FALSE(fs::exists(root_.path("/Volumes/evil")));

    const auto dotdot = qd::test::run_program("/bin/tar", {"-C", src_ + "/Quilldeck Update", "-cPf",
                                                           root_.dir() + "/dotdot.tar",
                                                           "../Quilldeck Update/Install.sh"});
    ASSERT_EQ(dotdot.status, 0) << dotdot.err;
    mount = qd::tools::attach_disk_image(root_.dir() + "/dotdot.tar");
    ASSERT_FALSE(mount);
    EXPECT_THAT(mount.error().message, HasSubstr("would leave the mounted volume"));

    qd::test::write_file(root_.dir() + "/junk.dmg", "not an archive at all");
    mount = qd::tools::attach_disk_image(root_.dir() + "/junk.dmg");
    EXPECT_FALSE(mount);
    EXPECT_FALSE(fs::exists(root_.path("/Volumes/junk")));
}

TEST_F(DiskImage, TheToolAttachesAndDetachesAsTheCommandsRunIt) {
    const std::string tool = qd::tools::system_tool_path("/usr/bin/hdiutil");
    ASSERT_TRUE(fs::exists(tool)) << tool;
    const std::string image = make_image(src_, root_.dir() + "/Update.tgz", {"Quilldeck Update"});
    auto run = qd::test::run_program(tool, {"mount", image});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "/dev/qdimage\t/Volumes/Quilldeck Update\n");
    EXPECT_TRUE(fs::exists(root_.path("/Volumes/Quilldeck Update/Install.sh")));
    run = qd::test::run_program(tool, {"mount", image});
    EXPECT_EQ(run.status, 1);
    run = qd::test::run_program(tool, {"detach", "/Volumes/Quilldeck Update"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(fs::exists(root_.path("/Volumes/Quilldeck Update")));
    EXPECT_EQ(qd::test::run_program(tool, {"frobnicate", image}).status, 2);
    EXPECT_EQ(qd::tools::system_tool_path("/bin/sh"), "/bin/sh");
}

} // namespace
