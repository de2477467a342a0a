#include "IoLoop.h"

#include <sys/epoll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <unordered_set>

#include "Ostrel/Text.h"

namespace BusHost {
namespace {

// Epoll keys of the loop's own descriptors; clients have their connection
// number, which starts above them.
constexpr std::uint64_t WakerKey = 2;
// Marks of the waker that name no connection.
constexpr std::uint64_t AdoptMark = 0;
constexpr std::uint64_t StopMark = 1;
constexpr auto LoopSpinTime = std::chrono::microseconds(50);
// Quick commands of one client run at most this many in a row; then the
// loop serves its other clients before it goes on.
constexpr unsigned int QuickTurn = 16;

using LogText::Clip;
using LogText::Named;

std::wstring Who(const ClientSession& session)
{
    return LogText::Who(session.Connection(), session.Peer().uid, session.Peer().pid);
}

// Whose guess the command is for the throttle: the peer's user, or the
// subject it named.
PasswordThrottle::Guesser GuesserOf(const ClientSession& session, const LineVerdict& verdict)
{
    return {session.Peer().uid, verdict.subject};
}

} // namespace

void EpollControl(int epoll, int op, int fd, std::uint32_t events, std::uint64_t key)
{
    epoll_event event{};
    event.events = events;
    event.data.u64 = key;
    if (::epoll_ctl(epoll, op, fd, &event) != 0 && op != EPOLL_CTL_DEL) {
        throw std::system_error(errno, std::generic_category(), "epoll_ctl");
    }
}

IoLoop::IoLoop(const LoopContext& context)
    : context(context), waker(std::make_shared<LoopWaker>()), epoll(::epoll_create1(EPOLL_CLOEXEC)),
      trim(context.config->trimAfterBytes), lanes(*context.config),
      services(std::make_shared<const CommandTask::Services>(
          CommandTask::Services{context.log, context.throttle, context.wakers, context.config->audit}))
{
    if (!epoll.Valid()) {
        throw std::system_error(errno, std::generic_category(), "epoll_create1");
    }
    EpollControl(epoll.Get(), EPOLL_CTL_ADD, waker->Fd(), EPOLLIN, WakerKey);
}

void LoopContext::Say(int level, const std::wstring& text) const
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

void IoLoop::Say(int level, const std::wstring& text) const
{
    context.Say(level, text);
}

void IoLoop::Adopt(SessionPtr session)
{
    load.fetch_add(1, std::memory_order_relaxed);
    {
        std::lock_guard lock(inboxMutex);
        inbox.push_back(std::move(session));
    }
    waker->Notify(AdoptMark);
}

void IoLoop::Stop()
{
    stopping.store(true);
    waker->Notify(StopMark);
}

void IoLoop::AdoptWaiting(bool watch)
{
    std::vector<SessionPtr> arrived;
    {
        std::lock_guard lock(inboxMutex);
        arrived.swap(inbox);
    }
    for (auto& session : arrived) {
        const std::uint64_t key = session->Connection();
        // Subscribed here, so that nothing is delivered to it before the
        // loop knows it.
        session->SetSubscriberId(context.bus->Subscribe(session));
        sessions.emplace(key, session);
        if (!watch) {
            continue;
        }
        try {
            session->EpollMask() = EPOLLIN;
            EpollControl(epoll.Get(), EPOLL_CTL_ADD, session->Fd(), EPOLLIN, key);
        } catch (const std::system_error& error) {
            Drop(key, 4, L"could not be watched: " + Nimbex::Utilities::Text::FromUtf8Lossy(error.what()));
            continue;
        }
        if (Logs(0)) {
            Say(0, Who(*session) + L" connected");
        }
    }
}

void IoLoop::Run()
{
    std::vector<epoll_event> events(64);
    bool busy = false;
    bool unfinished = false; // a client's turn ended with lines it could run
    while (!stopping.load()) {
        // Notices that came while the loop was busy are served without a wait.
        const bool sleeps = waker->BeforeSleep();
        if (sleeps && trim.WhenDue()) {
            continue; // notices may have come during the trim
        }
        const int timeout = sleeps && !unfinished ? NextTimeoutMs() : 0;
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
        if (stopping.load()) {
            return;
        }
        if (touched.erase(AdoptMark) != 0) {
            AdoptWaiting(true);
        }
        for (int i = 0; i < count; ++i) {
            const std::uint64_t key = events[i].data.u64;
            const std::uint32_t what = events[i].events;
            if (key == WakerKey) {
                continue; // read by AfterSleep; its marks were taken above
            }
            if (const auto found = sessions.find(key); found != sessions.end()) {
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
        for (const auto& [key, session] : sessions) {
            if (session->HasPending() || session->HasParked()) {
                touched.insert(key);
            }
        }
        unfinished = false;
        for (const auto key : touched) {
            unfinished = Service(key) || unfinished;
        }
    }
}

int IoLoop::Wait(std::vector<epoll_event>& events, int timeout, bool busy)
{
    const int size = static_cast<int>(events.size());
    if (busy && timeout != 0) {
        // Right after work the next line or notice tends to come within
        // microseconds; looking for it a moment saves the wake-up through
        // the scheduler, which costs more than a small command: 30% of
        // getfilecount's p50 under 16 clients (0.023 against 0.033 ms
        // without the poll). It costs a page of 50's p99 under 16 clients
        // with the host on 2 CPUs, where the poll holds a CPU the clients
        // need, about a fifth (1.68 against 1.40 ms) (scripts/bench-ab,
        // builds taking turns, medians).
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

int IoLoop::NextTimeoutMs() const
{
    const auto now = ClientSession::Clock::now();
    std::optional<ClientSession::Clock::duration> nearest;
    // Only a password guess waits for a time; everything else waits for a
    // running command to end, which wakes the loop.
    auto consider = [&](const ClientSession& session, const LineVerdict& verdict) {
        if (!verdict.guess) {
            return;
        }
        const auto wait = context.throttle->NotBefore(GuesserOf(session, verdict), now) - now;
        if (wait > ClientSession::Clock::duration::zero() && (!nearest || wait < *nearest)) {
            nearest = wait;
        }
    };
    for (const auto& [key, session] : sessions) {
        if (const LineVerdict* head = session->Head()) {
            consider(*session, *head);
        }
        for (const auto& parked : session->Parked()) {
            consider(*session, parked);
        }
    }
    if (!nearest) {
        return -1;
    }
    // Round up so the loop does not wake just before the time.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*nearest).count());
}

bool IoLoop::Service(std::uint64_t key)
{
    const auto found = sessions.find(key);
    if (found == sessions.end()) {
        return false;
    }
    const SessionPtr session = found->second;
    if (session->Overflowed()) {
        Drop(key, 4, L"dropped: it does not read what it is sent");
        return false;
    }
    const auto now = ClientSession::Clock::now();
    RunParked(session, now);
    unsigned int ranHere = 0;
    bool unfinished = false;
    while (session->MayDispatch()) {
        if (ranHere == QuickTurn) {
            unfinished = session->HasPending();
            break;
        }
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
        if (head->guess && !head->subject.empty()) {
            // A subject's guess waits behind the subject's earlier ones, and
            // for its subject only: the client's other lines go on.
            const auto& parked = session->Parked();
            const bool behind = std::any_of(parked.begin(), parked.end(),
                                            [&](const LineVerdict& other) { return other.subject == head->subject; });
            if (behind || !context.throttle->MayGuess(GuesserOf(*session, *head), now)) {
                if (parked.size() >= context.config->limits.maxParkedGuesses) {
                    break; // as many wait as may: this one holds up the rest
                }
                session->Parked().push_back(session->TakeHead());
                continue;
            }
        } else if (head->guess && !context.throttle->MayGuess(GuesserOf(*session, *head), now)) {
            // A guess waits, and what the client sent after it waits behind it.
            break;
        }
        if (Dispatch(session, session->TakeHead())) {
            ++ranHere;
        }
    }
    const auto flushed = session->Flush();
    trim.Sent(session->TakeSentBytes());
    if (flushed == ClientSession::IoResult::Failed) {
        Drop(key, 0, L"disconnected");
        return false;
    }
    if (session->Overflowed()) {
        Drop(key, 4, L"dropped: it does not read what it is sent");
        return false;
    }
    if (session->ReadClosed() && session->Idle()) {
        Drop(key, 0, L"finished");
        return false;
    }
    UpdateMask(*session);
    return unfinished;
}

void IoLoop::RunParked(const SessionPtr& session, ClientSession::Clock::time_point now)
{
    auto& parked = session->Parked();
    // Subjects whose oldest parked guess still waits: their later ones wait behind it.
    std::vector<std::string> waiting;
    for (auto entry = parked.begin(); entry != parked.end();) {
        if (!session->MayDispatch()) {
            return;
        }
        const bool behind = std::find(waiting.begin(), waiting.end(), entry->subject) != waiting.end();
        if (!behind && context.throttle->MayGuess(GuesserOf(*session, *entry), now)) {
            LineVerdict verdict = std::move(*entry);
            entry = parked.erase(entry);
            Dispatch(session, std::move(verdict));
            continue;
        }
        if (!behind) {
            waiting.push_back(entry->subject);
        }
        ++entry;
    }
}

std::optional<LineVerdict> IoLoop::Prepare(ClientSession& session, LineReader::Item item)
{
    const std::size_t maxLineBytes = context.config->limits.maxLineBytes;
    if (item.kind == LineReader::Item::Overlong) {
        Say(2, Who(session) + L" sent a line longer than " + std::to_wstring(maxLineBytes) + L" bytes");
        session.EnqueueLine(LineHandler::OverlongLineReply(maxLineBytes));
        return std::nullopt;
    }
    // The host's own account (the page's gateway) may name throttle subjects.
    const bool trusted = session.Peer().uid == context.config->hostUid;
    LineVerdict verdict = context.lines->Handle(item.text, session.SubscriberId(), trusted);
    if (verdict.subjectIgnored) {
        Say(2, Who(session) + L" named a throttle subject, which only the host's own account may; it was ignored");
    }
    if (!verdict.Dispatch()) {
        // Name and id only: the line itself may hold a password.
        Say(2, Who(session) + L" sent a line that was refused (name '" + Clip(verdict.name) + L"', id '" +
                   Clip(verdict.id) + L"')");
        session.EnqueueLine(std::move(verdict.errorReply));
        return std::nullopt;
    }
    return verdict;
}

bool IoLoop::Dispatch(const SessionPtr& session, LineVerdict verdict)
{
    if (Logs(0)) {
        Say(0, Who(*session) + L" runs " + Named(verdict.name, verdict.id));
    }
    const Lane lane = lanes.Choose(verdict.name, verdict.guess, ClientSession::Clock::now());
    const auto task = std::make_shared<CommandTask>(services, session, std::move(verdict));
    if (lane == Lane::Here) {
        const auto begin = ClientSession::Clock::now();
        task->Run();
        lanes.RanHere(begin, ClientSession::Clock::now());
        return true;
    }
    WorkerPool& pool = lane == Lane::Queries ? *context.queries : *context.workers;
    if (!pool.Post({session->Peer().uid, session->Connection()}, [task] { task->Run(); })) {
        task->Abandon();
    }
    return false;
}

void IoLoop::UpdateMask(ClientSession& session)
{
    std::uint32_t mask = 0;
    if (!session.ReadClosed() && !session.HasPending()) {
        mask |= EPOLLIN;
    }
    if (session.HasOutput()) {
        mask |= EPOLLOUT;
    }
    if (mask != session.EpollMask()) {
        EpollControl(epoll.Get(), EPOLL_CTL_MOD, session.Fd(), mask, session.Connection());
        session.EpollMask() = mask;
    }
}

void IoLoop::Drop(std::uint64_t key, int level, const std::wstring& why)
{
    const auto found = sessions.find(key);
    if (found == sessions.end()) {
        return;
    }
    const SessionPtr session = found->second;
    sessions.erase(found);
    load.fetch_sub(1, std::memory_order_relaxed);
    if (session->Fd() >= 0) {
        EpollControl(epoll.Get(), EPOLL_CTL_DEL, session->Fd(), 0, key);
    }
    // After this no delivery reaches the session; a reply still on its way
    // is dropped with it.
    context.bus->Unsubscribe(session->SubscriberId());
    session->Close();
    trim.Sent(session->TakeSentBytes());
    if (Logs(level)) {
        Say(level, Who(*session) + L" " + why);
    }
    if (context.closed) {
        context.closed(session->Peer().uid);
    }
}

void IoLoop::CloseAll()
{
    // Clients handed over too late to be served are closed with the rest.
    AdoptWaiting(false);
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
