#include "Server.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

#include "Ostrel/Text.h"
#include "Pelgrin/Message.h"
#include "Pelgrin/MessageBusConnectorBasePlugin.h"
#include "Wire.h"

namespace BusHost {
namespace {

constexpr std::uint64_t ListenerKey = 0;
constexpr std::uint64_t SignalKey = 1;
constexpr std::uint64_t WakerKey = 2;
constexpr std::uint64_t FirstClientKey = 16;
constexpr auto LoopSpinTime = std::chrono::microseconds(50);

void Control(int epoll, int op, int fd, std::uint32_t events, std::uint64_t key)
{
    epoll_event event{};
    event.events = events;
    event.data.u64 = key;
    if (::epoll_ctl(epoll, op, fd, &event) != 0 && op != EPOLL_CTL_DEL) {
        throw std::system_error(errno, std::generic_category(), "epoll_ctl");
    }
}

std::wstring Who(std::uint64_t connection, uid_t uid, pid_t pid)
{
    return L"client " + std::to_wstring(connection) + L" (uid " + std::to_wstring(uid) + L", pid " +
           std::to_wstring(pid) + L")";
}

std::wstring Who(const ClientSession& session)
{
    return Who(session.Connection(), session.Peer().uid, session.Peer().pid);
}

// A client's name or id as it appears in a log line: cut to a sane length.
std::wstring Clip(const std::wstring& text)
{
    constexpr std::size_t limit = 200;
    return text.size() <= limit ? text : text.substr(0, limit) + L"...";
}

// A command as log lines name it.
std::wstring Named(const std::wstring& name, const std::wstring& id)
{
    return Clip(name) + L" (id " + Clip(id) + L")";
}

} // namespace

Server::Server(const ListeningSocket& listener, SignalWatch& signals, std::shared_ptr<IMessageBus> bus,
               LineHandler lines, WorkerPool& workers, WorkerPool& queries, Log log, Config config)
    : listener(listener), signals(signals), bus(std::move(bus)), lines(std::move(lines)), workers(workers),
      queries(queries), log(std::move(log)), config(std::move(config)), waker(std::make_shared<LoopWaker>()),
      epoll(::epoll_create1(EPOLL_CLOEXEC)), nextKey(FirstClientKey),
      throttle(std::make_shared<PasswordThrottle>(this->config.passwords)), trim(this->config.trimAfterBytes)
{
    if (!epoll.Valid()) {
        throw std::system_error(errno, std::generic_category(), "epoll_create1");
    }
    Control(epoll.Get(), EPOLL_CTL_ADD, signals.Fd(), EPOLLIN, SignalKey);
    Control(epoll.Get(), EPOLL_CTL_ADD, waker->Fd(), EPOLLIN, WakerKey);
    SetListening(true);
}

Server::~Server()
{
    try {
        CloseAll();
    } catch (...) {
        // Shutting down; nothing is left to tell.
    }
}

void Server::Say(int level, const std::wstring& text) const
{
    if (!log) {
        return;
    }
    try {
        log(level, text);
    } catch (...) {
        // The log is best effort.
    }
}

void Server::SetListening(bool on)
{
    if (on == listening) {
        return;
    }
    Control(epoll.Get(), on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listener.Fd(), EPOLLIN, ListenerKey);
    listening = on;
}

int Server::Run()
{
    std::vector<epoll_event> events(64);
    bool busy = false;
    for (;;) {
        // Notices that came while the loop was busy are served without a wait.
        const bool sleeps = waker->BeforeSleep();
        if (sleeps && trim.WhenDue()) {
            continue; // notices may have come during the trim
        }
        const int timeout = sleeps ? NextTimeoutMs() : 0;
        const int count = Wait(events, timeout, busy);
        waker->AfterSleep();
        busy = count > 0;
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw std::system_error(errno, std::generic_category(), "epoll_wait");
        }
        std::unordered_set<std::uint64_t> touched = waker->Take();
        int stopSignal = 0;
        for (int i = 0; i < count; ++i) {
            const std::uint64_t key = events[i].data.u64;
            const std::uint32_t what = events[i].events;
            if (key == ListenerKey) {
                AcceptAll();
            } else if (key == SignalKey) {
                stopSignal = signals.Take();
            } else if (key == WakerKey) {
                // Read by AfterSleep; its marks were taken above.
            } else if (const auto found = sessions.find(key); found != sessions.end()) {
                if ((what & (EPOLLHUP | EPOLLERR)) != 0) {
                    // The peer is gone; what it asked for can no longer reach it.
                    Drop(key, 0, L"disconnected");
                    continue;
                }
                if ((what & EPOLLIN) != 0 && !found->second->ReadClosed()) {
                    if (found->second->Read() == ClientSession::IoResult::Failed) {
                        Drop(key, 0, L"could not be read from");
                        continue;
                    }
                }
                touched.insert(key);
            }
        }
        if (stopSignal != 0) {
            return stopSignal;
        }
        for (const auto& [key, session] : sessions) {
            if (session->HasPending()) {
                touched.insert(key);
            }
        }
        for (const auto key : touched) {
            Service(key);
        }
    }
}

