// The trust in the update information: its signature over the exact bytes, checked before
// anything is parsed; its serial, expiry and the signed digest and size of every file.
#include "qd_preferences.h"
#include "qd_signed_catalogue.h"
#include "qd_test_env.h"
#include "qd_updater_testing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <variant>

namespace {

using namespace qd::updater;
using qd::cf::Array;
using qd::cf::Dictionary;
using qd::updater::testing::catalogue_bytes;
using qd::updater::testing::signed_catalogue_root;
using qd::updater::testing::TestSigner;

const std::vector<std::pair<std::string, std::string>> kFiles = {
    {"Fix.tgz", "the payload"},
    {"scripts/install.sh", "#!/bin/sh\nexit 0\n"},
};

Array one_update() {
    return Array{Dictionary{
        {"Info", Dictionary{{"Label", "Fix"}}},
        {"Files", Array{"Fix.tgz", "scripts/install.sh"}},
    }};
}

std::optional<CatalogueRefusal> refusal_of(const std::variant<VerifiedCatalogue, CatalogueError> &v,
                                           std::string *message) {
    if (const auto *e = std::get_if<CatalogueError>(&v)) {
        *message = e->message;
        return e->reason;
    }
    message->clear();
    return std::nullopt;
}

struct Case {
    const char *name;
    std::function<std::pair<std::string, std::string>(const TestSigner &, const TestSigner &)>
        make; // bytes, signature file (signer, another key)
    std::optional<CatalogueRefusal> refusal;
    const char *message_start;
};

TEST(SignedCatalogue, OnlyAnIntactCatalogueSignedWithTheTrustedKeyIsTrusted) {
    TestSigner signer, stranger;
    auto good = [](const TestSigner &s, const Dictionary &root) {
        std::string bytes = catalogue_bytes(root);
        return std::make_pair(bytes, s.signature_file(bytes));
    };
    Dictionary root = signed_catalogue_root(one_update(), 5, kFiles);
    auto without = [&](const char *key) {
        Dictionary d = root;
        d.remove(key);
        return d;
    };
    Dictionary expired = signed_catalogue_root(one_update(), 5, kFiles, -60);
    Dictionary unpinned = root;
    unpinned.find_as<Dictionary>("FileDigests")->remove("scripts/install.sh");
    Dictionary malformed = root;
    malformed.find_as<Dictionary>("FileDigests")
        ->find_as<Dictionary>("Fix.tgz")
        ->set("SHA256", "ABCDEF");

    const std::vector<Case> cases = {
        {"good", [&](auto &s, auto &) { return good(s, root); }, std::nullopt, ""},
        {"missing signature",
         [&](auto &, auto &) { return std::make_pair(catalogue_bytes(root), std::string()); },
         CatalogueRefusal::no_signature, "The update information has no signature"},
        {"truncated signature",
         [&](auto &s, auto &) {
             auto [bytes, sig] = good(s, root);
             return std::make_pair(bytes, sig.substr(0, 64));
         },
         CatalogueRefusal::bad_signature_file,
         "The signature of the update information is damaged (64 bytes instead of 96)"},
        {"another key", [&](auto &, auto &o) { return good(o, root); }, CatalogueRefusal::other_key,
         "The update information was signed with another key ("},
        {"another key claiming ours",
         [&](auto &s, auto &o) {
             auto [bytes, sig] = good(o, root);
             auto ours = good(s, root).second;
             return std::make_pair(bytes, sig.substr(0, 64) + ours.substr(64));
         },
         CatalogueRefusal::tampered, "The update information was changed after it was signed"},
        {"changed after signing",
         [&](auto &s, auto &) {
             auto [bytes, sig] = good(s, root);
             bytes[bytes.find("<integer>5</integer>") + 9] = '9';
             return std::make_pair(bytes, sig);
         },
         CatalogueRefusal::tampered, "The update information was changed after it was signed"},
        {"one byte added",
         [&](auto &s, auto &) {
             auto [bytes, sig] = good(s, root);
             return std::make_pair(bytes + "\n", sig);
         },
         CatalogueRefusal::tampered, "The update information was changed after it was signed"},
        {"signed garbage",
         [&](auto &s, auto &) {
             std::string bytes = "not a property list";
             return std::make_pair(bytes, s.signature_file(bytes));
         },
         CatalogueRefusal::unreadable, "The signed update information cannot be read"},
        {"no serial", [&](auto &s, auto &) { return good(s, without("Serial")); },
         CatalogueRefusal::no_serial, "The signed update information has no serial number"},
        {"no expiry", [&](auto &s, auto &) { return good(s, without("Expires")); },
         CatalogueRefusal::no_expiry, "The signed update information has no expiry time"},
        {"expired", [&](auto &s, auto &) { return good(s, expired); }, CatalogueRefusal::expired,
         "The update information expired on 20"},
        {"file without digest and size", [&](auto &s, auto &) { return good(s, unpinned); },
         CatalogueRefusal::no_file_info,
         "The signed update information gives no digest and size for the file "
         "\"scripts/install.sh\""},
        {"malformed digest", [&](auto &s, auto &) { return good(s, malformed); },
         CatalogueRefusal::bad_file_info,
         "The signed update information gives a malformed digest or size for the file "
         "\"Fix.tgz\""},
    };
    for (const Case &c : cases) {
        auto [bytes, signature] = c.make(signer, stranger);
        std::string message;
        const auto refusal =
            refusal_of(VerifiedCatalogue::verify(bytes, signature, signer.public_key()), &message);
        EXPECT_EQ(refusal, c.refusal) << c.name << ": " << message;
        EXPECT_THAT(message, ::testing::StartsWith(c.message_start)) << c.name;
    }
}

TEST(SignedCatalogue, TheSignatureAgreesWithOpenSSL) {
    // Ed25519 is deterministic: the same key and bytes give the same signature anywhere.
    TestSigner signer;
    const std::string dir = ::testing::TempDir() + "/openssl-agreement";
    qd::test::write_file(dir + "/key.pem", signer.private_key_pem());
    const std::string bytes = catalogue_bytes(signed_catalogue_root(one_update(), 1, kFiles));
    qd::test::write_file(dir + "/catalogue.plist", bytes);
    const std::string command = "openssl pkeyutl -sign -rawin -inkey '" + dir + "/key.pem' -in '" +
                                dir + "/catalogue.plist' -out '" + dir + "/catalogue.sig'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_EQ(qd::test::read_file(dir + "/catalogue.sig"),
              signer.signature_file(bytes).substr(0, kSignatureBytes));
}

