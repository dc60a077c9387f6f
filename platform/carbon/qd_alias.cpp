#include "qd_alias.h"

#include <algorithm>
#include <sys/stat.h>

namespace qd::carbon {

OSErr NewAliasFromPath(std::string_view posix_path, AliasRecord &alias) {
    if (posix_path.empty() || posix_path.front() != '/' ||
        posix_path.find('\0') != std::string_view::npos)
        return paramErr;
    alias.assign(posix_path.begin(), posix_path.end());
    return noErr;
}

OSErr ResolveAlias(std::span<const std::uint8_t> alias, std::string &posix_path) {
    if (alias.empty() || alias.front() != '/' ||
        std::find(alias.begin(), alias.end(), 0) != alias.end())
        return nsvErr;
    std::string path(alias.begin(), alias.end());
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return fnfErr;
    posix_path = std::move(path);
    return noErr;
}

} // namespace qd::carbon
