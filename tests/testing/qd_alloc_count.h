// Counting the heap allocations a thread makes, for the tests and benchmarks that show a
// path allocates nothing. Link the object library qd_alloc_count into the program: it
// replaces the global operator new (and delete) of the whole program, which then counts
// for every thread that asked for it and costs one thread-local load for all others.
// Allocations made with malloc directly (C libraries) are not seen.
#pragma once

#include <atomic>
#include <cstdint>

namespace qd::test {

// From now on the calling thread's allocations are added to *counter; null stops counting.
void count_thread_allocations(std::atomic<uint64_t> *counter);

// Counts the calling thread's allocations while it lives.
class ThreadAllocations {
public:
    ThreadAllocations() { count_thread_allocations(&count_); }
    ~ThreadAllocations() { count_thread_allocations(nullptr); }
    ThreadAllocations(const ThreadAllocations &) = delete;
    ThreadAllocations &operator=(const ThreadAllocations &) = delete;
    uint64_t count() const { return count_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> count_{0};
};

} // namespace qd::test
