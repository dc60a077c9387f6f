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

namespace {
// One file for every input, emptied each time: a new one per input cost more than the read.
int g_file = -1;
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_file = memfd_create("legacy-prefs", MFD_CLOEXEC);
    if (g_file < 0)
        std::abort();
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
    if (ftruncate(g_file, 0) != 0 ||
        pwrite(g_file, data + 1, size - 1, 0) != static_cast<ssize_t>(size - 1) ||
        lseek(g_file, 0, SEEK_SET) != 0)
        std::abort();
    bool was_format_200 = false;
    read_file_to_settings(g_file, has_header, &was_format_200);
    return 0;
}
