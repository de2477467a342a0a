/*
 * Collects marked connections under a mutex and wakes the sleeping loop through an eventfd. The
 * loop brackets its wait with BeforeSleep and AfterSleep, then collects the marks with Take.
 */
#include "LoopWaker.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace BusHost {

LoopWaker::LoopWaker() : fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (!fd.Valid()) {
        throw std::system_error(errno, std::generic_category(), "cannot make an eventfd");
    }
}

void LoopWaker::Notify(std::uint64_t connection)
{
    std::lock_guard lock(mutex);
    marked.insert(connection);
    // Only the first notice of a sleep writes; the later ones just add their marks.
    if (sleeping && !signalled) {
        signalled = true;
        const std::uint64_t one = 1;
        // A full counter still leaves the descriptor readable, so a failed
        // write loses nothing.
        [[maybe_unused]] const auto written = ::write(fd.Get(), &one, sizeof one);
    }
}

bool LoopWaker::BeforeSleep()
{
    std::lock_guard lock(mutex);
    // Checking and going to sleep happen under one lock, so a notice is either seen here or finds
    // sleeping set and writes.
    if (!marked.empty()) {
        return false;
    }
    sleeping = true;
    return true;
}

void LoopWaker::AfterSleep()
{
    std::lock_guard lock(mutex);
    sleeping = false;
    if (signalled) {
        // Reading resets the counter; otherwise the descriptor would stay readable.
        std::uint64_t count = 0;
        [[maybe_unused]] const auto read = ::read(fd.Get(), &count, sizeof count);
        signalled = false;
    }
}

std::unordered_set<std::uint64_t> LoopWaker::Take()
{
    std::lock_guard lock(mutex);
    return std::exchange(marked, {});
}

} // namespace BusHost
