/*
 * Stands in for folder watching, directory checks, lock tests, sleeping and timers without
 * touching the file system or starting a thread: each call is written down and answered from what
 * the test set beforehand. The FakeWatch functions and the replaced members meet in one
 * process-wide State behind one mutex, so settings and records are shared by all objects, not kept
 * per watcher. Timers differ: State and the TimerThread share each Timer, which has its own mutex
 * and lets the test run the action by hand. State outlives a single test, so Reset has to come
 * between tests.
 */
#include "fakes/FakeWatch.h"

#include <algorithm>
#include <optional>

#include <Ostrel/Directory.h>
#include <Ostrel/DirectoryObserver.h>
#include <Ostrel/File.h>
#include <Ostrel/TimerThread.h>
#include <Ostrel/Tools.h>

namespace FakeWatch {
namespace {

struct State {
    std::mutex mutex;
    std::vector<WatcherCall> watcherCalls;
    // Observers currently added, across all watchers; the pointers are not owned.
    std::vector<IDirectoryObserver*> registered;
    IDirectoryObserver::StartReturnCode startResult = IDirectoryObserver::ErrSuccess;
    bool directoryExists = true;
    bool directoryCreated = true;
    std::vector<std::wstring> existsAsks;
    std::vector<std::wstring> createAsks;
    LockScript lockScript;
    int lockCalls = 0;
    std::vector<std::wstring> lockPaths;
    std::vector<std::chrono::milliseconds> sleeps;
    std::vector<std::shared_ptr<Timer>> timers;
};

State& GetState()
{
    // Built on first use, so a double called during static initialisation still finds a
    // constructed State.
    static State state;
    return state;
}

// Takes the state mutex itself, so callers must not hold it.
void RecordWatcherCall(WatcherCall::Kind kind, const void* watcher, IDirectoryObserver* observer = nullptr,
                       std::wstring folder = {}, unsigned int filter = 0, bool watchSubtree = false)
{
    WatcherCall call;
    call.kind = kind;
    call.watcher = watcher;
    call.observer = observer;
    call.folder = std::move(folder);
    call.filter = filter;
    call.watchSubtree = watchSubtree;
    auto& state = GetState();
    std::lock_guard lock(state.mutex);
    // An observer added twice is listed once, and a single RemoveObserver takes it out;
    // watcherCalls still shows both additions. Null is recorded as a call but never listed.
    if (call.kind == WatcherCall::AddObserver && call.observer != nullptr &&
        std::find(state.registered.begin(), state.registered.end(), call.observer) == state.registered.end()) {
        state.registered.push_back(call.observer);
    }
    if (call.kind == WatcherCall::RemoveObserver) {
        std::erase(state.registered, call.observer);
    }
    state.watcherCalls.push_back(std::move(call));
}

} // namespace

void Reset()
{
    auto& state = GetState();
    std::lock_guard lock(state.mutex);
    state.watcherCalls.clear();
    state.registered.clear();
    state.startResult = IDirectoryObserver::ErrSuccess;
    state.directoryExists = true;
    state.directoryCreated = true;
    state.existsAsks.clear();
    state.createAsks.clear();
    state.lockScript = nullptr;
    state.lockCalls = 0;
    state.lockPaths.clear();
    state.sleeps.clear();
    // Drops only State's share: a TimerThread that is still alive keeps its Timer and goes on
    // recording into it, but Timers() no longer gives it.
    state.timers.clear();
}

std::vector<WatcherCall> WatcherCalls()
{
    auto& state = GetState();
    std::lock_guard lock(state.mutex);
    return state.watcherCalls;
}

std::vector<WatcherCall::Kind> WatcherCallKinds()
{
    std::vector<WatcherCall::Kind> kinds;
    // Works on the copy WatcherCalls returns. Taking the lock here as well would deadlock, since
    // std::mutex is not recursive.
    for (const auto& call : WatcherCalls()) {
        kinds.push_back(call.kind);
    }
    return kinds;
}

void SetStartWatchingResult(IDirectoryObserver::StartReturnCode code)
{
    auto& state = GetState();
    std::lock_guard lock(state.mutex);
    state.startResult = code;
}

std::vector<IDirectoryObserver*> RegisteredObservers()
{
    auto& state = GetState();
    std::lock_guard lock(state.mutex);
    return state.registered;
}

void SetDirectoryExists(bool exists)
{
    auto& state = GetState();
    std::lock_guard lock(state.mutex);
    state.directoryExists = exists;
}

void SetDirectoryCreateResult(bool created)
{
    auto& state = GetState();
    std::lock_guard lock(state.mutex);
    state.directoryCreated = created;
}

std::vector<std::wstring> DirectoryExistsAsks()
{
    auto& state = GetState();
    std::lock_guard lock(state.mutex);
    return state.existsAsks;
}

std::vector<std::wstring> DirectoryCreateAsks()
{
    auto& state = GetState();
    std::lock_guard lock(state.mutex);
    return state.createAsks;
}

void SetLockScript(LockScript script)
{
    auto& state = GetState();
    std::lock_guard lock(state.mutex);
    state.lockScript = std::move(script);
    // Counting restarts with the script, so its first call is number 1 even if IsLocked was asked
    // before.
    state.lockCalls = 0;
    state.lockPaths.clear();
}

// The count runs over all paths together. With n = 2, calls 1 and 2 answer locked and call 3
// answers free; with n = 0 no call is locked.
LockScript LockedForCalls(int n)
{
    return [n](const std::wstring&, int call) { return call <= n; };
}

LockScript AlwaysLocked()
{
    return [](const std::wstring&, int) { return true; };
}

int IsLockedCalls()
{
    auto& state = GetState();
    std::lock_guard lock(state.mutex);
    return state.lockCalls;
}

std::vector<std::wstring> IsLockedPaths()
{
    auto& state = GetState();
    std::lock_guard lock(state.mutex);
    return state.lockPaths;
}

std::vector<std::chrono::milliseconds> Sleeps()
{
    auto& state = GetState();
    std::lock_guard lock(state.mutex);
    return state.sleeps;
}

Timer::Timer(std::function<void()> action, unsigned int interval) : action(std::move(action)), interval(interval) {}

unsigned int Timer::Interval() const
{
    return interval;
}

std::vector<Timer::Event> Timer::Events() const
{
    std::lock_guard lock(mutex);
    return events;
}

bool Timer::IsRunning() const
{
    std::lock_guard lock(mutex);
    // The last event decides: Start, Stop, Start gives true, while no events, or Stop or Destroyed
    // at the end, give false.
    bool running = false;
    for (auto event : events) {
        running = event == Start;
    }
    return running;
}

bool Timer::IsDestroyed() const
{
    std::lock_guard lock(mutex);
    return std::find(events.begin(), events.end(), Destroyed) != events.end();
}

// Runs the action on the caller's thread, whether or not the timer was started. Gives false
// without running anything once the TimerThread is destroyed or when the action was empty.
bool Timer::Run()
{
    std::function<void()> toRun;
    {
        std::lock_guard lock(mutex);
        // Copied so that the call happens outside the lock: an action that stops its own timer
        // gets back to Record, which takes the same mutex.
        toRun = action;
    }
    if (!toRun) {
        return false;
    }
    toRun();
    return true;
}

void Timer::Record(Event event)
{
    std::lock_guard lock(mutex);
    events.push_back(event);
    if (event == Destroyed) {
        // Releases whatever the action captured and makes later Run calls give false, though the
        // Timer itself may live on in State.
        action = nullptr;
    }
}

std::vector<std::shared_ptr<Timer>> Timers()
{
    auto& state = GetState();
    std::lock_guard lock(state.mutex);
    return state.timers;
}

} // namespace FakeWatch

