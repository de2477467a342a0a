#include "Server.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "Wire.h"

namespace BusHost {
namespace {

constexpr std::uint64_t ListenerKey = 0;
constexpr std::uint64_t SignalKey = 1;
constexpr std::uint64_t WakerKey = 2;
// Connection numbers start above the keys the loops use for their own
// descriptors and marks.
constexpr std::uint64_t FirstClientKey = 16;

} // namespace

// The context points at the members lines and config, so those must outlive the loops made from
// it. The body writes this->config and this->lines because the parameters of the same names have
// been moved from.
Server::Server(const ListeningSocket& listener, SignalWatch& signals, std::shared_ptr<IMessageBus> bus,
               LineHandler lines, WorkerPool& workers, WorkerPool& queries, Log log, Config config)
    : listener(listener), signals(signals), lines(std::move(lines)), config(std::move(config)),
      waker(std::make_shared<LoopWaker>()), epoll(::epoll_create1(EPOLL_CLOEXEC)), nextKey(FirstClientKey)
{
    if (!epoll.Valid()) {
        throw std::system_error(errno, std::generic_category(), "epoll_create1");
    }
    context.bus = std::move(bus);
    context.lines = &this->lines;
    context.workers = &workers;
    context.queries = &queries;
    context.log = std::move(log);
    context.config = &this->config;
    context.throttle = std::make_shared<PasswordThrottle>(this->config.passwords);
    // The list is shared, so a loop made early also sees the wakers of the loops made after it.
    context.wakers = std::make_shared<std::vector<std::shared_ptr<LoopWaker>>>();
    context.closed = [this](uid_t user) { Closed(user); };
    // A setting of 0 still gives one loop; LeastLoaded dereferences its result and needs at least
    // one.
    const unsigned int count = std::max(1u, this->config.ioThreads);
    for (unsigned int i = 0; i < count; ++i) {
        loops.push_back(std::make_unique<IoLoop>(context));
        context.wakers->push_back(loops.back()->Waker());
    }
    EpollControl(epoll.Get(), EPOLL_CTL_ADD, signals.Fd(), EPOLLIN, SignalKey);
    EpollControl(epoll.Get(), EPOLL_CTL_ADD, waker->Fd(), EPOLLIN, WakerKey);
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
    context.Say(level, text);
}

void Server::SetListening(bool on)
{
    // Adding a descriptor that epoll already has, or removing one it lacks, is an error, so a
    // repeated request ends here.
    if (on == listening) {
        return;
    }
    EpollControl(epoll.Get(), on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listener.Fd(), EPOLLIN, ListenerKey);
    listening = on;
}

int Server::Run()
{
    for (const auto& loop : loops) {
        threads.emplace_back([this, loop = loop.get()] {
            try {
                loop->Run();
            } catch (...) {
                {
                    std::lock_guard lock(failureMutex);
                    if (!failure) {
                        failure = std::current_exception();
                    }
                }
                waker->Notify(0);
            }
        });
    }
    std::vector<epoll_event> events(8);
    int stopSignal = 0;
    while (stopSignal == 0) {
        const bool sleeps = waker->BeforeSleep();
        const int count = ::epoll_wait(epoll.Get(), events.data(), static_cast<int>(events.size()), sleeps ? -1 : 0);
        waker->AfterSleep();
        if (count < 0 && errno != EINTR) {
            const int error = errno;
            StopLoops();
            throw std::system_error(error, std::generic_category(), "epoll_wait");
        }
        waker->Take();
        {
            std::lock_guard lock(failureMutex);
            if (failure) {
                const auto thrown = failure;
                failure = nullptr;
                StopLoops();
                std::rethrow_exception(thrown);
            }
        }
        if (!listening && !acceptPaused.load()) {
            SetListening(true);
        }
        for (int i = 0; i < count; ++i) {
            if (events[i].data.u64 == ListenerKey) {
                AcceptAll();
            } else if (events[i].data.u64 == SignalKey) {
                stopSignal = signals.Take();
                if (signals.TakeHangUp() && config.reload) {
                    config.reload();
                }
            }
        }
    }
    StopLoops();
    return stopSignal;
}

void Server::StopLoops()
{
    for (const auto& loop : loops) {
        loop->Stop();
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // With the list empty, a second call joins nothing. That matters because Run, CloseAll and the
    // destructor can all come here, and joining a thread twice throws.
    threads.clear();
}

IoLoop& Server::LeastLoaded()
{
    // On a tie the earliest loop wins: loads of 3, 1 and 1 pick the second.
    return **std::min_element(loops.begin(), loops.end(),
                              [](const auto& a, const auto& b) { return a->Load() < b->Load(); });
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
                // The flag goes up before listening stops. A client leaving between the two steps
                // then clears it and wakes Run, which listens again on its next pass. In the other
                // order that departure would go unnoticed.
                acceptPaused.store(true);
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
        // This check comes last because it also counts the connection it lets in; a refusal after
        // it would leave the user's count too high.
        if (RefuseOverLimit(fd, *peer)) {
            continue;
        }
        IoLoop& loop = LeastLoaded();
        loop.Adopt(std::make_shared<ClientSession>(nextKey++, std::move(fd), *peer, config.limits, loop.Waker(),
                                                   context.log, context.throttle));
    }
}

bool Server::RefuseOverLimit(UniqueFd& fd, const PeerCredentials& peer)
{
    unsigned int open = 0;
    {
        // The check and the increment share one lock, so loops closing connections cannot change
        // the count in between. With a limit of 2, the first two connections raise the count to 1
        // and 2; the third finds 2 and is refused.
        std::lock_guard lock(countsMutex);
        const auto count = connectionsPerUser.try_emplace(peer.uid, 0).first;
        if (count->second < config.maxConnectionsPerUser) {
            ++count->second;
            return false;
        }
        open = count->second;
        // The count can be 0 here only when the limit itself is 0; the entry just inserted is then
        // taken out again.
        if (open == 0) {
            connectionsPerUser.erase(count);
        }
    }
    const std::string reason = "Too many connections: user " + std::to_string(peer.uid) + " has " +
                               std::to_string(open) + " already, the most the host allows; this one is closed";
    // A fresh socket takes one short line without blocking; if not, the
    // close alone has to tell.
    const std::string line = ErrorReplyLine({}, {}, reason) + "\n";
    [[maybe_unused]] const auto sent = ::send(fd.Get(), line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    Say(4, L"refused a client of uid " + std::to_wstring(peer.uid) + L", pid " + std::to_wstring(peer.pid) + L": " +
               std::to_wstring(open) + L" connections of that user are open already");
    fd.Reset();
    return true;
}

void Server::Closed(uid_t user)
{
    {
        std::lock_guard lock(countsMutex);
        // Undoes the increment made in RefuseOverLimit. An entry that reaches 0 is erased, so the
        // map holds just the users with open connections.
        if (const auto count = connectionsPerUser.find(user);
            count != connectionsPerUser.end() && --count->second == 0) {
            connectionsPerUser.erase(count);
        }
    }
    // The exchange lets one closing thread see the flag set, so several departures at once cause a
    // single wake-up.
    if (acceptPaused.exchange(false)) {
        waker->Notify(0);
    }
}

void Server::CloseAll()
{
    // The sessions are closed from the calling thread, so the loop threads must have ended first.
    StopLoops();
    for (const auto& loop : loops) {
        loop->CloseAll();
    }
}

} // namespace BusHost
