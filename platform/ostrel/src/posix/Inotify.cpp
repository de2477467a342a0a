/*
 * Wraps the inotify and eventfd descriptors and the poll call that waits on both. A watching
 * thread adds watches, blocks in WaitForInputOrStop and then takes one batch with Read; Signal on
 * the EventFd ends that wait from another thread. Both descriptors are non-blocking, so the
 * waiting happens in poll alone.
 */
#include "Inotify.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <system_error>
#include <unistd.h>

namespace Nimbex::Utilities {

Inotify::Inotify() : fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
{
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "inotify_init1");
    }
}

Inotify::~Inotify()
{
    ::close(fd);
}

int Inotify::AddWatch(const std::string& path, std::uint32_t mask)
{
    // For a folder that is already watched, the kernel gives back the same descriptor and replaces
    // its mask.
    const int wd = ::inotify_add_watch(fd, path.c_str(), mask);
    return wd < 0 ? -errno : wd;
}

void Inotify::RemoveWatch(int wd)
{
    ::inotify_rm_watch(fd, wd);
}

int Inotify::Read(std::vector<InotifyEvent>& events)
{
    events.clear();
    // Large enough for hundreds of events; one read gives one batch.
    alignas(struct inotify_event) char buffer[64 * 1024];
    ssize_t got = 0;
    do {
        got = ::read(fd, buffer, sizeof buffer);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return errno;
    }
    // Each event is a 16-byte header followed by `len` bytes of name. For "a.txt" the name is
    // padded to 16 bytes, so the next event starts 32 bytes on.
    for (std::size_t offset = 0; offset + sizeof(struct inotify_event) <= static_cast<std::size_t>(got);) {
        struct inotify_event header {};
        std::memcpy(&header, buffer + offset, sizeof header);
        const char* name = buffer + offset + sizeof header;
        InotifyEvent event;
        event.wd = header.wd;
        event.mask = header.mask;
        event.cookie = header.cookie;
        // The name is padded with NULs up to `len`.
        event.name.assign(name, ::strnlen(name, header.len));
        events.push_back(std::move(event));
        offset += sizeof header + header.len;
    }
    return 0;
}

EventFd::EventFd() : fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

EventFd::~EventFd()
{
    ::close(fd);
}

void EventFd::Signal()
{
    // An eventfd takes writes of eight bytes, added to its counter. Nothing here reads the counter
    // back, so after one signal later waits end at once too.
    const std::uint64_t one = 1;
    ssize_t written = 0;
    do {
        written = ::write(fd, &one, sizeof one);
    } while (written < 0 && errno == EINTR);
    // EAGAIN means the counter is already at its maximum: it stays readable.
}

PollResult WaitForInputOrStop(int inputFd, int stopFd, int& error)
{
    struct pollfd fds[2] = {{stopFd, POLLIN, 0}, {inputFd, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            return PollResult::Failed;
        }
        // Errors on the stop descriptor also count as a stop.
        if (fds[0].revents != 0) {
            return PollResult::Stop;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            return PollResult::Input;
        }
        // An error or hang-up without input would make poll return at once for ever. poll sets no
        // errno for it, so EIO stands in.
        if (fds[1].revents != 0) {
            error = EIO;
            return PollResult::Failed;
        }
    }
}

} // namespace Nimbex::Utilities
