#include "WorkerPool.h"

#include <exception>

namespace BusHost {

WorkerPool::WorkerPool(unsigned int count, ErrorCallback onError) : onError(std::move(onError))
{
    if (count == 0) {
        count = 1;
    }
    threads.reserve(count);
    for (unsigned int i = 0; i < count; ++i) {
        threads.emplace_back([this] { Run(); });
    }
}

WorkerPool::~WorkerPool()
{
    Stop();
}

bool WorkerPool::Post(FairQueue::Owner owner, std::function<void()> task)
{
    {
        std::lock_guard lock(mutex);
        if (stopping) {
            return false;
        }
        tasks.Push(owner, std::move(task));
    }
    wake.notify_one();
    return true;
}

void WorkerPool::Stop()
{
    {
        std::lock_guard lock(mutex);
        stopping = true;
        tasks.Clear();
    }
    wake.notify_all();
    for (auto& thread : threads) {
        if (thread.joinable()) {
            thread.join();
        }
    }
}

void WorkerPool::Report(const char* what) noexcept
{
    try {
        if (onError) {
            onError(what);
        }
    } catch (...) {
        // The report itself failed; the worker goes on.
    }
}

void WorkerPool::Run()
{
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex);
            wake.wait(lock, [this] { return stopping || !tasks.Empty(); });
            if (stopping) {
                return;
            }
            task = std::move(*tasks.Take());
        }
        try {
            task();
        } catch (const std::exception& error) {
            Report(error.what());
        } catch (...) {
            Report("unknown exception");
        }
    }
}

} // namespace BusHost