int Server::Wait(std::vector<epoll_event>& events, int timeout, bool busy)
{
    const int size = static_cast<int>(events.size());
    if (busy && timeout != 0) {
        // Right after work the next line or notice tends to come within
        // microseconds; looking for it a moment saves the wake-up through
        // the scheduler, which costs more than a small command.
        const auto until = std::chrono::steady_clock::now() + LoopSpinTime;
        do {
            const int count = ::epoll_wait(epoll.Get(), events.data(), size, 0);
            if (count != 0) {
                return count;
            }
        } while (std::chrono::steady_clock::now() < until);
    }
    return ::epoll_wait(epoll.Get(), events.data(), size, timeout);
}

int Server::NextTimeoutMs() const
{
    const auto now = ClientSession::Clock::now();
    std::optional<ClientSession::Clock::duration> nearest;
    for (const auto& [key, session] : sessions) {
        // Only a password guess waits for a time; everything else waits for
        // a running command to end, which wakes the loop.
        const LineVerdict* head = session->Head();
        if (head == nullptr || !head->guess) {
            continue;
        }
        const auto wait = throttle->NotBefore(session->Peer().uid) - now;
        if (wait > ClientSession::Clock::duration::zero() && (!nearest || wait < *nearest)) {
            nearest = wait;
        }
    }
    if (!nearest) {
        return -1;
    }
    // Round up so the loop does not wake just before the time.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*nearest).count());
}

void Server::AcceptAll()
{
    for (;;) {
        UniqueFd fd = listener.Accept();
        if (!fd.Valid()) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: stop accepting until a client leaves,
                // rather than waking on the same connection again and again.
                Say(4, L"cannot accept a client: out of file descriptors; accepting again when one leaves");
                SetListening(false);
            }
            return;
        }
        const auto peer = ReadPeerCredentials(fd.Get());
        if (!peer) {
            Say(4, L"refused a client whose credentials cannot be read");
            continue;
        }
        if (!IsPeerAllowed(*peer, config.hostUid, config.group)) {
            Say(4, L"refused a client of uid " + std::to_wstring(peer->uid) + L", pid " + std::to_wstring(peer->pid) +
                       L": another user");
            continue;
        }
        if (RefuseOverLimit(fd, *peer)) {
            continue;
        }
        ++connectionsPerUser[peer->uid];
        const std::uint64_t key = nextKey++;
        auto session = std::make_shared<ClientSession>(key, std::move(fd), *peer, config.limits, waker, log, throttle);
        session->SetSubscriberId(bus->Subscribe(session));
        sessions.emplace(key, session);
        try {
            session->EpollMask() = EPOLLIN;
            Control(epoll.Get(), EPOLL_CTL_ADD, session->Fd(), EPOLLIN, key);
        } catch (const std::system_error& error) {
            Drop(key, 4, L"could not be watched: " + Nimbex::Utilities::Text::FromUtf8Lossy(error.what()));
            continue;
        }
        if (Logs(0)) {
            Say(0, Who(*session) + L" connected");
        }
    }
}