TEST(SignedCatalogue, FilesMustMatchTheirSignedSizeAndDigest) {
    TestSigner signer;
    const std::string bytes = catalogue_bytes(signed_catalogue_root(one_update(), 1, kFiles));
    auto verified =
        VerifiedCatalogue::verify(bytes, signer.signature_file(bytes), signer.public_key());
    ASSERT_TRUE(std::holds_alternative<VerifiedCatalogue>(verified));
    const VerifiedCatalogue &catalogue = std::get<VerifiedCatalogue>(verified);
    const FileInfo *info = catalogue.file_info("Fix.tgz");
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->size, 11u);
    EXPECT_EQ(catalogue.file_info("nope"), nullptr);

    const std::string dir = ::testing::TempDir() + "/downloaded";
    struct FileCase {
        const char *contents; // nullptr: not there
        std::optional<CatalogueRefusal> refusal;
        const char *message;
    };
    const std::vector<FileCase> cases = {
        {"the payload", std::nullopt, ""},
        {nullptr, CatalogueRefusal::file_missing, "The downloaded file \"Fix.tgz\" is missing"},
        {"the payload!", CatalogueRefusal::file_size,
         "The downloaded file \"Fix.tgz\" has 12 bytes, not the 11 signed"},
        {"the paylaod", CatalogueRefusal::file_digest,
         "The downloaded file \"Fix.tgz\" differs from the signed one (SHA-256 "},
    };
    for (const FileCase &c : cases) {
        std::remove((dir + "/Fix.tgz").c_str());
        if (c.contents)
            qd::test::write_file(dir + "/Fix.tgz", c.contents);
        const auto error = catalogue.check_file("Fix.tgz", dir + "/Fix.tgz");
        EXPECT_EQ(error ? std::optional(error->reason) : std::nullopt, c.refusal)
            << (c.contents ? c.contents : "(missing)");
        EXPECT_THAT(error ? error->message : "", ::testing::StartsWith(c.message));
    }
    const auto unlisted = catalogue.check_file("other.tgz", dir + "/Fix.tgz");
    ASSERT_TRUE(unlisted);
    EXPECT_EQ(unlisted->reason, CatalogueRefusal::no_file_info);
}

TEST(SignedCatalogue, AnOlderSerialThanTheNewestAcceptedIsRefused) {
    TestSigner signer;
    auto verified = [&](std::int64_t serial) {
        const std::string bytes =
            catalogue_bytes(signed_catalogue_root(one_update(), serial, kFiles));
        return std::get<VerifiedCatalogue>(
            VerifiedCatalogue::verify(bytes, signer.signature_file(bytes), signer.public_key()));
    };
    EXPECT_FALSE(accept_serial(verified(7)));
    EXPECT_FALSE(accept_serial(verified(7))); // the same one again
    EXPECT_FALSE(accept_serial(verified(9)));
    const auto rollback = accept_serial(verified(8));
    ASSERT_TRUE(rollback);
    EXPECT_EQ(rollback->reason, CatalogueRefusal::rollback);
    EXPECT_EQ(rollback->message, "The update information (serial 8) is older than the newest "
                                 "one accepted here (serial 9)");
    // Kept across processes: the setting, not memory.
    qd::cf::reset_preferences_cache();
    EXPECT_TRUE(accept_serial(verified(8)));
}

TEST(SignedCatalogue, TheTestKeySettingReplacesTheBuiltInKey) {
    EXPECT_EQ(trusted_public_key(), built_in_public_key());
    TestSigner signer;
    signer.trust();
    EXPECT_EQ(trusted_public_key(), signer.public_key());
    EXPECT_EQ(public_key_from_hex(public_key_hex(signer.public_key())), signer.public_key());
    EXPECT_FALSE(public_key_from_hex("12ab"));
    EXPECT_FALSE(public_key_from_hex(std::string(64, 'G')));
    const qd::cf::PreferenceDomain domain{kUpdaterDomain, qd::cf::PreferenceUser::current,
                                          qd::cf::PreferenceHost::any};
    qd::cf::remove_preference(kCatalogueKeySetting, domain);
    ASSERT_TRUE(qd::cf::synchronize_preferences(domain).ok());
    EXPECT_EQ(trusted_public_key(), built_in_public_key());
}

} // namespace
