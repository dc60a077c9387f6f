// The release tool as its maker runs it: keys, digests, signatures and checks, and its
// agreement with the openssl command line.
#include "qd_plist_file.h"
#include "qd_signed_catalogue.h"
#include "qd_test_env.h"
#include "qd_test_process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

qd::test::ProgramRun release(const std::vector<std::string> &args) {
    return qd::test::run_program(QD_RELEASE_TOOL, args);
}

class ReleaseTool : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = ::testing::TempDir() + "/release-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(dir_);
        fs::create_directories(dir_ + "/server/scripts");
        qd::test::write_file(dir_ + "/server/Fix.tgz", "payload bytes");
        qd::test::write_file(dir_ + "/server/scripts/install.sh", "#!/bin/sh\nexit 0\n");
        const qd::cf::Dictionary catalogue{
            {"Updates", qd::cf::Array{qd::cf::Dictionary{
                            {"Info", qd::cf::Dictionary{{"Label", "Fix"}}},
                            {"Files", qd::cf::Array{"Fix.tgz", "scripts/install.sh"}},
                        }}},
        };
        ASSERT_TRUE(qd::cf::write_plist(catalogue_path(), qd::cf::Value(catalogue)).ok());
        const auto keys = release({"keygen", key_path(), pub_path()});
        ASSERT_EQ(keys.status, 0) << keys.err;
    }
    std::string catalogue_path() const { return dir_ + "/server/Updates.plist"; }
    std::string key_path() const { return dir_ + "/release.pem"; }
    std::string pub_path() const { return dir_ + "/release.pub"; }

    std::string dir_;
};

TEST_F(ReleaseTool, FillsSignsAndVerifies) {
    auto filled = release({"fill", catalogue_path(), dir_ + "/server", "--serial", "41"});
    ASSERT_EQ(filled.status, 0) << filled.err;
    EXPECT_THAT(filled.out, StartsWith("serial 41, expires 20"));
    auto signed_ = release({"sign", key_path(), catalogue_path()});
    ASSERT_EQ(signed_.status, 0) << signed_.err;
    auto verified =
        release({"verify", catalogue_path(), "--key", pub_path(), "--files", dir_ + "/server"});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_THAT(verified.out, StartsWith("valid: serial 41, expires "));

    // What fill wrote is what the updater reads.
    auto root = qd::cf::read_plist_dictionary(catalogue_path());
    ASSERT_TRUE(root);
    const auto *digests = root->find_as<qd::cf::Dictionary>("FileDigests");
    ASSERT_NE(digests, nullptr);
    EXPECT_EQ(*digests->find_as<qd::cf::Dictionary>("Fix.tgz")->find_as<qd::cf::Number>("Size"),
              qd::cf::Number(13));

    // The next fill counts the serial up by itself.
    filled = release({"fill", catalogue_path(), dir_ + "/server"});
    EXPECT_THAT(filled.out, StartsWith("serial 42, "));
}

TEST_F(ReleaseTool, ItsSignaturesAgreeWithOpenSSL) {
    ASSERT_EQ(release({"fill", catalogue_path(), dir_ + "/server"}).status, 0);
    ASSERT_EQ(release({"sign", key_path(), catalogue_path()}).status, 0);
    const auto openssl = qd::test::run_program(
        "/usr/bin/openssl", {"pkeyutl", "-sign", "-rawin", "-inkey", key_path(), "-in",
                             catalogue_path(), "-out", dir_ + "/openssl.sig"});
    ASSERT_EQ(openssl.status, 0) << openssl.err;
    const std::string ours = qd::test::read_file(catalogue_path() + ".sig");
    ASSERT_EQ(ours.size(), qd::updater::kSignatureFileBytes);
    EXPECT_EQ(ours.substr(0, qd::updater::kSignatureBytes),
              qd::test::read_file(dir_ + "/openssl.sig"));
    EXPECT_EQ(qd::updater::public_key_hex(*reinterpret_cast<const qd::updater::PublicKey *>(
                  ours.data() + qd::updater::kSignatureBytes)) +
                  "\n",
              qd::test::read_file(pub_path()));
    // And the other way round: openssl verifies ours.
    qd::test::write_file(dir_ + "/ours.sig", ours.substr(0, qd::updater::kSignatureBytes));
    const auto check = qd::test::run_program(
        "/usr/bin/openssl", {"pkeyutl", "-verify", "-rawin", "-inkey", key_path(), "-in",
                             catalogue_path(), "-sigfile", dir_ + "/ours.sig"});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

TEST_F(ReleaseTool, VerifyRefusesWhatTheUpdaterWouldRefuse) {
    ASSERT_EQ(release({"fill", catalogue_path(), dir_ + "/server"}).status, 0);
    ASSERT_EQ(release({"sign", key_path(), catalogue_path()}).status, 0);

    // The built-in key is not this test's.
    auto run = release({"verify", catalogue_path()});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, StartsWith("qdrelease: verify: The update information was signed with "
                                    "another key"));

    // A file on the server that is not the one signed.
    qd::test::write_file(dir_ + "/server/scripts/install.sh", "#!/bin/sh\nrm -rf /\n");
    run = release({"verify", catalogue_path(), "--key", pub_path(), "--files", dir_ + "/server"});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("\"scripts/install.sh\" has 19 bytes, not the 17 signed"));

    // Expired: sign will not make it, so openssl signs it as an old release would be.
    ASSERT_EQ(release({"fill", catalogue_path(), dir_ + "/server", "--valid-days", "0"}).status, 0);
    run = release({"sign", key_path(), catalogue_path()});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("would be refused: The update information expired on 20"));
    ASSERT_EQ(qd::test::run_program("/usr/bin/openssl",
                                    {"pkeyutl", "-sign", "-rawin", "-inkey", key_path(), "-in",
                                     catalogue_path(), "-out", dir_ + "/expired.sig"})
                  .status,
              0);
    qd::test::write_file(dir_ + "/expired.sig",
                         qd::test::read_file(dir_ + "/expired.sig") +
                             qd::test::read_file(catalogue_path() + ".sig").substr(64));
    run = release({"verify", catalogue_path(), dir_ + "/expired.sig", "--key", pub_path()});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, StartsWith("qdrelease: verify: The update information expired on 20"));
    EXPECT_THAT(run.err, HasSubstr(" UTC\n"));
}

TEST_F(ReleaseTool, KeepsPrivateKeysSafe) {
    // Never replaced.
    auto run = release({"keygen", key_path(), dir_ + "/other.pub"});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("an existing key is never replaced"));
    EXPECT_EQ(fs::status(key_path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Never inside a repository.
    fs::create_directories(dir_ + "/repo/.git");
    fs::create_directories(dir_ + "/repo/keys");
    run = release({"keygen", dir_ + "/repo/keys/release.pem", dir_ + "/repo/keys/release.pub"});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("is inside a git work tree"));
    EXPECT_FALSE(fs::exists(dir_ + "/repo/keys/release.pem"));
}

TEST_F(ReleaseTool, UsageErrorsReachNothing) {
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {},
             {"frobnicate"},
             {"sign", key_path()},
             {"fill", catalogue_path(), dir_, "--serial", "0"},
             {"fill", catalogue_path(), dir_, "--valid-days", "x"},
             {"verify", catalogue_path(), "--serial", "3"},
             {"verify", catalogue_path(), "--key"}}) {
        const auto run = release(args);
        EXPECT_EQ(run.status, 2) << ::testing::PrintToString(args);
        EXPECT_THAT(run.err, HasSubstr("usage: qdrelease keygen"));
    }
    const auto help = release({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("qdrelease makes and checks"));
}

} // namespace
