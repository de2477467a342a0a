#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Nimbex::Utilities {

// One event as the kernel reports it; `name` is empty for events on the
// watched folder itself.
struct InotifyEvent {
    int wd = -1;
    std::uint32_t mask = 0;
    std::uint32_t cookie = 0;
    std::string name;
};

// An inotify instance (non-blocking, close-on-exec). The only place that
// calls inotify.
class Inotify {
public:
    // Throws std::system_error when no instance can be made.
    Inotify();
    ~Inotify();
    Inotify(const Inotify&) = delete;
    Inotify& operator=(const Inotify&) = delete;

    // The watch descriptor, or -errno on failure.
    int AddWatch(const std::string& path, std::uint32_t mask);
    void RemoveWatch(int wd);
    // Reads what is queued now, in the kernel's order, into `events`
    // (cleared first). Returns 0, or the errno of the failed read (EAGAIN
    // when nothing is queued).
    int Read(std::vector<InotifyEvent>& events);
    int Fd() const { return fd; }

private:
    int fd = -1;
};

// A counter descriptor that a thread polls beside others to learn that it
// must stop. Signal may be called from any thread, any number of times.
class EventFd {
public:
    // Throws std::system_error when no descriptor can be made.
    EventFd();
    ~EventFd();
    EventFd(const EventFd&) = delete;
    EventFd& operator=(const EventFd&) = delete;

    void Signal();
    int Fd() const { return fd; }

private:
    int fd = -1;
};

enum class PollResult { Input, Stop, Failed };

// Waits, without a time limit, until `inputFd` has something to read or
// `stopFd` is signalled; the stop wins when both are ready. Interrupted
// waits are resumed. On Failed, `error` holds errno.
PollResult WaitForInputOrStop(int inputFd, int stopFd, int& error);

} // namespace Nimbex::Utilities
