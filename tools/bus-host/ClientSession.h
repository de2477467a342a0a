#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "IMessageBus.h"
#include "LineHandler.h"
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
    // Commands of one client running at once.
    unsigned int maxInFlight = 16;
    // Password guesses with a throttle subject that wait for their subject
    // while the client's later lines go on; beyond them the next such guess
    // holds up the client's lines like any other.
    std::size_t maxParkedGuesses = 64;
};

// The outcome of one password guess, as its reply tells. It stays Lost
// unless the reply reaches the session.
struct GuessRecord {
    using Outcome = PasswordThrottle::Outcome;

    GuessRecord(const IMessage* command, PasswordThrottle::Guesser who) : command(command), who(std::move(who)) {}

    // Ends the guess in the throttle, once: the first call counts, later
    // ones give nothing. The session settles a guess when its reply arrives,
    // before the client can read it, so that a wrong password already holds
    // back the client's next guess; the worker settles what no reply did.
    void Settle(PasswordThrottle& throttle, Outcome how, PasswordThrottle::Clock::time_point now);
    // The delay that settling imposed on the user's next guess.
    std::chrono::milliseconds Delay() const { return std::chrono::milliseconds(delayMs.load()); }

    const IMessage* const command; // identity only, never dereferenced
    const PasswordThrottle::Guesser who;
    std::atomic<Outcome> outcome{Outcome::Lost};

private:
    std::atomic<bool> settled{false};
    std::atomic<std::int64_t> delayMs{0};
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

    // A throttle, when given, learns each guess's outcome as its reply arrives.
    ClientSession(std::uint64_t connection, UniqueFd fd, PeerCredentials peer, SessionLimits limits,
                  std::shared_ptr<LoopWaker> waker, Log log, std::shared_ptr<PasswordThrottle> throttle = nullptr);

    // Any thread. Queues the message's wire line; a reply to a password
    // guess also records the guess's outcome.
    void Deliver(std::shared_ptr<IMessage> message) override;
    // Any thread. Queues one line; false when the session has overflowed.
    bool EnqueueLine(std::string line);

    // Reads what the socket has (one read) into the pending lines; at the
    // end of the stream an unfinished last line counts as complete.
    IoResult Read();
    // A prepared command or unread lines wait (parked guesses aside).
    bool HasPending() const { return head.has_value() || !pending.empty(); }
    bool HasPendingLine() const { return !pending.empty(); }
    LineReader::Item TakePendingLine();
    // The next command to dispatch, parsed once and held while it has to
    // wait (a password delay); nothing when none is held.
    const LineVerdict* Head() const { return head ? &*head : nullptr; }
    void HoldHead(LineVerdict verdict) { head = std::move(verdict); }
    LineVerdict TakeHead();
    // Guesses of throttle subjects that wait for their subject, oldest
    // first; the lines after them go on meanwhile.
    std::deque<LineVerdict>& Parked() { return parked; }
    bool HasParked() const { return !parked.empty(); }
    // True while fewer commands run than allowed; when not, the next
    // command to end wakes the loop.
    bool MayDispatch();

    // Records a dispatched command. For a password guess, gives the record
    // in which its reply notes the outcome; `subject` names the guess's
    // throttle subject (empty: the peer's user).
    std::shared_ptr<GuessRecord> BeginCommand(const std::shared_ptr<IMessage>& command, bool guess,
                                              const std::string& subject = {});
    // Any thread: the command's handler has returned. Wakes the loop only
    // when it waits for that.
    void EndCommand(const std::shared_ptr<GuessRecord>& guess = nullptr);

    // Writes queued lines until done or the socket would block.
    IoResult Flush();
    // The bytes sent to the client since the last call.
    std::size_t TakeSentBytes();
    bool HasOutput() const;
    bool Overflowed() const { return overflowed.load(); }
    // No pending lines or parked guesses, no running commands, nothing to write.
    bool Idle() const;

    std::uint64_t Connection() const { return connection; }
    const PeerCredentials& Peer() const { return peer; }
    int Fd() const { return fd.Get(); }
    // Closes the socket (the session object may live on in the bus).
    void Close();

    bool ReadClosed() const { return readClosed; }
    void SetSubscriberId(IMessageBus::SubscriberId id) { subscriberId = id; }
    IMessageBus::SubscriberId SubscriberId() const { return subscriberId; }
    // The events mask the loop last gave the descriptor.
    std::uint32_t& EpollMask() { return epollMask; }

private:
    void NoteGuessOutcome(const IMessage& reply);
    // Output lock held. One write of the parts; gives the bytes written, 0
    // when the socket is full, or Unsent when it failed.
    std::size_t Send(iovec* parts, std::size_t count);
    void MarkReadClosed();
    std::wstring Who() const;

    const std::uint64_t connection;
    UniqueFd fd;
    const PeerCredentials peer;
    const SessionLimits limits;
    std::shared_ptr<LoopWaker> waker;
    Log log;
    const std::shared_ptr<PasswordThrottle> throttle;

    // Loop thread only.
    LineReader reader;
    std::deque<LineReader::Item> pending;
    std::optional<LineVerdict> head;
    std::deque<LineVerdict> parked;
    bool readClosed = false;
    IMessageBus::SubscriberId subscriberId = 0;
    std::uint32_t epollMask = 0;

    // Shared with delivering threads.
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<GuessRecord>> guesses; // running, reply not yet seen
    unsigned int runningCount = 0;
    // The loop waits for a command's end: lines wait for a free slot, or
    // the client has finished sending. Otherwise an ending command does not
    // wake it.
    bool waitsForEnd = false;
    std::atomic<bool> overflowed{false};

    // The outgoing lines (each is sent with a newline after it), the bytes
    // of the first one already sent, and the socket itself: whoever holds
    // this lock may write, from any thread, so that the lines leave in order.
    mutable std::mutex output;
    std::deque<std::string> queue;
    std::size_t queuedBytes = 0;
    std::size_t written = 0;
    std::size_t sentBytes = 0;
};

} // namespace BusHost
