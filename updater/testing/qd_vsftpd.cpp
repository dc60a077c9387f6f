#include "qd_vsftpd.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace qd::updater::testing {

namespace {

constexpr const char *kVsftpd = "/usr/sbin/vsftpd";
constexpr int kPassivePorts = 10;

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A socket bound to 127.0.0.1:port (0: any free one); -1 when the port is taken.
int bound_socket(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const sockaddr_in address = loopback(port);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int port_of(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    return ntohs(address.sin_port);
}

// A control port whose next ports are free too, for passive data connections.
int free_port_block() {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int fd = bound_socket(0);
        if (fd < 0)
            return 0;
        const int port = port_of(fd);
        ::close(fd);
        if (port + kPassivePorts > 65535)
            continue;
        bool all_free = true;
        for (int p = port; p <= port + kPassivePorts && all_free; ++p) {
            const int probe = bound_socket(p);
            all_free = probe >= 0;
            if (probe >= 0)
                ::close(probe);
        }
        if (all_free)
            return port;
    }
    return 0;
}

// Waits for the "220" greeting on port.
bool wait_for_greeting(int port, int pid, std::string *error) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            *error = "vsftpd ended at start with status " + std::to_string(status);
            return false;
        }
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopback(port);
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
            pollfd p{fd, POLLIN, 0};
            char greeting[4] = {};
            const bool ok = ::poll(&p, 1, 5000) == 1 && ::recv(fd, greeting, 3, 0) == 3 &&
                            std::strcmp(greeting, "220") == 0;
            ::close(fd);
            if (ok)
                return true;
            *error = "vsftpd did not greet on port " + std::to_string(port);
            return false;
        }
        ::close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    *error = "vsftpd did not listen on port " + std::to_string(port);
    return false;
}

} // namespace

std::string pattern_bytes(long long size, unsigned seed) {
    std::string bytes(static_cast<size_t>(size), '\0');
    unsigned state = seed * 2654435761u + 1;
    for (auto &byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

bool Vsftpd::available(std::string *reason) {
    if (::access(kVsftpd, X_OK) == 0)
        return true;
    if (reason != nullptr)
        *reason = std::string(kVsftpd) + " is not installed (scripts/setup-deps installs it)";
    return false;
}

Vsftpd::Vsftpd(VsftpdOptions options) : options_(options) {
    std::string tmpl = (fs::temp_directory_path() / "qd-vsftpd-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
        error_ = std::string("mkdtemp: ") + std::strerror(errno);
        return;
    }
    dir_ = tmpl;
    files_ = dir_ + "/files";
    state_ = dir_ + "/state";
    fs::create_directories(files_);
    fs::create_directories(state_ + "/empty");
    // The server drops to its own user before it reads the files.
    ::chmod(dir_.c_str(), 0755);
    ::chmod(files_.c_str(), 0755);
    ::chmod((state_ + "/empty").c_str(), 0555);
}

Vsftpd::~Vsftpd() {
    stop();
    if (!dir_.empty()) {
        std::error_code ignored;
        fs::permissions(state_ + "/empty", fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(dir_, ignored);
    }
}

std::string Vsftpd::server_id() const {
    return "127.0.0.1:" + std::to_string(port_);
}

void Vsftpd::put(const std::string &relative, const std::string &contents) const {
    const fs::path path = fs::path(files_) / relative;
    fs::create_directories(path.parent_path());
    for (fs::path p = path.parent_path(); p.string().size() > files_.size(); p = p.parent_path())
        ::chmod(p.c_str(), 0755);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
    ::chmod(path.c_str(), 0644);
}

std::string Vsftpd::put_pattern(const std::string &relative, long long size, unsigned seed) const {
    std::string bytes = pattern_bytes(size, seed);
    put(relative, bytes);
    return bytes;
}

bool Vsftpd::start() {
    if (dir_.empty())
        return false;
    if (running())
        return true;
    if (port_ == 0)
        port_ = free_port_block();
    if (port_ == 0) {
        error_ = "no free port block on 127.0.0.1";
        return false;
    }
    config_ = state_ + "/vsftpd.conf";
    {
        std::ofstream conf(config_, std::ios::trunc);
        conf << "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\n"
             << "listen_port=" << port_ << "\nbackground=NO\n"
             << "anonymous_enable=YES\nno_anon_password=YES\nanon_root=" << files_ << "\n"
             << "local_enable=NO\nwrite_enable=NO\ndirlist_enable=YES\ndownload_enable=YES\n"
             << "pasv_enable=YES\npasv_address=127.0.0.1\n"
             << "pasv_min_port=" << port_ + 1 << "\npasv_max_port=" << port_ + kPassivePorts
             << "\nport_enable=NO\nconnect_from_port_20=NO\n"
             << "secure_chroot_dir=" << state_ << "/empty\nftp_username=ftp\n"
             << "seccomp_sandbox=NO\nisolate_network=NO\nisolate=NO\n"
             << "xferlog_enable=NO\nvsftpd_log_file=" << state_ << "/vsftpd.log\n"
             << "syslog_enable=NO\nmax_per_ip=0\nmax_clients=0\n";
        if (options_.max_rate > 0)
            conf << "anon_max_rate=" << options_.max_rate << "\n";
        if (::geteuid() != 0)
            conf << "run_as_launching_user=YES\n";
    }
    ::chmod(config_.c_str(), 0600);

    const pid_t pid = ::fork();
    if (pid < 0) {
        error_ = std::string("fork: ") + std::strerror(errno);
        return false;
    }
    if (pid == 0) {
        ::setpgid(0, 0); // its sessions too go when the server is stopped
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::execl(kVsftpd, kVsftpd, config_.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    pid_ = pid;
    if (!wait_for_greeting(port_, pid_, &error_)) {
        stop();
        return false;
    }
    return true;
}

// The processes below pid: the server forks a process (or two) for every session, and they
// may leave its process group.
std::vector<int> descendants(int pid) {
    std::vector<int> out{pid};
    for (size_t i = 0; i < out.size(); ++i) {
        std::error_code ignored;
        for (const auto &entry : fs::directory_iterator("/proc", ignored)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos)
                continue;
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            std::getline(stat, line);
            const auto close = line.rfind(')');
            if (close == std::string::npos)
                continue;
            std::istringstream rest(line.substr(close + 2));
            char state = 0;
            int parent = 0;
            rest >> state >> parent;
            if (parent == out[i])
                out.push_back(std::stoi(name));
        }
    }
    return out;
}

void Vsftpd::stop() {
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGSTOP); // no new sessions while the old ones are found
    for (int pid : descendants(pid_))
        ::kill(pid, SIGKILL);
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

int refused_port() {
    const int fd = bound_socket(0);
    const int port = port_of(fd);
    ::close(fd);
    return port;
}

SilentListener::SilentListener() {
    fd_ = bound_socket(0);
    if (fd_ >= 0 && ::listen(fd_, 16) == 0)
        port_ = port_of(fd_);
}

SilentListener::~SilentListener() {
    if (fd_ >= 0)
        ::close(fd_);
}

} // namespace qd::updater::testing
