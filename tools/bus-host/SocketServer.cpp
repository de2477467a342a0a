#include "SocketServer.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "Ostrel/Accounts.h"

namespace BusHost {

namespace Accounts = Nimbex::Utilities::Accounts;

namespace {

std::string Reason(int error)
{
    return std::strerror(error);
}

[[noreturn]] void Fail(const std::string& path, const std::string& why)
{
    throw SocketError("cannot listen on '" + path + "': " + why);
}

sockaddr_un AddressOf(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The size test keeps one byte for the terminating zero, which the zeroed address supplies:
    // with Linux's 108-byte sun_path the longest path is 107 bytes. An embedded zero byte is
    // refused because it would cut the path short.
    if (path.empty() || path.size() >= sizeof address.sun_path || path.find('\0') != std::string::npos) {
        Fail(path, "the path is empty or longer than " + std::to_string(sizeof address.sun_path - 1) + " bytes");
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

std::string ParentOf(const std::string& path)
{
    // "/run/bus/s" gives "/run/bus", "/s" gives "/", and a bare "s" gives ".". CreateFolders
    // relies on the last two to end its recursion.
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates missing folders on the way with the mode; the last one gets the group.
void CreateFolders(const std::string& socketPath, const std::string& folder, mode_t mode)
{
    if (folder.empty() || folder == "/" || folder == ".") {
        return;
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) == 0) {
        return;
    }
    if (errno != ENOENT) {
        Fail(socketPath, "folder '" + folder + "': " + Reason(errno));
    }
    // Parents come first: for "/run/a/b" with only "/run" present, this call makes "/run/a" and
    // the mkdir below adds "b".
    CreateFolders(socketPath, ParentOf(folder), 0700);
    // EEXIST is accepted because the folder may have appeared since the lstat; PrepareFolder
    // examines the result in either case.
    if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) {
        Fail(socketPath, "cannot create folder '" + folder + "': " + Reason(errno));
    }
}

void PrepareFolder(const std::string& socketPath, std::optional<gid_t> group)
{
    const std::string folder = ParentOf(socketPath);
    struct stat info {};
    const bool existed = ::lstat(folder.c_str(), &info) == 0;
    // Group and mode are set only on a folder made here; one that existed keeps its own and just
    // has to pass the checks below.
    if (!existed) {
        CreateFolders(socketPath, folder, group ? 0710 : 0700);
        if (group && ::chown(folder.c_str(), static_cast<uid_t>(-1), *group) != 0) {
            Fail(socketPath, "cannot give folder '" + folder + "' its group: " + Reason(errno));
        }
        // mkdir applies the umask; make the mode exact.
        if (::chmod(folder.c_str(), group ? 0710 : 0700) != 0) {
            Fail(socketPath, "cannot set the mode of folder '" + folder + "': " + Reason(errno));
        }
    }
    // Looks again even after creating the folder, so new and old ones meet the same rules. As
    // lstat does not follow links, a symbolic link in the folder's place fails the directory test.
    if (::lstat(folder.c_str(), &info) != 0) {
        Fail(socketPath, "folder '" + folder + "': " + Reason(errno));
    }
    if (!S_ISDIR(info.st_mode)) {
        Fail(socketPath, "'" + folder + "' is not a folder");
    }
    if (info.st_uid != ::geteuid() && info.st_uid != 0) {
        Fail(socketPath, "folder '" + folder + "' belongs to another user (uid " + std::to_string(info.st_uid) + ")");
    }
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        // Whoever can write the folder could put another socket in our place.
        Fail(socketPath, "folder '" + folder + "' can be written by other users");
    }
}

// Removes a socket file that nothing listens on; refuses anything else.
void RemoveStaleSocket(const std::string& path, const sockaddr_un& address)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) {
            return;
        }
        Fail(path, Reason(errno));
    }
    if (!S_ISSOCK(info.st_mode)) {
        Fail(path, "a file that is not a socket is in the way");
    }
    if (info.st_uid != ::geteuid()) {
        Fail(path, "a socket of another user (uid " + std::to_string(info.st_uid) + ") is in the way");
    }
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe.Valid()) {
        Fail(path, Reason(errno));
    }
    // A trial connection tells a live socket from a dead one. Success means somebody listens,
    // ECONNREFUSED that nobody does, and ENOENT that the file has just gone. Other errors leave
    // the question open, so the file stays and Open fails.
    if (::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        Fail(path, "another process listens on it");
    }
    if (errno != ECONNREFUSED && errno != ENOENT) {
        Fail(path, "cannot tell whether another process listens on it: " + Reason(errno));
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        Fail(path, "cannot remove the old socket file: " + Reason(errno));
    }
}

} // namespace

bool IsPeerAllowed(const PeerCredentials& peer, uid_t hostUid, std::optional<gid_t> group)
{
    if (peer.uid == hostUid || peer.uid == 0) {
        return true;
    }
    if (!group) {
        return false;
    }
    // The primary group is compared on its own, since the supplementary list need not contain it
    // and is empty when the system did not give one.
    return peer.gid == *group || std::find(peer.groups.begin(), peer.groups.end(), *group) != peer.groups.end();
}

