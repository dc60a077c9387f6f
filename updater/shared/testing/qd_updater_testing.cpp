#include "qd_updater_testing.h"

#include "qd_digest.h"
#include "qd_plist_file.h"
#include "qd_preferences.h"
#include "qd_tvx_cocoa_diag.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <gtest/gtest.h>

#include <stdexcept>

namespace qd::updater::testing {

CapturedDiagnostics::CapturedDiagnostics(std::uint32_t level) {
    auto log = std::make_unique<qd::appkit::CapturedSystemLog>();
    log_ = log.get();
    previous_ = qd::appkit::set_shared_system_log(std::move(log));
    TVXCocoaDiag::closeDiagnostics();
    TVXDiagInit(level);
}

CapturedDiagnostics::~CapturedDiagnostics() {
    TVXCocoaDiag::closeDiagnostics();
    qd::appkit::set_shared_system_log(std::move(previous_));
}

QStringList CapturedDiagnostics::lines() const {
    return log_->messages();
}

std::string CapturedDiagnostics::text() const {
    std::string out;
    for (const QString &line : log_->messages())
        out += line.toStdString() + "\n";
    return out;
}

void CapturedDiagnostics::clear() {
    log_->clear();
}

struct TestSigner::Key {
    EVP_PKEY *pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

TestSigner::TestSigner() : key_(std::make_unique<Key>()) {
    key_->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (key_->pkey == nullptr)
        throw std::runtime_error("cannot make an Ed25519 key");
    size_t length = public_key_.size();
    EVP_PKEY_get_raw_public_key(key_->pkey, public_key_.data(), &length);
}

TestSigner::~TestSigner() = default;

std::string TestSigner::signature_file(std::string_view bytes) const {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    unsigned char signature[kSignatureBytes];
    size_t length = sizeof signature;
    const bool ok =
        ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_->pkey) == 1 &&
        EVP_DigestSign(ctx, signature, &length,
                       reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok)
        throw std::runtime_error("cannot sign");
    std::string file(reinterpret_cast<const char *>(signature), length);
    file.append(reinterpret_cast<const char *>(public_key_.data()), public_key_.size());
    return file;
}

std::string TestSigner::private_key_pem() const {
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key_->pkey, nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<size_t>(length));
    BIO_free(bio);
    return pem;
}

void TestSigner::trust() const {
    const qd::cf::PreferenceDomain domain{kUpdaterDomain, qd::cf::PreferenceUser::current,
                                          qd::cf::PreferenceHost::any};
    qd::cf::set_preference(kCatalogueKeySetting, qd::cf::Value(public_key_hex(public_key_)),
                           domain);
    ASSERT_TRUE(qd::cf::synchronize_preferences(domain).ok());
}

qd::cf::Dictionary
signed_catalogue_root(qd::cf::Array updates, std::int64_t serial,
                      const std::vector<std::pair<std::string, std::string>> &files,
                      double valid_seconds) {
    qd::cf::Dictionary digests;
    for (const auto &[path, contents] : files)
        digests.set(path, qd::cf::Dictionary{
                              {"SHA256", qd::tools::sha256_hex(contents)},
                              {"Size", static_cast<std::int64_t>(contents.size())},
                          });
    qd::cf::Date expires = qd::cf::Date::now();
    expires.seconds_since_2001 += valid_seconds;
    return qd::cf::Dictionary{
        {"Serial", serial},
        {"Expires", expires},
        {"FileDigests", std::move(digests)},
        {"Updates", std::move(updates)},
    };
}

std::string catalogue_bytes(const qd::cf::Dictionary &root) {
    auto bytes = qd::cf::serialize_plist(qd::cf::Value(root));
    if (!bytes)
        throw std::runtime_error("cannot serialise a catalogue: " + bytes.error().message);
    return std::move(*bytes);
}

} // namespace qd::updater::testing
