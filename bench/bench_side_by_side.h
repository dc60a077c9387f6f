// Pieces of work timed one after the other in the same iterations, so that a machine busy
// with other work slows them alike, and reported as per-iteration counters and their ratio.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <utility>

namespace qd::bench {

class Stopwatch {
public:
    // Runs f and adds its time; returns what f returns.
    template <class F> decltype(auto) time(F &&f) {
        const auto start = std::chrono::steady_clock::now();
        struct Add {
            Stopwatch &watch;
            std::chrono::steady_clock::time_point start;
            ~Add() { watch.total_ += std::chrono::steady_clock::now() - start; }
        } add{*this, start};
        return std::forward<F>(f)();
    }
    // The mean time per iteration of state, in milliseconds.
    double per_iteration_ms(const benchmark::State &state) const {
        return std::chrono::duration<double, std::milli>(total_).count() /
               static_cast<double>(state.iterations());
    }

private:
    std::chrono::steady_clock::duration total_{};
};

// Sets "<name>_<unit>" for both and "ratio", measured over reference, in milliseconds or
// microseconds (unit "ms" or "us"), per one of the `each` pieces an iteration times.
inline void report_ratio(benchmark::State &state, const char *measured_name,
                         const Stopwatch &measured, const char *reference_name,
                         const Stopwatch &reference, const std::string &unit = "ms", int each = 1) {
    const double scale = (unit == "us" ? 1000.0 : 1.0) / each;
    const double ours = measured.per_iteration_ms(state),
                 theirs = reference.per_iteration_ms(state);
    state.counters[std::string(measured_name) + "_" + unit] = ours * scale;
    state.counters[std::string(reference_name) + "_" + unit] = theirs * scale;
    state.counters["ratio"] = ours / theirs;
}

} // namespace qd::bench
