#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "FairQueue.h"

namespace BusHost {

// A fixed number of threads that run posted tasks, several at once. The
// clients take turns (FairQueue): a free thread takes the next task of the
// next client in turn, and each connection's tasks start in the order they
// were posted. A task that throws is caught and reported to the error
// callback; no exception leaves a worker thread. Idle threads sleep on a
// condition variable: an idle thread that watched the queue 50 us before it
// slept, beside the I/O loop's own poll, changed getfilecount's p50 under 16
// clients by 4% (0.022 against 0.023 ms) and made a page of 50's p99 on 2
// CPUs 4% slower (1.75 against 1.68 ms) (scripts/bench-ab, builds taking
// turns, medians).
class WorkerPool {
public:
    using ErrorCallback = std::function<void(const char* what)>;

    // Starts the threads (at least one).
    WorkerPool(unsigned int threads, ErrorCallback onError);
    // Stops the pool.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues a task; false (task dropped) once Stop has begun.
    bool Post(FairQueue::Owner owner, std::function<void()> task);
    // Drops the tasks not yet begun, waits for the running ones and joins the
    // threads. Safe twice; not from within a task.
    void Stop();
    unsigned int Size() const { return static_cast<unsigned int>(threads.size()); }

private:
    void Run();
    void Report(const char* what) noexcept;

    ErrorCallback onError;
    std::mutex mutex;
    std::condition_variable wake;
    FairQueue tasks;
    bool stopping = false;
    std::vector<std::thread> threads;
};

} // namespace BusHost
