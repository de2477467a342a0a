#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "../WatchSessionBase.h"

namespace Nimbex::Utilities {

// One watch of one folder with ReadDirectoryChangesW: the folder's handle,
// the read under way, the names last known to be in the folder, and the
// mapping of the system's change records onto the observers' records. Used
// by one thread at a time.
class WatchSession : public WatchSessionBase {
public:
    // The system's buffer for one read: 64 KiB, the most a read over the
    // network may take.
    static constexpr std::size_t DefaultBufferBytes = 64 * 1024;

    struct OpenError {
        IDirectoryObserver::StartReturnCode code = IDirectoryObserver::ErrSuccess;
        unsigned long systemError = 0;
        std::wstring message;
    };

    // What the watcher's owner signals to end a Step: a manual-reset event.
    class StopSignal {
    public:
        // Throws std::system_error when no event can be made.
        StopSignal();
        ~StopSignal();
        StopSignal(const StopSignal&) = delete;
        StopSignal& operator=(const StopSignal&) = delete;
        // Any thread, any number of times.
        void Signal();
        void* Handle() const { return event; }

    private:
        void* event = nullptr;
    };

    // One record of the system: its action code and the name relative to
    // the watched folder.
    struct Change {
        unsigned long action = 0;
        std::wstring name;
    };

    // Watches `folder` (and, when `subtree`, every folder below it): the
    // first read is under way and the folder's listing taken as the known
    // state when this returns, so no change after it is missed. Null, with
    // `error` filled in, when the folder cannot be watched. `bufferBytes`
    // is the read's buffer; the system reports an overflow when one read's
    // changes do not fit.
    static std::unique_ptr<WatchSession> Open(const std::wstring& folder, unsigned int filter, bool subtree,
                                              OpenError& error, std::size_t bufferBytes = DefaultBufferBytes);

    WatchSession(const WatchSession&) = delete;
    WatchSession& operator=(const WatchSession&) = delete;
    // Cancels the read under way and waits until the system let go of it.
    ~WatchSession();

    // Waits for the read to complete or for `stop`, maps the read's records,
    // starts the next read and, when the mapping gives records, hands them
    // to `deliver` as one batch. An overflowed read lists the folder again
    // and gives the difference. Stopped when `stop` was signalled; RootGone
    // when the watched folder is no longer there; ReadFailed (see
    // LastError) when waiting or reading failed.
    Outcome Step(const StopSignal& stop, const std::function<void(const Records&)>& deliver);

    // Maps the records of one read in their order and brings the known
    // state up to date. An old name followed by its new name is a rename (4,
    // 5); either one alone is a move out (2) or in (1). An addition of a
    // name already known is not reported again.
    Records Map(const std::vector<Change>& changes);
    // Lists the folder again and gives the difference to the known state as
    // additions and removals: what an overflowed read leads to.
    Records Refresh();

    unsigned long LastError() const { return lastError; }
    const std::wstring& Folder() const { return folder; }

private:
    // Orders names without regard to case, as the file system compares them.
    struct NoCase {
        bool operator()(const std::wstring& a, const std::wstring& b) const;
    };
    using Names = std::set<std::wstring, NoCase>;

    WatchSession(std::wstring folder, std::wstring longFolder, unsigned int filter, bool subtree,
                 std::size_t bufferBytes);
    bool Arm();
    void List(const std::wstring& relative, Names& names) const;
    bool IsFolder(const std::wstring& relative) const;
    bool RootExists() const;
    void Report(Records& records, int action, const std::wstring& relative) const;
    void Forget(const std::wstring& relative);
    void Rename(const std::wstring& from, const std::wstring& to);
    void Add(Records& records, const std::wstring& relative);

    std::wstring folder;
    std::wstring longFolder;
    unsigned int filter;
    bool subtree;
    void* directory = nullptr; // the folder's handle
    void* completed = nullptr; // the read's event
    struct Read;
    std::unique_ptr<Read> read;
    Names known;
    unsigned long lastError = 0;
};

} // namespace Nimbex::Utilities
