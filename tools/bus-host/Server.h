#pragma once

#include <sys/epoll.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "IMessageBus.h"
#include "IoLoop.h"
#include "LineHandler.h"
#include "LoopWaker.h"
#include "SignalWatch.h"
#include "SocketServer.h"
#include "UniqueFd.h"
#include "WorkerPool.h"

namespace BusHost {

// The host's serving side: accepts clients on the listening socket, checks
// their credentials and spreads them over its I/O loops (IoLoop), each on a
// thread of its own. It stops when the signal watch reports SIGINT or
// SIGTERM.
class Server {
public:
    using Log = ClientSession::Log;
    using Config = ServerConfig;

    // Throws std::system_error when the descriptors cannot be made.
    Server(const ListeningSocket& listener, SignalWatch& signals, std::shared_ptr<IMessageBus> bus, LineHandler lines,
           WorkerPool& workers, WorkerPool& queries, Log log, Config config);
    // Closes every connection that is left.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Serves until SIGINT or SIGTERM; gives the signal's number. Throws
    // std::system_error when a loop's descriptor fails.
    int Run();
    // Writes what the sessions can take without blocking, then closes them
    // all. For shutdown, after the workers have stopped.
    void CloseAll();

private:
    void AcceptAll();
    // Refuses a user's connection beyond the limit: tells it why and closes it.
    bool RefuseOverLimit(UniqueFd& fd, const PeerCredentials& peer);
    // A loop closed a connection of the user (any loop's thread).
    void Closed(uid_t user);
    void SetListening(bool on);
    IoLoop& LeastLoaded();
    void StopLoops();
    void Say(int level, const std::wstring& text) const;

    const ListeningSocket& listener;
    SignalWatch& signals;
    LineHandler lines;
    Config config;
    LoopContext context;
    std::vector<std::unique_ptr<IoLoop>> loops;
    std::vector<std::thread> threads;
    // Wakes the accepting thread: a client left while it stopped accepting,
    // or a loop failed.
    std::shared_ptr<LoopWaker> waker;
    UniqueFd epoll;
    bool listening = false;
    std::atomic<bool> acceptPaused{false};
    std::uint64_t nextKey;
    std::mutex countsMutex;
    std::map<uid_t, unsigned int> connectionsPerUser;
    std::mutex failureMutex;
    std::exception_ptr failure; // of a loop, rethrown by Run
};

} // namespace BusHost