void Server::Service(std::uint64_t key)
{
    const auto found = sessions.find(key);
    if (found == sessions.end()) {
        return;
    }
    const SessionPtr session = found->second;
    if (session->Overflowed()) {
        Drop(key, 4, L"dropped: it does not read what it is sent");
        return;
    }
    const auto now = ClientSession::Clock::now();
    while (session->MayDispatch()) {
        const LineVerdict* head = session->Head();
        if (head == nullptr) {
            if (!session->HasPendingLine()) {
                break;
            }
            if (auto verdict = Prepare(*session, session->TakePendingLine())) {
                session->HoldHead(std::move(*verdict));
            }
            continue;
        }
        // A guess waits, and what the client sent after it waits behind it.
        if (head->guess && !throttle->MayGuess(session->Peer().uid, now)) {
            break;
        }
        Dispatch(session, session->TakeHead());
    }
    const auto flushed = session->Flush();
    trim.Sent(session->TakeSentBytes());
    if (flushed == ClientSession::IoResult::Failed) {
        Drop(key, 0, L"disconnected");
        return;
    }
    if (session->Overflowed()) {
        Drop(key, 4, L"dropped: it does not read what it is sent");
        return;
    }
    if (session->ReadClosed() && session->Idle()) {
        Drop(key, 0, L"finished");
        return;
    }
    UpdateMask(*session);
}

