/*
 * Provides memory blocks, bounded string helpers and file operations on top of the C library and
 * POSIX. Functions that take a file name pass it with its sfilepath through file_path, which turns
 * the folder code into a directory and refuses names that would leave it. A file's type, creator
 * and flags live in one extended attribute and its resource fork in another, while the locked
 * state is the absence of the owner's write permission. Blocks and records come from malloc or
 * calloc, and the matching free functions accept null.
 */
#include "qd_portable.h"

#include "qd_paths.h"
#include "qd_plist_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

// ---------------------------------------------------------------------------------------
// Memory

void *get_buffer(size_t size, uint32_t flags) {
    // A size of 0 is raised to 1, so a null result means that memory ran out and not that nothing
    // was asked for.
    if (flags & QD_BUFFER_CLEAR)
        return std::calloc(1, size ? size : 1);
    return std::malloc(size ? size : 1);
}

void free_buffer(void *p) {
    std::free(p);
}

// Header in front of each block from get_global. The handle points at the header; the data address
// comes from lock_global.
struct qd_global {
    int16_t lock_count;
    bool locked;
};

namespace {

// The data sits behind the header at the strictest alignment any object may need.
constexpr size_t global_header_size = (sizeof(qd_global) + alignof(std::max_align_t) - 1) /
                                      alignof(std::max_align_t) * alignof(std::max_align_t);

} // namespace

qd_global *get_global(size_t size, uint32_t flags) {
    void *block = get_buffer(global_header_size + size, flags);
    if (!block)
        return nullptr;
    auto *h = static_cast<qd_global *>(block);
    // Set explicitly because the block holds arbitrary bytes unless QD_BUFFER_CLEAR was given.
    h->lock_count = 0;
    h->locked = false;
    return h;
}

void free_global(qd_global *h) {
    std::free(h);
}

// Locks nest, and the block does not move, so each call returns the same data address. After two
// locks the count is 2, and it takes two unlocks to clear the locked flag.
void *lock_global(qd_global *h) {
    if (!h)
        return nullptr;
    if (h->lock_count <= 0)
        h->locked = true;
    ++h->lock_count;
    return reinterpret_cast<unsigned char *>(h) + global_header_size;
}

void unlock_global(qd_global *h) {
    if (!h)
        return;
    if (--h->lock_count == 0)
        h->locked = false;
}

bool global_is_locked(const qd_global *h) {
    return h && h->locked;
}
int16_t global_lock_count(const qd_global *h) {
    return h ? h->lock_count : 0;
}

void *tqd_malloc(size_t n) {
    return std::malloc(n ? n : 1);
}
void tqd_free(void *p) {
    std::free(p);
}

// ---------------------------------------------------------------------------------------
// Strings

int16_t far_strlen(const char *s) {
    size_t n = std::strlen(s);
    // Lengths above 32767 are reported as 32767, since a plain cut to 16 bits could turn them
    // negative: 40000 would become -25536.
    return static_cast<int16_t>(n > INT16_MAX ? INT16_MAX : n);
}

char *far_strcpy(char *d, const char *s) {
    return std::strcpy(d, s);
}

// Stops after copying the NUL and does not pad the rest as strncpy does. When the first n
// characters hold no NUL, d is left without one: n = 3 with "abcd" writes just "abc".
char *far_strncpy(char *d, const char *s, int n) {
    for (int i = 0; i < n; ++i) {
        d[i] = s[i];
        if (s[i] == '\0')
            break;
    }
    return d;
}

int far_strncmp(const char *a, const char *b, int n) {
    for (int i = 0; i < n; ++i) {
        // Characters compare as signed on every platform, so bytes from 128 up sort before ASCII:
        // 0xE9 counts as -23, and against 'a' (97) the result is -120.
        auto ca = static_cast<signed char>(a[i]);
        auto cb = static_cast<signed char>(b[i]);
        if (ca != cb)
            return ca - cb;
        if (ca == 0)
            return 0;
    }
    return 0;
}

