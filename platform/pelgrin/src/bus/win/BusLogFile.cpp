// The log's descriptor on Windows: the C runtime's descriptors over the file,
// opened for appending with the wide path; _commit is FlushFileBuffers.

#include "BusLogFile.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>
#include <stdexcept>

#include "Ostrel/Text.h"

namespace Nimbex::Utilities::BusLogFile {

int StandardError()
{
    return _fileno(stderr);
}

int OpenAppend(const std::string& path)
{
    std::wstring wide;
    try {
        wide = Text::FromUtf8(path);
    } catch (const std::invalid_argument&) {
        throw std::runtime_error("cannot open log file " + path + ": the name is not UTF-8");
    }
    return ::_wopen(wide.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

// _write takes an unsigned int count: a larger write goes in pieces of 1 GiB.
long WriteSome(int fd, const char* data, std::size_t size)
{
    const unsigned int chunk = size > 1U << 30 ? 1U << 30 : static_cast<unsigned int>(size);
    return ::_write(fd, data, chunk);
}

void Close(int fd)
{
    ::_close(fd);
}

void Sync(int fd)
{
    ::_commit(fd);
}

} // namespace Nimbex::Utilities::BusLogFile
