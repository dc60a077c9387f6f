#include "qd_disk_image.h"

#include "qd_paths.h"

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

namespace qd::tools {

namespace {

namespace fs = std::filesystem;
using qd::cf::Error;
using qd::cf::ErrorCode;
using qd::cf::Result;

struct ReadFree {
    void operator()(archive *a) const { archive_read_free(a); }
};
struct WriteFree {
    void operator()(archive *a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReadFree>;
using Writer = std::unique_ptr<archive, WriteFree>;

Result<Reader> open_image(const std::string &path) {
    Reader reader(archive_read_new());
    archive_read_support_filter_all(reader.get());
    archive_read_support_format_all(reader.get());
    if (archive_read_open_filename(reader.get(), path.c_str(), 1 << 16) != ARCHIVE_OK)
        return Error{ErrorCode::corrupt,
                     path + " is not a disk image: " + archive_error_string(reader.get())};
    return reader;
}

std::vector<std::string> components(std::string_view name) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t slash = name.find('/', start);
        const std::string_view part = name.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!part.empty() && part != ".")
            parts.emplace_back(part);
        if (slash == std::string_view::npos)
            break;
        start = slash + 1;
    }
    return parts;
}

// Names that stay inside the mount folder: relative, without "..".
bool safe_name(std::string_view name) {
    if (name.empty() || name.front() == '/')
        return false;
    for (const std::string &part : components(name))
        if (part == "..")
            return false;
    return true;
}

std::string stem_of(const std::string &image_path) {
    std::string name = fs::path(image_path).filename().string();
    for (std::string_view ext : {".tar.gz", ".tar.bz2", ".tar.xz", ".tgz", ".tar", ".dmg", ".zip"})
        if (name.size() > ext.size() && name.ends_with(ext))
            return name.substr(0, name.size() - ext.size());
    const std::size_t dot = name.rfind('.');
    return dot == 0 || dot == std::string::npos ? name : name.substr(0, dot);
}

std::string strip_top(const std::string &name, const std::optional<std::string> &top) {
    if (!top)
        return name;
    auto parts = components(name);
    std::string out;
    for (std::size_t i = 1; i < parts.size(); ++i)
        out += (out.empty() ? "" : "/") + parts[i];
    return out;
}

} // namespace

Result<std::string> attach_disk_image(const std::string &image_path) {
    // First pass: every name must stay inside, and a single top folder names the volume.
    auto reader = open_image(image_path);
    if (!reader)
        return reader.error();
    std::set<std::string> tops;
    bool top_is_folder_only = true;
    archive_entry *entry = nullptr;
    int status;
    while ((status = archive_read_next_header(reader->get(), &entry)) == ARCHIVE_OK) {
        const char *name = archive_entry_pathname(entry);
        const char *link = archive_entry_hardlink(entry);
        // A symbolic link may only lead to a place inside the volume, by a relative way down.
        const char *target =
            archive_entry_filetype(entry) == AE_IFLNK ? archive_entry_symlink(entry) : nullptr;
        if (name == nullptr || !safe_name(name) || (link != nullptr && !safe_name(link)) ||
            (archive_entry_filetype(entry) == AE_IFLNK &&
             (target == nullptr || !safe_name(target))))
            return Error{ErrorCode::corrupt, image_path + ": the entry \"" + (name ? name : "") +
                                                 "\" would leave the mounted volume"};
        const auto parts = components(name);
        if (parts.empty())
            continue;
        tops.insert(parts[0]);
        if (parts.size() == 1 && archive_entry_filetype(entry) != AE_IFDIR)
            top_is_folder_only = false;
    }
    if (status != ARCHIVE_EOF)
        return Error{ErrorCode::corrupt,
                     image_path + " is damaged: " + archive_error_string(reader->get())};
    std::optional<std::string> top;
    if (tops.size() == 1 && top_is_folder_only)
        top = *tops.begin();
    const std::string volume = top ? *top : stem_of(image_path);
    if (volume.empty() || volume == "." || volume == "..")
        return Error{ErrorCode::invalid_argument, image_path + " names no volume"};

    const std::string mount = qd::cf::system_path("/Volumes/" + volume);
    std::error_code ec;
    fs::create_directories(fs::path(mount).parent_path(), ec);
    if (!fs::create_directory(mount, ec))
        return Error{ec ? ErrorCode::io : ErrorCode::invalid_argument,
                     "cannot mount " + image_path + " at " + mount +
                         (ec ? ": " + ec.message() : ": a volume of that name is mounted")};

    // Second pass: unpack below the mount folder (the names are relative and checked, so the
    // absolute names made here stay inside it), never writing through a link.
    auto unpack = [&]() -> Result<void> {
        auto second = open_image(image_path);
        if (!second)
            return second.error();
        Writer writer(archive_write_disk_new());
        archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                         ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                         ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                         ARCHIVE_EXTRACT_NO_OVERWRITE);
        archive_write_disk_set_standard_lookup(writer.get());
        while ((status = archive_read_next_header(second->get(), &entry)) == ARCHIVE_OK) {
            const std::string inside = strip_top(archive_entry_pathname(entry), top);
            if (inside.empty())
                continue;
            archive_entry_set_pathname(entry, (mount + "/" + inside).c_str());
            if (const char *link = archive_entry_hardlink(entry))
                archive_entry_set_hardlink(entry, (mount + "/" + strip_top(link, top)).c_str());
            if (archive_write_header(writer.get(), entry) != ARCHIVE_OK)
                return Error{ErrorCode::io, image_path + ": " + inside + ": " +
                                                archive_error_string(writer.get())};
            const void *block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            int r;
            while ((r = archive_read_data_block(second->get(), &block, &size, &offset)) ==
                   ARCHIVE_OK)
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK)
                    return Error{ErrorCode::io, image_path + ": " + inside + ": " +
                                                    archive_error_string(writer.get())};
            if (r != ARCHIVE_EOF)
                return Error{ErrorCode::corrupt, image_path + ": " + inside + ": " +
                                                     archive_error_string(second->get())};
            if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK)
                return Error{ErrorCode::io, image_path + ": " + inside + ": " +
                                                archive_error_string(writer.get())};
        }
        if (status != ARCHIVE_EOF)
            return Error{ErrorCode::corrupt,
                         image_path + " is damaged: " + archive_error_string(second->get())};
        if (archive_write_close(writer.get()) != ARCHIVE_OK)
            return Error{ErrorCode::io, image_path + ": " + archive_error_string(writer.get())};
        return {};
    };
    if (auto unpacked = unpack(); !unpacked) {
        fs::remove_all(mount, ec); // nothing half-mounted stays behind
        return unpacked.error();
    }
    return mount;
}

Result<void> detach_disk_image(const std::string &mount_point) {
    const fs::path volumes = fs::weakly_canonical(qd::cf::system_path("/Volumes"));
    std::error_code ec;
    const fs::path mount = fs::weakly_canonical(mount_point, ec);
    if (ec || mount.parent_path() != volumes || !fs::is_directory(mount))
        return Error{ErrorCode::invalid_argument, mount_point + " is no mounted volume"};
    fs::remove_all(mount, ec);
    if (ec)
        return Error{ErrorCode::io, "cannot detach " + mount_point + ": " + ec.message()};
    return {};
}

std::string system_tool_path(const std::string &tool) {
#ifdef QD_INSTALL_ROOT
    if (tool == "/usr/bin/hdiutil")
        return QD_INSTALL_ROOT "/usr/local/bin/hdiutil";
#endif
    return tool;
}

} // namespace qd::tools
