// Prints the root this program resolves the system's paths below, for paths_test.
#include "qd_paths.h"

#include <cstdio>

int main() {
    std::printf("%s\n", qd::cf::system_path("/").c_str());
    return 0;
}