void far_copy_buffer(void *d, const void *s, long n) {
    // A negative count would become a huge size_t, so zero and below copy nothing. The two ranges
    // may overlap.
    if (n > 0)
        std::memmove(d, s, static_cast<size_t>(n));
}

char *far_itoa(int32_t value, char *d) {
    char digits[12];
    int n = 0;
    // Work on the magnitude as unsigned so that the most negative value has one too.
    uint32_t magnitude =
        value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    // Digits come out lowest first and are written back in reverse: -120 is collected as 0, 2, 1
    // and stored as "-120". The loop runs at least once so that 0 gives "0". The longest result,
    // "-2147483648", needs 12 bytes in d with its NUL.
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    char *out = d;
    if (value < 0)
        *out++ = '-';
    while (n)
        *out++ = digits[--n];
    *out = '\0';
    return d;
}

// The first byte is the length, so d needs up to 256 bytes with the NUL. Zero bytes inside the
// text are copied too, and then strlen(d) is smaller than the returned length.
int16_t pstr_to_cstr(char *d, const unsigned char *p) {
    int16_t n = p[0];
    std::memcpy(d, p + 1, static_cast<size_t>(n));
    d[n] = '\0';
    return n;
}

void cstr_to_pstr(unsigned char *d, const char *s) {
    size_t n = std::strlen(s);
    // The length has to fit in one byte, so longer text is cut to 255 characters; d needs room for
    // at most 256 bytes.
    if (n > 255)
        n = 255;
    d[0] = static_cast<unsigned char>(n);
    std::memcpy(d + 1, s, n);
}

void pascal_string_to_c_string(char *d, const unsigned char *p) {
    pstr_to_cstr(d, p);
}

void c_string_to_pascal_string(unsigned char *d, const char *s) {
    cstr_to_pstr(d, s);
}

// ---------------------------------------------------------------------------------------
// Files

