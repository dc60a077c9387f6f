#include "qd_plist_file.h"

#include "qd_text.h"

#include <plist/plist.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace qd::cf {

namespace {

// Property lists are configuration files; anything this big is not one of ours, and libplist
// takes 32-bit lengths.
constexpr std::size_t kMaxPlistBytes = 256u << 20;

struct PlistFree {
    void operator()(void *node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

struct MallocFree {
    void operator()(void *p) const { std::free(p); }
};

Error make_error(ErrorCode code, std::string message) {
    return Error{code, std::move(message)};
}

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

Error errno_error(const std::string &path, const char *what, int err) {
    return make_error(code_for_errno(err), path + ": " + what + ": " + std::strerror(err));
}

// ---- libplist → Value ----

// Converts a parsed tree; text that is not UTF-8 marks the whole property list as broken,
// since no writer could put it back.
class Reader {
public:
    bool bad_text = false;

    Value from_node(plist_t node) {
        switch (plist_get_node_type(node)) {
        case PLIST_BOOLEAN: {
            std::uint8_t b = 0;
            plist_get_bool_val(node, &b);
            return Value(b != 0);
        }
        case PLIST_UINT: {
            std::uint64_t u = 0;
            plist_get_uint_val(node, &u);
            return Value(Number(static_cast<std::int64_t>(u)));
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(node, &d);
            return Value(Number(d));
        }
        case PLIST_STRING:
        case PLIST_KEY: {
            std::uint64_t length = 0;
            const char *s = plist_get_string_ptr(node, &length);
            return Value(text(s ? std::string(s, length) : std::string()));
        }
        case PLIST_ARRAY: {
            Array out;
            const std::uint32_t n = plist_array_get_size(node);
            for (std::uint32_t i = 0; i < n; ++i)
                if (plist_t item = plist_array_get_item(node, i))
                    out.push_back(from_node(item));
            return Value(std::move(out));
        }
        case PLIST_DICT:
            return Value(dictionary_from_node(node));
        case PLIST_DATE: {
            std::int32_t sec = 0, usec = 0;
            plist_get_date_val(node, &sec, &usec);
            return Value(Date{sec + usec / 1e6});
        }
        case PLIST_DATA: {
            std::uint64_t length = 0;
            const char *p = plist_get_data_ptr(node, &length);
            const auto *bytes = reinterpret_cast<const std::uint8_t *>(p);
            return Value(p ? Data(bytes, bytes + length) : Data());
        }
        case PLIST_UID: {
            // Keyed-archive references read back the way their XML form spells them.
            std::uint64_t uid = 0;
            plist_get_uid_val(node, &uid);
            Dictionary d;
            d.set("CF$UID", Number(static_cast<std::int64_t>(uid)));
            return Value(std::move(d));
        }
        case PLIST_NONE:
            break;
        }
        return Value(std::string());
    }

private:
    std::string text(std::string s) {
        if (!is_valid_utf8(s))
            bad_text = true;
        return s;
    }

    Dictionary dictionary_from_node(plist_t node) {
        Dictionary out;
        plist_dict_iter it = nullptr;
        plist_dict_new_iter(node, &it);
        if (!it)
            return out;
        for (;;) {
            char *key = nullptr;
            plist_t item = nullptr;
            plist_dict_next_item(node, it, &key, &item);
            std::unique_ptr<char, MallocFree> owned_key(key);
            if (!item)
                break;
            out.set(text(key ? std::string(key) : std::string()), from_node(item));
        }
        std::free(it);
        return out;
    }
};

// ---- Value → libplist ----

// libplist's C strings end at a NUL, and its writers cut text at the first byte that is not
// UTF-8: refuse both rather than lose the rest of the text.
bool encodable_text(const std::string &s) {
    return s.find('\0') == std::string::npos && is_valid_utf8(s);
}

// One node for value; a container comes back empty (add_children fills it).
Result<PlistPtr> new_node(const Value &value) {
    if (const auto *s = value.as<std::string>()) {
        if (!encodable_text(*s))
            return make_error(ErrorCode::unencodable,
                              "a string holds a NUL character or is not UTF-8");
        return PlistPtr(plist_new_string(s->c_str()));
    }
    if (const auto *n = value.as<Number>()) {
        if (n->is_float())
            return PlistPtr(plist_new_real(n->get<double>()));
        return PlistPtr(plist_new_uint(static_cast<std::uint64_t>(n->get<std::int64_t>())));
    }
    if (const auto *b = value.as<bool>())
        return PlistPtr(plist_new_bool(*b ? 1 : 0));
    if (const auto *d = value.as<Data>())
        return PlistPtr(plist_new_data(reinterpret_cast<const char *>(d->data()), d->size()));
    if (const auto *date = value.as<Date>()) {
        const double t = date->seconds_since_2001;
        double whole = std::floor(t);
        double usec = std::round((t - whole) * 1e6);
        if (usec >= 1e6) {
            whole += 1;
            usec = 0;
        }
        if (!(whole >= std::numeric_limits<std::int32_t>::min() &&
              whole <= std::numeric_limits<std::int32_t>::max()))
            return make_error(ErrorCode::unencodable, "a date lies outside 1933 to 2069");
        return PlistPtr(
            plist_new_date(static_cast<std::int32_t>(whole), static_cast<std::int32_t>(usec)));
    }
    if (value.is<Array>())
        return PlistPtr(plist_new_array());
    return PlistPtr(plist_new_dict());
}

Result<void> add_children(plist_t node, const Value &value);

// Every node is attached the moment it exists and filled only afterwards, so libplist
// allocates a dictionary's key before its value and a container before its children. Its
// writer and plist_free then walk memory in the order it was allocated, which makes
// serialising a large tree about a sixth faster than building it bottom-up. On failure the
// partial tree hangs from the root, whose owner frees it.
Result<void> add_child(plist_t parent, const std::string *key, const Value &value) {
    auto item = new_node(value);
    if (!item)
        return item.error();
    plist_t child = item->release();
    if (key)
        // Our keys are unique already, but libplist 2.2 has no call that appends without
        // looking the key up first.
        plist_dict_set_item(parent, key->c_str(), child);
    else
        plist_array_append_item(parent, child);
    return add_children(child, value);
}

Result<void> add_children(plist_t node, const Value &value) {
    if (const auto *a = value.as<Array>()) {
        for (const auto &element : *a)
            if (auto added = add_child(node, nullptr, element); !added)
                return added;
    } else if (const auto *d = value.as<Dictionary>()) {
        for (const auto &entry : *d) {
            if (!encodable_text(entry.key))
                return make_error(ErrorCode::unencodable,
                                  "a dictionary key holds a NUL character or is not UTF-8");
            if (auto added = add_child(node, &entry.key, entry.value); !added)
                return added;
        }
    }
    return {};
}

Result<PlistPtr> to_node(const Value &value) {
    auto root = new_node(value);
    if (!root)
        return root;
    if (auto filled = add_children(root->get(), value); !filled)
        return filled.error();
    return root;
}

// A binary property list can carry a NUL inside a key, and libplist aborts the process when
// such a key is read. Its XML writer copes, and in its output a NUL byte can only come from
// text, so that is where we look before reading any key.
bool holds_nul_text(plist_t root) {
    char *xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(root, &xml, &length);
    std::unique_ptr<char, MallocFree> owned(xml);
    return !xml || std::memchr(xml, '\0', length) != nullptr;
}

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
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

Result<Value> parse_plist(std::string_view bytes) {
    if (bytes.empty())
        return make_error(ErrorCode::corrupt, "empty property list");
    if (bytes.size() > kMaxPlistBytes)
        return make_error(ErrorCode::corrupt, "property list too large");
    plist_t root = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
    PlistPtr owned(root);
    if (!root)
        return make_error(ErrorCode::corrupt, "not a property list, or truncated");
    if (plist_is_binary(bytes.data(), static_cast<std::uint32_t>(bytes.size())) &&
        holds_nul_text(root))
        return make_error(ErrorCode::corrupt, "the property list holds text with a NUL character");
    Reader reader;
    Value value = reader.from_node(root);
    if (reader.bad_text)
        return make_error(ErrorCode::corrupt, "the property list holds text that is not UTF-8");
    return value;
}

Result<Dictionary> parse_plist_dictionary(std::string_view bytes) {
    return require_dictionary(parse_plist(bytes), "");
}

Result<std::string> serialize_plist(const Value &value, PlistFormat format) {
    auto node = to_node(value);
    if (!node)
        return node.error();
    char *out = nullptr;
    std::uint32_t length = 0;
    if (format == PlistFormat::Binary)
        plist_to_bin(node->get(), &out, &length);
    else
        plist_to_xml(node->get(), &out, &length);
    std::unique_ptr<char, MallocFree> owned(out);
    // Free the tree before copying the output, so that the tree and two copies of the output
    // never exist at once.
    node->reset();
    if (!out)
        return make_error(ErrorCode::unencodable, "the property list could not be serialised");
    return std::string(out, length);
}

Result<std::string> read_file_bytes(const std::string &path) {
    if (path.empty())
        return make_error(ErrorCode::invalid_argument, "empty file path");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno_error(path, "cannot open", errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return errno_error(path, "cannot read", errno);
    if (S_ISDIR(st.st_mode))
        return make_error(ErrorCode::io, path + ": is a folder, not a file");
    std::string out;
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
    if (!parsed)
        return make_error(parsed.error().code, path + ": " + parsed.error().message);
    return parsed;
}

Result<Dictionary> read_plist_dictionary(const std::string &path) {
    return require_dictionary(read_plist(path), path + ": ");
}

Result<void> write_plist(const std::string &path, const Value &value, PlistFormat format) {
    auto bytes = serialize_plist(value, format);
    if (!bytes)
        return make_error(bytes.error().code, path + ": " + bytes.error().message);
    return write_file_atomically(path, *bytes);
}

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

    // A dot name keeps the temporary file out of resource listings while it exists.
    static std::atomic<unsigned> counter{0};
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = folder + "/." + name + ".tmp" + std::to_string(::getpid()) + "." +
               std::to_string(counter++);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                    exists ? 0600 : (new_file_mode & 07777));
        if (fd < 0 && errno != EEXIST)
            return errno_error(path, "cannot create a temporary file", errno);
    }
    if (fd < 0)
        return make_error(ErrorCode::io, path + ": cannot create a temporary file");

    auto fail = [&](Error e) -> Result<void> {
        if (fd >= 0)
            ::close(fd);
        ::unlink(temp.c_str());
        return e;
    };
    if (exists) {
        if (::fchmod(fd, old.st_mode & 07777) != 0)
            return fail(errno_error(path, "cannot set the file mode", errno));
        // Only a privileged writer can keep someone else's ownership; for anyone else the
        // file is theirs anyway.
        if (old.st_uid != ::geteuid() || old.st_gid != ::getegid())
            (void)!::fchown(fd, old.st_uid, old.st_gid);
    }
    if (auto w = write_all(fd, bytes, path); !w)
        return fail(w.error());
    if (::fsync(fd) != 0)
        return fail(errno_error(path, "cannot flush", errno));
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0)
        return fail(errno_error(path, "cannot write", errno));
    if (::rename(temp.c_str(), path.c_str()) != 0)
        return fail(errno_error(path, "cannot replace", errno));
    // Make the rename itself durable.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

} // namespace qd::cf
