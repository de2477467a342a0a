#include "Ostrel/DirectoryObserver.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "Ostrel/Diagnostics.h"
#include "Ostrel/Text.h"
#include "SystemError.h"
#include "WatchSession.h"

namespace Nimbex::Utilities {
namespace {

// Calls into the interface without the undefined-behaviour sanitizer's
// dynamic type check: that check needs the interface's type information,
// which lives with the plug-in and the observers, not in this library.
#if defined(__GNUC__)
#define OSTREL_NO_VPTR_CHECK __attribute__((no_sanitize("vptr")))
#else
#define OSTREL_NO_VPTR_CHECK
#endif

OSTREL_NO_VPTR_CHECK void CallOnNotify(IDirectoryObserver& observer, const WatchSession::Records& records)
{
    observer.OnNotify(records);
}

OSTREL_NO_VPTR_CHECK void CallOnError(IDirectoryObserver& observer, IDirectoryObserver::StartReturnCode code,
                                      unsigned int systemError, const std::wstring& message)
{
    observer.OnError(code, systemError, message);
}

OSTREL_NO_VPTR_CHECK void CallOnStarted(IDirectoryObserver& observer)
{
    observer.OnStarted();
}

OSTREL_NO_VPTR_CHECK void CallOnStopped(IDirectoryObserver& observer)
{
    observer.OnStopped();
}

} // namespace

struct DirectoryObserver::Impl {
    // Observers, and the deliveries under way: which observer is being
    // called on which thread. RemoveObserver waits on `deliveryEnded` until
    // no other thread is inside a call to the observer it removed.
    std::mutex observersMutex;
    std::condition_variable deliveryEnded;
    std::vector<IDirectoryObserver*> observers;
    std::vector<std::pair<IDirectoryObserver*, std::thread::id>> inFlight;

    // Serialises StartWatching and StopWatching.
    std::mutex control;
    std::unique_ptr<WatchSession> session;
    std::unique_ptr<WatchSession::StopSignal> stop;
    std::thread thread;
    // Set by the watcher's thread when it ends on its own and has delivered
    // OnStopped itself.
    std::atomic<bool> endedOnItsOwn{false};
    // StopWatching was called on the watcher's thread, which cannot join
    // itself: the thread then delivers OnStopped.
    std::atomic<bool> stopFromCallback{false};