// ---- Definitions that replace Ostrel's ---------------------------------

namespace Nimbex::Utilities {

// Empty, as everything a watcher does is recorded in State under its address.
struct DirectoryObserver::Impl {};

DirectoryObserver::DirectoryObserver()
{
    FakeWatch::RecordWatcherCall(FakeWatch::WatcherCall::Constructed, this);
}

DirectoryObserver::~DirectoryObserver()
{
    FakeWatch::RecordWatcherCall(FakeWatch::WatcherCall::Destroyed, this);
}

void DirectoryObserver::AddObserver(IDirectoryObserver* observer)
{
    FakeWatch::RecordWatcherCall(FakeWatch::WatcherCall::AddObserver, this, observer);
}

void DirectoryObserver::RemoveObserver(IDirectoryObserver* observer)
{
    FakeWatch::RecordWatcherCall(FakeWatch::WatcherCall::RemoveObserver, this, observer);
}

IDirectoryObserver::StartReturnCode DirectoryObserver::StartWatching(std::wstring folder, unsigned int filter,
                                                                     bool watchSubtree)
{
    // Recorded before the scripted answer is read, so a start that is told to fail shows up too.
    // The lock below is taken only after this call has released it.
    FakeWatch::RecordWatcherCall(FakeWatch::WatcherCall::StartWatching, this, nullptr, std::move(folder), filter,
                                 watchSubtree);
    auto& state = FakeWatch::GetState();
    std::lock_guard lock(state.mutex);
    return state.startResult;
}

// Succeeds whatever SetStartWatchingResult set, and leaves the registered observers in place.
IDirectoryObserver::StartReturnCode DirectoryObserver::StopWatching()
{
    FakeWatch::RecordWatcherCall(FakeWatch::WatcherCall::StopWatching, this);
    return IDirectoryObserver::ErrSuccess;
}

bool Directory::Exists(const std::wstring& path) const
{
    auto& state = FakeWatch::GetState();
    std::lock_guard lock(state.mutex);
    state.existsAsks.push_back(path);
    return state.directoryExists;
}

bool Directory::Create(const std::wstring& path) const
{
    auto& state = FakeWatch::GetState();
    std::lock_guard lock(state.mutex);
    state.createAsks.push_back(path);
    if (state.directoryCreated) {
        // One flag serves all paths: after SetDirectoryExists(false), a successful Create of any
        // folder makes Exists true for every folder. A failed Create leaves the flag as it was.
        state.directoryExists = true;
    }
    return state.directoryCreated;
}

// Returns at once, so retry loops run without real delay and the test reads the requested
// durations from Sleeps().
void Tools::Sleep(std::chrono::milliseconds duration)
{
    auto& state = FakeWatch::GetState();
    std::lock_guard lock(state.mutex);
    state.sleeps.push_back(duration);
}

bool File::IsLocked(const std::wstring& path)
{
    auto& state = FakeWatch::GetState();
    std::lock_guard lock(state.mutex);
    ++state.lockCalls;
    state.lockPaths.push_back(path);
    // Without a script nothing is locked. The script runs while the state mutex is held, so it
    // must not call FakeWatch functions or doubles that take that mutex.
    return state.lockScript ? state.lockScript(path, state.lockCalls) : false;
}

struct TimerThread::Impl {
    std::shared_ptr<FakeWatch::Timer> timer;
};

// No thread starts and the interval is only stored; the action runs solely through Timer::Run.
// Timers() lists the timers in the order they were registered here.
TimerThread::TimerThread(std::function<void()> action, unsigned int intervalMilliseconds)
    : impl(std::make_unique<Impl>())
{
    impl->timer = std::make_shared<FakeWatch::Timer>(std::move(action), intervalMilliseconds);
    auto& state = FakeWatch::GetState();
    std::lock_guard lock(state.mutex);
    state.timers.push_back(impl->timer);
}

TimerThread::~TimerThread()
{
    // The Timer survives this object while State or the test holds it, so IsDestroyed and Events
    // can still be asked afterwards.
    impl->timer->Record(FakeWatch::Timer::Destroyed);
}

void TimerThread::Start()
{
    impl->timer->Record(FakeWatch::Timer::Start);
}

void TimerThread::Stop()
{
    impl->timer->Record(FakeWatch::Timer::Stop);
}

} // namespace Nimbex::Utilities
