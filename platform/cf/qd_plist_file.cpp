#include "qd_plist_file.h"

#include "qd_plist_nodes.h"
#include "qd_text.h"

#include <plist/plist.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qd::cf {

namespace {

// Property lists are configuration files; anything this big is not one of ours, and libplist
// takes 32-bit lengths.
constexpr std::size_t kMaxPlistBytes = 256u << 20;

// Freeing a node frees everything below it, so a PlistPtr may hold only a root or a node not yet
// attached to a parent.
struct PlistFree {
    void operator()(void *node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// For buffers libplist allocates with malloc: keys, written documents and dictionary iterators.
struct MallocFree {
    void operator()(void *p) const { std::free(p); }
};
using MallocPtr = std::unique_ptr<char, MallocFree>;

Error make_error(ErrorCode code, std::string message) {
    return Error{code, std::move(message)};
}

// ENOTDIR counts as not found because a path that runs through a plain file names nothing that
// exists.
ErrorCode code_for_errno(int err) {
    switch (err) {
    case ENOENT:
    case ENOTDIR:
        return ErrorCode::not_found;
    case EACCES:
    case EPERM:
    case EROFS:
        return ErrorCode::access_denied;
    default:
        return ErrorCode::io;
    }
}

// Taking err as an argument means the caller reads errno before the string building here can
// change it.
Error errno_error(const std::string &path, const char *what, int err) {
    return make_error(code_for_errno(err), path + ": " + what + ": " + std::strerror(err));
}

// Only the wrong-type message gets the prefix in where; an earlier error passes through unchanged,
// since read_plist has already put the path in it. The mutable as() gives a shared value a tree of
// its own first, so moving the dictionary out leaves other sharers intact.
Result<Dictionary> require_dictionary(Result<Value> parsed, const std::string &where) {
    if (!parsed)
        return parsed.error();
    if (auto *d = parsed->as<Dictionary>())
        return std::move(*d);
    return make_error(ErrorCode::wrong_type, where + "the property list's top level is " +
                                                 parsed->kind_name() + ", not Dictionary");
}

Result<void> write_all(int fd, std::string_view bytes, const std::string &path) {
    while (!bytes.empty()) {
        // A write may take only part of the bytes: if 4 of 10 are accepted, the next round starts
        // at the fifth byte with 6 left. An interrupted call wrote nothing and is repeated with
        // the same rest.
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno_error(path, "cannot write", errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::string folder_of(const std::string &path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // A slash at position 0 is itself the folder, so "/a" gives "/", while "x/a" gives "x".
    return slash == 0 ? "/" : path.substr(0, slash);
}

constexpr std::string_view kTemporaryMarker = ".tmp";

// The pid of the writer a temporary file name of that marker carries, or 0 when the name is
// not one.
pid_t temporary_writer(std::string_view name, std::string_view marker) {
    // The last marker is the one that counts, because the target's own name may contain the same
    // text. With marker ".tmp", ".a.plist.tmp123.7" leaves "123.7", which gives pid 123 and tail
    // "7".
    const auto at = name.rfind(marker);
    if (at == std::string_view::npos || at == 0)
        return 0;
    std::string_view rest = name.substr(at + marker.size());
    const auto dot = rest.find('.');
    if (dot == 0 || dot == std::string_view::npos || dot + 1 == rest.size())
        return 0;
    pid_t pid = 0;
    for (char c : rest.substr(0, dot)) {
        // Checked before multiplying so that pid cannot overflow. With a 32-bit pid_t the bound is
        // 214748363, and one more digit gives at most 2147483639, still in range.
        if (c < '0' || c > '9' || pid > (std::numeric_limits<pid_t>::max() - 9) / 10)
            return 0;
        pid = pid * 10 + (c - '0');
    }
    // A further dot or other punctuation in the tail rules the name out, so "a.tmp123.7.bak" is
    // not taken for a temporary file.
    for (char c : rest.substr(dot + 1))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))
            return 0;
    return pid;
}

} // namespace

// The caller appends a tail of letters or digits; temporary_writer relies on this layout to find
// the pid again. Name ".a.plist" with marker ".tmp" in process 123 gives ".a.plist.tmp123.".
std::string temporary_name_stem(const std::string &name, std::string_view marker) {
    return name + std::string(marker) + std::to_string(::getpid()) + ".";
}

// Clears leftovers of any target in the folder, not just the one about to be written. Cleaning up
// is best effort: a folder that cannot be opened or a file that cannot be removed is passed over
// silently.
void remove_stale_temporaries(const std::string &folder, std::string_view marker) {
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    const int dir_fd = ::dirfd(dir);
    while (dirent *entry = ::readdir(dir)) {
        const pid_t writer = temporary_writer(entry->d_name, marker);
        // Signal 0 only tests whether the process exists, and ESRCH alone proves it is gone; EPERM
        // means it runs under another user. This process's own files are skipped because another
        // thread may be writing one. Pid 0 must not reach kill, where it would mean the whole
        // process group.
        if (writer <= 0 || writer == ::getpid() ||
            (::kill(writer, 0) == 0 || errno != ESRCH)) // still writing, or not ours to judge
            continue;
        struct stat st;
        // Symbolic links are examined as themselves, so a link with a matching name is left alone,
        // as are files of other users.
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(st.st_mode) && st.st_uid == ::geteuid())
            ::unlinkat(dir_fd, entry->d_name, 0);
    }
    ::closedir(dir);
}

namespace {

// libplist's XML for a tree of its own.
std::string libplist_document(plist_t node) {
    char *xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(node, &xml, &length);
    MallocPtr owned(xml);
    return xml ? std::string(xml, length) : std::string();
}

Error not_utf8() {
    return make_error(ErrorCode::corrupt, "the property list holds text that is not UTF-8");
}

// The value of a tree libplist has read, whose containers lie depth deep. Its getters leave
// out what a few nodes hold (an integer above the signed range, a date past 32-bit seconds);
// those are read from what its writer makes of them.
Result<Value> from_libplist(plist_t node, unsigned depth = 0) {
    const plist_type type = plist_get_node_type(node);
    if ((type == PLIST_DICT || type == PLIST_ARRAY) && depth >= detail::kMaxNesting)
        return make_error(ErrorCode::corrupt, detail::kTooDeep);
    switch (type) {
    case PLIST_DICT: {
        Dictionary dict;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        MallocPtr iterator(static_cast<char *>(it));
        for (;;) {
            char *key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, it, &key, &item);
            MallocPtr owned_key(key);
            if (!item)
                break;
            std::string text = key ? key : "";
            if (!is_valid_utf8(text))
                return not_utf8();
            auto child = from_libplist(item, depth + 1);
            if (!child)
                return child;
            detail::Access::append(dict, std::move(text), std::move(*child));
        }
        return Value(std::move(dict));
    }
    case PLIST_ARRAY: {
        Array array;
        const std::uint32_t n = plist_array_get_size(node);
        for (std::uint32_t i = 0; i < n; ++i) {
            auto child = from_libplist(plist_array_get_item(node, i), depth + 1);
            if (!child)
                return child;
            detail::Access::append(array, std::move(*child));
        }
        return Value(std::move(array));
    }
    case PLIST_STRING: {
        std::uint64_t length = 0;
        const char *p = plist_get_string_ptr(node, &length);
        std::string text(p ? p : "", p ? length : 0);
        if (!is_valid_utf8(text))
            return not_utf8();
        return detail::Access::file_text(std::move(text), true);
    }
    case PLIST_DATA: {
        std::uint64_t length = 0;
        const char *p = plist_get_data_ptr(node, &length);
        return detail::Access::file_text(std::string(p ? p : "", p ? length : 0), false);
    }
    case PLIST_BOOLEAN: {
        std::uint8_t b = 0;
        plist_get_bool_val(node, &b);
        return Value(b != 0);
    }
    case PLIST_UINT: {
        std::uint64_t u = 0;
        plist_get_uint_val(node, &u);
        // Negative, or above the signed range: only the spelling tells.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            if (auto spelled = detail::read_xml(libplist_document(node)))
                return std::move(*spelled);
        return detail::Access::file_integer(u, false);
    }
    case PLIST_REAL: {
        double d = 0;
        plist_get_real_val(node, &d);
        return Value(d);
    }
    case PLIST_DATE: {
        std::int32_t sec = 0, usec = 0;
        plist_get_date_val(node, &sec, &usec);
        // Past 32-bit seconds the getter gives the lowest value.
        if (sec == std::numeric_limits<std::int32_t>::min())
            if (auto spelled = detail::read_xml(libplist_document(node)))
                return std::move(*spelled);
        return detail::Access::file_date(sec + usec / 1e6);
    }
    case PLIST_UID: {
        // Keyed-archive references read back the way their XML form spells them.
        std::uint64_t uid = 0;
        plist_get_uid_val(node, &uid);
        return Value(Dictionary{{"CF$UID", static_cast<std::int64_t>(uid)}});
    }
    default:
        return Value("");
    }
}

// The bytes with every CR LF and every CR alone made LF.
std::string lf_line_ends(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] != '\r') {
            out += bytes[i];
            continue;
        }
        out += '\n';
        if (i + 1 < bytes.size() && bytes[i + 1] == '\n')
            ++i;
    }
    return out;
}

