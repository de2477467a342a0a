// The settings' files on POSIX (see SettingsFiles.h).

#include "SettingsFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace Nimbex::Utilities::SettingsFiles {

namespace fs = std::filesystem;

namespace {

// Gives the settings code its POSIX file access: a stat lookup, a bounded read, an atomic
// replacement and the running program's path. WriteAtomically builds this writer on the stack and
// calls Commit once, since Commit closes the descriptor. The constructor creates the temporary
// file, Commit fills it and renames it onto the target, and the destructor cleans up whatever an
// exception left behind. Lookups and reads keep no state between calls.
class AtomicFileWriter {
public:
    AtomicFileWriter(const std::string& target, const std::string& label) : target(target), label(label)
    {
        const fs::path folder = fs::path(target).parent_path();
        // The temporary sits in the target's own folder because rename cannot cross file systems.
        // For "conf/a" the template is "conf/a.XXXXXX", for a bare "a" it is "./a.XXXXXX".
        temporary = (folder.empty() ? fs::path(".") : folder) / (fs::path(target).filename().string() + ".XXXXXX");
        tempName = temporary.string();
        // mkstemp replaces the X's in place, so from here tempName holds the real name while
        // temporary keeps the template.
        fd = ::mkstemp(tempName.data());
        if (fd < 0)
            Fail("cannot create a temporary file");
    }
    ~AtomicFileWriter()
    {
        if (fd >= 0)
            ::close(fd);
        if (!committed)
            ::unlink(tempName.c_str());
    }
    AtomicFileWriter(const AtomicFileWriter&) = delete;
    AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

    // With an owner, the new file gets that owner and group before its
    // content goes in.
    void Commit(const std::string& content, mode_t mode,
                const std::optional<std::pair<std::uint32_t, std::uint32_t>>& owner)
    {
        if (owner && ::fchown(fd, owner->first, owner->second) != 0)
            Fail("cannot keep the owner and group of");
        // The mode comes after the owner because a change of owner can clear the set-user-ID and
        // set-group-ID bits.
        if (::fchmod(fd, mode) != 0)
            Fail("cannot set the mode of");
        const char* data = content.data();
        std::size_t left = content.size();
        while (left > 0) {
            const ssize_t written = ::write(fd, data, left);
            if (written < 0) {
                if (errno == EINTR)
                    continue;
                Fail("cannot write");
            }
            // A write may take only part of the data: with 10 bytes left and 4 written, the next
            // round starts 4 bytes on with 6 left.
            data += written;
            left -= static_cast<std::size_t>(written);
        }
        // Flushed before the rename, so that a crash cannot leave the target's name on content
        // that never reached the disk.
        if (::fsync(fd) != 0)
            Fail("cannot flush");
        const int closing = fd;
        // Cleared before closing, so that the destructor does not close the same number again when
        // close fails.
        fd = -1;
        if (::close(closing) != 0)
            Fail("cannot close");
        if (::rename(tempName.c_str(), target.c_str()) != 0)
            Fail("cannot rename the temporary file onto");
        committed = true;
        // Make the rename itself durable; a failure here loses nothing.
        const std::string folder = fs::path(target).parent_path().string();
        const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            ::fsync(dir);
            ::close(dir);
        }
    }

private:
    [[noreturn]] void Fail(const char* what) const
    {
        throw std::runtime_error(label + " " + target + ": " + what + " it: " + std::strerror(errno));
    }

    std::string target;
    std::string label;
    fs::path temporary;
    std::string tempName;
    int fd = -1;
    bool committed = false;
};

} // namespace

bool Look(const std::string& name, Facts& facts, int& error)
{
    struct stat info {};
    if (::stat(name.c_str(), &info) != 0) {
        error = errno;
        return false;
    }
    facts.owner = info.st_uid;
    facts.group = info.st_gid;
    // Drops the file type bits: 0100644 becomes 0644.
    facts.mode = info.st_mode & 07777;
    error = 0;
    return true;
}

void WriteAtomically(const std::string& target, const std::string& label, const std::string& content,
                     std::uint32_t mode, const std::optional<std::pair<std::uint32_t, std::uint32_t>>& owner)
{
    AtomicFileWriter writer(target, label);
    writer.Commit(content, static_cast<mode_t>(mode), owner);
}

bool ReadSmall(const std::string& name, std::size_t limit, std::string& content,
               const std::function<void(const std::string&)>& fail)
{
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file returns before content is cleared, so the caller's string stays as it
        // was.
        if (errno == ENOENT)
            return false;
        fail(std::string("cannot open it: ") + std::strerror(errno));
        throw std::runtime_error("cannot open " + name);
    }
    content.clear();
    char chunk[1024];
    ssize_t count = 0;
    // The size is checked only between chunks: with a limit of 2000, a longer file can stop at
    // 2048 bytes. A result larger than limit therefore means the file exceeds it.
    while (content.size() <= limit && (count = ::read(fd, chunk, sizeof chunk)) != 0) {
        if (count < 0) {
            if (errno == EINTR)
                continue;
            // Saved first because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            fail(std::string("cannot read it: ") + std::strerror(error));
            throw std::runtime_error("cannot read " + name);
        }
        content.append(chunk, static_cast<std::size_t>(count));
    }
    ::close(fd);
    return true;
}

fs::path ProgramFile(std::error_code& error)
{
    return fs::read_symlink("/proc/self/exe", error);
}

} // namespace Nimbex::Utilities::SettingsFiles
