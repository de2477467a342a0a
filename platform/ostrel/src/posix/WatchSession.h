#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "../WatchSessionBase.h"
#include "Inotify.h"

namespace Nimbex::Utilities {

// One watch of one folder: the inotify instance, the watched folders, the
// names last known to be in them, and the mapping of kernel events onto
// change records. Used by one thread at a time.
class WatchSession : public WatchSessionBase {
public:
    struct OpenError {
        IDirectoryObserver::StartReturnCode code = IDirectoryObserver::ErrSuccess;
        int systemError = 0;
        std::wstring message;
    };

    struct Mapped {
        Records records;
        // The watched folder itself was deleted, moved away or unmounted.
        bool rootGone = false;
    };

    // What the watcher's owner signals to end a Step.
    using StopSignal = EventFd;

    // Watches `folder` (and, when `subtree`, every folder below it) and takes
    // its listing as the known state. Null, with `error` filled in, when the
    // folder cannot be watched.
    static std::unique_ptr<WatchSession> Open(const std::wstring& folder, unsigned int filter, bool subtree,
                                              OpenError& error);

private:
    struct Key {
        explicit Key() = default;
    };

public:
    WatchSession(Key, std::wstring folder, std::string systemFolder, unsigned int filter, bool subtree);
    WatchSession(const WatchSession&) = delete;
    WatchSession& operator=(const WatchSession&) = delete;

    // Waits for events or for `stopFd`, reads one batch, maps it and, when it
    // gives records, hands them to `deliver` as one batch. Stopped when
    // `stopFd` was signalled; ReadFailed (see LastError) when waiting or
    // reading failed.
    Outcome Step(int stopFd, const std::function<void(const Records&)>& deliver);
    Outcome Step(const StopSignal& stop, const std::function<void(const Records&)>& deliver)
    {
        return Step(stop.Fd(), deliver);
    }

    // Maps the events of one read in their order and brings the known state
    // up to date. A queue overflow (IN_Q_OVERFLOW) lists the folders again
    // and gives the difference to the known state as additions and removals.
    Mapped Map(const std::vector<InotifyEvent>& events);

    int LastError() const { return lastError; }
    // The watch descriptor of the watched folder itself.
    int RootWd() const { return rootWd; }
    const std::wstring& Folder() const { return folder; }

private:
    std::uint32_t WatchMask(bool root) const;
    // Watches the folder at `relative` and, in subtree mode, the folders below
    // it; adds what is in them to `names`. False when the top one cannot be
    // watched.
    bool WatchTree(const std::string& relative, std::set<std::string>& names, int& error);
    void Report(Records& records, int action, const std::string& relative) const;
    // True for a new regular file of one link: made by open, so a close
    // after writing follows. Other names (folders, links, pipes) and hard
    // links to existing files get no close and are reported at once.
    bool IsWrittenInPlace(const std::string& relative) const;
    void ForgetTree(const std::string& relative, bool unwatch, Records* removals);
    void RenameTree(const std::string& from, const std::string& to);
    void Resynchronise(Records& records);
    std::string Absolute(const std::string& relative) const;

    std::wstring folder;
    std::string systemFolder;
    unsigned int filter;
    bool subtree;
    Inotify inotify;
    int rootWd = -1;
    // Watch descriptor -> folder relative to the root ("" for the root).
    std::unordered_map<int, std::string> folders;
    // Paths relative to the root of everything known to be in the watched
    // folders, files and folders alike.
    std::set<std::string> known;
    // Known files created in place and not yet closed after writing: not
    // reported as added until then, so that nobody reads them half written.
    std::set<std::string> beingWritten;
    int lastError = 0;
};

} // namespace Nimbex::Utilities
