#pragma once

#include <sys/types.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "UniqueFd.h"

namespace BusHost {

// Why the socket could not be set up; the text names the path and the
// system's reason.
class SocketError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The credentials of a connected peer (SO_PEERCRED, SO_PEERGROUPS).
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups; // supplementary groups, when the system tells them
};

// True for the host's own user, root, and, when a group is given, members of
// that group (primary or supplementary).
bool IsPeerAllowed(const PeerCredentials& peer, uid_t hostUid, std::optional<gid_t> group);

// Reads the credentials of the peer on a connected Unix-domain socket;
// nothing when the system cannot tell them.
std::optional<PeerCredentials> ReadPeerCredentials(int fd);

// The group id of a group name; throws SocketError for an unknown group.
gid_t LookUpGroup(const std::string& name);

// A listening Unix-domain stream socket, non-blocking.
//
// Open creates the socket's folder when it is missing (0700, or 0710 with the
// group as its group), and refuses a folder that group or others can write or that
// belongs to another user. A socket file left behind is removed only when
// nothing listens on it; any other file at the path is refused. The socket
// is 0600, or 0660 with the group as its owner group. Throws SocketError.
// The destructor closes the socket and removes its file.
class ListeningSocket {
public:
    static ListeningSocket Open(const std::string& path, std::optional<gid_t> group);

    ListeningSocket(ListeningSocket&&) noexcept;
    ListeningSocket& operator=(ListeningSocket&&) noexcept;
    ~ListeningSocket();

    int Fd() const { return fd.Get(); }
    const std::string& Path() const { return path; }
    // One pending connection (non-blocking, close-on-exec), or an invalid
    // descriptor when none is waiting.
    UniqueFd Accept() const;

private:
    ListeningSocket(UniqueFd fd, std::string path, dev_t device, ino_t inode);
    void RemoveFile();

    UniqueFd fd;
    std::string path;
    dev_t device = 0;
    ino_t inode = 0;
};

} // namespace BusHost
