#pragma once

// Doubles of the folder-watching calls that the plug-in makes into Ostrel.
//
// Unit-test pattern: the plug-in's unit-test binary links corvisk_objects
// together with tests/fakes/*.cpp, which DEFINE the companion-library
// functions that the plug-in calls statically (here: DirectoryObserver's
// members, Directory::Exists/Create, File::IsLocked, Tools::Sleep and
// TimerThread's members). Definitions in the executable take precedence over those of
// libOstrel.so and libPelgrin.so (ELF symbol interposition), so the plug-in's
// calls land in the doubles, which record them and give scripted answers.
// Interfaces (store, bus, connector) get gmock mocks or small fakes instead.
// Call FakeWatch::Reset() at the start of every test.
//
// All functions here are thread-safe.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "IDirectoryObserver.h"

namespace FakeWatch {

using Nimbex::Utilities::IDirectoryObserver;

// Forgets every recorded call and timer and restores the default answers:
// StartWatching ErrSuccess, folders exist and can be created, files free.
void Reset();

// ---- DirectoryObserver -------------------------------------------------

struct WatcherCall {
    enum Kind { Constructed, AddObserver, RemoveObserver, StartWatching, StopWatching, Destroyed };
    Kind kind = Constructed;
    // The DirectoryObserver instance that was called.
    const void* watcher = nullptr;
    // AddObserver, RemoveObserver: the argument (may be null).
    IDirectoryObserver* observer = nullptr;
    // StartWatching: its arguments.
    std::wstring folder;
    unsigned int filter = 0;
    bool watchSubtree = false;
};

// Every call on any DirectoryObserver, in order.
std::vector<WatcherCall> WatcherCalls();
// Kinds only, in order: handy for comparing orders.
std::vector<WatcherCall::Kind> WatcherCallKinds();
// What StartWatching answers from now on.
void SetStartWatchingResult(IDirectoryObserver::StartReturnCode code);
// Observers added and not removed since, in order of addition (any watcher).
std::vector<IDirectoryObserver*> RegisteredObservers();

// ---- Directory ---------------------------------------------------------

void SetDirectoryExists(bool exists);
void SetDirectoryCreateResult(bool created);
// Paths that Exists and Create were asked about, in order.
std::vector<std::wstring> DirectoryExistsAsks();
std::vector<std::wstring> DirectoryCreateAsks();

// ---- File::IsLocked ----------------------------------------------------

// Decides one IsLocked answer; call is 1-based, counted since the script was set.
using LockScript = std::function<bool(const std::wstring& path, int call)>;
void SetLockScript(LockScript script);
// Locked for the first n calls, then free.
LockScript LockedForCalls(int n);
// Locked for ever.
LockScript AlwaysLocked();
// Calls of IsLocked since the script was set (or Reset), and their paths.
int IsLockedCalls();
std::vector<std::wstring> IsLockedPaths();

// ---- Tools::Sleep ------------------------------------------------------

// The pauses asked for since Reset, in order; none of them waits.
std::vector<std::chrono::milliseconds> Sleeps();

// ---- TimerThread -------------------------------------------------------

// One TimerThread made by the code under test. The fake never runs the
// action by itself; a test runs it with Run().
class Timer {
public:
    enum Event { Start, Stop, Destroyed };
    unsigned int Interval() const;
    // Start, Stop and Destroyed, in order.
    std::vector<Event> Events() const;
    // Started and not stopped or destroyed since.
    bool IsRunning() const;
    bool IsDestroyed() const;
    // Runs the action once on the calling thread. The action is dropped when
    // the TimerThread is destroyed; Run then does nothing and answers false.
    bool Run();

    // Used by the fake TimerThread.
    Timer(std::function<void()> action, unsigned int interval);
    void Record(Event event);

private:
    mutable std::mutex mutex;
    std::function<void()> action;
    unsigned int interval;
    std::vector<Event> events;
};

// Every TimerThread made since Reset, in order of construction.
std::vector<std::shared_ptr<Timer>> Timers();

} // namespace FakeWatch