namespace {

constexpr int32_t folder_system = qd_folder_type("macs");
constexpr int32_t folder_extensions = qd_folder_type("extn");
constexpr int32_t folder_control_panels = qd_folder_type("ctrl");
constexpr int32_t folder_preferences = qd_folder_type("pref");
constexpr int32_t folder_temporary = qd_folder_type("temp");

// The order in which a file is searched for in the system's folders.
constexpr int32_t search_order[] = {folder_system, folder_extensions, folder_control_panels,
                                    folder_preferences, folder_temporary};

constexpr const char *finder_info_attr = "user.qd.FinderInfo";
constexpr const char *resource_fork_attr = "user.qd.ResourceFork";
constexpr size_t copy_buffer_size = 30000;
constexpr std::string_view copy_marker = ".qdcopy";

// Gives the directory for a record, or an empty string when it names none, which callers treat as
// failure. A record with vref and dirid both 0 means the current directory; otherwise dirid alone
// decides.
std::string folder_path(const sfilepath *p) {
    if (!p)
        return {};
    if (p->vref == 0 && p->dirid == 0)
        return ".";
    switch (p->dirid) {
    case folder_system:
        return qd::cf::system_path("/System/Library");
    case folder_extensions:
        return qd::cf::system_path("/System/Library/Extensions");
    case folder_control_panels:
        return qd::cf::system_path("/System/Library/PreferencePanes");
    case folder_preferences:
        return qd::cf::home_directory() + "/Library/Preferences";
    case folder_temporary:
        return qd::cf::system_path("/tmp");
    default:
        return {};
    }
}

// A file is named by its folder and a plain name; a name with a separator, or one that
// names the folder or its parent, names no file in that folder.
bool file_path(const char *name, const sfilepath *p, std::string &out) {
    if (!name || !*name || std::strchr(name, '/') || !std::strcmp(name, ".") ||
        !std::strcmp(name, ".."))
        return false;
    std::string folder = folder_path(p);
    if (folder.empty())
        return false;
    out = folder + "/" + name;
    return true;
}

bool is_directory(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool file_exists_at(const std::string &path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// POSIX lets these two codes be different numbers, so both are tested.
bool unsupported(int err) {
    return err == ENOTSUP || err == EOPNOTSUPP;
}

// A single write may take only part of the data, so it continues from where the last one stopped.
// A write that returns 0 counts as failure, which keeps the loop from spinning without progress.
bool write_all(int fd, const unsigned char *data, size_t n) {
    while (n) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Having no resource fork, or a source file system without attributes, counts as success because
// there is nothing to copy. An existing fork that the destination cannot store is a failure.
bool copy_resource_fork(const std::string &source, const std::string &destination) {
    // A call with size 0 only asks for the length. If the fork grows before the second call, that
    // call fails and so does the copy; if it shrinks, the smaller size is what gets written.
    ssize_t size = ::getxattr(source.c_str(), resource_fork_attr, nullptr, 0);
    if (size < 0)
        return errno == ENODATA || unsupported(errno);
    std::string fork(static_cast<size_t>(size), '\0');
    size = ::getxattr(source.c_str(), resource_fork_attr, fork.data(), fork.size());
    if (size < 0)
        return false;
    return ::setxattr(destination.c_str(), resource_fork_attr, fork.data(),
                      static_cast<size_t>(size), 0) == 0;
}

// The attribute is exactly 10 bytes: type at 0, creator at 4, flags at 8, in the machine's byte
// order. set_finder_info_attr writes the same layout, so the two must change together.
bool get_finder_attributes_at(const std::string &path, qd_finder_info *info) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return false;
    *info = {};
    unsigned char raw[10];
    ssize_t n = ::getxattr(path.c_str(), finder_info_attr, raw, sizeof raw);
    if (n == static_cast<ssize_t>(sizeof raw)) {
        std::memcpy(&info->file_type, raw, 4);
        std::memcpy(&info->creator, raw + 4, 4);
        std::memcpy(&info->finder_flags, raw + 8, 2);
    } else if (n >= 0 || (errno != ENODATA && !unsupported(errno))) {
        return false;
    }
    if (!(st.st_mode & S_IWUSR))
        info->attributes |= QD_ATTR_LOCKED;
    return true;
}

bool set_lock(const std::string &path, bool locked) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return false;
    mode_t mode = st.st_mode & 07777;
    // Locking removes write permission for everyone, but unlocking gives it back to the owner
    // alone: 0664 becomes 0444 and then 0644.
    mode = locked ? mode & ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH) : mode | S_IWUSR;
    return ::chmod(path.c_str(), mode) == 0;
}

bool set_finder_info_attr(const std::string &path, const qd_finder_info *info) {
    unsigned char raw[10];
    std::memcpy(raw, &info->file_type, 4);
    std::memcpy(raw + 4, &info->creator, 4);
    std::memcpy(raw + 8, &info->finder_flags, 2);
    if (::setxattr(path.c_str(), finder_info_attr, raw, sizeof raw, 0) == 0)
        return true;
    // A file system without extended attributes can still hold empty Finder information.
    return unsupported(errno) && !info->file_type && !info->creator && !info->finder_flags;
}

} // namespace

bool filepath_folder(const sfilepath *p, char *out, size_t capacity) {
    std::string folder = folder_path(p);
    // The capacity must cover the terminating NUL as well. On failure out is left untouched.
    if (folder.empty() || !out || folder.size() + 1 > capacity)
        return false;
    std::memcpy(out, folder.c_str(), folder.size() + 1);
    return true;
}

// The record starts zeroed, so until it is filled in it stands for the current directory with no
// explicit flag. Release it with release_filepath.
sfilepath *make_new_filepath() {
    auto *p = static_cast<sfilepath *>(get_buffer(sizeof(sfilepath), QD_BUFFER_CLEAR));
    return p;
}

