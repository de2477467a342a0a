#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "UniqueFd.h"

namespace BusHost {

// Tells the I/O loop, from any thread, that connections need its attention
// (output queued, a command finished). Readable through an eventfd, which is
// written only while the loop sleeps: a busy loop picks the marks up before
// it sleeps again, without a system call per notice.
// Throws std::system_error when the eventfd cannot be made.
class LoopWaker {
public:
    LoopWaker();
    int Fd() const { return fd.Get(); }
    // Any thread: marks the connection and wakes the loop if it sleeps.
    void Notify(std::uint64_t connection);
    // Loop thread, before it waits: false when marks are waiting already
    // (the loop should not sleep); otherwise later notices wake it.
    bool BeforeSleep();
    // Loop thread, after its wait: later notices find it awake.
    void AfterSleep();
    // Loop thread: the connections marked since the last call.
    std::unordered_set<std::uint64_t> Take();

private:
    UniqueFd fd;
    std::mutex mutex;
    std::unordered_set<std::uint64_t> marked;
    bool sleeping = false;
    bool signalled = false; // the eventfd holds a count not yet read
};

} // namespace BusHost
