#include "qd_pulse_server.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace qd::session::testing {

bool PulseServer::start(const std::string &dir, std::string *why, int channels) {
    const std::string socket = dir + "/pulse-native";
    // -n: none of the system's configuration, only the two modules named here.
    if (!server_.start({"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1",
                        "--disable-shm=yes", "--use-pid-file=no", "--log-target=stderr",
                        "--log-level=0", "-L",
                        "module-null-sink sink_name=qdtest channels=" + std::to_string(channels),
                        "-L", "module-native-protocol-unix auth-anonymous=1 socket=" + socket})) {
        *why = "pulseaudio is not installed";
        return false;
    }
    for (int i = 0; i < 100 && !std::filesystem::exists(socket); ++i) {
        if (!server_.running())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!std::filesystem::exists(socket)) {
        *why = "pulseaudio did not open its socket (it cannot run here)";
        return false;
    }
    ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    started_ = true;
    return true;
}

PulseServer::~PulseServer() {
    if (started_)
        ::unsetenv("PULSE_SERVER");
}

} // namespace qd::session::testing