void release_filepath(sfilepath *p) {
    free_buffer(p);
}

bool get_prefs_filepath(sfilepath *p) {
    if (!p)
        return false;
    // The preferences folder is preferred and the system folder is the fallback. p is written only
    // when one of them exists as a directory.
    for (int32_t folder : {folder_preferences, folder_system}) {
        sfilepath candidate{QD_SYSTEM_DISK, folder, 1};
        if (is_directory(folder_path(&candidate))) {
            *p = candidate;
            return true;
        }
    }
    return false;
}

// Returns p itself when the file is in the explicit folder, otherwise a new record that the caller
// must release. Callers therefore compare the result with p before releasing it, as open_file
// does.
sfilepath *search_file_in_system_folder(const char *name, sfilepath *p) {
    std::string path;
    if (p && p->explicit_flag && file_path(name, p, path) && file_exists_at(path))
        return p;
    for (int32_t folder : search_order) {
        sfilepath candidate{QD_SYSTEM_DISK, folder, 1};
        if (file_path(name, &candidate, path) && file_exists_at(path)) {
            sfilepath *found = make_new_filepath();
            // Null here means that memory ran out, which the caller sees the same way as a file
            // that was not found.
            if (found)
                *found = candidate;
            return found;
        }
    }
    return nullptr;
}

bool file_exists(const char *name, const sfilepath *p) {
    std::string path;
    return file_path(name, p, path) && file_exists_at(path);
}

bool is_readonly(const char *name, const sfilepath *p) {
    qd_finder_info info;
    return get_finder_attributes(name, p, &info) && (info.attributes & QD_ATTR_LOCKED);
}

bool make_file_readonly(const char *name, const sfilepath *p) {
    std::string path;
    if (!file_path(name, p, path))
        return false;
    // The earlier state has to be read before set_lock changes it, since that is what is returned:
    // true when the file was locked already.
    bool was_locked = is_readonly(name, p);
    if (!was_locked)
        set_lock(path, true);
    return was_locked;
}

bool delete_file(const char *name, const sfilepath *p) {
    std::string path;
    return file_path(name, p, path) && ::unlink(path.c_str()) == 0;
}

bool get_finder_attributes(const char *name, const sfilepath *p, qd_finder_info *info) {
    std::string path;
    return info && file_path(name, p, path) && get_finder_attributes_at(path, info);
}

bool set_finder_attributes(const char *name, const sfilepath *p, const qd_finder_info *info) {
    std::string path;
    if (!info || !file_path(name, p, path) || !file_exists_at(path))
        return false;
    // Unlock first so that the attribute can be written even on a locked file.
    if (!set_lock(path, false) || !set_finder_info_attr(path, info))
        return false;
    // Locking comes last, after the attribute is written. Without QD_ATTR_LOCKED the file stays
    // unlocked, so this call also serves to remove a lock.
    return !(info->attributes & QD_ATTR_LOCKED) || set_lock(path, true);
}

int open_file(const char *name, sfilepath *p, int8_t permission) {
    const sfilepath *where = p;
    sfilepath *found = nullptr;
    // With the explicit flag the given folder is tried first and then the system folders; without
    // it only the given folder counts.
    if (p && p->explicit_flag) {
        found = search_file_in_system_folder(name, p);
        if (!found)
            return -1;
        where = found;
    }
    std::string path;
    bool named = file_path(name, where, path);
    // The path is already built, so the record from the search can go. When the search returned p
    // itself it still belongs to the caller.
    if (found && found != p)
        release_filepath(found);
    if (!named)
        return -1;
    // A permission other than the two tested opens for reading only. There is no O_CREAT, so a
    // missing file gives -1.
    int flags = permission == QD_PERM_READ_WRITE ? O_RDWR
                : permission == QD_PERM_WRITE    ? O_WRONLY
                                                 : O_RDONLY;
    return ::open(path.c_str(), flags | O_CLOEXEC);
}

