#pragma once

#include <memory>
#include <string>

#include "IDirectoryObserver.h"

namespace Nimbex::Utilities {

// Watches one folder with inotify on a thread of its own and reports to the
// registered observers. Filter bits: 1 file names (created, deleted,
// renamed), 16 contents written. Records carry the file's absolute path in
// both path and itemPath; the records of one read reach each observer as one
// batch. On a queue overflow the folder is listed again and the difference
// reported; when the folder itself goes away, OnError(ErrInternal) and then
// OnStopped.
class DirectoryObserver {
public:
    DirectoryObserver();
    ~DirectoryObserver();
    DirectoryObserver(const DirectoryObserver&) = delete;
    DirectoryObserver& operator=(const DirectoryObserver&) = delete;

    // The observer stays owned by the caller. Adding one twice has no effect.
    void AddObserver(IDirectoryObserver* observer);
    // Once this returns the observer gets no further call, even if a batch
    // was being delivered. An empty or unknown observer is ignored.
    void RemoveObserver(IDirectoryObserver* observer);
    // ErrSuccess once watching has started (each observer then gets
    // OnStarted), ErrCreateDirectoryHandle when the folder cannot be watched,
    // ErrStartWatchThread when the thread cannot start, ErrRunning when it
    // already watches. The flag asks for subfolders to be watched too.
    IDirectoryObserver::StartReturnCode StartWatching(std::wstring folder, unsigned int filter, bool watchSubtree);
    // Ends and joins the watcher's thread; the observers then get OnStopped.
    // Safe when idle. Must not be called from an observer callback.
    IDirectoryObserver::StartReturnCode StopWatching();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace Nimbex::Utilities