// The tree libplist's binary writer takes; value has been checked.
Result<PlistPtr> to_libplist(const Value &value) {
    switch (value.kind()) {
    case Value::Kind::Array: {
        PlistPtr array(plist_new_array());
        for (const Value &element : *value.as<Array>()) {
            auto child = to_libplist(element);
            if (!child)
                return child;
            // The array takes ownership of the released child. If a later element fails, freeing
            // the array also frees the children already added.
            plist_array_append_item(array.get(), child->release());
        }
        return array;
    }
    case Value::Kind::Dictionary: {
        PlistPtr dict(plist_new_dict());
        for (const auto &entry : *value.as<Dictionary>()) {
            auto child = to_libplist(entry.value);
            if (!child)
                return child;
            // The key goes over as a C string and would end at its first NUL, which is why
            // serialize_binary checks the value before building any tree.
            plist_dict_set_item(dict.get(), entry.key.c_str(), child->release());
        }
        return dict;
    }
    case Value::Kind::String:
        return PlistPtr(plist_new_string(value.as<std::string>()->c_str()));
    case Value::Kind::Data: {
        const auto bytes = *value.as<Data>();
        return PlistPtr(plist_new_data(reinterpret_cast<const char *>(bytes.data()), bytes.size()));
    }
    case Value::Kind::Boolean:
        return PlistPtr(plist_new_bool(*value.as<bool>() ? 1 : 0));
    case Value::Kind::Number: {
        const Number &n = *value.as<Number>();
        if (n.is_float())
            return PlistPtr(plist_new_real(n.get<double>()));
        // Such a number is held wrapped, and reading it as unsigned restores it:
        // 9223372036854775808 is stored as the lowest signed value and comes back whole.
        if (detail::Access::scalar(value)->wide_unsigned) {
            // libplist marks an integer above the signed range only when it reads one.
            const std::string xml =
                "<plist><integer>" + std::to_string(n.get<std::uint64_t>()) + "</integer></plist>";
            plist_t wide = nullptr;
            plist_from_xml(xml.data(), static_cast<std::uint32_t>(xml.size()), &wide);
            if (wide)
                return PlistPtr(wide);
        }
        // A negative integer is passed as its 64-bit pattern. A wide one also ends up here if
        // libplist could not read the small document above.
        return PlistPtr(plist_new_uint(n.get<std::uint64_t>()));
    }
    case Value::Kind::Date: {
        const detail::DateParts parts = detail::date_parts(*value.as<Date>());
        if (!parts.in_range)
            return make_error(ErrorCode::unencodable, detail::kUnencodableDate);
        return PlistPtr(plist_new_date(static_cast<std::int32_t>(parts.whole),
                                       static_cast<std::int32_t>(parts.usec)));
    }
    }
    // Each kind in the enumeration returns from its case, so only a value outside it gets here.
    return make_error(ErrorCode::unencodable, "the property list could not be serialised");
}

} // namespace

