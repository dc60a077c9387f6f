#include "qd_preferences.h"

#include "qd_paths.h"
#include "qd_plist_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace qd::cf {

namespace {

struct CachedDomain {
    // A dictionary, kept as a shared snapshot between changes so that copying a value out
    // (every preference load does) shares it instead of copying the tree.
    Value values = Value::shared(Dictionary{});

    const Dictionary &view() {
        values = Value::shared(std::move(values));
        return *std::as_const(values).as<Dictionary>();
    }
    Dictionary &edit() { return *values.as<Dictionary>(); }

    // Changes not yet written, in the order they were made; nothing = removal.
    std::vector<std::pair<std::string, std::optional<Value>>> pending;
};

std::mutex g_mutex;
std::map<std::string, CachedDomain> g_domains; // by file path

bool valid_application_id(std::string_view id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
}

std::string sanitized(std::string s) {
    std::string out;
    for (char c : s)
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '_' || c == '.')
            out += c;
    return out;
}

// The domain held in memory, read from its file on first use. Caller holds g_mutex.
CachedDomain &cached(const std::string &path) {
    auto it = g_domains.find(path);
    if (it != g_domains.end())
        return it->second;
    CachedDomain d;
    if (auto values = read_plist_dictionary(path))
        d.values = Value::shared(std::move(*values));
    return g_domains.emplace(path, std::move(d)).first->second;
}

// Serialises the read-merge-write of a folder's domains among the writer's processes. The
// lock is a file only its writers can open (mode 0600, of the folder's owner; root may write
// there too), not the folder, which anyone who can read it could hold; and nobody waits for
// it for ever. Only a lock this writer has just made gets an owner and mode: the folder's
// owner could have put a hard link to any file of the machine there for root to hand over.
class PreferencesLock {
public:
    static constexpr const char *kFileName = ".QDPreferences.lock";
    static constexpr int kWaitMilliseconds = 3000;

    explicit PreferencesLock(const std::string &folder) {
        const std::string path = folder + "/" + kFileName;
        const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        bool created = true;
        fd_ = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
        if (fd_ < 0 && errno == EEXIST) {
            created = false;
            fd_ = ::open(path.c_str(), flags);
        }
        if (fd_ < 0) {
            error_ = os_error(path, "cannot open the preferences lock", errno);
            return;
        }
        struct stat st, in;
        const uid_t writer = ::geteuid();
        const bool folder_known = ::stat(folder.c_str(), &in) == 0;
        if (created) {
            // Root writing into a user's folder leaves the lock to that user, who must go on
            // being able to take it.
            if (writer == 0 && folder_known && in.st_uid != 0)
                (void)!::fchown(fd_, in.st_uid, in.st_gid);
            (void)!::fchmod(fd_, 0600); // whatever the umask left
        }
        // One that was there is used as it is: a regular file with no other name, of this
        // writer's or (for root) of the folder's owner.
        const bool owner_fits =
            ::fstat(fd_, &st) == 0 &&
            (st.st_uid == writer || (writer == 0 && folder_known && st.st_uid == in.st_uid));
        if (!owner_fits || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
            error_ = Error{ErrorCode::access_denied,
                           path + ": the preferences lock is not a file of this user's"};
            release();
            return;
        }
        for (int waited = 0;; waited += 10) {
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0)
                return;
            if (errno != EWOULDBLOCK && errno != EINTR) {
                error_ = os_error(path, "cannot take the preferences lock", errno);
                break;
            }
            if (waited >= kWaitMilliseconds) {
                error_ = Error{ErrorCode::io, path + ": the preferences stayed locked by another "
                                                     "process; nothing was written"};
                break;
            }
            ::usleep(10000);
        }
        release();
    }
    ~PreferencesLock() { release(); }
    PreferencesLock(const PreferencesLock &) = delete;
    PreferencesLock &operator=(const PreferencesLock &) = delete;

    // Empty when the lock is held.
    const std::optional<Error> &error() const { return error_; }

private:
    static Error os_error(const std::string &path, const char *what, int code) {
        return Error{code == EACCES || code == EPERM ? ErrorCode::access_denied : ErrorCode::io,
                     path + ": " + what + ": " + std::strerror(code)};
    }
    void release() {
        if (fd_ >= 0)
            ::close(fd_); // releases the lock
        fd_ = -1;
    }

    int fd_ = -1;
    std::optional<Error> error_;
};

} // namespace

