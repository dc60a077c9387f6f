// The trust the updates stand on. The update information file is trusted only when a
// detached Ed25519 signature over its exact bytes verifies with the maker's public key, and
// that is checked before any of it is parsed. The signed file then carries, beside the keys
// the updater reads for its entries:
//   "Serial"       integer >= 1; a file older than the newest one this user accepted is
//                  refused, so a mirror cannot roll a machine back to a vulnerable release
//   "Expires"      date; an expired file is refused, so a mirror cannot freeze a machine on
//                  old information
//   "FileDigests"  dictionary: for every path named in an entry's "Files", a dictionary with
//                  "SHA256" (64 lower-case hexadecimal digits) and "Size" (bytes)
//
// The signature file ("<information file>.sig") is the 64-byte signature followed by the
// signer's 32-byte public key: the signature is what `openssl pkeyutl -sign -rawin` makes, and
// the key only lets a refusal say that another key made it.
#pragma once

#include "qd_plist.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qd::updater {

inline constexpr std::size_t kSignatureBytes = 64;
inline constexpr std::size_t kPublicKeyBytes = 32;
inline constexpr std::size_t kSignatureFileBytes = kSignatureBytes + kPublicKeyBytes;

// The status the updater reports when the update information is there but cannot be
// trusted (refused signature, expired, older than accepted, incomplete): not "up to date".
inline constexpr std::int32_t kTFLNoTrustworthyUpdateInfo = -10301;

// The setting (updater domain, hexadecimal raw key) that replaces the built-in key for tests;
// its shipped value is the built-in key.
inline constexpr char kCatalogueKeySetting[] = "TFLCataloguePublicKey";
// Where the newest accepted serial is kept (updater domain, current user).
inline constexpr char kNewestSerialSetting[] = "TFLNewestCatalogueSerial";
// The updater's own preferences domain.
inline constexpr char kUpdaterDomain[] = "com.tavrenholm.freshline";
inline constexpr char kSignatureSuffix[] = ".sig";

using PublicKey = std::array<std::uint8_t, kPublicKeyBytes>;

// The maker's key, built in from the key file of the source tree.
const PublicKey &built_in_public_key();
// The key the updater trusts: the setting when it holds a valid key, else the built-in one.
PublicKey trusted_public_key();
std::optional<PublicKey> public_key_from_hex(std::string_view hex);
std::string public_key_hex(const PublicKey &key);

// Why a catalogue or a file was refused; each has its own message.
enum class CatalogueRefusal {
    no_signature,       // the signature file is missing or empty
    bad_signature_file, // not the size of a signature file
    other_key,          // signed, but not with the trusted key
    tampered,           // signed with the trusted key, but the bytes changed since
    unreadable,         // verified, but not a property list with a dictionary at its top
    no_serial,
    no_expiry,
    expired,
    rollback,      // older than the newest serial accepted here
    no_file_info,  // a file of an entry without its digest or size
    bad_file_info, // a digest or size of the wrong form
    file_missing,  // a downloaded file that is not there
    file_size,     // a downloaded file of another size than signed
    file_digest,   // a downloaded file whose SHA-256 differs
};

struct CatalogueError {
    CatalogueRefusal reason;
    std::string message;
};

struct FileInfo {
    std::string sha256;
    std::uint64_t size = 0;
};

class VerifiedCatalogue {
public:
    // Checks the signature over the exact bytes, then parses them and checks the serial's
    // and expiry's presence, the expiry against now and every entry file's digest and size.
    // The serial is not compared here (see accept_serial).
    static std::variant<VerifiedCatalogue, CatalogueError>
    verify(std::string_view bytes, std::string_view signature_file, const PublicKey &key,
           qd::cf::Date now = qd::cf::Date::now());
    // The same for files on disk (signature: "<catalogue>.sig" when empty).
    static std::variant<VerifiedCatalogue, CatalogueError>
    verify_files(const std::string &catalogue_path, const std::string &signature_path,
                 const PublicKey &key, qd::cf::Date now = qd::cf::Date::now());

    const qd::cf::Dictionary &root() const { return root_; }
    std::int64_t serial() const { return serial_; }
    qd::cf::Date expires() const { return expires_; }
    // The signed digest and size of a server-relative file path (as an entry's "Files" names
    // it), or nothing.
    const FileInfo *file_info(std::string_view path) const;
    // A downloaded file against its signed size, then its SHA-256; nothing when it matches.
    std::optional<CatalogueError> check_file(std::string_view path,
                                             const std::string &local_path) const;

private:
    qd::cf::Dictionary root_;
    std::int64_t serial_ = 0;
    qd::cf::Date expires_;
    std::vector<std::pair<std::string, FileInfo>> files_;
};

// Refuses a catalogue older than the newest serial this user accepted, else records its
// serial as the newest (when it is newer). Serial equal to the newest is accepted (the same
// file fetched again).
std::optional<CatalogueError> accept_serial(const VerifiedCatalogue &catalogue);

// The server-relative paths the catalogue's entries download ("Files" of each dictionary in
// "Updates"), each once, in the order they first appear: what the signature must pin.
std::vector<std::string> downloaded_file_paths(const qd::cf::Dictionary &root);

// "2027-01-05 04:10:00 UTC"
std::string describe_date(qd::cf::Date date);

// Ed25519 over bytes with a raw public key.
bool ed25519_verify(const PublicKey &key, std::string_view message, std::string_view signature);

} // namespace qd::updater
