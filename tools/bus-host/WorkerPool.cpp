#include "WorkerPool.h"

#include <chrono>
#include <exception>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace BusHost {
namespace {

// About as long as a wake-up through the kernel takes on a busy machine.
constexpr auto SpinTime = std::chrono::microseconds(50);

void Pause()
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

} // namespace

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
        queued.store(tasks.Size(), std::memory_order_release);
        // A spinning thread sees the task without a wake-up.
        if (spinning || sleeping == 0) {
            return true;
        }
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
        queued.store(0, std::memory_order_release);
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

bool WorkerPool::SpinForTask()
{
    const auto until = std::chrono::steady_clock::now() + SpinTime;
    do {
        for (int i = 0; i < 64; ++i) {
            if (queued.load(std::memory_order_acquire) != 0) {
                return true;
            }
            Pause();
        }
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

void WorkerPool::Run()
{
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex);
            if (tasks.Empty() && !stopping && !spinning) {
                spinning = true;
                lock.unlock();
                SpinForTask();
                lock.lock();
                // Cleared under the lock, so a post either sees it cleared
                // and wakes a sleeper, or came before and is seen below.
                spinning = false;
            }
            ++sleeping;
            wake.wait(lock, [this] { return stopping || !tasks.Empty(); });
            --sleeping;
            if (stopping) {
                return;
            }
            task = std::move(*tasks.Take());
            queued.store(tasks.Size(), std::memory_order_release);
            // Posts skipped the wake-up while this thread spun; what is left
            // goes to a sleeper.
            if (!tasks.Empty() && sleeping > 0) {
                wake.notify_one();
            }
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
