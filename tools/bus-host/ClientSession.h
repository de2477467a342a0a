#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "IMessageBus.h"
#include "LineReader.h"
#include "LoopWaker.h"
#include "PasswordThrottle.h"
#include "SocketServer.h"
#include "UniqueFd.h"

namespace BusHost {

// Limits of one client connection.
struct SessionLimits {
    std::size_t maxLineBytes = 1 << 20;
    std::size_t maxQueuedMessages = 1024;
    std::size_t maxQueuedBytes = 8u << 20;
    // Commands of one client running at once; 1 while it is penalised for a
    // wrong password.
    unsigned int maxInFlight = 16;
    std::chrono::milliseconds firstPasswordDelay{500};
    std::chrono::milliseconds maxPasswordDelay{8000};
};

// One connected client. The bus delivers to it from any thread (Deliver);
// everything else is called on the I/O loop's thread only, unless noted.
//
// Outgoing lines wait in a bounded queue. When a delivery finds the queue
// full, the queue is discarded and the session marked overflowed: the loop
// then drops the client. Nothing here ever blocks on the client.
class ClientSession : public IMessageSubscriber {
public:
    using Log = std::function<void(int level, const std::wstring& text)>;
    using Clock = PasswordThrottle::Clock;

    enum class IoResult { Ok, WouldBlock, Closed, Failed };

    ClientSession(std::uint64_t connection, UniqueFd fd, PeerCredentials peer, SessionLimits limits,
                  std::shared_ptr<LoopWaker> waker, Log log);

    // Any thread. Queues the message's wire line; a reply to a command that
    // carried a password also feeds the password throttle.
    void Deliver(std::shared_ptr<IMessage> message) override;
    // Any thread. Queues one line; false when the session has overflowed.
    bool EnqueueLine(std::string line);

    // Reads what the socket has (one read) into the pending lines.
    IoResult Read();
    bool HasPending() const { return !pending.empty(); }
    LineReader::Item TakePending();
    // True when the next pending command may be dispatched at `now`: fewer
    // commands running than allowed and no password delay in force.
    bool MayDispatch(Clock::time_point now) const;
    // When a password delay in force ends (a past time when none is).
    Clock::time_point NotBefore() const;

    // Records a dispatched command.
    void BeginCommand(const std::wstring& id, const std::wstring& name, bool carriesPassword);
    // Any thread: the command's handler has returned. passwordChecked tells
    // that the dispatch took the command's password member (it checked it);
    // only then does a successful reply end a password penalty.
    void EndCommand(const std::wstring& id, bool passwordChecked = false);

    // Writes queued lines until done or the socket would block.
    IoResult Flush();
    bool HasOutput() const;
    bool Overflowed() const { return overflowed.load(); }
    // No pending lines, no running commands, nothing to write.
    bool Idle() const;

    std::uint64_t Connection() const { return connection; }
    const PeerCredentials& Peer() const { return peer; }
    int Fd() const { return fd.Get(); }
    // Closes the socket (the session object may live on in the bus).
    void Close() { fd.Reset(); }

    bool ReadClosed() const { return readClosed; }
    void SetSubscriberId(IMessageBus::SubscriberId id) { subscriberId = id; }
    IMessageBus::SubscriberId SubscriberId() const { return subscriberId; }
    // The events mask the loop last gave the descriptor.
    std::uint32_t& EpollMask() { return epollMask; }

private:
    struct Running {
        std::wstring name;
        bool carriesPassword = false;
        bool succeeded = false;
    };
    void NotePasswordOutcome(const IMessage& reply);
    std::wstring Who() const;

    const std::uint64_t connection;
    UniqueFd fd;
    const PeerCredentials peer;
    const SessionLimits limits;
    std::shared_ptr<LoopWaker> waker;
    Log log;

    // Loop thread only.
    LineReader reader;
    std::deque<LineReader::Item> pending;
    std::string writing; // the line being written, with its newline
    std::size_t written = 0;
    bool readClosed = false;
    IMessageBus::SubscriberId subscriberId = 0;
    std::uint32_t epollMask = 0;

    // Shared with delivering threads.
    mutable std::mutex mutex;
    std::deque<std::string> queue;
    std::size_t queuedBytes = 0;
    std::unordered_multimap<std::wstring, Running> running;
    unsigned int runningCount = 0;
    PasswordThrottle throttle;
    std::atomic<bool> overflowed{false};
};

} // namespace BusHost
