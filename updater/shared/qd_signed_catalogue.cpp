#include "qd_signed_catalogue.h"

#include "qd_digest.h"
#include "qd_plist_file.h"
#include "qd_preferences.h"
#include "qd_release_key.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <sys/stat.h>

namespace qd::updater {

namespace {

using Refusal = CatalogueRefusal;

CatalogueError refuse(Refusal reason, std::string message) {
    return {reason, std::move(message)};
}

bool is_lower_hex(std::string_view text, std::size_t length) {
    return text.size() == length && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

qd::cf::PreferenceDomain updater_domain() {
    return {kUpdaterDomain, qd::cf::PreferenceUser::current, qd::cf::PreferenceHost::any};
}

// An integer number, not a real and not a boolean.
std::optional<std::int64_t> integer_of(const qd::cf::Value *value) {
    const qd::cf::Number *number = value ? value->as<qd::cf::Number>() : nullptr;
    if (number == nullptr || number->is_float())
        return std::nullopt;
    return number->get<std::int64_t>();
}

} // namespace

const PublicKey &built_in_public_key() {
    static const PublicKey key = [] {
        PublicKey k{};
        std::copy(std::begin(kReleasePublicKey), std::end(kReleasePublicKey), k.begin());
        return k;
    }();
    return key;
}

PublicKey trusted_public_key() {
    if (auto value = qd::cf::copy_app_preference(kCatalogueKeySetting, kUpdaterDomain))
        if (auto hex = value->as<std::string>())
            if (auto key = public_key_from_hex(*hex))
                return *key;
    return built_in_public_key();
}

std::optional<PublicKey> public_key_from_hex(std::string_view hex) {
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == ' ' || hex.back() == '\r'))
        hex.remove_suffix(1);
    if (!is_lower_hex(hex, kPublicKeyBytes * 2))
        return std::nullopt;
    PublicKey key{};
    auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (std::size_t i = 0; i < kPublicKeyBytes; ++i)
        key[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    return key;
}

std::string public_key_hex(const PublicKey &key) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (std::uint8_t b : key) {
        hex += kDigits[b >> 4];
        hex += kDigits[b & 0xf];
    }
    return hex;
}

bool ed25519_verify(const PublicKey &key, std::string_view message, std::string_view signature) {
    if (signature.size() != kSignatureBytes)
        return false;
    EVP_PKEY *pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    // Ed25519 is one-shot: no digest, no update calls.
    const bool ok =
        pkey != nullptr && ctx != nullptr &&
        EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
        EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char *>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char *>(message.data()),
                         message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);
    return ok;
}

std::vector<std::string> downloaded_file_paths(const qd::cf::Dictionary &root) {
    std::vector<std::string> paths;
    const qd::cf::Array *updates = root.find_as<qd::cf::Array>("Updates");
    if (updates == nullptr)
        return paths;
    for (const qd::cf::Value &element : *updates) {
        const qd::cf::Dictionary *entry = element.as<qd::cf::Dictionary>();
        const qd::cf::Array *files = entry ? entry->find_as<qd::cf::Array>("Files") : nullptr;
        if (files == nullptr)
            continue;
        for (const qd::cf::Value &file : *files)
            if (const auto path = file.as<std::string>();
                path && std::find(paths.begin(), paths.end(), *path) == paths.end())
                paths.push_back(*path);
    }
    return paths;
}

std::string describe_date(qd::cf::Date date) {
    const std::time_t t = static_cast<std::time_t>(date.unix_time());
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return text;
}

