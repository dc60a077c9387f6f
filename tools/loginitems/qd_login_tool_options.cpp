#include "qd_login_tool_options.h"

#include <cstdio>
#include <cstring>

bool qd_login_tool_answered(int argc, char **argv, const char *name, const char *what) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("usage: %s [--help] [--version]\n"
                        "\n"
                        "%s\n"
                        "Install scripts run it with administrator rights; it always exits 0.\n"
                        "\n"
                        "  --help, -h  this text\n"
                        "  --version   the version\n",
                        name, what);
            return true;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s %s\n", name, QD_VERSION);
            return true;
        }
    }
    return false;
}
