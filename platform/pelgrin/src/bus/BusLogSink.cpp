#include "BusLogSink.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <unistd.h>

namespace Nimbex::Utilities {

BusLogSink::BusLogSink() : fd(STDERR_FILENO), owned(false) {}

BusLogSink::BusLogSink(const std::string& path)
    : fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)), owned(true)
{
    if (fd < 0)
        throw std::runtime_error("cannot open log file " + path + ": " + std::strerror(errno));
}

BusLogSink::~BusLogSink()
{
    if (owned)
        ::close(fd);
}

bool BusLogSink::Write(const std::string& line)
{
    std::lock_guard lock(mutex);
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return true;
}

void BusLogSink::Sync()
{
    std::lock_guard lock(mutex);
    if (owned)
        ::fdatasync(fd);
}

} // namespace Nimbex::Utilities
