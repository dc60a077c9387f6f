// The checksum runs over every request and reply; it is compared with a plain copy of
// the same 64 KiB in the same run.
#include "qd_transfer.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// The payload, the checksum range, the copy and the byte totals all derive from this one size, so
// the reported throughputs stay comparable.
constexpr uint32_t area = 64 * 1024;

std::vector<uint8_t> filled_block() {
    std::vector<uint8_t> buf(area);
    qdtransfer_block b;
    QDTransferStart(&b, buf.data(), area);
    uint8_t *payload = static_cast<uint8_t *>(QDTransferTakeSpace(&b, area - 6));
    // The product wraps modulo 2^32 and its top byte is kept, which gives repeatable but uneven
    // data: i = 1 gives 0x9E, i = 2 gives 0x3C.
    for (uint32_t i = 0; i < area - 6; ++i)
        payload[i] = static_cast<uint8_t>(i * 2654435761u >> 24);
    QDTransferEnd(&b);
    return buf;
}

void BM_TransferChecksum64K(benchmark::State &state) {
    auto buf = filled_block();
    for (auto _ : state) {
        benchmark::DoNotOptimize(QDTransferChecksum(buf.data(), area));
        // Makes the compiler assume memory has changed, so it must read the block again in the
        // next iteration.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * area);
}
BENCHMARK(BM_TransferChecksum64K);

void BM_Memcpy64K(benchmark::State &state) {
    auto src = filled_block();
    std::vector<uint8_t> dst(area);
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), area);
        // Lets the destination escape; together with the clobber below, this keeps the copy from
        // being removed as a dead store.
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * area);
}
BENCHMARK(BM_Memcpy64K);

void BM_TransferValidate64K(benchmark::State &state) {
    auto buf = filled_block();
    uint32_t len;
    for (auto _ : state)
        benchmark::DoNotOptimize(QDTransferValidate(buf.data(), area, &len));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * area);
}
BENCHMARK(BM_TransferValidate64K);

} // namespace

BENCHMARK_MAIN();