std::string preferences_host_id() {
    for (const char *file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream in(file);
        std::string id;
        if (in >> id && !(id = sanitized(id)).empty())
            return id;
    }
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0)
        if (std::string id = sanitized(host); !id.empty())
            return id;
    return "localhost";
}

std::string preferences_file_path(const PreferenceDomain &domain) {
    if (!valid_application_id(domain.application_id))
        return {};
    std::string folder = domain.user == PreferenceUser::current
                             ? home_directory() + "/Library/Preferences"
                             : system_path("/Library/Preferences");
    if (domain.host == PreferenceHost::current)
        return folder + "/ByHost/" + domain.application_id + "." + preferences_host_id() + ".plist";
    return folder + "/" + domain.application_id + ".plist";
}

std::optional<Value> copy_preference(std::string_view key, const PreferenceDomain &domain) {
    const std::string path = preferences_file_path(domain);
    if (path.empty())
        return std::nullopt;
    std::lock_guard lock(g_mutex);
    const Value *v = cached(path).view().find(key);
    return v ? std::optional<Value>(*v) : std::nullopt;
}

std::optional<Value> copy_app_preference(std::string_view key, std::string_view application_id) {
    for (auto user : {PreferenceUser::current, PreferenceUser::any})
        for (auto host : {PreferenceHost::current, PreferenceHost::any})
            if (auto v = copy_preference(key, {std::string(application_id), user, host}))
                return v;
    return std::nullopt;
}

std::vector<std::string> copy_preference_keys(const PreferenceDomain &domain) {
    const std::string path = preferences_file_path(domain);
    if (path.empty())
        return {};
    std::lock_guard lock(g_mutex);
    return cached(path).view().keys();
}

void set_preference(std::string_view key, std::optional<Value> value,
                    const PreferenceDomain &domain) {
    const std::string path = preferences_file_path(domain);
    if (path.empty())
        return;
    std::lock_guard lock(g_mutex);
    CachedDomain &d = cached(path);
    if (value)
        d.edit().set(std::string(key), *value);
    else
        d.edit().remove(key);
    for (auto &change : d.pending) {
        if (change.first == key) {
            change.second = std::move(value);
            return;
        }
    }
    d.pending.emplace_back(std::string(key), std::move(value));
}

Result<void> synchronize_preferences(const PreferenceDomain &domain) {
    const std::string path = preferences_file_path(domain);
    if (path.empty())
        return Error{ErrorCode::invalid_argument,
                     "invalid preferences application ID \"" + domain.application_id + "\""};
    const std::string folder = path.substr(0, path.rfind('/'));

    std::lock_guard lock(g_mutex);
    CachedDomain &d = cached(path);
    if (!d.pending.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec)
            return Error{ec == std::errc::permission_denied ? ErrorCode::access_denied
                                                            : ErrorCode::io,
                         folder + ": cannot create the preferences folder: " + ec.message()};
    }

    // Other processes of this user take the same lock, so a read-merge-write never races
    // with theirs. Reading alone needs none: files are replaced whole.
    std::optional<PreferencesLock> write_lock;
    if (!d.pending.empty()) {
        write_lock.emplace(folder);
        if (write_lock->error())
            return *write_lock->error();
    }
    Dictionary merged;
    auto on_disk = read_plist_dictionary(path);
    if (on_disk) {
        merged = std::move(*on_disk);
    } else if (on_disk.error().code == ErrorCode::access_denied ||
               on_disk.error().code == ErrorCode::io) {
        return on_disk.error();
    } // a missing file is an empty domain; a broken one is replaced by the next write

    for (const auto &[key, value] : d.pending) {
        if (value)
            merged.set(key, *value);
        else
            merged.remove(key);
    }
    // What the domain holds from now on, whether or not the write below succeeds (a failed
    // write keeps the changes pending); written from there, without a copy.
    d.values = std::move(merged);
    if (d.pending.empty())
        return {};
    const unsigned mode = domain.user == PreferenceUser::current ? 0600 : 0644;
    auto bytes = serialize_plist(d.values, PlistFormat::Xml);
    if (!bytes)
        return Error{bytes.error().code, path + ": " + bytes.error().message};
    if (auto written = write_file_atomically(path, *bytes, mode); !written)
        return written;
    d.pending.clear();
    return {};
}

void reset_preferences_cache() {
    std::lock_guard lock(g_mutex);
    g_domains.clear();
}

} // namespace qd::cf
