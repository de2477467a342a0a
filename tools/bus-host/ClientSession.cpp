#include "ClientSession.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "Ostrel/Text.h"
#include "Pelgrin/Message.h"
#include "Pelgrin/MessageBusConnectorBasePlugin.h"
#include "Wire.h"

namespace BusHost {
namespace {
constexpr std::size_t ReadChunk = 64 * 1024;
}

void GuessRecord::Settle(PasswordThrottle& throttle, uid_t user, Outcome how, PasswordThrottle::Clock::time_point now)
{
    if (settled.exchange(true)) {
        return;
    }
    outcome.store(how);
    delayMs.store(throttle.EndGuess(user, how, now).count());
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
        record = *found;
        guesses.erase(found);
    }
    Outcome outcome = Outcome::Unchecked;
    if (reply.IsSuccess()) {
        outcome = Outcome::Right;
    } else if (reply.GetValue(L"payload.errormsg") == Base::PasswordWrongText) {
        outcome = Outcome::Wrong;
    }
    if (throttle) {
        record->Settle(*throttle, peer.uid, outcome, Clock::now());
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
        std::lock_guard lock(mutex);
        const bool full = !queue.empty() && (queue.size() >= limits.maxQueuedMessages ||
                                             queuedBytes + line.size() > limits.maxQueuedBytes);
        if (full) {
            overflowed.store(true);
            queue.clear();
            queuedBytes = 0;
        } else {
            queuedBytes += line.size();
            queue.push_back(std::move(line));
        }
    }
    waker->Notify(connection);
    return !overflowed.load();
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
        readClosed = true;
        return IoResult::Closed;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return IoResult::WouldBlock;
    }
    readClosed = true;
    return IoResult::Failed;
}

LineReader::Item ClientSession::TakePendingLine()
{
    LineReader::Item item = std::move(pending.front());
    pending.pop_front();
    return item;
}

LineVerdict ClientSession::TakeHead()
{
    LineVerdict verdict = std::move(*head);
    head.reset();
    return verdict;
}

bool ClientSession::MayDispatch() const
{
    std::lock_guard lock(mutex);
    return runningCount < limits.maxInFlight;
}

std::shared_ptr<GuessRecord> ClientSession::BeginCommand(const std::shared_ptr<IMessage>& command, bool guess)
{
    std::lock_guard lock(mutex);
    ++runningCount;
    if (!guess) {
        return nullptr;
    }
    auto record = std::make_shared<GuessRecord>(command.get());
    guesses.push_back(record);
    return record;
}

void ClientSession::EndCommand(const std::shared_ptr<GuessRecord>& guess)
{
    {
        std::lock_guard lock(mutex);
        if (guess) {
            std::erase(guesses, guess);
        }
        if (runningCount > 0) {
            --runningCount;
        }
    }
    waker->Notify(connection);
}

ClientSession::IoResult ClientSession::Flush()
{
    if (!fd.Valid()) {
        return IoResult::Failed;
    }
    for (;;) {
        if (written == writing.size()) {
            std::lock_guard lock(mutex);
            if (queue.empty()) {
                writing.clear();
                written = 0;
                return IoResult::Ok;
            }
            writing = std::move(queue.front());
            queue.pop_front();
            queuedBytes -= writing.size();
            writing.push_back('\n');
            written = 0;
        }
        const ssize_t count =
            ::send(fd.Get(), writing.data() + written, writing.size() - written, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (count > 0) {
            written += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return IoResult::WouldBlock;
        }
        if (count < 0 && errno == EINTR) {
            continue;
        }
        return IoResult::Failed;
    }
}

bool ClientSession::HasOutput() const
{
    if (written < writing.size()) {
        return true;
    }
    std::lock_guard lock(mutex);
    return !queue.empty();
}

bool ClientSession::Idle() const
{
    if (HasPending() || written < writing.size()) {
        return false;
    }
    std::lock_guard lock(mutex);
    return queue.empty() && runningCount == 0;
}

} // namespace BusHost
