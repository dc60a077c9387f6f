/*
 * Resolves the platform's absolute paths below a configurable root and finds the user's home
 * folder. system_path splits a path, rebuilds it part by part and joins it to what system_root
 * returns. The environment is read again on every call, so a changed QD_ROOT or HOME takes effect
 * at once.
 */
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

} // namespace

std::string system_root() {
    std::string root = env_or_empty("QD_ROOT");
    if (root.empty())
        root = QD_INSTALL_ROOT;
    // Trailing slashes go, so system_path adds exactly one; "/" itself stays.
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
