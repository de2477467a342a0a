#pragma once

#include <sys/epoll.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "ClientSession.h"
#include "IMessageBus.h"
#include "LineHandler.h"
#include "LoopWaker.h"
#include "MemoryTrim.h"
#include "PasswordThrottle.h"
#include "SignalWatch.h"
#include "SocketServer.h"
#include "UniqueFd.h"
#include "WorkerPool.h"

namespace BusHost {

// The host's I/O loop on one thread: accepts clients on the listening
// socket, checks their credentials, reads their lines, hands commands to the
// worker pools and writes what the bus delivers to them. It stops when the
// signal watch reports SIGINT or SIGTERM.
//
// Queries run in a lane of their own, so that long commands (rescans,
// restores) cannot hold them back; within each lane the clients take turns.
// Password guesses are paced per user across all of its connections.
class Server {
public:
    using Log = ClientSession::Log;

    struct Config {
        SessionLimits limits;
        uid_t hostUid = 0;
        std::optional<gid_t> group; // members may connect too
        // Further connections of a user are refused with an error line.
        unsigned int maxConnectionsPerUser = 32;
        // The commands that run in the query lane.
        std::set<std::wstring> queryCommands{L"quarantine.getfilecount", L"quarantine.getfiles",
                                             L"host.quarantine.details", L"host.quarantine.resolve"};
        PasswordThrottle::Limits passwords;
        // Lines below this level are not even put together.
        int logLevel = 0;
        // When the loop is about to wait after sending this much, the heap's
        // free pages go back to the system.
        std::size_t trimAfterBytes = 1u << 20;
    };

    // Throws std::system_error when the loop's descriptors cannot be made.
    Server(const ListeningSocket& listener, SignalWatch& signals, std::shared_ptr<IMessageBus> bus, LineHandler lines,
           WorkerPool& workers, WorkerPool& queries, Log log, Config config);
    // Closes every connection that is left.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves until SIGINT or SIGTERM; gives the signal's number.
    int Run();
    // Writes what the sessions can take without blocking, then closes them
    // all. For shutdown, after the workers have stopped.
    void CloseAll();

private:
    using SessionPtr = std::shared_ptr<ClientSession>;

    void AcceptAll();
    void Service(std::uint64_t key);
    // The line as a command to run, or nothing when it got an error reply.
    std::optional<LineVerdict> Prepare(ClientSession& session, LineReader::Item item);
    void Dispatch(const SessionPtr& session, LineVerdict verdict);
    // Refuses a user's connection beyond the limit: tells it why and closes it.
    bool RefuseOverLimit(UniqueFd& fd, const PeerCredentials& peer);
    void Drop(std::uint64_t key, int level, const std::wstring& why);
    void UpdateMask(ClientSession& session);
    void SetListening(bool on);
    // epoll_wait, which first polls a moment when the loop was just busy.
    int Wait(std::vector<epoll_event>& events, int timeout, bool busy);
    int NextTimeoutMs() const;
    void Say(int level, const std::wstring& text) const;
    bool Logs(int level) const { return log && level >= config.logLevel; }

    const ListeningSocket& listener;
    SignalWatch& signals;
    std::shared_ptr<IMessageBus> bus;
    LineHandler lines;
    WorkerPool& workers;
    WorkerPool& queries;
    Log log;
    Config config;
    std::shared_ptr<LoopWaker> waker;
    UniqueFd epoll;
    bool listening = false;
    std::uint64_t nextKey;
    std::map<std::uint64_t, SessionPtr> sessions;
    std::map<uid_t, unsigned int> connectionsPerUser;
    // Shared with the running commands, which may finish after a client left.
    std::shared_ptr<PasswordThrottle> throttle;
    MemoryTrim trim;
};

} // namespace BusHost
