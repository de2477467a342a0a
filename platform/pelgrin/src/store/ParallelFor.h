#pragma once

// Runs the store's independent per-item work on several threads: reading the
// folder's items on a refresh, scanning and flushing them on a rescan.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace Nimbex::Utilities::Parallel {

// The CPUs this process may run on.
unsigned UsableCpus();

// Runs work(0) to work(count - 1) on up to `most` threads that take chunks
// of the range. The first error any of them meets is raised once all have
// ended.
template <class Work> void ForEachOnThreads(std::size_t count, std::size_t most, std::size_t chunk, Work work)
{
    const std::size_t Chunk = chunk;
    const std::size_t threads = std::min<std::size_t>(most, (count + Chunk - 1) / Chunk);
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failureMutex;
    auto run = [&] {
        try {
            for (std::size_t begin = next.fetch_add(Chunk); begin < count; begin = next.fetch_add(Chunk)) {
                for (std::size_t i = begin; i < std::min(count, begin + Chunk); ++i) {
                    work(i);
                }
            }
        } catch (...) {
            std::lock_guard lock(failureMutex);
            if (!failure) {
                failure = std::current_exception();
            }
            next = count;
        }
    };
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) {
        helpers.emplace_back(run);
    }
    run();
    helpers.clear();
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// The same on no more threads than the CPUs this process may use (and 8),
// for work that computes.
template <class Work> void ForEachInParallel(std::size_t count, Work work, std::size_t chunk = 256)
{
    ForEachOnThreads(count, std::min<std::size_t>(UsableCpus(), 8), chunk, work);
}

} // namespace Nimbex::Utilities::Parallel
