#include "AuditSinks.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "Ostrel/Text.h"

namespace BusHost::Audit {
namespace {

std::string Errno(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

} // namespace

JournalSink::JournalSink(std::string socketPath) : socketPath(std::move(socketPath))
{
    sockaddr_un address{};
    if (this->socketPath.empty() || this->socketPath.size() >= sizeof address.sun_path) {
        throw SinkError("the journal socket path '" + this->socketPath + "' is empty or too long");
    }
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw SinkError(Errno("cannot make a socket for the journal"));
    }
    // Records are small, but the default buffer may still be; a larger one
    // lets a record with long ids go in one datagram.
    const int size = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

JournalSink::~JournalSink()
{
    if (fd >= 0) {
        ::close(fd);
    }
}

std::string JournalSink::Encode(const std::vector<std::pair<std::string, std::string>>& fields)
{
    std::string datagram;
    for (const auto& [key, value] : fields) {
        datagram += key;
        if (value.find('\n') == std::string::npos) {
            datagram += '=';
            datagram += value;
        } else {
            datagram += '\n';
            std::uint64_t length = value.size();
            for (int i = 0; i < 8; ++i) {
                datagram += static_cast<char>(length & 0xff);
                length >>= 8;
            }
            datagram += value;
        }
        datagram += '\n';
    }
    return datagram;
}

bool JournalSink::Write(const Record& record, std::string& failure)
{
    const std::string datagram = Encode(JournalFields(record));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    // The journal may be slow to read its queue: the record waits a while
    // for room, but never holds the command's worker for long.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        const ssize_t sent = ::sendto(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
                                      reinterpret_cast<const sockaddr*>(&address), sizeof address);
        if (sent == static_cast<ssize_t>(datagram.size())) {
            return true;
        }
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(100));
            continue;
        }
        failure = sent < 0 ? Errno("cannot send to the journal at " + socketPath)
                           : "the journal at " + socketPath + " took part of a record";
        return false;
    }
}

std::string JournalSink::Describe() const
{
    return socketPath == DefaultSocket ? "the journal" : "the journal socket " + socketPath;
}

FileSink::FileSink(std::string pathIn) : path(std::move(pathIn))
{
    std::lock_guard lock(mutex);
    std::string failure;
    if (!Open(failure)) {
        throw SinkError(failure);
    }
}

FileSink::~FileSink()
{
    if (fd >= 0) {
        ::close(fd);
    }
}

bool FileSink::Open(std::string& failure)
{
    // Append only: every write lands at the end, whatever another writer
    // did; a link at the path is not followed. A new file is made 0640
    // whatever the umask (a service's is often 0077), so that the host's
    // group can read it; an existing one loses any access beyond that.
    constexpr int Flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW;
    int opened = ::open(path.c_str(), Flags | O_CREAT | O_EXCL, 0600);
    const bool created = opened >= 0;
    if (!created && errno == EEXIST) {
        opened = ::open(path.c_str(), Flags);
    }
    if (opened < 0) {
        failure = Errno("cannot open the audit file " + path);
        return false;
    }
    struct stat info {};
    if (::fstat(opened, &info) != 0 || !S_ISREG(info.st_mode)) {
        failure = "the audit file " + path + " is not a regular file";
        ::close(opened);
        return false;
    }
    if (created) {
        ::fchmod(opened, 0640);
    } else if ((info.st_mode & 07137) != 0 && info.st_uid == ::geteuid()) {
        ::fchmod(opened, info.st_mode & 0640);
    }
    if (fd >= 0) {
        ::close(fd);
    }
    fd = opened;
    device = info.st_dev;
    inode = info.st_ino;
    return true;
}

bool FileSink::Moved() const
{
    struct stat info {};
    return ::stat(path.c_str(), &info) != 0 || info.st_dev != device || info.st_ino != inode;
}

bool FileSink::Write(const Record& record, std::string& failure)
{
    const std::string line = JsonLine(record) + "\n";
    std::lock_guard lock(mutex);
    if ((fd < 0 || Moved()) && !Open(failure)) {
        return false;
    }
    // One write of the whole line: with O_APPEND it is never interleaved
    // with another writer's.
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t written = ::write(fd, line.data() + done, line.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            failure = Errno("cannot write to the audit file " + path);
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

std::string FileSink::Describe() const
{
    return "the file " + path;
}

bool LogSink::Write(const Record& record, std::string& failure)
{
    if (!log) {
        failure = "the host has no log";
        return false;
    }
    log(4, L"audit record: " + Nimbex::Utilities::Text::FromUtf8Lossy(JsonLine(record)));
    return true;
}

bool UnderSystemd()
{
    struct stat info {};
    if (::lstat("/run/systemd/system", &info) == 0 && S_ISDIR(info.st_mode)) {
        return true;
    }
    return std::getenv("INVOCATION_ID") != nullptr || std::getenv("JOURNAL_STREAM") != nullptr;
}

} // namespace BusHost::Audit
