// Any bytes as the update information file, signed here so that they get past the signature
// to everything behind it: the serial, expiry and file-digest checks, the entries, their
// tests (nested to any depth) and the evaluation of those tests. No crash, no leak, no
// unbounded recursion; a catalogue the checks accept names a pinned digest for every file.
#include "qd_plist_file.h"
#include "qd_signed_catalogue.h"
#include "qd_update_catalogue.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <variant>

namespace {

struct Signer {
    EVP_PKEY *key = nullptr;
    qd::updater::PublicKey public_key{};

    Signer() {
        // A fixed key keeps runs reproducible.
        unsigned char seed[32];
        for (int i = 0; i < 32; ++i)
            seed[i] = static_cast<unsigned char>(i * 7 + 1);
        key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
        size_t length = public_key.size();
        EVP_PKEY_get_raw_public_key(key, public_key.data(), &length);
    }
    std::string sign(const std::string &bytes) const {
        unsigned char signature[64];
        size_t length = sizeof signature;
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key);
        EVP_DigestSign(ctx, signature, &length,
                       reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size());
        EVP_MD_CTX_free(ctx);
        std::string file(reinterpret_cast<const char *>(signature), length);
        file.append(reinterpret_cast<const char *>(public_key.data()), public_key.size());
        return file;
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Whatever paths the tests name resolve inside an empty root.
    static char root[] = "/tmp/qd-catalogue-fuzz-XXXXXX";
    if (::mkdtemp(root) != nullptr)
        ::setenv("QD_ROOT", root, 1);
    ::setenv("HOME", root, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const Signer signer;
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    // Dates of the seeds lie in 2030; the fuzzer's clock stands still before them.
    const qd::cf::Date now = qd::cf::Date::from_unix(1.8e9);
    auto verified =
        qd::updater::VerifiedCatalogue::verify(bytes, signer.sign(bytes), signer.public_key, now);
    if (auto *catalogue = std::get_if<qd::updater::VerifiedCatalogue>(&verified)) {
        if (const auto *updates = catalogue->root().find_as<qd::cf::Array>("Updates"))
            for (const qd::cf::Value &element : *updates)
                if (const auto *entry = element.as<qd::cf::Dictionary>())
                    if (const auto *files = entry->find_as<qd::cf::Array>("Files"))
                        for (const qd::cf::Value &file : *files)
                            if (auto path = file.as<std::string>();
                                path && catalogue->file_info(*path) == nullptr)
                                std::abort();
        auto applicable = qd::updater::select_applicable_entries(catalogue->root());
        (void)applicable;
    }
    // The selection also runs on whatever parses, signed or not: the updater's own tests
    // must never trust the checks above to have filtered the input.
    if (auto root = qd::cf::parse_plist_dictionary(bytes))
        (void)qd::updater::select_applicable_entries(*root);
    return 0;
}