namespace {

// Why libplist must not be given these bytes, if it must not: libplist's binary reader
// recurses, and so does everything after it, so a file nesting deeper than anything of ours
// could overflow the stack; and some other binary files it cannot take.
std::optional<Error> refused_before_libplist(std::string_view bytes, bool binary) {
    if (!binary)
        return detail::xml_nests_too_deep(bytes)
                   ? std::optional<Error>(make_error(ErrorCode::corrupt, detail::kTooDeep))
                   : std::nullopt;
    switch (detail::check_binary(bytes)) {
    case detail::BinaryCheck::ok:
        return std::nullopt;
    case detail::BinaryCheck::too_deep:
        return make_error(ErrorCode::corrupt, detail::kTooDeep);
    case detail::BinaryCheck::holds_nul:
        return make_error(ErrorCode::corrupt, detail::kHoldsNul);
    case detail::BinaryCheck::too_many:
        return make_error(ErrorCode::corrupt, detail::kTooMany);
    case detail::BinaryCheck::broken:
        break;
    }
    return make_error(ErrorCode::corrupt, detail::kNotAPropertyList);
}

bool is_binary(std::string_view bytes) {
    return plist_is_binary(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

} // namespace

Result<Value> detail::read_with_libplist(std::string_view bytes) {
    const bool binary = is_binary(bytes);
    if (auto refused = refused_before_libplist(bytes, binary))
        return *refused;
    // libplist keeps the CR of a CR LF line end in text; XML readers make every line end LF
    // before they read anything else.
    std::string with_lf_line_ends;
    if (!binary && bytes.find('\r') != std::string_view::npos) {
        with_lf_line_ends = lf_line_ends(bytes);
        bytes = with_lf_line_ends;
    }
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    PlistPtr owned(root);
    if (!root)
        return make_error(ErrorCode::corrupt, detail::kNotAPropertyList);
    return from_libplist(root);
}

Result<Value> parse_plist(std::string_view bytes) {
    if (bytes.empty())
        return make_error(ErrorCode::corrupt, "empty property list");
    if (bytes.size() > kMaxPlistBytes)
        return make_error(ErrorCode::corrupt, "property list too large");
    if (is_binary(bytes)) {
        // The usual binary file in one walk of our own.
        if (auto refused = refused_before_libplist(bytes, true))
            return *refused;
        if (auto value = detail::read_binary(bytes))
            return std::move(*value);
    } else {
        // XML has no NUL character, and libplist reads the text around one as garbage.
        if (bytes.find('\0') != std::string_view::npos)
            return make_error(ErrorCode::corrupt, detail::kHoldsNul);
        // The usual file, UTF-8 throughout, in one pass of our own.
        if (is_valid_utf8(bytes))
            if (auto value = detail::read_xml(bytes))
                return std::move(*value);
    }
    return detail::read_with_libplist(bytes);
}

Result<Dictionary> parse_plist_dictionary(std::string_view bytes) {
    return require_dictionary(parse_plist(bytes), "");
}

namespace {

// The binary form through libplist's writer.
Result<std::string> serialize_binary(const Value &value) {
    if (const char *why = detail::Access::unencodable(value))
        return make_error(ErrorCode::unencodable, why);
    auto tree = to_libplist(value);
    if (!tree)
        return tree.error();
    char *out = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(tree->get(), &out, &length);
    MallocPtr owned(out);
    if (!out)
        return make_error(ErrorCode::unencodable, "the property list could not be serialised");
    return std::string(out, length);
}

} // namespace

Result<std::string> serialize_plist(const Value &value, PlistFormat format) {
    if (format == PlistFormat::Binary)
        return serialize_binary(value);
    std::string xml;
    // A null result means success; otherwise it is the reason, and the text written so far is
    // dropped.
    if (const char *why = detail::Access::write_xml(value, xml))
        return make_error(ErrorCode::unencodable, why);
    return xml;
}

Result<std::string> read_file_bytes(const std::string &path) {
    if (path.empty())
        return make_error(ErrorCode::invalid_argument, "empty file path");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno_error(path, "cannot open", errno);
    // Closes the descriptor on every return below, including the error paths inside the loop.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return errno_error(path, "cannot read", errno);
    // Opening a folder for reading succeeds, so it has to be caught here to get a clear message.
    if (S_ISDIR(st.st_mode))
        return make_error(ErrorCode::io, path + ": is a folder, not a file");
    std::string out;
    // The reported size only saves reallocations. The loop reads to the end of the file whatever
    // it says, as the file may change size meanwhile.
    if (st.st_size > 0)
        out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno_error(path, "cannot read", errno);
        }
        if (n == 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
        // Tested after each block, so a file that keeps growing is stopped at most 65536 bytes
        // past the limit.
        if (out.size() > kMaxPlistBytes)
            return make_error(ErrorCode::corrupt, path + ": file too large");
    }
    return out;
}

Result<Value> read_plist(const std::string &path) {
    auto bytes = read_file_bytes(path);
    if (!bytes)
        return bytes.error();
    auto parsed = parse_plist(*bytes);
    // Parse errors know nothing of the file, so the path is added here and the code kept; errors
    // from read_file_bytes are returned as they are.
    if (!parsed)
        return make_error(parsed.error().code, path + ": " + parsed.error().message);
    return parsed;
}

Result<Dictionary> read_plist_dictionary(const std::string &path) {
    return require_dictionary(read_plist(path), path + ": ");
}

Result<void> write_plist(const std::string &path, const Value &value, PlistFormat format) {
    // The whole value is serialised before the file system is touched, so one that cannot be
    // encoded leaves the existing file as it was.
    auto bytes = serialize_plist(value, format);
    if (!bytes)
        return make_error(bytes.error().code, path + ": " + bytes.error().message);
    return write_file_atomically(path, *bytes);
}

// The new content is completed in a temporary file in the target's own folder, because a rename
// cannot cross file systems. Readers see either the old file or the whole new one, and a failure
// up to the rename removes the temporary file and leaves the target unchanged.
Result<void> write_file_atomically(const std::string &path, std::string_view bytes,
                                   unsigned new_file_mode) {
    if (path.empty() || path.back() == '/')
        return make_error(ErrorCode::invalid_argument, "no file name in \"" + path + "\"");
    const std::string folder = folder_of(path);
    const std::string name =
        path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);

