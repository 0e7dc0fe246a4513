// Side-by-side timing of the same work on several threads at once: the
// library's calls against the raw code, each thread with its own state (the
// raw side: its own OpenSSL contexts, its own PKCS#11 session). A round starts
// every thread, waits until all stand ready, releases them together and
// times until the last one is done; rounds alternate which side goes first,
// and the medians are reported as in ratio_harness.h.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

#include "ratio_harness.h"

namespace corvsec::bench {

// Runs the operation `n` times on thread number `thread` (0, 1, ...).
using ThreadBatch = std::function<void(int thread, std::size_t n)>;

// A batch of `operation(thread)`.
template <class Operation>
ThreadBatch thread_batch_of(Operation operation) {
    return [operation](int thread, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) operation(thread);
    };
}

// Wall time of `threads` threads each running `n` calls of `batch`, from the
// moment all of them are ready to the end of the last.
inline double parallel_seconds(const ThreadBatch &batch, int threads, std::size_t n) {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    workers.reserve(static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            batch(t, n);
        });
    while (ready.load() < threads) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    go.store(true, std::memory_order_release);
    for (std::thread &worker : workers) worker.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Like compare(), with `threads` threads on each side; the per-call times
// are wall time divided by all the calls made, so 1e9 / ns is the rate.
inline Measured compare_parallel(const ThreadBatch &library, const ThreadBatch &raw, int threads,
                                 const Timing &timing) {
    parallel_seconds(library, threads, 1);
    parallel_seconds(raw, threads, 1);
    std::size_t n = 1;
    for (;;) {
        const double fastest = std::min(parallel_seconds(library, threads, n), parallel_seconds(raw, threads, n));
        if (fastest >= timing.batch_seconds || n >= (std::size_t{1} << 30)) break;
        n = fastest <= 0 ? n * 16
                         : std::max(n + 1, static_cast<std::size_t>(static_cast<double>(n) * timing.batch_seconds /
                                                                    fastest * 1.1));
    }
    const double calls = static_cast<double>(n) * threads;
    std::vector<double> ratios, library_ns, raw_ns;
    for (int round = 0; round < timing.rounds; ++round) {
        double l = 0, r = 0;
        if (round % 2 == 0) {
            l = parallel_seconds(library, threads, n);
            r = parallel_seconds(raw, threads, n);
        } else {
            r = parallel_seconds(raw, threads, n);
            l = parallel_seconds(library, threads, n);
        }
        ratios.push_back(r / l);
        library_ns.push_back(l * 1e9 / calls);
        raw_ns.push_back(r * 1e9 / calls);
    }
    return {median(library_ns), median(raw_ns), median(ratios)};
}

// Calls a second, e.g. "22,600/s" or "33.1 M/s".
inline std::string rate_text(double ns_per_call) {
    const double rate = ns_per_call > 0 ? 1e9 / ns_per_call : 0;
    char text[32];
    if (rate >= 1e6) {
        std::snprintf(text, sizeof text, "%.2f M/s", rate / 1e6);
    } else {
        const auto whole = static_cast<long long>(rate + 0.5);
        if (whole >= 1000) std::snprintf(text, sizeof text, "%lld,%03lld/s", whole / 1000, whole % 1000);
        else std::snprintf(text, sizeof text, "%lld/s", whole);
    }
    return text;
}

// The thread counts measured: 1, 2, 4, 8, none above the processors present
// (and at least 1).
inline std::vector<int> thread_counts() {
    const int present = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    std::vector<int> counts;
    for (int count : {1, 2, 4, 8})
        if (count <= present) counts.push_back(count);
    if (counts.back() < std::min(8, present)) counts.push_back(std::min(8, present));
    return counts;
}

}  // namespace corvsec::bench
