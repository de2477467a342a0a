/*
 * Writes log lines to a descriptor that is either borrowed standard error or a file the sink
 * opened and closes itself.
 */
#include "BusLogSink.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "BusLogFile.h"

namespace Nimbex::Utilities {

BusLogSink::BusLogSink() : fd(BusLogFile::StandardError()), owned(false) {}

BusLogSink::BusLogSink(const std::string& path) : fd(BusLogFile::OpenAppend(path)), owned(true)
{
    if (fd < 0)
        throw std::runtime_error("cannot open log file " + path + ": " + std::strerror(errno));
}

BusLogSink::~BusLogSink()
{
    if (owned)
        BusLogFile::Close(fd);
}

bool BusLogSink::Write(const std::string& line)
{
    // Held across the whole loop, since a line may take several writes and another thread's line
    // must not land between them.
    std::lock_guard lock(mutex);
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const long written = BusLogFile::WriteSome(fd, data, left);
        if (written < 0) {
            // Interrupted before any byte went out, so the same bytes are tried again.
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
        BusLogFile::Sync(fd);
}

} // namespace Nimbex::Utilities
