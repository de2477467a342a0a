// The log sink on Windows: the C runtime's descriptors over the file, opened
// for appending with the wide path; _commit is FlushFileBuffers.

#include "BusLogSink.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "Ostrel/Text.h"

namespace Nimbex::Utilities {

// The descriptor is borrowed: neither the destructor nor Sync touches standard error.
BusLogSink::BusLogSink() : fd(_fileno(stderr)), owned(false) {}

BusLogSink::BusLogSink(const std::string& path) : fd(-1), owned(true)
{
    std::wstring wide;
    try {
        wide = Text::FromUtf8(path);
    } catch (const std::invalid_argument&) {
        throw std::runtime_error("cannot open log file " + path + ": the name is not UTF-8");
    }
    // Binary mode keeps line ends as given, and child processes do not inherit the descriptor.
    fd = ::_wopen(wide.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    // Throwing here means the destructor never runs, so no invalid descriptor is closed.
    if (fd < 0)
        throw std::runtime_error("cannot open log file " + path + ": " + std::strerror(errno));
}

BusLogSink::~BusLogSink()
{
    if (owned)
        ::_close(fd);
}

bool BusLogSink::Write(const std::string& line)
{
    // Held for the whole loop, so lines from several threads do not mix when one needs several
    // writes.
    std::lock_guard lock(mutex);
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        // The count must fit _write's parameter and its int result: 2.5 GiB goes as 1, 1 and 0.5
        // GiB if each write is complete.
        const unsigned int chunk = left > 1U << 30 ? 1U << 30 : static_cast<unsigned int>(left);
        const int written = ::_write(fd, data, chunk);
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
        ::_commit(fd);
}

} // namespace Nimbex::Utilities
