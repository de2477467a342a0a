/*
 * Wraps the system calls that describe files and change the process's ids. The caller's ids live
 * in three variables shared by the ownership tests, ResetProcess and BecomeCaller. ResetProcess
 * records them and then overwrites the real ids, so from then on these variables, not getuid, tell
 * who started the program. BecomeCaller uses the same values to drop the rights.
 */
#include "FileFacts.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Ostrel/Accounts.h"

namespace Elevon {

namespace Accounts = Nimbex::Utilities::Accounts;
namespace {

// Set at program start, so the ownership tests and Caller also answer correctly when ResetProcess
// has not run.
uid_t caller = ::getuid();
gid_t callerGroup = ::getgid();
bool elevated = ::getuid() != ::geteuid() || ::getgid() != ::getegid();

} // namespace

std::optional<FileFacts::Facts> FileFacts::Look(const std::string& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        return std::nullopt;
    }
    Facts facts;
    facts.regular = S_ISREG(info.st_mode);
    facts.directory = S_ISDIR(info.st_mode);
    facts.symlink = S_ISLNK(info.st_mode);
    facts.groupWritable = (info.st_mode & S_IWGRP) != 0;
    facts.othersWritable = (info.st_mode & S_IWOTH) != 0;
    facts.owner = info.st_uid;
    facts.group = info.st_gid;
    facts.links = info.st_nlink;
    return facts;
}

bool FileFacts::OwnedByRootOrMe(const Facts& facts)
{
    // The effective id is read at each call: after BecomeCaller, "me" is the caller, and
    // OwnedByCallerOnly turns false for the caller's files. Files must therefore be classified
    // before the drop.
    return facts.owner == 0 || facts.owner == ::geteuid();
}

bool FileFacts::OwnedByRootMeOrCaller(const Facts& facts)
{
    return OwnedByRootOrMe(facts) || facts.owner == caller;
}

bool FileFacts::OwnedByCallerOnly(const Facts& facts)
{
    return facts.owner == caller && !OwnedByRootOrMe(facts);
}

std::optional<std::string> FileFacts::Canonical(const std::string& path)
{
    std::array<char, PATH_MAX> buffer{};
    if (::realpath(path.c_str(), buffer.data()) == nullptr) {
        return std::nullopt;
    }
    return std::string(buffer.data());
}

std::optional<std::string> FileFacts::RunningProgram()
{
    std::array<char, PATH_MAX> buffer{};
    // readlink adds no terminating zero, so the string is built from the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (length <= 0) {
        return std::nullopt;
    }
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

std::optional<uid_t> FileFacts::UserId(const std::string& nameOrUid)
{
    // Text made only of digits is always taken as a uid, even if an account has that name. Empty
    // text goes to the name lookup.
    if (!nameOrUid.empty() && nameOrUid.find_first_not_of("0123456789") == std::string::npos) {
        // strtoull reports overflow through errno and leaves it alone on success, so an older
        // error must be cleared first.
        errno = 0;
        char* end = nullptr;
        const unsigned long long number = std::strtoull(nameOrUid.c_str(), &end, 10);
        // (uid_t)-1 means "no change" to the id calls and is nobody's uid.
        if (errno != 0 || number >= std::numeric_limits<uid_t>::max()) {
            return std::nullopt;
        }
        return static_cast<uid_t>(number);
    }
    const auto user = Accounts::UserByName(nameOrUid);
    if (!user) {
        return std::nullopt;
    }
    return static_cast<uid_t>(user->id);
}

std::string FileFacts::Folder(const std::string& path)
{
    // "/opt/x/corvisk.json" gives "/opt/x", "/corvisk.json" gives "/", and a bare "corvisk.json"
    // gives ".".
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::optional<std::string> FileFacts::ReadSmallFile(const std::string& path, std::size_t limit)
{
    // O_NOFOLLOW makes the open fail when the last part of the path is a link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string content;
    std::vector<char> chunk(65536);
    for (;;) {
        const ssize_t count = ::read(fd, chunk.data(), chunk.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // The size is tested before appending, so the content never exceeds the limit, even if the
        // file grows while it is read. A negative count is caught first, before the cast.
        if (count < 0 || content.size() + static_cast<std::size_t>(count) > limit) {
            ::close(fd);
            return std::nullopt;
        }
        if (count == 0) {
            break;
        }
        content.append(chunk.data(), static_cast<std::size_t>(count));
    }
    ::close(fd);
    return content;
}

void FileFacts::ResetProcess()
{
    // A closed standard descriptor would be given to the next file opened, which would then
    // receive the program's output. open takes the lowest free number, so it usually lands on fd
    // itself and needs no copy.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0 && null != fd) {
                ::dup2(null, fd);
                ::close(null);
            }
        }
    }
    ::umask(077);
    [[maybe_unused]] const int changed = ::chdir("/");
    ::clearenv();
    // These must be read before the calls below make the real ids equal to the effective ones.
    // Started by uid 1000 as setuid root, caller is 1000 and elevated is true, while getuid gives
    // 0 afterwards.
    caller = ::getuid();
    callerGroup = ::getgid();
    const gid_t group = ::getegid();
    const uid_t user = ::geteuid();
    elevated = caller != user || callerGroup != group;
    // Failing to drop the real ids leaves them as they were; nothing worse.
    [[maybe_unused]] const int groupSet = ::setresgid(group, group, group);
    [[maybe_unused]] const int userSet = ::setresuid(user, user, user);
}

bool FileFacts::BecomeCaller()
{
    // The group first: once the user id is dropped, it could not be changed.
    if (::setresgid(callerGroup, callerGroup, callerGroup) != 0 || ::setresuid(caller, caller, caller) != 0) {
        // The group may already be changed when the user id fails, so the process must not carry
        // on as before; RestoreItems throws.
        return false;
    }
    uid_t real = 0;
    uid_t effective = 0;
    uid_t saved = 0;
    gid_t realGroup = 0;
    gid_t effectiveGroup = 0;
    gid_t savedGroup = 0;
    // The saved ids are checked as well, because a saved id left behind would let the process take
    // the old rights back.
    return ::getresuid(&real, &effective, &saved) == 0 && ::getresgid(&realGroup, &effectiveGroup, &savedGroup) == 0 &&
           real == caller && effective == caller && saved == caller && realGroup == callerGroup &&
           effectiveGroup == callerGroup && savedGroup == callerGroup;
}

uid_t FileFacts::Caller()
{
    return caller;
}

bool FileFacts::Elevated()
{
    return elevated;
}

} // namespace Elevon
