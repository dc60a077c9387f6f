/*
 * Runs the real driver daemon as a child process for tests and writes the plug-in property lists
 * it matches devices against. Install the plug-ins before launching, since the daemon reads its
 * personalities at start. A launch forks the daemon on a socket in a private directory, waits for
 * an answer and points QD_DRIVER_SOCKET at it; stop() ends the child and puts the variable back.
 * That variable belongs to the whole process, so daemons that overlap must be stopped in reverse
 * order, or the last one restores the path of one already gone.
 */
#include "qd_driver_test_daemon.h"

#include "qd_driver_protocol.h"
#include "qd_iokit.h"
#include "qd_plist_file.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <variant>

#ifndef QD_DRIVER_DAEMON_PATH
#error "QD_DRIVER_DAEMON_PATH must name the daemon executable"
#endif
#ifndef QD_DRIVER_PLUGIN_SOURCES
#error "QD_DRIVER_PLUGIN_SOURCES must name the plug-in templates' folder"
#endif

namespace qd::driver {

std::vector<std::string> daemon_wait_args(DaemonWait wait) {
    if (wait == DaemonWait::poll)
        return {"--poll"};
    return {};
}

std::string daemon_wait_name(DaemonWait wait) {
    return wait == DaemonWait::ring ? "Ring" : "Poll";
}

std::string test_driver_daemon_path() {
    return QD_DRIVER_DAEMON_PATH;
}

// Fills two of the three templates with one personality per device, USB or Bluetooth;
// TQDUSBMouseAlt is written out as its template stands. The first failure ends the loop, leaving
// plug-ins already written in place.
bool install_test_plugins(const std::vector<HardwareIdentity> &devices, std::string *error) {
    using qd::cf::Dictionary;
    auto failed = [&](const std::string &why) {
        if (error)
            *error = why;
        return false;
    };
    const std::string plugins = default_driver_bundle_path() + "/Contents/PlugIns/";
    for (const char *plugin : {"TQDUSBHIDMouse", "TQDUSBMouseAlt", "TQDBluetoothHIDMouse"}) {
        const std::string relative = std::string(plugin) + ".kext/Contents/Info.plist";
        auto info = qd::cf::read_plist_dictionary(QD_DRIVER_PLUGIN_SOURCES "/" + relative);
        if (!info)
            return failed(info.error().message);
        const bool bluetooth = std::string_view(plugin) == "TQDBluetoothHIDMouse";
        Dictionary *list = info->find_as<Dictionary>("IOKitPersonalities");
        if (!list || list->empty() || !list->value_at(0).is<Dictionary>())
            return failed(relative + ": no template personality");
        if (bluetooth || std::string_view(plugin) == "TQDUSBHIDMouse") {
            // A copy, because clear() destroys the entry it is taken from. Fields not set below
            // keep the template's values. With no device of this kind, the list is written empty.
            const Dictionary tmpl = *list->value_at(0).as<Dictionary>();
            list->clear();
            for (size_t i = 0; i < devices.size(); ++i) {
                const HardwareIdentity &d = devices[i];
                if (d.bluetooth() != bluetooth)
                    continue;
                Dictionary p = tmpl;
                if (bluetooth) {
                    p.set("VendorIDSource", uint32_t(d.bluetooth_id_source));
                    p.set("VendorID", uint32_t(d.vendor));
                    p.set("ProductID", uint32_t(d.product));
                } else {
                    p.set("idVendor", uint32_t(d.vendor));
                    p.set("idProduct", uint32_t(d.product));
                    p.set("bInterfaceNumber", uint32_t(d.interface_number));
                }
                // Numbered by position in devices, not within the plug-in: for USB, Bluetooth, USB
                // the USB plug-in gets TestDevice1 and TestDevice3, the Bluetooth one TestDevice2.
                list->set("TestDevice" + std::to_string(i + 1), std::move(p));
            }
        }
        const std::string target = plugins + relative;
        std::error_code ec;
        std::filesystem::create_directories(std::filesystem::path(target).parent_path(), ec);
        if (auto written = qd::cf::write_plist(target, *info); !written)
            return failed(written.error().message);
    }
    return true;
}

TestDriverDaemon::TestDriverDaemon(std::vector<std::string> extra_args) {
    // Under /tmp, not the test's scratch root: a Unix socket path must stay short.
    char pattern[] = "/tmp/qd-driver-XXXXXX";
    // mkdtemp replaces the X's in pattern itself, hence the writable array. On failure dir_ stays
    // empty, which tells the destructor there is nothing to remove.
    if (!::mkdtemp(pattern)) {
        error_ = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    dir_ = pattern;
    // Other users' clients must reach the socket, as they reach the real one.
    ::chmod(dir_.c_str(), 0755);
    socket_path_ = dir_ + "/driver.socket";
    // The machine's logind does not decide who a test's agents are; a test that plays
    // logind writes seats_path()/seat0 itself.
    seats_path_ = dir_ + "/seats";
    args_ = {test_driver_daemon_path(), "--socket", socket_path_, "--seats", seats_path_,
             "--quiet"};
    // Kept in args_ so that restart() launches with the same arguments, socket path and directory.
    args_.insert(args_.end(), extra_args.begin(), extra_args.end());
    launch();
}

bool TestDriverDaemon::restart() {
    stop();
    error_.clear();
    return launch();
}

bool TestDriverDaemon::launch() {
    std::vector<char *> argv;
    for (std::string &a : args_)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    // Taken before the fork: if the test dies before prctl takes effect, no death signal comes,
    // but the child then sees a different parent and exits by itself.
    const pid_t test_pid = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) {
        error_ = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (pid_ == 0) {
        // A test that dies must not leave its daemon behind, holding ctest's output pipe.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != test_pid)
            ::_exit(127);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    bool answered = false;
    for (int i = 0; i < 200; ++i) {
        int status;
        // Checked before connecting, so a daemon that gave up is noticed at once. The call reaps
        // the child, so pid_ is cleared to keep stop() from signalling a reused pid. The message
        // shows the raw wait status, not the exit code: a failed exec, code 127, reads as 32512.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            error_ = "the daemon exited at start (status " + std::to_string(status) + ")";
            return false;
        }
        ControlClient client;
        if (client.connect(socket_path_) && client.command(control::Ping{}) == 0) {
            control_ = std::move(client);
            break;
        }
        // A daemon started with another transport version answers, but not to us.
        if (client.last_status() == qd::iokit::kr_version_mismatch) {
            // Counts as started although control_ stays unconnected, so a test can run a daemon
            // whose version differs.
            answered = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!control_.connected() && !answered) {
        stop();
        error_ = "the daemon did not answer at " + socket_path_;
        return false;
    }
    // The caller's value is saved before it is overridden. restart() calls stop() first, so this
    // reads the restored value again rather than this daemon's own path.
    const char *saved = std::getenv("QD_DRIVER_SOCKET");
    had_socket_ = saved != nullptr;
    if (saved)
        saved_socket_ = saved;
    ::setenv("QD_DRIVER_SOCKET", socket_path_.c_str(), 1);
    return true;
}

// The daemon is stopped before its directory goes. The error_code overload reports a failed
// removal without throwing, and an exception leaving a destructor would end the test program.
TestDriverDaemon::~TestDriverDaemon() {
    stop();
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}

// Arguments that don't parse never reach the daemon: the result is kErrMalformed and output gets
// the message without the usage text.
int TestDriverDaemon::control(const std::vector<std::string> &args, std::string *output) {
    auto parsed = control::parse(args);
    if (const auto *error = std::get_if<control::UsageError>(&parsed)) {
        if (output)
            *output = error->message + "\n";
        return kErrMalformed;
    }
    return control_.command(std::get<control::Request>(parsed), output);
}

// Returns the raw wait status, or 0 when no child was running. It may be called twice: the first
// call sets pid_ to -1, so the second neither signals nor touches the environment.
int TestDriverDaemon::stop() {
    int status = 0;
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // A daemon that ignores SIGTERM for five seconds is wedged; do not hang the test.
        for (int i = 0; i < 500; ++i) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_)
                break;
            // Reached after 499 pauses of 10 ms, about five seconds. SIGKILL can't be ignored, so
            // the blocking waitpid returns and leaves no zombie.
            if (i == 499) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        pid_ = -1;
        if (had_socket_)
            ::setenv("QD_DRIVER_SOCKET", saved_socket_.c_str(), 1);
        else
            ::unsetenv("QD_DRIVER_SOCKET");
    }
    control_ = ControlClient();
    return status;
}

} // namespace qd::driver