    struct stat old {};
    const bool exists = ::stat(path.c_str(), &old) == 0;
    if (exists && S_ISDIR(old.st_mode))
        return make_error(ErrorCode::io, path + ": is a folder, not a file");

    remove_stale_temporaries(folder, kTemporaryMarker);
    // A dot name keeps the temporary file out of resource listings while it exists.
    static std::atomic<unsigned> counter{0};
    // For "prefs/a.plist" in process 123 the first name tried is "prefs/.a.plist.tmp123.0".
    const std::string stem = folder + "/" + temporary_name_stem("." + name, kTemporaryMarker);
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = stem + std::to_string(counter++);
        // O_EXCL refuses a name already in use, and the next round takes the next counter value.
        // When replacing a file, the temporary one starts as 0600 so that its content is not
        // readable by others before the old mode is applied; a new file gets the requested mode,
        // less the umask.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    exists ? 0600 : (new_file_mode & 07777));
        if (fd < 0 && errno != EEXIST)
            return errno_error(path, "cannot create a temporary file", errno);
    }
    if (fd < 0)
        return make_error(ErrorCode::io, path + ": cannot create a temporary file");

    // The error is built before this runs, so closing and unlinking cannot disturb the errno it
    // reports.
    auto fail = [&](Error e) -> Result<void> {
        if (fd >= 0)
            ::close(fd);
        ::unlink(temp.c_str());
        return e;
    };
    if (exists) {
        // Setting the mode on the open descriptor is not subject to the umask, so a 0664 file
        // stays 0664.
        if (::fchmod(fd, old.st_mode & 07777) != 0)
            return fail(errno_error(path, "cannot set the file mode", errno));
        // Only a privileged writer can keep someone else's ownership; for anyone else the
        // file is theirs anyway.
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid())
            (void)!::fchown(fd, old.st_uid, old.st_gid);
    }
    if (auto w = write_all(fd, bytes, path); !w)
        return fail(w.error());
    // The data must reach the disk before the rename does; otherwise a crash could leave the
    // target's name on an empty or partial file.
    if (::fsync(fd) != 0)
        return fail(errno_error(path, "cannot flush", errno));
    const int closed = ::close(fd);
    // Cleared before the result is looked at, so that fail does not close the descriptor a second
    // time. The result matters because some file systems report a failed write only at close.
    fd = -1;
    if (closed != 0)
        return fail(errno_error(path, "cannot write", errno));
    if (::rename(temp.c_str(), path.c_str()) != 0)
        return fail(errno_error(path, "cannot replace", errno));
    // Make the rename itself durable.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failing to open or sync the folder is not reported, since the new file is already in place.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

} // namespace qd::cf
