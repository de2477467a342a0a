/*
 * Builds the text under a unique temporary name and moves it over the target only once every byte
 * is written and the descriptor is closed.
 */
#include "UrlFile.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QuarantineWeb {

void WritePrivateFile(const std::string& file, const std::string& text)
{
    // mkstemp puts the name it picks into the six X. The same directory keeps the rename inside
    // one file system, where it is atomic.
    std::string temporary = file + ".XXXXXX";
    const int fd = ::mkstemp(temporary.data()); // 0600 whatever the umask
    auto fail = [&](const char* what) {
        // Saved first, since unlink may change errno.
        const int error = errno;
        ::unlink(temporary.c_str());
        throw std::system_error(error, std::generic_category(), std::string(what) + " " + file);
    };
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "cannot create a file beside " + file);
    }
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            ::close(fd);
            fail("cannot write");
        }
        // write may take only part of the text; the next round sends the rest.
        written += static_cast<std::size_t>(count);
    }
    if (::fchmod(fd, 0600) != 0 || ::close(fd) != 0) {
        fail("cannot finish");
    }
    if (::rename(temporary.c_str(), file.c_str()) != 0) {
        fail("cannot rename a temporary file onto");
    }
}

} // namespace QuarantineWeb
