// The restore check: what a restore would find at an item's original path,
// found without changing anything.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "QuaFileSystem.h"
#include "Restore.h"
#include "RestoreParts.h"

namespace Nimbex::Utilities::Restore {

namespace fs = QuaFileSystem;
using namespace Parts;

Check CheckItem(const QuaFileFormat::Record& record)
{
    const std::string& target = record.fields.originalPath;
    std::vector<std::string> parts;
    try {
        parts = SplitAbsolute(target);
    } catch (const std::runtime_error& failure) {
        return {Check::State::Blocked, failure.what()};
    }
    int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) {
        return {Check::State::Unchecked, ErrnoText("cannot open", "/", errno)};
    }
    fs::UniqueFd current(root);
    // The folder a restore would write in (or make the first missing folder
    // in) must let this process write; root may write anywhere.
    const auto writable = [&](const std::string& folderShown) -> Check {
        if (::faccessat(current.Get(), ".", W_OK | X_OK, AT_EACCESS) == 0) {
            return {Check::State::Restorable, {}};
        }
        return {Check::State::Unchecked, "cannot restore to \"" + target + "\": no right to write in \"" + folderShown +
                                             "\" (" + std::strerror(errno) + ")"};
    };
    std::string walked;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string shownFolder = walked.empty() ? "/" : walked;
        const int fd = ::openat(current.Get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            const int error = errno;
            if (error == ENOENT) {
                return writable(shownFolder);
            }
            if (error == ELOOP || error == ENOTDIR) {
                return {Check::State::Blocked, "cannot restore to \"" + target + "\": \"" + parts[i] +
                                                   "\" is a symbolic link or not a folder"};
            }
            return {error == EACCES ? Check::State::Unchecked : Check::State::Blocked,
                    ErrnoText("cannot open a folder of", target, error)};
        }
        current = fs::UniqueFd(fd);
        walked += "/" + parts[i];
    }
    struct stat st {};
    int error = 0;
    if (fs::StatAt(current.Get(), parts.back(), st, error)) {
        if (HoldsTheContent(current.Get(), parts.back(), st, record, false)) {
            return {Check::State::AlreadyThere, {}};
        }
        return {Check::State::Blocked, "cannot restore to \"" + target + "\": something is already there"};
    }
    if (error != ENOENT) {
        return {error == EACCES ? Check::State::Unchecked : Check::State::Blocked,
                ErrnoText("cannot restore to", target, error)};
    }
    return writable(walked.empty() ? "/" : walked);
}

} // namespace Nimbex::Utilities::Restore