// Keeps reading until count bytes have arrived, so a smaller result means the end of the file was
// reached. An error gives -1 even if some bytes were already stored in the buffer.
long read_file(int ref, void *buffer, long count) {
    if (ref < 0 || count < 0 || (!buffer && count > 0))
        return -1;
    auto *out = static_cast<unsigned char *>(buffer);
    long total = 0;
    while (total < count) {
        ssize_t n = ::read(ref, out + total, static_cast<size_t>(count - total));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        total += n;
    }
    return total;
}

bool close_file(int ref) {
    return ref >= 0 && ::close(ref) == 0;
}

bool copy_file(const char *source, const sfilepath *sp, const char *destination,
               const sfilepath *dp) {
    std::string from, to;
    if (!file_path(source, sp, from) || !file_path(destination, dp, to))
        return false;
    qd_finder_info info;
    struct stat st;
    if (!get_finder_attributes_at(from, &info) || ::stat(from.c_str(), &st) != 0)
        return false;

    // Build the copy beside the destination and put it in place at the end, so that a
    // failed copy never leaves half a file under the destination's name.
    // Copies that a killed process left in this folder go first.
    const size_t slash = to.rfind('/');
    qd::cf::remove_stale_temporaries(slash == std::string::npos ? "." : to.substr(0, slash + 1),
                                     copy_marker);
    // mkstemp replaces the X characters in place, so temp holds the real name afterwards. Being in
    // the destination's folder keeps the final rename within one directory.
    std::string temp = qd::cf::temporary_name_stem(to, copy_marker) + "XXXXXX";
    int out = ::mkstemp(temp.data());
    if (out < 0)
        return false;
    // The owner's write permission is added so that attributes can be set on the copy even when
    // the source is locked: 0444 becomes 0644 for now.
    bool ok = ::fchmod(out, (st.st_mode & 07777) | S_IWUSR) == 0;

    // Works on a second record because info must keep the source's locked flag for the last step.
    qd_finder_info copied = info;
    copied.finder_flags &= static_cast<uint16_t>(~QD_FINDER_FLAG_INITED);
    copied.attributes &= static_cast<uint8_t>(~QD_ATTR_LOCKED);
    ok = ok && set_finder_info_attr(temp, &copied);

    int in = ok ? ::open(from.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    // From here on one failed step turns ok false, which skips the later steps and leads to the
    // single cleanup below.
    ok = ok && in >= 0;
    if (ok) {
        unsigned char *buffer = static_cast<unsigned char *>(get_buffer(copy_buffer_size, 0));
        ok = buffer != nullptr;
        while (ok) {
            // Copies in pieces of up to 30000 bytes: a file of 70000 gives 30000, 30000, 10000 and
            // then 0, which ends the loop.
            long n = read_file(in, buffer, copy_buffer_size);
            if (n < 0)
                ok = false;
            else if (n == 0)
                break;
            else
                ok = write_all(out, buffer, static_cast<size_t>(n));
        }
        free_buffer(buffer);
    }
    if (in >= 0)
        ::close(in);
    ok = ok && copy_resource_fork(from, temp);
    // The data is forced to disk before the rename, so that after a crash the destination's name
    // does not stand for contents that were never written.
    ok = ok && ::fsync(out) == 0;
    // close() is on the left so that it runs even when ok is already false; its own failure also
    // fails the copy.
    ok = (::close(out) == 0) && ok;
    ok = ok && ::rename(temp.c_str(), to.c_str()) == 0;
    if (!ok) {
        ::unlink(temp.c_str());
        return false;
    }
    // The lock goes on once the file has its final name. It does not affect the result, because
    // the copy is already in place.
    if (info.attributes & QD_ATTR_LOCKED)
        set_lock(to, true);
    return true;
}
