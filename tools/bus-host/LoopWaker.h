#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_set>

#include "UniqueFd.h"

namespace BusHost {

// Tells the I/O loop, from any thread, that connections need its attention
// (output queued, a command finished). Readable through an eventfd.
// Throws std::system_error when the eventfd cannot be made.
class LoopWaker {
public:
    LoopWaker();
    int Fd() const { return fd.Get(); }
    // Any thread: marks the connection and wakes the loop.
    void Notify(std::uint64_t connection);
    // Loop thread: the connections marked since the last call.
    std::unordered_set<std::uint64_t> Take();

private:
    UniqueFd fd;
    std::mutex mutex;
    std::unordered_set<std::uint64_t> marked;
};

} // namespace BusHost