bool Server::RefuseOverLimit(UniqueFd& fd, const PeerCredentials& peer)
{
    const auto count = connectionsPerUser.find(peer.uid);
    if (count == connectionsPerUser.end() || count->second < config.maxConnectionsPerUser) {
        return false;
    }
    const std::string reason = "Too many connections: user " + std::to_string(peer.uid) + " has " +
                               std::to_string(count->second) + " already, the most the host allows; this one is closed";
    // A fresh socket takes one short line without blocking; if not, the
    // close alone has to tell.
    const std::string line = ErrorReplyLine({}, {}, reason) + "\n";
    [[maybe_unused]] const auto sent = ::send(fd.Get(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    Say(4, L"refused a client of uid " + std::to_wstring(peer.uid) + L", pid " + std::to_wstring(peer.pid) + L": " +
               std::to_wstring(count->second) + L" connections of that user are open already");
    fd.Reset();
    return true;
}

std::optional<LineVerdict> Server::Prepare(ClientSession& session, LineReader::Item item)
{
    if (item.kind == LineReader::Item::Overlong) {
        Say(2, Who(session) + L" sent a line longer than " + std::to_wstring(config.limits.maxLineBytes) + L" bytes");
        session.EnqueueLine(LineHandler::OverlongLineReply(config.limits.maxLineBytes));
        return std::nullopt;
    }
    LineVerdict verdict = lines.Handle(item.text, session.SubscriberId());
    if (!verdict.Dispatch()) {
        // Name and id only: the line itself may hold a password.
        Say(2, Who(session) + L" sent a line that was refused (name '" + Clip(verdict.name) + L"', id '" +
                   Clip(verdict.id) + L"')");
        session.EnqueueLine(std::move(verdict.errorReply));
        return std::nullopt;
    }
    return verdict;
}

void Server::Dispatch(const SessionPtr& session, LineVerdict verdict)
{
    using Outcome = PasswordThrottle::Outcome;
    if (Logs(0)) {
        Say(0, Who(*session) + L" runs " + Named(verdict.name, verdict.id));
    }
    const uid_t user = session->Peer().uid;
    if (verdict.guess) {
        throttle->BeginGuess(user, ClientSession::Clock::now());
    }
    const auto guess = session->BeginCommand(verdict.command, verdict.guess);
    const bool query = config.queryCommands.count(verdict.name) != 0;
    // The task's log lines are rare (failures, wrong passwords): their texts
    // are put together only when one is written, from what the task keeps.
    auto task = [weak = std::weak_ptr<ClientSession>(session), bus = bus, log = log, throttle = throttle, waker = waker,
                 command = std::move(verdict.command), handler = std::move(verdict.handler), guess, user,
                 connection = session->Connection(), pid = session->Peer().pid, name = std::move(verdict.name),
                 id = std::move(verdict.id)] {
        try {
            handler(command);
            if (!bus->HasReply(command)) {
                // Every command gets one reply, even from a handler that forgot it.
                auto reply = bus->CreateReply(command, false);
                reply->SetValue(L"payload.errormsg",
                                Nimbex::Utilities::MessageBusConnectorBasePlugin::HandlerFailedText);
                bus->Send(std::move(reply));
                if (log) {
                    log(4, L"command " + Named(name, id) + L" ended without a reply");
                }
            }
        } catch (...) {
            if (log) {
                try {
                    log(4, L"command " + Named(name, id) + L" failed in the host");
                } catch (...) {
                }
            }
        }
        if (guess) {
            // The reply reached the session, which settled the guess, before
            // the handler returned; a guess without one is settled here.
            guess->Settle(*throttle, user, guess->outcome.load(), ClientSession::Clock::now());
            const Outcome outcome = guess->outcome.load();
            const auto delay = guess->Delay();
            if ((outcome == Outcome::Wrong || outcome == Outcome::Lost) && log) {
                try {
                    log(4, std::wstring(outcome == Outcome::Wrong ? L"wrong password from "
                                                                  : L"unanswered password from ") +
                               Who(connection, user, pid) + L" for " + Named(name, id) + L" (" +
                               std::to_wstring(throttle->Failures(user)) + L" in a row for uid " +
                               std::to_wstring(user) + L"); its next password waits " + std::to_wstring(delay.count()) +
                               L" ms");
                } catch (...) {
                }
            }
        }
        if (const auto owner = weak.lock()) {
            owner->EndCommand(guess);
        }
        // Other connections of the user may wait for this guess to end.
        if (guess) {
            waker->Notify(connection);
        }
    };
    WorkerPool& lane = query ? queries : workers;
    if (!lane.Post({user, session->Connection()}, std::move(task))) {
        if (guess) {
            guess->Settle(*throttle, user, Outcome::Unchecked, ClientSession::Clock::now());
        }
        session->EndCommand(guess);
    }
}

void Server::UpdateMask(ClientSession& session)
{
    std::uint32_t mask = 0;
    if (!session.ReadClosed() && !session.HasPending()) {
        mask |= EPOLLIN;
    }
    if (session.HasOutput()) {
        mask |= EPOLLOUT;
    }
    if (mask != session.EpollMask()) {
        Control(epoll.Get(), EPOLL_CTL_MOD, session.Fd(), mask, session.Connection());
        session.EpollMask() = mask;
    }
}

void Server::Drop(std::uint64_t key, int level, const std::wstring& why)
{
    const auto found = sessions.find(key);
    if (found == sessions.end()) {
        return;
    }
    const SessionPtr session = found->second;
    sessions.erase(found);
    if (const auto count = connectionsPerUser.find(session->Peer().uid);
        count != connectionsPerUser.end() && --count->second == 0) {
        connectionsPerUser.erase(count);
    }
    if (session->Fd() >= 0) {
        Control(epoll.Get(), EPOLL_CTL_DEL, session->Fd(), 0, key);
    }
    // After this no delivery reaches the session; a reply still on its way
    // is dropped with it.
    bus->Unsubscribe(session->SubscriberId());
    session->Close();
    trim.Sent(session->TakeSentBytes());
    if (Logs(level)) {
        Say(level, Who(*session) + L" " + why);
    }
    if (!listening) {
        SetListening(true);
    }
}

void Server::CloseAll()
{
    std::vector<std::uint64_t> keys;
    for (const auto& [key, session] : sessions) {
        session->Flush();
        keys.push_back(key);
    }
    for (const auto key : keys) {
        Drop(key, 0, L"closed: the host stops");
    }
}

} // namespace BusHost
