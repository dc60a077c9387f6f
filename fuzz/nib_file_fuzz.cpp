// Any bytes as a compiled nib: no crash, no leak, no read past the data; whatever the reader
// takes is written back byte for byte as it was.
#include "qd_nib_format.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const auto interface = qd::appkit::nib::decode(bytes);
    if (interface && qd::appkit::nib::encode(*interface) != bytes)
        std::abort();
    return 0;
}
