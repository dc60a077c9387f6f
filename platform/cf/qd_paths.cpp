#include "qd_paths.h"

#include <cstdlib>
#include <filesystem>
#include <pwd.h>
#include <unistd.h>

#ifndef QD_INSTALL_ROOT
#define QD_INSTALL_ROOT "/"
#endif

namespace qd::cf {

namespace {

std::string env_or_empty(const char *name) {
    const char *value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// The folder above a program that holds the driver's bundle: every installed tree has one.
std::string tree_holding(const std::filesystem::path &program) {
    std::error_code ec;
    for (std::filesystem::path dir = program.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        if (std::filesystem::is_regular_file(
                dir / "System/Library/Extensions/TavrenholmMouseDriver.kext/Contents/Info.plist",
                ec))
            return dir.string();
        if (dir == dir.root_path())
            break;
    }
    return {};
}

} // namespace

std::string installation_root() {
    // The kernel's name for the running program, links resolved: the tree a package or
    // `cmake --install` put it in, wherever that is.
    static const std::string root = [] {
        std::error_code ec;
        const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
        std::string found = ec ? std::string() : tree_holding(program);
        return found.empty() ? std::string(QD_INSTALL_ROOT) : found;
    }();
    return root;
}

std::string system_root() {
    std::string root = env_or_empty("QD_ROOT");
    if (root.empty())
        root = installation_root();
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    return root;
}

std::string system_path(std::string_view absolute_path) {
    std::filesystem::path p(absolute_path);
    if (!p.is_absolute())
        return p.lexically_normal().string();

    // Re-root the path after normalising it as if "/" were the root, so ".." stops there.
    std::filesystem::path inside;
    for (const auto &part : p.relative_path()) {
        // A ".." with nothing left to drop is ignored: with root "/r", "/a/../../b" becomes
        // "/r/b".
        if (part == "..") {
            if (!inside.empty())
                inside = inside.parent_path();
        } else if (part != "." && !part.empty()) {
            inside /= part;
        }
    }
    std::string root = system_root();
    if (inside.empty())
        return root;
    if (root == "/")
        return "/" + inside.string();
    return root + "/" + inside.string();
}

std::string home_directory() {
    std::string home = env_or_empty("HOME");
    if (!home.empty())
        return home;
    if (const passwd *pw = getpwuid(getuid()); pw && pw->pw_dir)
        return pw->pw_dir;
    return "/";
}

} // namespace qd::cf
