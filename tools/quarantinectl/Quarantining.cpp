/*
 * Settles which folder quarantined files go into, creates it with mode 0700 when it is missing,
 * and shortens the writer's error texts for display. The functions share no state. Making the
 * folder reports failure as text instead of throwing, so an empty result means the folder is
 * there.
 */
#include "Quarantining.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Ostrel/Text.h"
#include "Session.h"

namespace QuarantineCtl {

std::string QuarantineFolderOf(const Invocation& invocation)
{
    if (invocation.quarantineDirectory) {
        return std::filesystem::absolute(*invocation.quarantineDirectory).lexically_normal().string();
    }
    return Nimbex::Utilities::Text::ToUtf8(LoadSettings(invocation.global).quarantineDirectory);
}

std::string MakeQuarantineFolder(const std::string& folder)
{
    std::error_code error;
    if (std::filesystem::is_directory(folder, error)) {
        return {};
    }
    std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), error);
    if (error) {
        return error.message();
    }
    if (::mkdir(folder.c_str(), 0700) != 0) {
        const int reason = errno;
        // Another process may make the folder between the check above and mkdir. EEXIST with a
        // directory in place then counts as success, and the mode its maker gave it is left alone.
        return reason == EEXIST && std::filesystem::is_directory(folder, error) ? std::string() : std::strerror(reason);
    }
    // mkdir applied the umask; set the mode through the folder just made, not by name again.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || ::fchmod(fd, 0700) != 0) {
        const std::string reason = std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return reason;
    }
    ::close(fd);
    return {};
}

std::string ReasonWithoutPath(std::string reason, const std::string& path)
{
    const std::string lead = "cannot quarantine \"" + path + "\": ";
    if (reason.starts_with(lead)) {
        return reason.substr(lead.size());
    }
    // The 3 covers the space and both quotes: with path /a/b, 'cannot open "/a/b": denied' loses 7
    // characters and becomes 'cannot open: denied'.
    if (const auto at = reason.find(" \"" + path + "\""); at != std::string::npos) {
        reason.erase(at, path.size() + 3);
    }
    return reason;
}

} // namespace QuarantineCtl
