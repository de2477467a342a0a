#pragma once

#include <cstdint>
#include <string>
#include <vector>

// CORVISK_EXPORT marks what leaves the plug-in's library; the build defines
// it in the compiler's own spelling (contracts/CMakeLists.txt).

namespace Nimbex::Utilities {

// Callbacks of a folder watcher. Shared by the watcher and its observers.
class CORVISK_EXPORT IDirectoryObserver {
public:
    // One change in the watched folder.
    struct NotifyParam {
        // 1 added, 2 removed, 3 modified, 4 renamed (old name), 5 renamed (new name).
        std::int32_t action = 0;
        // The changed file's path.
        std::wstring path;
        // The changed file as the store names it.
        std::wstring itemPath;
    };

    enum StartReturnCode {
        ErrSuccess = 0,
        ErrCreateDirectoryHandle = 1,
        ErrStartWatchThread = 2,
        ErrReadChanges = 3,
        ErrWaiting = 4,
        ErrInternal = 5,
        ErrRunning = 6,
    };

    IDirectoryObserver();
    IDirectoryObserver(const IDirectoryObserver& other);
    IDirectoryObserver& operator=(const IDirectoryObserver& other);
    virtual ~IDirectoryObserver();

    // A batch of changes, in the order they happened.
    virtual void OnNotify(const std::vector<NotifyParam>& changes) = 0;
    virtual void OnError(StartReturnCode errorId, unsigned int additionalErrorCode, const std::wstring& message) = 0;
    virtual void OnStarted() = 0;
    virtual void OnStopped() = 0;
};

} // namespace Nimbex::Utilities
