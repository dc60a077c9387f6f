// hdiutil: the disk-image tool the update commands run, on this platform's images (archives).
//   hdiutil attach|mount IMAGE       unpacks IMAGE below the root's /Volumes and prints
//                                    "/dev/qdimage<TAB>/Volumes/<name>" as the original did
//   hdiutil detach|eject /Volumes/NAME
// Paths name the system's absolute paths; they resolve below the root ($QD_ROOT).
#include "qd_disk_image.h"
#include "qd_paths.h"

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char **argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "help") == 0)) {
        std::printf("usage: hdiutil attach|mount IMAGE\n       hdiutil detach|eject "
                    "/Volumes/NAME\n");
        return 0;
    }
    if (argc != 3) {
        std::fprintf(stderr, "hdiutil: usage: hdiutil attach|mount IMAGE | detach|eject "
                             "/Volumes/NAME\n");
        return 2;
    }
    const std::string verb = argv[1];
    if (verb == "attach" || verb == "mount") {
        auto mount = qd::tools::attach_disk_image(argv[2]);
        if (!mount) {
            std::fprintf(stderr, "hdiutil: attach failed: %s\n", mount.error().message.c_str());
            return 1;
        }
        const std::string root = qd::cf::system_path("/");
        std::string shown = *mount;
        if (root != "/" && shown.rfind(root, 0) == 0)
            shown = shown.substr(root.size());
        std::printf("/dev/qdimage\t%s\n", shown.c_str());
        return 0;
    }
    if (verb == "detach" || verb == "eject") {
        const std::string path = argv[2];
        auto detached =
            qd::tools::detach_disk_image(path.front() == '/' ? qd::cf::system_path(path) : path);
        if (!detached) {
            std::fprintf(stderr, "hdiutil: detach failed: %s\n", detached.error().message.c_str());
            return 1;
        }
        return 0;
    }
    std::fprintf(stderr, "hdiutil: unknown verb %s\n", verb.c_str());
    return 2;
}
