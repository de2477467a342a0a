#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace BusHost {

// A fixed number of threads that run posted tasks in order of posting,
// several at once. A task that throws is caught and reported to the error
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
    bool Post(std::function<void()> task);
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
    std::deque<std::function<void()>> tasks;
    bool stopping = false;
    std::vector<std::thread> threads;
};

} // namespace BusHost
