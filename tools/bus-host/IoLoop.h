#pragma once

#include <sys/epoll.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ClientSession.h"
#include "IMessageBus.h"
#include "LineHandler.h"
#include "LoopWaker.h"
#include "MemoryTrim.h"
#include "PasswordThrottle.h"
#include "UniqueFd.h"
#include "WorkerPool.h"
#include "audit/CommandAudit.h"

namespace BusHost {

// How the host serves its clients.
struct ServerConfig {
    SessionLimits limits;
    uid_t hostUid = 0;
    std::optional<gid_t> group; // members may connect too
    // Further connections of a user are refused with an error line.
    unsigned int maxConnectionsPerUser = 32;
    // The commands that run in the query lane.
    std::set<std::wstring> queryCommands{L"quarantine.getfilecount", L"quarantine.getfiles", L"host.quarantine.details",
                                         L"host.quarantine.resolve", L"host.quarantine.purgeplan"};
    // With several I/O threads, commands answered on the thread that read
    // them, which saves the hand-over to a worker and back, as long as they
    // stay quick: one that takes longer than quickLimit sends them to the
    // query lane for quickPause. Never a password guess.
    std::set<std::wstring> quickCommands{L"quarantine.getfilecount"};
    std::chrono::microseconds quickLimit{1000};
    std::chrono::milliseconds quickPause{1000};
    PasswordThrottle::Limits passwords;
    // Lines below this level are not even put together.
    int logLevel = 0;
    // Run on the main loop's thread at SIGHUP: reads the password hash again.
    std::function<void()> reload;
    // When a loop is about to wait after sending this much, the heap's free
    // pages go back to the system.
    std::size_t trimAfterBytes = 1u << 20;
    // The I/O loops, each on a thread of its own, that share the clients.
    unsigned int ioThreads = 1;
    // Records who ran the commands that change or reveal items; none: no records.
    std::shared_ptr<Audit::CommandAudit> audit;
};

// epoll_ctl that throws std::system_error, except for a removal that fails
// (the descriptor may be gone already).
void EpollControl(int epoll, int op, int fd, std::uint32_t events, std::uint64_t key);

// What every I/O loop of a host shares. Outlives the loops and the tasks
// they post (the workers stop before it goes).
struct LoopContext {
    using Log = ClientSession::Log;

    std::shared_ptr<IMessageBus> bus;
    const LineHandler* lines = nullptr;
    WorkerPool* workers = nullptr;
    WorkerPool* queries = nullptr;
    Log log;
    const ServerConfig* config = nullptr;
    std::shared_ptr<PasswordThrottle> throttle;
    // Every loop's waker: a password guess that ends may let connections of
    // its user go on in any loop.
    std::shared_ptr<std::vector<std::shared_ptr<LoopWaker>>> wakers;
    // A loop closed a connection of this user.
    std::function<void(uid_t)> closed;

    // Writes a log line; the log is best effort and never throws here.
    void Say(int level, const std::wstring& text) const;
};

// One I/O loop: reads the lines of the clients it was given, hands their
// commands to the worker pools and writes what the bus delivers to them.
// Run is called on the loop's own thread; Adopt and Stop on any thread.
//
// Queries run in a lane of their own, so that long commands (rescans,
// restores) cannot hold them back; within each lane the clients take turns.
// Password guesses are paced per user across all of its connections.
class IoLoop {
public:
    using SessionPtr = std::shared_ptr<ClientSession>;

    // Throws std::system_error when the loop's descriptors cannot be made.
    explicit IoLoop(const LoopContext& context);
    IoLoop(const IoLoop&) = delete;
    IoLoop& operator=(const IoLoop&) = delete;

    // The waker that the loop's sessions are made with.
    const std::shared_ptr<LoopWaker>& Waker() const { return waker; }
    // Any thread: the loop takes the connected session over.
    void Adopt(SessionPtr session);
    // Clients served (or about to be): for spreading new ones evenly.
    std::size_t Load() const { return load.load(std::memory_order_relaxed); }

    // Serves until Stop. Throws std::system_error when a descriptor fails.
    void Run();
    // Any thread: Run returns soon.
    void Stop();
    // Writes what the sessions can take without blocking, then closes them
    // all. For shutdown, once Run has returned and the workers have stopped.
    void CloseAll();

private:
    // Takes over the sessions handed to the loop; watches them unless the
    // host stops.
    void AdoptWaiting(bool watch);
    // Dispatches what the session may run and writes what it can; true
    // when it left lines that could run now for the next turn.
    bool Service(std::uint64_t key);
    // Dispatches the parked guesses whose subjects may guess now, oldest
    // first, while the session may run more.
    void RunParked(const SessionPtr& session, ClientSession::Clock::time_point now);
    // The line as a command to run, or nothing when it got an error reply.
    std::optional<LineVerdict> Prepare(ClientSession& session, LineReader::Item item);
    // Hands the command to a worker, or runs a quick one here; true when it
    // ran here.
    bool Dispatch(const SessionPtr& session, LineVerdict verdict);
    void Drop(std::uint64_t key, int level, const std::wstring& why);
    void UpdateMask(ClientSession& session);
    // epoll_wait, which first polls a moment when the loop was just busy.
    int Wait(std::vector<epoll_event>& events, int timeout, bool busy);
    int NextTimeoutMs() const;
    void Say(int level, const std::wstring& text) const;
    bool Logs(int level) const { return context.log && level >= context.config->logLevel; }

    const LoopContext& context;
    std::shared_ptr<LoopWaker> waker;
    UniqueFd epoll;
    std::map<std::uint64_t, SessionPtr> sessions;
    MemoryTrim trim;
    // Quick commands go to the query lane until then (one was slow).
    ClientSession::Clock::time_point quickPausedUntil{};
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> load{0};
    std::mutex inboxMutex;
    std::vector<SessionPtr> inbox;
};

} // namespace BusHost
