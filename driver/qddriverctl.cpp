// qddriverctl: start, stop, drive and inspect the TavrenholmMouseDriver daemon.
#include "qd_driver_control.h"
#include "qd_driver_protocol.h"

#include "qd_iokit.h"
#include "qd_paths.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <strings.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <variant>
#include <vector>

namespace {

// QD_DRIVER_DAEMON overrides the installed daemon; set but empty, it counts as unset.
std::string daemon_path() {
    const char *env = std::getenv("QD_DRIVER_DAEMON");
    if (env && *env)
        return env;
    return qd::cf::system_path("/System/Library/Extensions/TavrenholmMouseDriver.kext/Contents/"
                               "MacOS/TavrenholmMouseDriver");
}

// Exit statuses. wait_until_ready compares the daemon's own exit code with kUsage, so changing
// that number here alone would turn a daemon's usage error into a plain refusal.
constexpr int kDone = 0, kRefused = 1, kUsage = 2;

int usage_error(const std::string &message, const std::string &usage) {
    std::fprintf(stderr, "qddriverctl: %s\n%sRun 'qddriverctl --help' for every command.\n",
                 message.c_str(), usage.c_str());
    return kUsage;
}

// Connecting is not enough: the daemon must also answer a ping with 0. Each call uses a fresh
// client, so it can be repeated while the daemon is still starting.
bool daemon_answers(const std::string &socket) {
    qd::driver::ControlClient client;
    return client.connect(socket) && client.command(qd::driver::control::Ping{}) == 0;
}

// Waits until the new daemon answers; nothing when it did, else the status to exit with.
std::optional<int> wait_until_ready(const std::string &socket, pid_t child) {
    // 100 rounds with a 50 ms pause give the daemon about five seconds, plus whatever the
    // connection attempts take.
    for (int i = 0; i < 100; ++i) {
        if (daemon_answers(socket))
            return std::nullopt;
        int status;
        // WNOHANG only looks whether the child has ended, so a daemon that fails early is reported
        // at once instead of after the full wait. Exit code 127 from a failed exec and death by a
        // signal both become kRefused.
        if (child > 0 && ::waitpid(child, &status, WNOHANG) == child) {
            // It gave up, and said why on its standard error; a usage error stays one.
            return WIFEXITED(status) && WEXITSTATUS(status) == kUsage ? kUsage : kRefused;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fprintf(stderr, "qddriverctl: the driver daemon did not start at %s\n", socket.c_str());
    return kRefused;
}

// Arguments from index first on are passed to the daemon unparsed, except --foreground, which is
// taken out wherever it stands. In the foreground the daemon replaces this process; otherwise it
// is forked off and start returns once it answers.
int start(const std::string &socket, int argc, char **argv, int first) {
    if (daemon_answers(socket)) {
        std::fprintf(stderr,
                     "qddriverctl: a driver daemon already runs at %s (qddriverctl stop ends it)\n",
                     socket.c_str());
        return kRefused;
    }
    bool foreground = false;
    std::vector<std::string> args{daemon_path(), "--socket", socket};
    for (int i = first; i < argc; ++i) {
        if (std::strcmp(argv[i], "--foreground") == 0)
            foreground = true;
        else
            args.emplace_back(argv[i]);
    }
    // In the background its lines go to its log (qddriverctl log), not to this terminal.
    if (!foreground)
        args.emplace_back("--quiet");
    // These pointers refer to the strings inside args, so args must be complete by now: adding
    // another string could move them and leave raw dangling. execv needs the closing null pointer.
    std::vector<char *> raw;
    for (std::string &a : args)
        raw.push_back(a.data());
    raw.push_back(nullptr);
    if (foreground) {
        ::execv(raw[0], raw.data());
        std::fprintf(stderr, "qddriverctl: cannot run %s: %s\n", raw[0], std::strerror(errno));
        return kRefused;
    }
    pid_t child = ::fork();
    if (child < 0) {
        std::perror("qddriverctl: fork");
        return kRefused;
    }
    // setsid gives the daemon its own session, so it isn't tied to this terminal. execv returns
    // only on failure, and _exit then ends the child without flushing stdio buffers it inherited
    // from the parent.
    if (child == 0) {
        ::setsid();
        ::execv(raw[0], raw.data());
        std::fprintf(stderr, "qddriverctl: cannot run %s: %s\n", raw[0], std::strerror(errno));
        ::_exit(127);
    }
    if (std::optional<int> failed = wait_until_ready(socket, child))
        return *failed;
    std::printf("TavrenholmMouseDriver running, pid %d, socket %s\n", int(child), socket.c_str());
    return kDone;
}

int run(const std::string &socket, const std::vector<std::string> &args) {
    namespace control = qd::driver::control;
    // Parsing comes before connecting, so a mistyped command gets its usage message even when no
    // daemon runs.
    auto parsed = control::parse(args);
    if (const auto *error = std::get_if<control::UsageError>(&parsed))
        return usage_error(error->message, error->usage);
    const control::Request &request = std::get<control::Request>(parsed);

    qd::driver::ControlClient client;
    std::string why;
    if (!client.connect(socket, &why)) {
        std::fprintf(stderr, "qddriverctl: %s\n", why.c_str());
        return kRefused;
    }
    std::string output;
    const int status = client.command(request, &output);
    // -1 alone doesn't prove a lost connection; it is taken as one only when no output came with
    // it. Any other negative status, or -1 with output, is reported below as the driver's result.
    if (status == -1 && output.empty()) {
        std::fprintf(stderr, "qddriverctl: the driver daemon went away\n");
        return kRefused;
    }
    if (status < 0) {
        const char *words = qd::driver::driver_error_text(status);
        std::fprintf(stderr, "qddriverctl: %s: %s (driver result %d)\n", args[0].c_str(),
                     words ? words : "the driver refused", status);
        return kRefused;
    }
    std::fputs(output.c_str(), stdout);
    // The first output is flushed before following starts, and each chunk after it, because stdout
    // into a pipe or file is block-buffered and lines would otherwise show up late.
    if (std::holds_alternative<control::Follow>(request)) {
        std::fflush(stdout);
        client.follow([](const std::string &chunk) {
            std::fputs(chunk.c_str(), stdout);
            std::fflush(stdout);
            return true;
        });
    }
    return kDone;
}

} // namespace

int main(int argc, char **argv) {
    std::string socket = qd::iokit::driver_socket_path();
    int i = 1;
    if (i < argc && std::strcmp(argv[i], "--socket") == 0) {
        if (i + 1 >= argc)
            return usage_error("--socket needs a path", "");
        socket = argv[i + 1];
        i += 2;
    }
    if (i >= argc)
        return usage_error("missing command", "usage: qddriverctl [--socket PATH] <command> "
                                              "[arguments]\n");
    const std::string command = argv[i];
    if (command == "--help" || command == "-h" || strcasecmp(command.c_str(), "help") == 0) {
        if (i + 1 < argc)
            return usage_error(command + ": unexpected argument '" + argv[i + 1] + "'",
                               "usage: qddriverctl help\n");
        std::fputs(qd::driver::control::help_text().c_str(), stdout);
        return kDone;
    }
    if (command == "--version") {
        std::printf("qddriverctl %s\n", QD_VERSION);
        return kDone;
    }
    if (strcasecmp(command.c_str(), "start") == 0)
        return start(socket, argc, argv, i + 1);
    return run(socket, std::vector<std::string>(argv + i, argv + argc));
}
