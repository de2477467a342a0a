/*
 * Thin POSIX calls on a log descriptor; short or interrupted writes are left for the caller to
 * repeat, and results of closing and syncing are dropped.
 */
#include "BusLogFile.h"

#include <fcntl.h>
#include <unistd.h>

namespace Nimbex::Utilities::BusLogFile {

int StandardError()
{
    return STDERR_FILENO;
}

int OpenAppend(const std::string& path)
{
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

long WriteSome(int fd, const char* data, std::size_t size)
{
    return static_cast<long>(::write(fd, data, size));
}

void Close(int fd)
{
    ::close(fd);
}

void Sync(int fd)
{
    ::fdatasync(fd);
}

} // namespace Nimbex::Utilities::BusLogFile
