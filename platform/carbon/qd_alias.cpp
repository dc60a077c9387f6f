#include "qd_alias.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace qd::carbon {

namespace {

// What follows the path's NUL: a tag, then the identity in the host's byte order.
constexpr char kIdentityTag[4] = {'q', 'd', 'i', 'd'};

struct Identity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // Birth time, so that an inode number handed to a new file is not taken for the old one;
    // 0/0 where the file system keeps none.
    std::int64_t birth_sec = 0;
    std::uint32_t birth_nsec = 0;
};

constexpr std::size_t kIdentitySize = sizeof kIdentityTag + 8 + 8 + 8 + 4;

// Entries looked at, at most, while following a moved item: resolving must stay quick on a
// large volume; an item moved out of reach reads as gone.
constexpr std::size_t kSearchBudget = 50000;

std::optional<Identity> identity_of(const std::string &path, bool follow = true) {
    struct statx sx {};
    const int flags = AT_STATX_SYNC_AS_STAT | (follow ? 0 : AT_SYMLINK_NOFOLLOW);
    if (::statx(AT_FDCWD, path.c_str(), flags, STATX_INO | STATX_BTIME, &sx) != 0)
        return std::nullopt;
    Identity id;
    id.device = ::makedev(sx.stx_dev_major, sx.stx_dev_minor);
    id.inode = sx.stx_ino;
    if (sx.stx_mask & STATX_BTIME) {
        id.birth_sec = sx.stx_btime.tv_sec;
        id.birth_nsec = sx.stx_btime.tv_nsec;
    }
    return id;
}

bool same_item(const Identity &a, const Identity &b) {
    if (a.device != b.device || a.inode != b.inode)
        return false;
    const bool both_born = (a.birth_sec || a.birth_nsec) && (b.birth_sec || b.birth_nsec);
    return !both_born || (a.birth_sec == b.birth_sec && a.birth_nsec == b.birth_nsec);
}

template <class T> void put(AliasRecord &out, const T &value) {
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(&value);
    out.insert(out.end(), bytes, bytes + sizeof value);
}

template <class T> T take(const std::uint8_t *&in) {
    T value;
    std::memcpy(&value, in, sizeof value);
    in += sizeof value;
    return value;
}

struct Parsed {
    std::string path;
    std::optional<Identity> identity;
};

std::optional<Parsed> parse(std::span<const std::uint8_t> alias) {
    const auto nul = std::find(alias.begin(), alias.end(), 0);
    Parsed p;
    p.path.assign(alias.begin(), nul);
    if (p.path.empty() || p.path.front() != '/')
        return std::nullopt;
    if (nul == alias.end())
        return p;
    const std::size_t tail = static_cast<std::size_t>(alias.end() - nul) - 1;
    const std::uint8_t *in = &*nul + 1;
    if (tail != kIdentitySize || std::memcmp(in, kIdentityTag, sizeof kIdentityTag) != 0)
        return std::nullopt;
    in += sizeof kIdentityTag;
    Identity id;
    id.device = take<std::uint64_t>(in);
    id.inode = take<std::uint64_t>(in);
    id.birth_sec = take<std::int64_t>(in);
    id.birth_nsec = take<std::uint32_t>(in);
    p.identity = id;
    return p;
}

std::string parent_of(const std::string &path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

std::string child_of(const std::string &dir, const char *name) {
    return dir == "/" ? "/" + std::string(name) : dir + "/" + name;
}

// Breadth first through dir's tree on one device, without following links and without
// entering skip (a tree searched already). Counts every entry against budget.
std::optional<std::string> search_tree(const std::string &dir, const std::string &skip,
                                       const Identity &want, std::size_t &budget) {
    std::deque<std::string> queue{dir};
    while (!queue.empty() && budget > 0) {
        const std::string here = std::move(queue.front());
        queue.pop_front();
        DIR *d = ::opendir(here.c_str());
        if (d == nullptr)
            continue; // unreadable: the item cannot be there for us
        while (const dirent *e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0)
                continue;
            if (budget == 0)
                break;
            --budget;
            const std::string path = child_of(here, e->d_name);
            if (e->d_ino == want.inode) {
                const auto id = identity_of(path, false);
                if (id && same_item(*id, want)) {
                    ::closedir(d);
                    return path;
                }
            }
            const bool maybe_dir = e->d_type == DT_DIR || e->d_type == DT_UNKNOWN;
            if (!maybe_dir || path == skip)
                continue;
            struct stat st {};
            if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == want.device)
                queue.push_back(path);
        }
        ::closedir(d);
    }
    return std::nullopt;
}

// The item's new place: the nearest surviving folder of its old path on its volume first,
// then each folder above it up to the volume's top.
std::optional<std::string> find_moved(const std::string &old_path, const Identity &want) {
    std::string dir = parent_of(old_path);
    std::optional<Identity> at;
    while (!(at = identity_of(dir)) || at->device != want.device) {
        if (dir == "/")
            return std::nullopt; // none of its folders is on its volume any more
        dir = parent_of(dir);
    }
    std::size_t budget = kSearchBudget;
    std::string searched;
    for (;;) {
        if (auto found = search_tree(dir, searched, want, budget))
            return found;
        if (dir == "/" || budget == 0)
            return std::nullopt;
        const std::string up = parent_of(dir);
        const auto up_id = identity_of(up);
        if (!up_id || up_id->device != want.device)
            return std::nullopt; // dir is the volume's top
        searched = dir;
        dir = up;
    }
}

} // namespace

OSErr NewAliasFromPath(std::string_view posix_path, AliasRecord &alias) {
    if (posix_path.empty() || posix_path.front() != '/' ||
        posix_path.find('\0') != std::string_view::npos)
        return paramErr;
    AliasRecord record(posix_path.begin(), posix_path.end());
    if (const auto id = identity_of(std::string(posix_path))) {
        record.push_back(0);
        record.insert(record.end(), std::begin(kIdentityTag), std::end(kIdentityTag));
        put(record, id->device);
        put(record, id->inode);
        put(record, id->birth_sec);
        put(record, id->birth_nsec);
    }
    alias = std::move(record);
    return noErr;
}

OSErr ResolveAlias(std::span<const std::uint8_t> alias, std::string &posix_path) {
    const std::optional<Parsed> p = parse(alias);
    if (!p)
        return nsvErr;
    // Whatever is at the recorded path now is the item (a document saved by replacing it is
    // still the document); only when nothing is there does the identity lead further.
    struct stat st {};
    if (::stat(p->path.c_str(), &st) == 0) {
        posix_path = p->path;
        return noErr;
    }
    if (!p->identity)
        return fnfErr;
    auto moved = find_moved(p->path, *p->identity);
    if (!moved)
        return fnfErr;
    posix_path = std::move(*moved);
    return noErr;
}

std::string AliasRecordedPath(std::span<const std::uint8_t> alias) {
    const std::optional<Parsed> p = parse(alias);
    return p ? p->path : std::string();
}

} // namespace qd::carbon
