// A real FTP server for the updater's tests and benchmarks: vsftpd on 127.0.0.1, on a free
// port, serving a throwaway folder read-only to anonymous clients, started and stopped by the
// test itself. Never any other address.
#pragma once

#include <string>

namespace qd::updater::testing {

struct VsftpdOptions {
    long max_rate = 0; // bytes per second for each transfer; 0: as fast as it goes
};

class Vsftpd {
public:
    explicit Vsftpd(VsftpdOptions options = {});
    ~Vsftpd(); // stops the server and removes the folder
    Vsftpd(const Vsftpd &) = delete;
    Vsftpd &operator=(const Vsftpd &) = delete;

    // Whether the vsftpd program is installed; why not in reason.
    static bool available(std::string *reason);

    // Starts the server and waits for its greeting; false with the reason in error().
    bool start();
    // Ends the server and every session it serves at once (a server that goes away).
    void stop();
    bool running() const { return pid_ > 0; }

    int port() const { return port_; }
    std::string server_id() const; // "127.0.0.1:<port>"
    // The folder the server serves as "/".
    const std::string &files_dir() const { return files_; }
    // Writes a file below the served folder (folders made as needed), readable by the server.
    void put(const std::string &relative, const std::string &contents) const;
    // A file of size bytes whose content depends on seed, below the served folder.
    std::string put_pattern(const std::string &relative, long long size, unsigned seed) const;
    const std::string &error() const { return error_; }

private:
    VsftpdOptions options_;
    std::string dir_, files_, state_, config_, error_;
    int port_ = 0;
    int pid_ = -1;
};

// A port on 127.0.0.1 on which nothing listens (a connection is refused).
int refused_port();

// A socket on 127.0.0.1 that takes connections and never says a word (a hung server).
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener &) = delete;
    SilentListener &operator=(const SilentListener &) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

// Bytes of a pattern file as put_pattern writes them.
std::string pattern_bytes(long long size, unsigned seed);

} // namespace qd::updater::testing
