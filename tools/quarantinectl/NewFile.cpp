/*
 * Writes a file into a folder so that its final name appears only once the content is complete:
 * the constructor opens the folder and creates a randomly named temporary file, Write appends to
 * it, and Commit syncs it and moves it into place. Names are resolved against the open directory
 * descriptor, so the work stays in the same folder even if its path is renamed meanwhile. fd also
 * carries the state: while it is open the destructor removes the temporary file, and -1 means
 * committed, so Write belongs before Commit.
 */
#include "NewFile.h"

#include "Pelgrin/QuaFileCrypto.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QuarantineCtl {
namespace {

std::string Reason()
{
    return std::strerror(errno);
}

} // namespace

bool IsPlainFileName(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

NewFile::NewFile(const std::string& folder) : folder(folder)
{
    directory = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) {
        throw std::runtime_error("cannot open the folder " + folder + ": " + Reason());
    }
    std::random_device random;
    // O_EXCL refuses a name that is taken, and only that error (EEXIST) is worth another random
    // name; any other ends the loop at once.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = ".quarantinectl-" + std::to_string(random()) + ".part";
        fd = ::openat(directory, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        // The reason is taken first because close may change errno. The destructor does not run
        // after a throwing constructor, so the directory is closed here.
        const std::string reason = Reason();
        ::close(directory);
        throw std::runtime_error("cannot write into " + folder + ": " + reason);
    }
}

NewFile::~NewFile()
{
    if (fd >= 0) {
        ::close(fd);
        ::unlinkat(directory, temporary.c_str(), 0);
    }
    ::close(directory);
}

void NewFile::Write(const std::uint8_t* data, std::size_t size)
{
    // write may accept only a part: if 4096 of 10000 bytes go out, the next round offers the
    // remaining 5904.
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            throw std::runtime_error("cannot write into " + folder + ": " + Reason());
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
}

void NewFile::Commit(const std::string& name, unsigned mode)
{
    if (!IsPlainFileName(name)) {
        throw std::runtime_error("'" + name + "' cannot be a file name in " + folder);
    }
    // Synced before the rename, so that the final name does not appear ahead of its data. A
    // failure here or below leaves fd open, and the destructor then removes the temporary file.
    if (::fchmod(fd, mode & 0777) != 0 || ::fsync(fd) != 0) {
        throw std::runtime_error("cannot write " + folder + "/" + name + ": " + Reason());
    }
    int renamed = ::renameat2(directory, temporary.c_str(), directory, name.c_str(), RENAME_NOREPLACE);
    if (renamed != 0 && errno == EINVAL) {
        // A file system without the no-replace rename: a hard link fails as well when the name is taken.
        renamed = ::linkat(directory, temporary.c_str(), directory, name.c_str(), 0);
        if (renamed == 0) {
            ::unlinkat(directory, temporary.c_str(), 0);
        }
    }
    if (renamed != 0) {
        const std::string reason = errno == EEXIST ? "it exists already" : Reason();
        throw std::runtime_error("cannot write " + folder + "/" + name + ": " + reason);
    }
    ::close(fd);
    fd = -1;
}

std::optional<NewFile::Content> NewFile::ReadBack(const std::string& name) const
{
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the fstat check
    // then turns away what is not a regular file.
    const int file = ::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) {
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(file);
        return std::nullopt;
    }
    Nimbex::Utilities::QuaFileCrypto::Sha256 digest;
    Content content;
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t got = ::read(file, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            ::close(file);
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        digest.Update(buffer, static_cast<std::size_t>(got));
        content.size += static_cast<std::uint64_t>(got);
    }
    ::close(file);
    content.sha256 = Nimbex::Utilities::QuaFileCrypto::Hex(digest.Final());
    return content;
}

} // namespace QuarantineCtl
