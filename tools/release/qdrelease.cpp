// qdrelease: the maker's release tool for the signed update information.
//   qdrelease keygen PRIVATE.pem PUBLIC.pub
//   qdrelease fill CATALOGUE FOLDER [--serial N] [--valid-days D]
//   qdrelease sign PRIVATE.pem CATALOGUE [SIGNATURE]
//   qdrelease verify CATALOGUE [SIGNATURE] [--key PUBLIC.pub] [--files FOLDER]
#include "qd_digest.h"
#include "qd_plist_file.h"
#include "qd_signed_catalogue.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <variant>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace qd::updater;

constexpr int kDefaultValidDays = 21;

constexpr char kUsage[] =
    "usage: qdrelease keygen PRIVATE.pem PUBLIC.pub\n"
    "       qdrelease fill CATALOGUE FOLDER [--serial N] [--valid-days D]\n"
    "       qdrelease sign PRIVATE.pem CATALOGUE [SIGNATURE]\n"
    "       qdrelease verify CATALOGUE [SIGNATURE] [--key PUBLIC.pub] [--files FOLDER]\n";

constexpr char kHelp[] =
    "qdrelease makes and checks the signed update information of the updater.\n"
    "\n"
    "  keygen   makes a new Ed25519 key pair: the private key as PEM (mode 0600, never\n"
    "           overwritten, never inside a git work tree) and the public key as the\n"
    "           64 hexadecimal digits the updater builds in (updater/shared/release_key.pub)\n"
    "  fill     writes into the catalogue the SHA-256 digest and size of every file its\n"
    "           entries name (read from FOLDER, the server's update folder), a serial one\n"
    "           above the catalogue's own (or --serial N) and an expiry time --valid-days\n"
    "           from now (default 21)\n"
    "  sign     writes the detached signature (CATALOGUE.sig unless given): the 64-byte\n"
    "           Ed25519 signature of the catalogue's exact bytes, as `openssl pkeyutl -sign\n"
    "           -rawin` makes it, followed by the 32-byte public key\n"
    "  verify   checks the signature (with the built-in key unless --key), the serial,\n"
    "           the expiry and the digests; with --files also every file in FOLDER\n"
    "\n"
    "Exit status: 0 done, 1 refused or failed, 2 usage error.\n";

int fail(const std::string &what) {
    std::fprintf(stderr, "qdrelease: %s\n", what.c_str());
    return 1;
}

int usage(const std::string &what) {
    std::fprintf(stderr, "qdrelease: %s\n%s", what.c_str(), kUsage);
    return 2;
}

struct PkeyFree {
    void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

bool inside_git_work_tree(const fs::path &file) {
    std::error_code ec;
    fs::path dir = fs::weakly_canonical(fs::absolute(file), ec).parent_path();
    for (; !dir.empty(); dir = dir.parent_path()) {
        if (fs::exists(dir / ".git", ec))
            return true;
        if (dir == dir.root_path())
            break;
    }
    return false;
}

// Writes a new file only: an existing key is never replaced.
bool write_new_file(const std::string &path, const std::string &bytes, mode_t mode) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                    ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

int keygen(const std::string &private_path, const std::string &public_path) {
    if (inside_git_work_tree(private_path))
        return fail("keygen: " + private_path +
                    " is inside a git work tree; keep the private key out of every repository");
    Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
    if (!key)
        return fail("keygen: cannot make an Ed25519 key");
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    char *data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    const std::string pem(data, static_cast<size_t>(length));
    BIO_free(bio);
    PublicKey raw{};
    size_t raw_length = raw.size();
    EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &raw_length);
    if (!write_new_file(private_path, pem, 0600))
        return fail("keygen: cannot write " + private_path + ": " + std::strerror(errno) +
                    " (an existing key is never replaced)");
    if (!write_new_file(public_path, public_key_hex(raw) + "\n", 0644))
        return fail("keygen: cannot write " + public_path + ": " + std::strerror(errno));
    std::printf("public key %s\n", public_key_hex(raw).c_str());
    return 0;
}

Pkey read_private_key(const std::string &path, std::string *error) {
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr) {
        *error = "cannot read " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    Pkey key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
        *error = path + " is not an Ed25519 private key";
        return nullptr;
    }
    return key;
}

std::optional<PublicKey> read_public_key(const std::string &path, std::string *error) {
    auto text = qd::cf::read_file_bytes(path);
    if (!text) {
        *error = "cannot read " + path + ": " + text.error().message;
        return std::nullopt;
    }
    auto key = public_key_from_hex(*text);
    if (!key)
        *error = path + " is not a public key (64 lower-case hexadecimal digits)";
    return key;
}

int fill(const std::string &catalogue_path, const std::string &folder,
         std::optional<std::int64_t> serial, int valid_days) {
    auto root = qd::cf::read_plist_dictionary(catalogue_path);
    if (!root)
        return fail("fill: cannot read " + catalogue_path + ": " + root.error().message);
    const qd::cf::Array *updates = root->find_as<qd::cf::Array>("Updates");
    if (updates == nullptr)
        return fail("fill: " + catalogue_path + " has no \"Updates\" array");
    qd::cf::Dictionary digests;
    for (const std::string &path : qd::updater::downloaded_file_paths(*root)) {
        const auto d = qd::tools::digest_file(folder + "/" + path);
        if (!d)
            return fail("fill: cannot read " + folder + "/" + path);
        digests.set(path, qd::cf::Dictionary{{"SHA256", d->sha256},
                                             {"Size", static_cast<std::int64_t>(d->size)}});
    }
    if (!serial) {
        const qd::cf::Number *old = root->find_as<qd::cf::Number>("Serial");
        serial = old && !old->is_float() ? old->get<std::int64_t>() + 1 : 1;
    }
    qd::cf::Date expires = qd::cf::Date::now();
    expires.seconds_since_2001 += valid_days * 86400.0;
    root->set("Serial", *serial);
    root->set("Expires", expires);
    root->set("FileDigests", std::move(digests));
    if (auto written = qd::cf::write_plist(catalogue_path, qd::cf::Value(std::move(*root)));
        !written)
        return fail("fill: cannot write " + catalogue_path + ": " + written.error().message);
    std::printf("serial %lld, expires %s\n", static_cast<long long>(*serial),
                describe_date(expires).c_str());
    return 0;
}

