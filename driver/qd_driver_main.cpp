// TavrenholmMouseDriver: the mouse driver daemon, with simulated or real devices.
#include "qd_driver_server.h"

#include "qd_iokit.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

namespace {

// A signal handler receives nothing but the signal number, so the server has to be reachable
// through a global. It is set only while the server can be stopped.
qd::driver::DriverServer *g_server = nullptr;

void on_signal(int) {
    if (g_server)
        g_server->stop();
}

constexpr const char *kUsage =
    "usage: TavrenholmMouseDriver [--socket PATH] [--driver-version V]\n"
    "           [--driver-revision R] [--transport-version T]\n"
    "           [--driver-bundle PATH] [--seats PATH] [--backend simulated|evdev]\n"
    "           [--poll] [--quiet]\n";

// The result is the exit status for a bad command line, 2, which a caller can tell from the 1 of a
// server that did not start.
int usage(const std::string &why) {
    std::fprintf(stderr, "TavrenholmMouseDriver: %s\n%s", why.c_str(), kUsage);
    return 2;
}

// Base 0 takes decimal, hexadecimal with "0x" and octal with a leading 0: "0x10" gives 16 and
// "010" gives 8. The whole text must be used up, so "12x" fails, and the limit is inclusive.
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
    constexpr const char *kWithValue[] = {
        "--socket",        "--driver-version", "--driver-revision", "--transport-version",
        "--driver-bundle", "--seats",          "--backend"};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quiet") {
            options.log_to_stderr = false;
            continue;
        }
        if (arg == "--poll") {
            options.poll_only = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("TavrenholmMouseDriver %s\n", QD_VERSION);
            return 0;
        }
        if (std::find(std::begin(kWithValue), std::end(kWithValue), arg) == std::end(kWithValue))
            return usage("unknown option '" + arg + "'");
        if (i + 1 >= argc)
            return usage(arg + " needs a value");
        const char *value = argv[++i];
        unsigned long number = 0;
        if (arg == "--socket")
            options.socket_path = value;
        else if (arg == "--driver-bundle")
            options.driver_bundle_path = value;
        else if (arg == "--seats")
            options.seats_path = value;
        else if (arg == "--backend" && std::strcmp(value, "simulated") == 0)
            options.backend = qd::driver::Backend::simulated;
        else if (arg == "--backend" && std::strcmp(value, "evdev") == 0)
            options.backend = qd::driver::Backend::evdev;
        else if (arg == "--backend")
            return usage(std::string("--backend: '") + value + "' is neither simulated nor evdev");
        else if (arg == "--driver-version" && number_arg(value, 0xFFFF, number))
            options.driver_version = static_cast<uint16_t>(number);
        else if (arg == "--driver-revision" && number_arg(value, 0xFF, number))
            options.driver_revision = static_cast<uint8_t>(number);
        else if (arg == "--transport-version" && number_arg(value, 0xFFFFFFFF, number) &&
                 number != 0)
            options.transport_version = static_cast<uint32_t>(number);
        else
            return usage(arg + ": '" + value + "' is out of range");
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
