// A disk that fills up, for download tests: a 1 MiB tmpfs mounted on a folder where this user
// may mount one, else a 1 MiB limit on the size of files this process writes. Undone when the
// object goes away.
#pragma once

#include <string>

#include <sys/resource.h>

namespace qd::updater::testing {

class FullDisk {
public:
    // The folder is made when missing; the tmpfs is only for this user (mode 0700).
    explicit FullDisk(const std::string &dir);
    ~FullDisk();
    FullDisk(const FullDisk &) = delete;
    FullDisk &operator=(const FullDisk &) = delete;

    bool ready() const { return mounted_ || limited_; }
    const char *how() const { return mounted_ ? "a 1 MiB tmpfs" : "a 1 MiB file size limit"; }

private:
    std::string dir_;
    bool mounted_ = false, limited_ = false;
    rlimit saved_{};
};

} // namespace qd::updater::testing
