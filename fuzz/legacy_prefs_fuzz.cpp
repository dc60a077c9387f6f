// Any byte string read as a legacy preference file, with and without a header, into the
// simulated driver's state (in this process): no crash, no read outside the reader's buffers,
// no endless loop.
#include "qd_driver_api.h"
#include "qd_driver_in_process.h"
#include "qd_legacy_prefs.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    qd::driver::use_in_process_driver();
    if (!ConnectToDriver())
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0)
        return 0;
    // The first byte picks the layout: with a header ("100", "101", "200") or without.
    const bool has_header = data[0] & 1;
    const int fd = memfd_create("legacy-prefs", MFD_CLOEXEC);
    if (fd < 0)
        std::abort();
    if (size > 1 && write(fd, data + 1, size - 1) != static_cast<ssize_t>(size - 1))
        std::abort();
    lseek(fd, 0, SEEK_SET);
    bool was_format_200 = false;
    read_file_to_settings(fd, has_header, &was_format_200);
    close(fd);
    return 0;
}
