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
// slept gained no row of the host's benchmarks 15% (at most 9%, getfilecount
// p50 under 16 clients) and cost the 16-client p99 on 2 CPUs 20%.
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
