/*
 * Exercises a timer that runs an action on its own thread: starting, stopping, restarting,
 * throwing actions and destruction. RunCounter lets a test wait for runs instead of sleeping, and
 * Latch holds an action at a known point. In each test the objects an action captures are declared
 * before the timer, so they are destroyed after it and outlive its thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include "Ostrel/TimerThread.h"

using Nimbex::Utilities::TimerThread;
using namespace std::chrono_literals;

namespace {

// Counts runs and lets a test wait, with a deadline, for a number of them.
class RunCounter {
public:
    void Count()
    {
        std::lock_guard lock(mutex);
        ++runs;
        changed.notify_all();
    }
    // Returns false if the limit passes first, so a timer that has stalled fails the test instead
    // of hanging it.
    bool WaitFor(int wanted, std::chrono::milliseconds limit = 5s)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return runs >= wanted; });
    }
    int Runs()
    {
        std::lock_guard lock(mutex);
        return runs;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int runs = 0;
};

// A one-shot gate that the action waits at.
class Latch {
public:
    void Open()
    {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    void Wait()
    {
        std::unique_lock lock(mutex);
        // The predicate covers an Open that came before this Wait, and spurious wakeups too.
        changed.wait(lock, [&] { return open; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
};

TEST(ATimerThread, RunsItsActionRepeatedlyWithoutOverlapEvenWhenStartedTwice)
{
    RunCounter counter;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    TimerThread timer(
        [&] {
            // fetch_add gives the value before the addition, so anything but 0 means that another
            // run is still inside.
            if (inside.fetch_add(1) != 0) {
                overlapped = true;
            }
            counter.Count();
            inside.fetch_sub(1);
        },
        5);
    timer.Start();
    timer.Start();
    EXPECT_TRUE(counter.WaitFor(5));
    timer.Stop();
    EXPECT_FALSE(overlapped);
}

TEST(ATimerThread, StopReturnsOnlyAfterTheRunningActionHasFinished)
{
    Latch entered;
    Latch release;
    std::atomic<bool> finished{false};
    TimerThread timer(
        [&] {
            // The timer may fire again before Stop takes hold; those later runs return at once.
            if (finished) {
                return;
            }
            entered.Open();
            release.Wait();
            finished = true;
        },
        1);
    timer.Start();
    // Stop must be called while the action is known to be running, not before its first run.
    entered.Wait();
    auto stopping = std::async(std::launch::async, [&] {
        timer.Stop();
        return finished.load();
    });
    // This has to stay an EXPECT: leaving the test here would keep the latch shut, and the action
    // and the pending Stop would wait for ever.
    EXPECT_EQ(stopping.wait_for(50ms), std::future_status::timeout) << "Stop returned while the action ran";
    release.Open();
    EXPECT_TRUE(stopping.get()) << "Stop returned before the action finished";
}

TEST(ATimerThread, GoesOnAfterTheActionThrows)
{
    RunCounter counter;
    TimerThread timer(
        [&] {
            counter.Count();
            // Odd runs throw a standard exception and even runs an int, so reaching four runs
            // takes surviving both kinds.
            if (counter.Runs() % 2 == 1) {
                throw std::runtime_error("run failed");
            }
            throw 42; // not even a standard exception
        },
        1);
    timer.Start();
    EXPECT_TRUE(counter.WaitFor(4));
}

TEST(ATimerThread, StopsSafelyBeforeStartTwiceAndFromItsDestructor)
{
    RunCounter counter;
    {
        TimerThread neverStarted([&] { counter.Count(); }, 1);
        neverStarted.Stop();
        neverStarted.Stop();
    }
    {
        TimerThread stoppedTwice([&] { counter.Count(); }, 1);
        stoppedTwice.Start();
        stoppedTwice.Stop();
        stoppedTwice.Stop();
    }
    {
        TimerThread destroyedRunning([&] { counter.Count(); }, 1);
        destroyedRunning.Start();
        // Waiting for one run makes sure that the destructor meets a timer already at work.
        EXPECT_TRUE(counter.WaitFor(1));
    }
}

TEST(ATimerThread, RunsAgainWhenStartedAfterStop)
{
    RunCounter counter;
    TimerThread timer([&] { counter.Count(); }, 1);
    timer.Start();
    ASSERT_TRUE(counter.WaitFor(1));
    timer.Stop();
    // Read after Stop, when no run can be in progress, so the runs waited for below must come from
    // the second start.
    const int before = counter.Runs();
    timer.Start();
    EXPECT_TRUE(counter.WaitFor(before + 2));
}

TEST(ATimerThread, StopsAtOnceDuringALongIntervalWithoutHavingRun)
{
    RunCounter counter;
    // The interval is an hour in milliseconds, so a Stop that waited it out would be plain to see,
    // and no run may come before it has passed.
    TimerThread timer([&] { counter.Count(); }, 60 * 60 * 1000);
    timer.Start();
    timer.Stop();
    EXPECT_EQ(counter.Runs(), 0);
}

} // namespace
