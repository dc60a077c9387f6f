// Test helpers of the updater: the diagnostics captured instead of sent to syslog, and a
// signing key of the test's own with catalogues signed by it.
#pragma once

#include "qd_plist.h"
#include "qd_signed_catalogue.h"
#include "qd_system_log.h"

#include <QStringList>

#include <memory>
#include <string>
#include <string_view>

namespace qd::updater::testing {

// Every shown diagnostic kept for the test, at the given filter (everything by default);
// the previous sink and a fresh filter come back afterwards.
class CapturedDiagnostics {
public:
    explicit CapturedDiagnostics(std::uint32_t level = 0xffffffff);
    ~CapturedDiagnostics();
    CapturedDiagnostics(const CapturedDiagnostics &) = delete;
    CapturedDiagnostics &operator=(const CapturedDiagnostics &) = delete;

    QStringList lines() const;
    std::string text() const; // the lines joined with "\n", each ended by one
    void clear();

private:
    qd::appkit::CapturedSystemLog *log_;
    std::unique_ptr<qd::appkit::SystemLog> previous_;
};

// An Ed25519 key pair made for one test.
class TestSigner {
public:
    TestSigner();
    ~TestSigner();
    TestSigner(const TestSigner &) = delete;
    TestSigner &operator=(const TestSigner &) = delete;

    const PublicKey &public_key() const { return public_key_; }
    // The signature file for bytes: signature then public key.
    std::string signature_file(std::string_view bytes) const;
    // The private key as PEM (what the release tool reads).
    std::string private_key_pem() const;
    // Makes this key the trusted one through the updater's setting (current user).
    void trust() const;

private:
    struct Key;
    std::unique_ptr<Key> key_;
    PublicKey public_key_{};
};

// A catalogue root with what a signed one needs: "Serial", "Expires" (now + valid_seconds),
// the given updates, and "FileDigests" from the given files (server path → contents).
qd::cf::Dictionary
signed_catalogue_root(qd::cf::Array updates, std::int64_t serial,
                      const std::vector<std::pair<std::string, std::string>> &files = {},
                      double valid_seconds = 14 * 24 * 3600.0);

// The XML bytes of a root, for signing.
std::string catalogue_bytes(const qd::cf::Dictionary &root);

} // namespace qd::updater::testing