std::optional<PeerCredentials> ReadPeerCredentials(int fd)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials) {
        return std::nullopt;
    }
    PeerCredentials peer;
    peer.pid = credentials.pid;
    peer.uid = credentials.uid;
    peer.gid = credentials.gid;
#ifdef SO_PEERGROUPS
    // When the buffer is too small the kernel answers ERANGE and stores the needed size in bytes.
    // A peer in 200 groups fails the first try with 64 slots and gets max(200, 128) = 200 for the
    // second.
    std::vector<gid_t> groups(64);
    for (int attempt = 0; attempt < 4; ++attempt) {
        socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
            groups.resize(bytes / sizeof(gid_t));
            peer.groups = std::move(groups);
            break;
        }
        // On another error the list stays empty, and the peer is judged by uid and primary group
        // alone.
        if (errno != ERANGE) {
            break;
        }
        groups.resize(std::max<std::size_t>(bytes / sizeof(gid_t), groups.size() * 2));
    }
#endif
    return peer;
}

gid_t LookUpGroup(const std::string& name)
{
    std::optional<std::uint32_t> id;
    try {
        id = Accounts::GroupByName(name);
    } catch (const std::runtime_error& failure) {
        throw SocketError("cannot look up the socket group '" + name + "': " + failure.what());
    }
    if (!id) {
        throw SocketError("the socket group '" + name + "' does not exist");
    }
    return static_cast<gid_t>(*id);
}

ListeningSocket ListeningSocket::Open(const std::string& path, std::optional<gid_t> group)
{
    // Comes first so that an unusable path fails before any folder is created.
    const sockaddr_un address = AddressOf(path);
    PrepareFolder(path, group);
    RemoveStaleSocket(path, address);

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) {
        Fail(path, Reason(errno));
    }
    // The umask keeps the socket private from its first moment; it is set
    // before any other thread runs.
    const mode_t previous = ::umask(0177);
    const int bound = ::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int bindError = errno;
    ::umask(previous);
    if (bound != 0) {
        Fail(path, Reason(bindError));
    }
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        const int error = errno;
        Fail(path, Reason(error));
    }
    // From here on the object owns the file, so a Fail below removes it again through the
    // destructor.
    ListeningSocket socket(std::move(fd), path, info.st_dev, info.st_ino);
    if (group) {
        // The group changes before the mode opens up; the other way round, the file's former group
        // would have access for a moment.
        if (::chown(path.c_str(), static_cast<uid_t>(-1), *group) != 0 || ::chmod(path.c_str(), 0660) != 0) {
            Fail(path, "cannot give the socket its group: " + Reason(errno));
        }
    } else if (::chmod(path.c_str(), 0600) != 0) {
        Fail(path, Reason(errno));
    }
    // Connections are refused until listen is called, so no client gets in before owner and mode
    // are final.
    if (::listen(socket.Fd(), SOMAXCONN) != 0) {
        Fail(path, Reason(errno));
    }
    return socket;
}

ListeningSocket::ListeningSocket(UniqueFd fd, std::string path, dev_t device, ino_t inode)
    : fd(std::move(fd)), path(std::move(path)), device(device), inode(inode)
{
}

ListeningSocket::ListeningSocket(ListeningSocket&& other) noexcept
    : fd(std::move(other.fd)), path(std::move(other.path)), device(other.device), inode(other.inode)
{
    // A moved-from string may hold anything, so it is cleared explicitly. An empty path marks an
    // object that owns no file, and its RemoveFile does nothing.
    other.path.clear();
}

ListeningSocket& ListeningSocket::operator=(ListeningSocket&& other) noexcept
{
    // Without this test, self-assignment would delete the object's own socket file.
    if (this != &other) {
        RemoveFile();
        fd = std::move(other.fd);
        path = std::move(other.path);
        other.path.clear();
        device = other.device;
        inode = other.inode;
    }
    return *this;
}

ListeningSocket::~ListeningSocket()
{
    RemoveFile();
}

void ListeningSocket::RemoveFile()
{
    if (path.empty()) {
        return;
    }
    // Only our own socket file: another host may have taken the path since.
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0 && info.st_dev == device && info.st_ino == inode) {
        ::unlink(path.c_str());
    }
    // Clearing the path makes a further call do nothing.
    path.clear();
    fd.Reset();
}

UniqueFd ListeningSocket::Accept() const
{
    for (;;) {
        const int client = ::accept4(fd.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        // Only EINTR is retried. For other failures the caller gets an invalid descriptor with the
        // reason in errno, which Server::AcceptAll reads to tell a lack of descriptors from an
        // empty queue.
        if (client >= 0 || errno != EINTR) {
            return UniqueFd(client);
        }
    }
}

} // namespace BusHost
