// quilldeck-update-helper: the one program the updater and the installer run as root,
// through pkexec and the polkit action that names it. It trusts nothing its caller says:
// every file it runs or installs must be one that the signed update information lists, by
// SHA-256 and size, and that information must verify with the maker's key (or the
// machine-wide test key, when a root-owned setting names one) and not have expired.
//
//   quilldeck-update-helper check
//   quilldeck-update-helper run-script CATALOGUE SIGNATURE SCRIPT [ARGUMENT...]
//   quilldeck-update-helper install CATALOGUE SIGNATURE PAYLOAD DESTINATION
//
// A script runs as "/bin/sh -c '. /proc/self/fd/9' SCRIPT ARGUMENT...": the shell reads the
// very bytes that were checked (a copy in memory, so the file cannot be swapped after the
// check), with $0 the script's path as the updater's scripts expect. Its exit status is the
// helper's. Refusals exit with 65 and one line on standard error; usage errors with 64.
#include "qd_digest.h"
#include "qd_paths.h"
#include "qd_plist_file.h"
#include "qd_signed_catalogue.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>
#include <vector>

#ifndef QD_INSTALL_ROOT
#define QD_INSTALL_ROOT "/"
#endif

namespace {

using namespace qd::updater;

constexpr int kUsageStatus = 64;
constexpr int kRefusedStatus = 65;
// Scripts and payloads are read whole; nothing the updater installs comes near this.
constexpr std::size_t kMaxFileBytes = 512u << 20;
constexpr int kScriptFd = 9;

int refuse(const std::string &why) {
    std::fprintf(stderr, "quilldeck-update-helper: refused: %s\n", why.c_str());
    return kRefusedStatus;
}

int usage(const std::string &why) {
    std::fprintf(stderr,
                 "quilldeck-update-helper: %s\n"
                 "usage: quilldeck-update-helper check\n"
                 "       quilldeck-update-helper run-script CATALOGUE SIGNATURE SCRIPT [ARG...]\n"
                 "       quilldeck-update-helper install CATALOGUE SIGNATURE PAYLOAD "
                 "DESTINATION\n",
                 why.c_str());
    return kUsageStatus;
}

// Root-owned and writable by root only: what a user cannot have put there.
bool only_root_can_change(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

// The installation root of this build, never one from the environment.
std::string installation_root() {
    char resolved[PATH_MAX];
    return ::realpath(QD_INSTALL_ROOT, resolved) ? resolved : QD_INSTALL_ROOT;
}

// The machine's key: the built-in one, unless the any-user setting of the updater, in a
// file and folder only root can change, names a test key.
PublicKey machine_key() {
    const std::string folder = installation_root() + "/Library/Preferences";
    const std::string file = folder + "/" + kUpdaterDomain + ".plist";
    if (!only_root_can_change(folder) || !only_root_can_change(file))
        return built_in_public_key();
    auto settings = qd::cf::read_plist_dictionary(file);
    if (!settings)
        return built_in_public_key();
    const auto hex = settings->find_as<std::string>(kCatalogueKeySetting);
    const auto key = hex ? public_key_from_hex(*hex) : std::nullopt;
    return key ? *key : built_in_public_key();
}

// Reads a regular file whole, through one descriptor, so that what is checked is what is used.
bool read_regular_file(const std::string &path, std::string *bytes, std::string *why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        *why = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
        ::close(fd);
        *why = path + " is not a regular file of a size the updater installs";
        return false;
    }
    bytes->clear();
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            if (n < 0)
                *why = "cannot read " + path + ": " + std::strerror(errno);
            return n == 0;
        }
        if (bytes->size() + static_cast<std::size_t>(n) > kMaxFileBytes) {
            ::close(fd);
            *why = path + " grew while it was read";
            return false;
        }
        bytes->append(buffer, static_cast<std::size_t>(n));
    }
}

// The verified catalogue, or a refusal (its message in why).
std::optional<VerifiedCatalogue>
verified_catalogue(const std::string &catalogue, const std::string &signature, std::string *why) {
    auto verified = VerifiedCatalogue::verify_files(catalogue, signature, machine_key());
    if (auto *error = std::get_if<CatalogueError>(&verified)) {
        *why = error->message;
        return std::nullopt;
    }
    return std::move(std::get<VerifiedCatalogue>(verified));
}

