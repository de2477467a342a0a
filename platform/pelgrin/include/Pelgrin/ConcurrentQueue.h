#pragma once

#include <utility>

#include <tbb/concurrent_queue.h>

namespace Nimbex::Utilities {

// A first-in first-out queue that any number of threads may push to and pop
// from at once, without a lock of the caller's. The platform's concurrency
// runtime holds it (oneTBB here), so that code above the companion libraries
// names no runtime of its own.
template <typename T> class ConcurrentQueue {
public:
    void Push(const T& value) { queue.push(value); }
    void Push(T&& value) { queue.push(std::move(value)); }

    // Moves the oldest element into `value` and gives true; false, with
    // `value` untouched, when the queue is empty.
    bool TryPop(T& value) { return queue.try_pop(value); }

private:
    tbb::concurrent_queue<T> queue;
};

} // namespace Nimbex::Utilities
