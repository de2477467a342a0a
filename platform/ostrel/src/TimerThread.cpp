#include "Ostrel/TimerThread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace Nimbex::Utilities {

// What one run of the timer's thread shares with its owner. Each Start makes
// a new one and the thread holds a share of it, so that a thread left to end
// on its own (see Stop) neither outlives it nor sees a later Start.
struct TimerShared {
    std::shared_ptr<const std::function<void()>> action;
    std::chrono::milliseconds interval{0};
    std::mutex mutex;
    std::condition_variable wake;
    bool stopRequested = false;
};

struct TimerThread::Impl {
    std::shared_ptr<const std::function<void()>> action;
    std::chrono::milliseconds interval{0};
    std::shared_ptr<TimerShared> shared;
    std::mutex control; // serialises Start and Stop
    std::thread thread;
};

namespace {

// The interval is counted from the end of a run, so runs never overlap and a
// slow run does not cause a burst of catch-up runs.
void RunTimer(const std::shared_ptr<TimerShared>& shared)
{
    std::unique_lock lock(shared->mutex);
    for (;;) {
        const auto due = std::chrono::steady_clock::now() + shared->interval;
        if (shared->wake.wait_until(lock, due, [&] { return shared->stopRequested; })) {
            return;
        }
        lock.unlock();
        try {
            (*shared->action)();
        } catch (...) {
            // Nothing to report to: the timer goes on with the next run.
        }
        lock.lock();
    }
}

} // namespace

TimerThread::TimerThread(std::function<void()> action, unsigned int intervalMilliseconds)
    : impl(std::make_unique<Impl>())
{
    impl->action = std::make_shared<const std::function<void()>>(std::move(action));
    impl->interval = std::chrono::milliseconds(intervalMilliseconds);
}

TimerThread::~TimerThread()
{
    Stop();
}

void TimerThread::Start()
{
    std::lock_guard control(impl->control);
    if (impl->thread.joinable()) {
        return;
    }
    auto shared = std::make_shared<TimerShared>();
    shared->action = impl->action;
    shared->interval = impl->interval;
    impl->shared = shared;
    impl->thread = std::thread([shared = std::move(shared)] {
        try {
            RunTimer(shared);
        } catch (...) {
            // A failure of the wait itself ends the timer; nothing may leave
            // the thread.
        }
    });
}

// Called from within the action (which the header rules out) the thread
// cannot join itself: it is then told to stop and left to end on its own.
void TimerThread::Stop()
{
    std::lock_guard control(impl->control);
    if (!impl->thread.joinable()) {
        return;
    }
    {
        std::lock_guard lock(impl->shared->mutex);
        impl->shared->stopRequested = true;
    }
    impl->shared->wake.notify_all();
    if (impl->thread.get_id() == std::this_thread::get_id()) {
        impl->thread.detach();
        return;
    }
    impl->thread.join();
}

} // namespace Nimbex::Utilities