// True when the catalogue pins a file with exactly these bytes.
bool listed(const VerifiedCatalogue &catalogue, const std::string &bytes) {
    const std::string sha = qd::tools::sha256_hex(bytes);
    const auto *digests = catalogue.root().find_as<qd::cf::Dictionary>("FileDigests");
    if (digests == nullptr)
        return false;
    for (const auto &entry : *digests) {
        const FileInfo *info = catalogue.file_info(entry.key);
        if (info != nullptr && info->sha256 == sha && info->size == bytes.size())
            return true;
    }
    return false;
}

int run_script(const std::vector<std::string> &args) {
    if (args.size() < 3)
        return usage("run-script needs a catalogue, its signature and a script");
    std::string why;
    const auto catalogue = verified_catalogue(args[0], args[1], &why);
    if (!catalogue)
        return refuse(why);
    std::string script;
    if (!read_regular_file(args[2], &script, &why))
        return refuse(why);
    if (!listed(*catalogue, script))
        return refuse(args[2] + " is not a file of the signed update information");

    const int memfd = ::memfd_create("update-script", 0);
    if (memfd < 0 ||
        ::write(memfd, script.data(), script.size()) != static_cast<ssize_t>(script.size()))
        return refuse(std::string("cannot hold the script: ") + std::strerror(errno));
    if (memfd != kScriptFd && (::dup2(memfd, kScriptFd) < 0 || ::close(memfd) != 0))
        return refuse(std::string("cannot hold the script: ") + std::strerror(errno));
    ::lseek(kScriptFd, 0, SEEK_SET);

    // The command string is a constant; the caller's words are only ever arguments.
    static const std::string source = ". /proc/self/fd/" + std::to_string(kScriptFd);
    std::vector<std::string> words{"/bin/sh", "-c", source};
    words.insert(words.end(), args.begin() + 2, args.end());
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execv("/bin/sh", argv.data());
    return refuse(std::string("cannot start /bin/sh: ") + std::strerror(errno));
}

int install(const std::vector<std::string> &args) {
    if (args.size() != 4)
        return usage("install needs a catalogue, its signature, a payload and a destination");
    std::string why;
    const auto catalogue = verified_catalogue(args[0], args[1], &why);
    if (!catalogue)
        return refuse(why);
    std::string payload;
    if (!read_regular_file(args[2], &payload, &why))
        return refuse(why);
    if (!listed(*catalogue, payload))
        return refuse(args[2] + " is not a file of the signed update information");

    // The destination is one of the system's absolute paths, below this installation's root,
    // in a folder that exists and that no symbolic link leads out of.
    const std::string &destination = args[3];
    if (destination.empty() || destination.front() != '/' ||
        destination.find("/../") != std::string::npos || destination.ends_with("/.."))
        return refuse(destination + " is not an absolute path inside the installation");
    const std::string root = installation_root();
    const std::string target = root == "/" ? destination : root + destination;
    const std::string folder = target.substr(0, target.rfind('/'));
    char resolved[PATH_MAX];
    if (::realpath(folder.empty() ? "/" : folder.c_str(), resolved) == nullptr ||
        (root != "/" && std::string(resolved).rfind(root + "/", 0) != 0 && resolved != root))
        return refuse(destination + " is not in a folder of the installation");
    const std::string name = target.substr(target.rfind('/') + 1);
    if (name.empty() || name == "." || name == "..")
        return refuse(destination + " names no file");
    const std::string final_path = std::string(resolved) + "/" + name;
    if (auto written = qd::cf::write_file_atomically(final_path, payload, 0644); !written)
        return refuse("cannot write " + final_path + ": " + written.error().message);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2)
        return usage("a verb is needed");
    const std::string verb = argv[1];
    const std::vector<std::string> args(argv + 2, argv + argc);
    if (verb == "--help" || verb == "-h") {
        std::printf(
            "usage: quilldeck-update-helper check\n"
            "       quilldeck-update-helper run-script CATALOGUE SIGNATURE SCRIPT [ARG...]\n"
            "       quilldeck-update-helper install CATALOGUE SIGNATURE PAYLOAD "
            "DESTINATION\n"
            "\n"
            "The one program the updater and the installer run as root, through pkexec.\n"
            "It runs or installs only files that the signed update information lists,\n"
            "checked against their digests.\n");
        return 0;
    }
    if (verb == "--version") {
        std::printf("quilldeck-update-helper %s\n", QD_VERSION);
        return 0;
    }
    if (verb == "check")
        return args.empty() ? 0 : usage("check takes no arguments");
    if (verb == "run-script")
        return run_script(args);
    if (verb == "install")
        return install(args);
    return usage("unknown verb " + verb);
}
