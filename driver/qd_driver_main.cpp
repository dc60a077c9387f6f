// TavrenholmMouseDriver: the simulated mouse driver daemon.
#include "qd_driver_server.h"

#include "qd_iokit.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

qd::driver::DriverServer *g_server = nullptr;

void on_signal(int) {
    if (g_server)
        g_server->stop();
}

int usage() {
    std::fprintf(stderr, "usage: TavrenholmMouseDriver [--socket PATH] [--driver-version V]\n"
                         "           [--driver-revision R] [--transport-version T]\n"
                         "           [--driver-bundle PATH] [--seats PATH] [--quiet]\n");
    return 2;
}

bool number_arg(const char *text, unsigned long max, unsigned long &value) {
    char *end = nullptr;
    value = std::strtoul(text, &end, 0);
    return end && *end == 0 && value <= max;
}

} // namespace

int main(int argc, char **argv) {
    qd::driver::ServerOptions options;
    options.socket_path = qd::iokit::driver_socket_path();
    options.log_to_stderr = true;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        unsigned long value = 0;
        bool has_value = i + 1 < argc;
        if (arg == "--socket" && has_value) {
            options.socket_path = argv[++i];
        } else if (arg == "--driver-version" && has_value && number_arg(argv[++i], 0xFFFF, value)) {
            options.driver_version = static_cast<uint16_t>(value);
        } else if (arg == "--driver-revision" && has_value && number_arg(argv[++i], 0xFF, value)) {
            options.driver_revision = static_cast<uint8_t>(value);
        } else if (arg == "--transport-version" && has_value &&
                   number_arg(argv[++i], 0xFFFFFFFF, value) && value != 0) {
            options.transport_version = static_cast<uint32_t>(value);
        } else if (arg == "--driver-bundle" && has_value) {
            options.driver_bundle_path = argv[++i];
        } else if (arg == "--seats" && has_value) {
            options.seats_path = argv[++i];
        } else if (arg == "--quiet") {
            options.log_to_stderr = false;
        } else {
            return usage();
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    auto server = std::make_unique<qd::driver::DriverServer>(options);
    if (!server->start())
        return 1;
    g_server = server.get();
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    int status = server->run();
    g_server = nullptr;
    return status;
}
