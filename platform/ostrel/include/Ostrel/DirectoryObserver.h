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
// OnStopped, and the watch ends by itself.
//
// 1 added (created or moved in), 2 removed (deleted or moved out), 4 then 5
// a rename seen within one read (old name, new name), 3 a file closed after
// writing (one record per write, not per write call). A creation of a name
// the watcher already knows is not reported again. Callbacks come in this
// order: OnStarted, OnNotify batches, then OnStopped. An exception thrown
// by an observer is dropped.
//
// On Windows the watch is ReadDirectoryChangesW's, and the records carry
// its action codes as the system reports them: 1 when a file is created
// (before it is written: the observer's lock test waits for the writer), 3
// for each change of the last-write time (a write may give several), 4 and
// 5 for a rename within the folder, 1 and 2 for moves in and out. An
// overflowed buffer lists the folder again and reports the difference, and
// the system's error codes (GetLastError) take the place of errno.
class DirectoryObserver {
public:
    DirectoryObserver();
    ~DirectoryObserver();
    DirectoryObserver(const DirectoryObserver&) = delete;
    DirectoryObserver& operator=(const DirectoryObserver&) = delete;

    // The observer stays owned by the caller. Adding one twice has no effect.
    void AddObserver(IDirectoryObserver* observer);
    // Once this returns the observer gets no further call, even if a batch
    // was being delivered. An empty or unknown observer is ignored. May be
    // called from inside a callback: the caller's own call is not waited for.
    void RemoveObserver(IDirectoryObserver* observer);
    // ErrSuccess once watching has started (each observer then gets
    // OnStarted), ErrCreateDirectoryHandle when the folder cannot be watched,
    // ErrStartWatchThread when the thread cannot start, ErrRunning when it
    // already watches. The flag asks for subfolders to be watched too.
    // OnStarted comes first thing on the watcher's thread, so it may arrive
    // after this returns. A failure is also reported to the observers with
    // OnError(code, errno, text) on the caller's thread.
    IDirectoryObserver::StartReturnCode StartWatching(std::wstring folder, unsigned int filter, bool watchSubtree);
    // Ends and joins the watcher's thread; the observers then get OnStopped
    // on the caller's thread. Safe when idle (no OnStopped then, nor after a
    // watch that already ended by itself). Should not be called from an
    // observer callback; if it is, the watch ends without a join and the
    // watcher's thread delivers OnStopped.
    IDirectoryObserver::StartReturnCode StopWatching();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace Nimbex::Utilities