std::variant<VerifiedCatalogue, CatalogueError>
VerifiedCatalogue::verify(std::string_view bytes, std::string_view signature_file,
                          const PublicKey &key, qd::cf::Date now) {
    if (signature_file.empty())
        return refuse(Refusal::no_signature, "The update information has no signature");
    if (signature_file.size() != kSignatureFileBytes)
        return refuse(Refusal::bad_signature_file,
                      "The signature of the update information is damaged (" +
                          std::to_string(signature_file.size()) + " bytes instead of " +
                          std::to_string(kSignatureFileBytes) + ")");
    const std::string_view signature = signature_file.substr(0, kSignatureBytes);
    PublicKey signer{};
    std::copy_n(signature_file.begin() + kSignatureBytes, kPublicKeyBytes, signer.begin());
    if (signer != key)
        return refuse(Refusal::other_key, "The update information was signed with another key (" +
                                              public_key_hex(signer).substr(0, 16) +
                                              "...), not the maker's (" +
                                              public_key_hex(key).substr(0, 16) + "...)");
    if (!ed25519_verify(key, bytes, signature))
        return refuse(Refusal::tampered, "The update information was changed after it was signed");

    // Only now is any of it read.
    auto parsed = qd::cf::parse_plist_dictionary(bytes);
    if (!parsed)
        return refuse(Refusal::unreadable,
                      "The signed update information cannot be read: " + parsed.error().message);
    VerifiedCatalogue catalogue;
    catalogue.root_ = std::move(*parsed);
    const qd::cf::Dictionary &root = catalogue.root_;

    const auto serial = integer_of(root.find("Serial"));
    if (!serial || *serial < 1)
        return refuse(Refusal::no_serial,
                      "The signed update information has no serial number (\"Serial\")");
    catalogue.serial_ = *serial;
    const qd::cf::Date *expires = root.find_as<qd::cf::Date>("Expires");
    if (expires == nullptr)
        return refuse(Refusal::no_expiry,
                      "The signed update information has no expiry time (\"Expires\")");
    catalogue.expires_ = *expires;
    if (now.seconds_since_2001 >= expires->seconds_since_2001)
        return refuse(Refusal::expired,
                      "The update information expired on " + describe_date(*expires));

    const qd::cf::Dictionary *digests = root.find_as<qd::cf::Dictionary>("FileDigests");
    if (digests != nullptr) {
        for (const auto &entry : *digests) {
            const qd::cf::Dictionary *info = entry.value.as<qd::cf::Dictionary>();
            const auto sha = info ? info->find_as<std::string>("SHA256") : std::nullopt;
            const auto size = info ? integer_of(info->find("Size")) : std::nullopt;
            if (!sha || !is_lower_hex(*sha, 64) || !size || *size < 0)
                return refuse(Refusal::bad_file_info,
                              "The signed update information gives a malformed digest or size "
                              "for the file \"" +
                                  entry.key + "\"");
            catalogue.files_.emplace_back(entry.key,
                                          FileInfo{*sha, static_cast<std::uint64_t>(*size)});
        }
    }
    // Every file an entry downloads must be pinned, or a mirror could serve anything for it.
    for (const std::string &path : downloaded_file_paths(root))
        if (catalogue.file_info(path) == nullptr)
            return refuse(Refusal::no_file_info,
                          "The signed update information gives no digest and size for the "
                          "file \"" +
                              path + "\"");
    return catalogue;
}

std::variant<VerifiedCatalogue, CatalogueError>
VerifiedCatalogue::verify_files(const std::string &catalogue_path,
                                const std::string &signature_path, const PublicKey &key,
                                qd::cf::Date now) {
    auto bytes = qd::cf::read_file_bytes(catalogue_path);
    if (!bytes)
        return refuse(Refusal::unreadable,
                      "The update information cannot be read: " + bytes.error().message);
    const std::string sig_path =
        signature_path.empty() ? catalogue_path + kSignatureSuffix : signature_path;
    auto signature = qd::cf::read_file_bytes(sig_path);
    if (!signature || signature->empty())
        return refuse(Refusal::no_signature, "The update information has no signature (" +
                                                 sig_path +
                                                 (signature ? " is empty)" : " is missing)"));
    return verify(*bytes, *signature, key, now);
}

const FileInfo *VerifiedCatalogue::file_info(std::string_view path) const {
    for (const auto &[name, info] : files_)
        if (name == path)
            return &info;
    return nullptr;
}

std::optional<CatalogueError> VerifiedCatalogue::check_file(std::string_view path,
                                                            const std::string &local_path) const {
    const std::string name(path);
    const FileInfo *info = file_info(path);
    if (info == nullptr)
        return refuse(Refusal::no_file_info,
                      "The signed update information gives no digest and size for the file \"" +
                          name + "\"");
    struct stat st {};
    if (::stat(local_path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return refuse(Refusal::file_missing, "The downloaded file \"" + name + "\" is missing");
    if (static_cast<std::uint64_t>(st.st_size) != info->size)
        return refuse(Refusal::file_size, "The downloaded file \"" + name + "\" has " +
                                              std::to_string(st.st_size) + " bytes, not the " +
                                              std::to_string(info->size) + " signed");
    const auto sha = qd::tools::sha256_file_hex(local_path);
    if (!sha)
        return refuse(Refusal::file_missing, "The downloaded file \"" + name + "\" cannot be read");
    if (*sha != info->sha256)
        return refuse(Refusal::file_digest, "The downloaded file \"" + name +
                                                "\" differs from the signed one (SHA-256 " + *sha +
                                                ", signed " + info->sha256 + ")");
    return std::nullopt;
}

std::optional<CatalogueError> accept_serial(const VerifiedCatalogue &catalogue) {
    const auto domain = updater_domain();
    const auto stored = qd::cf::copy_preference(kNewestSerialSetting, domain);
    const auto newest = stored ? integer_of(&*stored) : std::nullopt;
    if (newest && catalogue.serial() < *newest)
        return refuse(Refusal::rollback,
                      "The update information (serial " + std::to_string(catalogue.serial()) +
                          ") is older than the newest one accepted here (serial " +
                          std::to_string(*newest) + ")");
    if (!newest || catalogue.serial() > *newest) {
        qd::cf::set_preference(kNewestSerialSetting, qd::cf::Value(catalogue.serial()), domain);
        (void)qd::cf::synchronize_preferences(domain);
    }
    return std::nullopt;
}

} // namespace qd::updater