int sign(const std::string &private_path, const std::string &catalogue_path,
         std::string signature_path) {
    std::string error;
    Pkey key = read_private_key(private_path, &error);
    if (!key)
        return fail("sign: " + error);
    auto bytes = qd::cf::read_file_bytes(catalogue_path);
    if (!bytes)
        return fail("sign: cannot read " + catalogue_path + ": " + bytes.error().message);
    PublicKey raw{};
    size_t raw_length = raw.size();
    EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &raw_length);
    unsigned char signature[kSignatureBytes];
    size_t length = sizeof signature;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    const bool ok =
        ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestSign(ctx, signature, &length,
                       reinterpret_cast<const unsigned char *>(bytes->data()), bytes->size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok || length != kSignatureBytes)
        return fail("sign: signing failed");
    std::string file(reinterpret_cast<const char *>(signature), length);
    file.append(reinterpret_cast<const char *>(raw.data()), raw.size());
    // Never publish what the updater would refuse.
    auto checked = VerifiedCatalogue::verify(*bytes, file, raw);
    if (const auto *refusal = std::get_if<CatalogueError>(&checked))
        return fail("sign: " + catalogue_path + " would be refused: " + refusal->message +
                    " (run qdrelease fill first)");
    if (signature_path.empty())
        signature_path = catalogue_path + kSignatureSuffix;
    if (auto written = qd::cf::write_file_atomically(signature_path, file); !written)
        return fail("sign: cannot write " + signature_path + ": " + written.error().message);
    return 0;
}

int verify(const std::string &catalogue_path, const std::string &signature_path,
           const std::optional<std::string> &key_path, const std::optional<std::string> &folder) {
    PublicKey key = built_in_public_key();
    if (key_path) {
        std::string error;
        auto read = read_public_key(*key_path, &error);
        if (!read)
            return fail("verify: " + error);
        key = *read;
    }
    auto verified = VerifiedCatalogue::verify_files(catalogue_path, signature_path, key);
    if (const auto *refusal = std::get_if<CatalogueError>(&verified))
        return fail("verify: " + refusal->message);
    const VerifiedCatalogue &catalogue = std::get<VerifiedCatalogue>(verified);
    if (folder) {
        const qd::cf::Dictionary *digests =
            catalogue.root().find_as<qd::cf::Dictionary>("FileDigests");
        for (const auto &entry : *digests)
            if (auto error = catalogue.check_file(entry.key, *folder + "/" + entry.key))
                return fail("verify: " + error->message);
    }
    std::printf("valid: serial %lld, expires %s\n", static_cast<long long>(catalogue.serial()),
                describe_date(catalogue.expires()).c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty())
        return usage("a command is needed");
    const std::string command = args[0];
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kHelp, stdout);
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (command == "--version") {
        std::printf("qdrelease %s\n", QD_VERSION);
        return 0;
    }
    // Options, then the positional arguments.
    std::vector<std::string> positional;
    std::optional<std::string> key_path, folder;
    std::optional<std::int64_t> serial;
    int valid_days = kDefaultValidDays;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string &a = args[i];
        const bool takes_value =
            a == "--key" || a == "--files" || a == "--serial" || a == "--valid-days";
        if (!takes_value) {
            if (a.rfind("--", 0) == 0)
                return usage(command + ": unknown option " + a);
            positional.push_back(a);
            continue;
        }
        if (i + 1 >= args.size())
            return usage(command + ": " + a + " needs a value");
        const std::string &value = args[++i];
        if (a == "--key" && command == "verify")
            key_path = value;
        else if (a == "--files" && command == "verify")
            folder = value;
        else if ((a == "--serial" || a == "--valid-days") && command == "fill") {
            char *end = nullptr;
            errno = 0;
            const long long n = std::strtoll(value.c_str(), &end, 10);
            if (errno != 0 || end == value.c_str() || *end != '\0' || n < (a == "--serial"))
                return usage(command + ": " + a + " needs a whole number" +
                             (a == "--serial" ? " of 1 or more" : " of 0 or more"));
            if (a == "--serial")
                serial = n;
            else if (n > 3650)
                return usage(command + ": --valid-days is at most 3650");
            else
                valid_days = static_cast<int>(n);
        } else {
            return usage(command + ": " + a + " is not an option of " + command);
        }
    }
    auto count_is = [&](std::size_t low, std::size_t high) {
        return positional.size() >= low && positional.size() <= high;
    };
    if (command == "keygen" && count_is(2, 2))
        return keygen(positional[0], positional[1]);
    if (command == "fill" && count_is(2, 2))
        return fill(positional[0], positional[1], serial, valid_days);
    if (command == "sign" && count_is(2, 3))
        return sign(positional[0], positional[1], positional.size() > 2 ? positional[2] : "");
    if (command == "verify" && count_is(1, 2))
        return verify(positional[0], positional.size() > 1 ? positional[1] : "", key_path, folder);
    if (command == "keygen" || command == "fill" || command == "sign" || command == "verify")
        return usage(command + ": wrong number of arguments");
    return usage("unknown command " + command);
}
