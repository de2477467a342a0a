/*
 * Carries one client's traffic in both directions. Read turns socket bytes into pending lines,
 * which the loop takes and dispatches, with BeginCommand and EndCommand around each command;
 * replies come back through Deliver, which writes them at once or queues them for Flush. Two locks
 * split the shared state: `mutex` covers the running count and the open guesses, `output` covers
 * the queue, its counters and the writes to the socket. No method here holds both at once, and the
 * waker is notified only after they are released.
 */
#include "ClientSession.h"

#include <sys/socket.h>

#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "Ostrel/Text.h"
#include "Pelgrin/Message.h"
#include "Pelgrin/MessageBusConnectorBasePlugin.h"
#include "Wire.h"

namespace BusHost {
namespace {
constexpr std::size_t ReadChunk = 64 * 1024;
// Lines given to one write; the rest go in the next.
constexpr std::size_t MaxLinesPerWrite = 64;
// Marks a failed write, apart from 0, which means that the socket is full for now.
constexpr std::size_t Unsent = static_cast<std::size_t>(-1);

iovec NewlinePart()
{
    // An iovec points to non-const data, so this cannot be const; it is static so that the pointer
    // outlives the call.
    static char newline = '\n';
    return {&newline, 1};
}
} // namespace

void GuessRecord::Settle(PasswordThrottle& throttle, Outcome how, PasswordThrottle::Clock::time_point now)
{
    // The exchange lets one caller through even when the delivering thread and the worker arrive
    // together, so the throttle counts the guess once.
    if (settled.exchange(true)) {
        return;
    }
    outcome.store(how);
    delayMs.store(throttle.EndGuess(who, how, now).count());
}

ClientSession::ClientSession(std::uint64_t connection, UniqueFd fd, PeerCredentials peer, SessionLimits limits,
                             std::shared_ptr<LoopWaker> waker, Log log, std::shared_ptr<PasswordThrottle> throttle)
    : connection(connection), fd(std::move(fd)), peer(std::move(peer)), limits(limits), waker(std::move(waker)),
      log(std::move(log)), throttle(std::move(throttle)), reader(limits.maxLineBytes)
{
}

std::wstring ClientSession::Who() const
{
    return L"client " + std::to_wstring(connection) + L" (uid " + std::to_wstring(peer.uid) + L", pid " +
           std::to_wstring(peer.pid) + L")";
}

void ClientSession::Deliver(std::shared_ptr<IMessage> message)
{
    if (!message || overflowed.load()) {
        return;
    }
    std::string line;
    try {
        // The line is built before the outcome is noted: if building it throws, the client gets no
        // reply and the guess stays Lost for the worker to settle.
        line = WireLine(*message);
        if (message->GetType() == L"reply") {
            NoteGuessOutcome(*message);
        }
    } catch (const std::exception& error) {
        if (log) {
            log(4, L"cannot send a message to " + Who() + L": " + Nimbex::Utilities::Text::FromUtf8Lossy(error.what()));
        }
        return;
    }
    EnqueueLine(std::move(line));
}

void ClientSession::NoteGuessOutcome(const IMessage& reply)
{
    using Base = Nimbex::Utilities::MessageBusConnectorBasePlugin;
    using Outcome = PasswordThrottle::Outcome;
    // Only this message class can tell which command it answers; any other reply leaves the
    // guesses untouched.
    const auto* own = dynamic_cast<const Nimbex::Utilities::Message*>(&reply);
    const auto command = own ? own->AnsweredCommand() : nullptr;
    if (!command) {
        return;
    }
    std::shared_ptr<GuessRecord> record;
    {
        std::lock_guard lock(mutex);
        // Matched by the command itself: a client may reuse an id.
        const auto found = std::find_if(guesses.begin(), guesses.end(),
                                        [&](const auto& guess) { return guess->command == command.get(); });
        if (found == guesses.end()) {
            return;
        }
        // Copied before the erase drops the list's reference, and settled below with `mutex` free.
        record = *found;
        guesses.erase(found);
    }
    // Kept for a failure with any text but the wrong-password one: such a reply says nothing about
    // the password.
    Outcome outcome = Outcome::Unchecked;
    if (reply.IsSuccess()) {
        outcome = Outcome::Right;
    } else if (reply.GetValue(L"payload.errormsg") == Base::PasswordWrongText) {
        outcome = Outcome::Wrong;
    }
    if (throttle) {
        record->Settle(*throttle, outcome, Clock::now());
    } else {
        record->outcome.store(outcome);
    }
}

bool ClientSession::EnqueueLine(std::string line)
{
    if (overflowed.load()) {
        return false;
    }
    {
        std::lock_guard lock(output);
        if (queue.empty()) {
            // Nothing waits before it: write it from this thread now, and
            // the loop need not wake for it unless the socket is full.
            std::array<iovec, 2> parts{{{line.data(), line.size()}, NewlinePart()}};
            // Tested under the lock that Close also takes, so the descriptor cannot be closed
            // between the test and the write.
            const std::size_t sent = fd.Valid() ? Send(parts.data(), parts.size()) : Unsent;
            if (sent == line.size() + 1) {
                return true;
            }
            // A failed write is the loop's to find out: its flush fails too.
            written = sent == Unsent ? 0 : sent;
            queuedBytes += line.size();
            queue.push_back(std::move(line));
        } else if (queue.size() >= limits.maxQueuedMessages || queuedBytes + line.size() > limits.maxQueuedBytes) {
            // The limits are tested only when something already waits, so an empty queue takes
            // even a line above the byte limit. With the default of 8388608 bytes, 8388000 waiting
            // and a line of 1000 overflow.
            overflowed.store(true);
            queue.clear();
            queuedBytes = 0;
            written = 0;
        } else {
            queuedBytes += line.size();
            queue.push_back(std::move(line));
        }
    }
    // Needed after an overflow too, since the loop has to wake to drop the client.
    waker->Notify(connection);
    return !overflowed.load();
}

std::size_t ClientSession::Send(iovec* parts, std::size_t count)
{
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    for (;;) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // could end the host; MSG_DONTWAIT keeps a full socket from blocking the delivering
        // thread.
        const ssize_t sent = ::sendmsg(fd.Get(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            sentBytes += static_cast<std::size_t>(sent);
            return static_cast<std::size_t>(sent);
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : Unsent;
    }
}

ClientSession::IoResult ClientSession::Read()
{
    if (readClosed || !fd.Valid()) {
        return IoResult::Closed;
    }
    char buffer[ReadChunk];
    const ssize_t count = ::recv(fd.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (count > 0) {
        std::vector<LineReader::Item> items;
        reader.Feed(std::string_view(buffer, static_cast<std::size_t>(count)), items);
        for (auto& item : items) {
            pending.push_back(std::move(item));
        }
        return IoResult::Ok;
    }
    if (count == 0) {
        // A client that half-closes after its last line may leave out the newline.
        std::vector<LineReader::Item> items;
        reader.Finish(items);
        for (auto& item : items) {
            pending.push_back(std::move(item));
        }
        MarkReadClosed();
        return IoResult::Closed;
    }
    // An interrupted read took nothing from the socket, so it is reported like an empty one and
    // can simply be repeated later.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return IoResult::WouldBlock;
    }
    MarkReadClosed();
    return IoResult::Failed;
}

LineReader::Item ClientSession::TakePendingLine()
{
    // The caller checks HasPendingLine first: front() on an empty deque is undefined.
    LineReader::Item item = std::move(pending.front());
    pending.pop_front();
    return item;
}

LineVerdict ClientSession::TakeHead()
{
    LineVerdict verdict = std::move(*head);
    // Moving out of an optional leaves it engaged; without the reset, HasPending would still
    // report a command.
    head.reset();
    return verdict;
}

bool ClientSession::MayDispatch()
{
    std::lock_guard lock(mutex);
    // Checked and noted under one lock, so that no ending command is missed.
    waitsForEnd = readClosed || runningCount >= limits.maxInFlight;
    return runningCount < limits.maxInFlight;
}

std::shared_ptr<GuessRecord> ClientSession::BeginCommand(const std::shared_ptr<IMessage>& command, bool guess,
                                                         const std::string& subject)
{
    std::lock_guard lock(mutex);
    ++runningCount;
    if (!guess) {
        return nullptr;
    }
    // The record keeps the bare address of the command, so the caller must hold the command until
    // EndCommand has removed the record; otherwise a new command could get the same address.
    auto record = std::make_shared<GuessRecord>(command.get(), PasswordThrottle::Guesser{peer.uid, subject});
    guesses.push_back(record);
    return record;
}

void ClientSession::EndCommand(const std::shared_ptr<GuessRecord>& guess)
{
    bool wake = false;
    {
        std::lock_guard lock(mutex);
        if (guess) {
            std::erase(guesses, guess);
        }
        // The count is unsigned: going below zero would wrap it to a huge number and stop all
        // further dispatching.
        if (runningCount > 0) {
            --runningCount;
        }
        wake = waitsForEnd;
    }
    if (wake) {
        waker->Notify(connection);
    }
}

void ClientSession::MarkReadClosed()
{
    readClosed = true;
    // From now on the loop waits for the last command to end, to close.
    std::lock_guard lock(mutex);
    waitsForEnd = true;
}

std::size_t ClientSession::TakeSentBytes()
{
    std::lock_guard lock(output);
    return std::exchange(sentBytes, 0);
}

void ClientSession::Close()
{
    std::lock_guard lock(output);
    fd.Reset();
}

ClientSession::IoResult ClientSession::Flush()
{
    std::lock_guard lock(output);
    if (!fd.Valid()) {
        return IoResult::Failed;
    }
    while (!queue.empty()) {
        // A batch of the waiting lines, each with its newline, in one call
        // and without copying them.
        std::array<iovec, MaxLinesPerWrite * 2> parts{};
        std::size_t used = 0;
        std::size_t skip = written;
        for (auto line = queue.begin(); line != queue.end() && used + 2 <= parts.size(); ++line) {
            // False for an empty line, or when just the newline of the first line is still due.
            if (skip < line->size()) {
                parts[used++] = {line->data() + skip, line->size() - skip};
            }
            skip = 0; // only the first line can be partly sent
            parts[used++] = NewlinePart();
        }
        const std::size_t sent = Send(parts.data(), used);
        if (sent == Unsent) {
            return IoResult::Failed;
        }
        if (sent == 0) {
            return IoResult::WouldBlock;
        }
        // Drop the lines sent whole; keep how far the next one got.
        std::size_t left = sent + written;
        while (!queue.empty() && left >= queue.front().size() + 1) {
            left -= queue.front().size() + 1;
            queuedBytes -= queue.front().size();
            queue.pop_front();
        }
        written = left;
    }
    return IoResult::Ok;
}

bool ClientSession::HasOutput() const
{
    std::lock_guard lock(output);
    return !queue.empty();
}

bool ClientSession::Idle() const
{
    if (HasPending() || HasParked() || HasOutput()) {
        return false;
    }
    std::lock_guard lock(mutex);
    return runningCount == 0;
}

} // namespace BusHost
