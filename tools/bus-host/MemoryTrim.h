#pragma once

#include <cstddef>

namespace BusHost {

// Gives the heap's free pages back to the system once enough has been
// written since the last time: large replies leave freed pages behind in
// the workers' heaps, which glibc keeps unless asked. Loop thread only.
class MemoryTrim {
public:
    explicit MemoryTrim(std::size_t afterBytes) : afterBytes(afterBytes) {}

    void Sent(std::size_t bytes) { sinceTrim += bytes; }
    // Trims when enough was sent since the last trim; true when it did.
    bool WhenDue();

private:
    const std::size_t afterBytes;
    std::size_t sinceTrim = 0;
};

} // namespace BusHost
