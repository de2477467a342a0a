#include "ClientSession.h"

#include <sys/socket.h>

#include <cerrno>

#include "Ostrel/Text.h"
#include "Pelgrin/MessageBusConnectorBasePlugin.h"
#include "Wire.h"

namespace BusHost {
namespace {
constexpr std::size_t ReadChunk = 64 * 1024;
}

ClientSession::ClientSession(std::uint64_t connection, UniqueFd fd, PeerCredentials peer, SessionLimits limits,
                             std::shared_ptr<LoopWaker> waker, Log log)
    : connection(connection), fd(std::move(fd)), peer(std::move(peer)), limits(limits), waker(std::move(waker)),
      log(std::move(log)), reader(limits.maxLineBytes), throttle(limits.firstPasswordDelay, limits.maxPasswordDelay)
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
            NotePasswordOutcome(*message);
        }
    } catch (const std::exception& error) {
        if (log) {
            log(4, L"cannot send a message to " + Who() + L": " + Nimbex::Utilities::Text::FromUtf8Lossy(error.what()));
        }
        return;
    }
    EnqueueLine(std::move(line));
}

void ClientSession::NotePasswordOutcome(const IMessage& reply)
{
    using Base = Nimbex::Utilities::MessageBusConnectorBasePlugin;
    const std::wstring id = reply.GetId();
    std::unique_lock lock(mutex);
    const auto entry = running.find(id);
    if (entry == running.end()) {
        return;
    }
    const Running command = entry->second;
    if (!command.carriesPassword) {
        running.erase(entry);
        return;
    }
    if (reply.IsSuccess()) {
        // Whether the password was checked is known once the handler returns.
        entry->second.succeeded = true;
        return;
    }
    running.erase(entry);
    if (reply.GetValue(L"payload.errormsg") != Base::PasswordWrongText) {
        return;
    }
    const auto delay = throttle.OnWrongPassword(Clock::now());
    const unsigned int failures = throttle.Failures();
    lock.unlock();
    if (log) {
        log(4, L"wrong password from " + Who() + L" for " + command.name + L" (" + std::to_wstring(failures) +
                   L" in a row); its next command waits " + std::to_wstring(delay.count()) + L" ms");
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
        readClosed = true;
        return IoResult::Closed;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        return IoResult::WouldBlock;
    }
    readClosed = true;
    return IoResult::Failed;
}

LineReader::Item ClientSession::TakePending()
{
    LineReader::Item item = std::move(pending.front());
    pending.pop_front();
    return item;
}

bool ClientSession::MayDispatch(Clock::time_point now) const
{
    std::lock_guard lock(mutex);
    const unsigned int allowed = throttle.Penalised() ? 1 : limits.maxInFlight;
    return runningCount < allowed && now >= throttle.NotBefore();
}

ClientSession::Clock::time_point ClientSession::NotBefore() const
{
    std::lock_guard lock(mutex);
    return throttle.NotBefore();
}

void ClientSession::BeginCommand(const std::wstring& id, const std::wstring& name, bool carriesPassword)
{
    std::lock_guard lock(mutex);
    ++runningCount;
    running.emplace(id, Running{name, carriesPassword});
}

void ClientSession::EndCommand(const std::wstring& id, bool passwordChecked)
{
    {
        std::lock_guard lock(mutex);
        if (const auto entry = running.find(id); entry != running.end()) {
            if (entry->second.succeeded && passwordChecked) {
                throttle.OnCorrectPassword();
            }
            running.erase(entry);
        }
        if (runningCount > 0) {
            --runningCount;
        }
        if (runningCount == 0) {
            // Replies arrive before their handler returns; what is left
            // never got one.
            running.clear();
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
    if (!pending.empty() || written < writing.size()) {
        return false;
    }
    std::lock_guard lock(mutex);
    return queue.empty() && runningCount == 0;
}

} // namespace BusHost
