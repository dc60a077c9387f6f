#include "qd_full_disk.h"

#include <csignal>
#include <filesystem>

#include <sys/mount.h>

namespace qd::updater::testing {

FullDisk::FullDisk(const std::string &dir) : dir_(dir) {
    std::filesystem::create_directories(dir);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0700") == 0) {
        mounted_ = true;
        return;
    }
    // A write past the limit then fails with EFBIG instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit small = saved_;
    small.rlim_cur = 1024 * 1024;
    limited_ = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
}

FullDisk::~FullDisk() {
    if (mounted_)
        ::umount2(dir_.c_str(), MNT_DETACH);
    if (limited_)
        ::setrlimit(RLIMIT_FSIZE, &saved_);
}

} // namespace qd::updater::testing
