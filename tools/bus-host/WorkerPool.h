#pragma once

#include <atomic>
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
// callback; no exception leaves a worker thread.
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
    // Waits a short while for a task without sleeping; true when one came.
    bool SpinForTask();
    void Report(const char* what) noexcept;

    ErrorCallback onError;
    std::mutex mutex;
    std::condition_variable wake;
    FairQueue tasks;
    std::atomic<std::size_t> queued{0};
    // One idle thread at a time watches the queue for a moment before it
    // sleeps; a task posted meanwhile needs no wake-up call, which costs far
    // more than the task when commands are small and come close together.
    bool spinning = false;
    unsigned int sleeping = 0;
    bool stopping = false;
    std::vector<std::thread> threads;
};

} // namespace BusHost