    template <typename Call> void Deliver(const Call& call);
    void Run();
    void JoinAndRelease();
};

// Calls each registered observer in turn, never holding the lock during a
// call. An observer removed meanwhile is skipped; whatever a call throws is
// dropped, so that one observer cannot end the watch for all.
template <typename Call> void DirectoryObserver::Impl::Deliver(const Call& call)
{
    std::unique_lock lock(observersMutex);
    const std::vector<IDirectoryObserver*> snapshot = observers;
    const auto self = std::this_thread::get_id();
    for (IDirectoryObserver* observer : snapshot) {
        if (std::find(observers.begin(), observers.end(), observer) == observers.end()) {
            continue;
        }
        inFlight.emplace_back(observer, self);
        lock.unlock();
        try {
            call(*observer);
        } catch (const std::exception& failure) {
            Diagnostics::Failure(std::string("folder watcher: an observer failed: ") + failure.what());
        } catch (...) {
            Diagnostics::Failure(L"folder watcher: an observer failed");
        }
        lock.lock();
        inFlight.erase(std::find(inFlight.begin(), inFlight.end(), std::make_pair(observer, self)));
        deliveryEnded.notify_all();
    }
}

// The watcher's thread: OnStarted first, so that it precedes every other
// call of this watch, then one batch after the other until stopped.
void DirectoryObserver::Impl::Run()
{
    try {
        Deliver([](IDirectoryObserver& observer) { CallOnStarted(observer); });
        auto outcome = WatchSession::Outcome::Delivered;
        const auto deliver = [this](const WatchSession::Records& records) {
            Deliver([&records](IDirectoryObserver& observer) { CallOnNotify(observer, records); });
        };
        while (outcome == WatchSession::Outcome::Delivered) {
            outcome = session->Step(*stop, deliver);
        }
        if (outcome == WatchSession::Outcome::Stopped && !stopFromCallback) {
            return; // StopWatching delivers OnStopped after the join.
        }
        endedOnItsOwn = true;
        if (outcome == WatchSession::Outcome::RootGone) {
            const std::wstring message = L"The watched folder was deleted or moved: " + session->Folder();
            Deliver([&message](IDirectoryObserver& observer) {
                CallOnError(observer, IDirectoryObserver::ErrInternal, 0, message);
            });
        } else if (outcome == WatchSession::Outcome::ReadFailed) {
            const int error = session->LastError();
            const std::wstring message =
                L"Reading the changes of " + session->Folder() + L" failed: " + SystemErrorWideText(error);
            Deliver([&](IDirectoryObserver& observer) {
                CallOnError(observer, IDirectoryObserver::ErrReadChanges, static_cast<unsigned int>(error), message);
            });
        }
        Deliver([](IDirectoryObserver& observer) { CallOnStopped(observer); });
    } catch (...) {
        // Only memory exhaustion can get here; the thread must not let it out.
        endedOnItsOwn = true;
    }
}

void DirectoryObserver::Impl::JoinAndRelease()
{
    thread.join();
    session.reset();
    stop.reset();
}

DirectoryObserver::DirectoryObserver() : impl(std::make_unique<Impl>()) {}

DirectoryObserver::~DirectoryObserver()
{
    StopWatching();
    std::lock_guard control(impl->control);
    if (impl->thread.joinable()) {
        // Only when destroyed from one of its own callbacks, which callers
        // must not do; joining would deadlock.
        impl->thread.detach();
    }
}

void DirectoryObserver::AddObserver(IDirectoryObserver* observer)
{
    if (observer == nullptr) {
        return;
    }
    std::lock_guard lock(impl->observersMutex);
    if (std::find(impl->observers.begin(), impl->observers.end(), observer) == impl->observers.end()) {
        impl->observers.push_back(observer);
    }
}

// Called from inside a callback on the same thread, the call under way is
// the caller's own and is not waited for; calls on other threads are.
void DirectoryObserver::RemoveObserver(IDirectoryObserver* observer)
{
    if (observer == nullptr) {
        return;
    }
    std::unique_lock lock(impl->observersMutex);
    impl->observers.erase(std::remove(impl->observers.begin(), impl->observers.end(), observer), impl->observers.end());
    const auto self = std::this_thread::get_id();
    impl->deliveryEnded.wait(lock, [&] {
        return std::none_of(impl->inFlight.begin(), impl->inFlight.end(),
                            [&](const auto& call) { return call.first == observer && call.second != self; });
    });
}

// OnStarted reaches the observers first thing on the watcher's thread, so it
// may arrive after this returns. When the folder cannot be watched, the
// observers get OnError(ErrCreateDirectoryHandle, the system's error code,
// text) on the caller's thread before this returns.
IDirectoryObserver::StartReturnCode DirectoryObserver::StartWatching(std::wstring folder, unsigned int filter,
                                                                     bool watchSubtree)
{
    std::unique_lock control(impl->control);
    if (impl->thread.joinable()) {
        if (!impl->endedOnItsOwn || impl->thread.get_id() == std::this_thread::get_id()) {
            return IDirectoryObserver::ErrRunning;
        }
        impl->JoinAndRelease();
    }
    WatchSession::OpenError error;
    auto session = WatchSession::Open(folder, filter, watchSubtree, error);
    if (!session) {
        control.unlock();
        impl->Deliver([&error](IDirectoryObserver& observer) {
            CallOnError(observer, error.code, static_cast<unsigned int>(error.systemError), error.message);
        });
        return error.code;
    }
    try {
        impl->stop = std::make_unique<WatchSession::StopSignal>();
        impl->session = std::move(session);
        impl->endedOnItsOwn = false;
        impl->stopFromCallback = false;
        impl->thread = std::thread([state = impl.get()] { state->Run(); });
    } catch (const std::system_error& failure) {
        impl->session.reset();
        impl->stop.reset();
        const std::wstring message = L"Cannot start the thread that watches " + folder;
        control.unlock();
        impl->Deliver([&](IDirectoryObserver& observer) {
            CallOnError(observer, IDirectoryObserver::ErrStartWatchThread,
                        static_cast<unsigned int>(failure.code().value()), message);
        });
        return IDirectoryObserver::ErrStartWatchThread;
    }
    return IDirectoryObserver::ErrSuccess;
}

// Idle (never started, or already stopped) it does nothing and the observers
// get no OnStopped. After the watch ended on its own (its folder went away),
// the thread already delivered OnStopped; this only releases what is left.
IDirectoryObserver::StartReturnCode DirectoryObserver::StopWatching()
{
    std::unique_lock control(impl->control);
    if (!impl->thread.joinable()) {
        return IDirectoryObserver::ErrSuccess;
    }
    if (impl->thread.get_id() == std::this_thread::get_id()) {
        impl->stopFromCallback = true;
        impl->stop->Signal();
        return IDirectoryObserver::ErrSuccess;
    }
    impl->stop->Signal();
    impl->JoinAndRelease();
    const bool deliverStopped = !impl->endedOnItsOwn;
    control.unlock();
    // Delivered outside the lock, so that an observer may start a new watch
    // from OnStopped.
    if (deliverStopped) {
        impl->Deliver([](IDirectoryObserver& observer) { CallOnStopped(observer); });
    }
    return IDirectoryObserver::ErrSuccess;
}

} // namespace Nimbex::Utilities
