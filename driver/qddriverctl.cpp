// qddriverctl: start, stop, drive and inspect the TavrenholmMouseDriver daemon.
#include "qd_driver_control.h"

#include "qd_iokit.h"
#include "qd_paths.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::string daemon_path() {
    const char *env = std::getenv("QD_DRIVER_DAEMON");
    if (env && *env)
        return env;
    return qd::cf::system_path("/System/Library/Extensions/TavrenholmMouseDriver.kext/Contents/"
                               "MacOS/TavrenholmMouseDriver");
}

int usage() {
    std::fprintf(stderr,
                 "usage: qddriverctl [--socket PATH] start [--foreground] [daemon options]\n"
                 "       qddriverctl [--socket PATH] <command> [arguments]\n"
                 "Run 'qddriverctl help' with the daemon running for the list of commands.\n");
    return 2;
}

bool wait_until_ready(const std::string &socket, pid_t child) {
    for (int i = 0; i < 100; ++i) {
        qd::driver::ControlClient client;
        if (client.connect(socket) && client.command({"ping"}) == 0)
            return true;
        int status;
        if (child > 0 && ::waitpid(child, &status, WNOHANG) == child)
            return false; // it gave up, and said why on its standard error
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

int start(const std::string &socket, int argc, char **argv, int first) {
    bool foreground = false;
    std::vector<std::string> args{daemon_path(), "--socket", socket};
    for (int i = first; i < argc; ++i) {
        if (std::strcmp(argv[i], "--foreground") == 0)
            foreground = true;
        else
            args.emplace_back(argv[i]);
    }
    std::vector<char *> raw;
    for (std::string &a : args)
        raw.push_back(a.data());
    raw.push_back(nullptr);
    if (foreground) {
        ::execv(raw[0], raw.data());
        std::fprintf(stderr, "qddriverctl: cannot run %s: %s\n", raw[0], std::strerror(errno));
        return 1;
    }
    pid_t child = ::fork();
    if (child < 0) {
        std::perror("qddriverctl: fork");
        return 1;
    }
    if (child == 0) {
        ::setsid();
        ::execv(raw[0], raw.data());
        std::fprintf(stderr, "qddriverctl: cannot run %s: %s\n", raw[0], std::strerror(errno));
        ::_exit(127);
    }
    if (!wait_until_ready(socket, child)) {
        std::fprintf(stderr, "qddriverctl: the driver daemon did not start at %s\n",
                     socket.c_str());
        return 1;
    }
    std::printf("TavrenholmMouseDriver running, pid %d, socket %s\n", int(child), socket.c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    std::string socket = qd::iokit::driver_socket_path();
    int i = 1;
    if (i + 1 < argc && std::strcmp(argv[i], "--socket") == 0) {
        socket = argv[i + 1];
        i += 2;
    }
    if (i >= argc)
        return usage();
    std::string command = argv[i];
    if (command == "start")
        return start(socket, argc, argv, i + 1);

    qd::driver::ControlClient client;
    std::string why;
    if (!client.connect(socket, &why)) {
        std::fprintf(stderr, "qddriverctl: %s\n", why.c_str());
        return 1;
    }
    std::vector<std::string> args(argv + i, argv + argc);
    std::string output;
    int status = client.command(args, &output);
    if (status == -1 && output.empty()) {
        std::fprintf(stderr, "qddriverctl: the driver daemon went away\n");
        return 1;
    }
    std::fputs(output.c_str(), status < 0 ? stderr : stdout);
    if (status == 0 && command == "follow") {
        std::fflush(stdout);
        client.follow([](const std::string &chunk) {
            std::fputs(chunk.c_str(), stdout);
            std::fflush(stdout);
            return true;
        });
    }
    return status < 0 ? 1 : 0;
}
