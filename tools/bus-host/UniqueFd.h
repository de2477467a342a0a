/*
 * Ties a descriptor to an object's lifetime: a move hands the number over and leaves -1 behind, so
 * one object at a time is responsible for closing it.
 */
#pragma once

#include <unistd.h>

#include <utility>

namespace BusHost {

// Owns one file descriptor and closes it once.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) {
            Reset(std::exchange(other.fd, -1));
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Reset(); }

    int Get() const { return fd; }
    bool Valid() const { return fd >= 0; }
    void Reset(int newFd = -1)
    {
        // Any negative number counts as empty, so destroying a moved-from object closes nothing.
        if (fd >= 0) {
            ::close(fd);
        }
        fd = newFd;
    }

private:
    int fd = -1;
};

} // namespace BusHost
