#include <stdexcept>

#include <Ostrel/Directory.h>
#include <Ostrel/DirectoryObserver.h>

#include "plugin/Corvisk.h"

using Nimbex::Utilities::Directory;
using Nimbex::Utilities::IDirectoryObserver;

namespace {

// What the watcher reports: file names created, deleted or renamed (1) and
// contents written (16).
constexpr unsigned int WatchFileNames = 1;
constexpr unsigned int WatchLastWrite = 16;
constexpr bool WatchSubfolders = false;

} // namespace

bool Corvisk::Start()
{
    Directory directory;
    if (!directory.Exists(productDirectories->GetQuarantineDirectory())) {
        if (!directory.Create(productDirectories->GetQuarantineDirectory())) {
            throw std::runtime_error("Quarantine directory creating error");
        }
    }
    // A Start without Stop since the last one keeps the registered observer
    // and its timer: replacing it while the watch goes on would leave a new
    // observer whose timer never starts, since the watcher refuses a second
    // watch (ErrRunning) and so never calls its OnStarted. Only the watcher's
    // answer tells whether it still watches; after a watch that failed to
    // start or ended by itself, the same observer watches again.
    if (!observerRegistered) {
        auto observer = std::make_shared<QuarantineObserver>(GetCallbackConnector());
        quarantineObserver = std::move(observer);
        directoryObserver->AddObserver(quarantineObserver.get());
        observerRegistered = true;
    }
    const auto result = directoryObserver->StartWatching(productDirectories->GetQuarantineDirectory(),
                                                         WatchFileNames | WatchLastWrite, WatchSubfolders);
    return result == IDirectoryObserver::ErrSuccess;
}

bool Corvisk::Stop()
{
    if (directoryObserver) {
        directoryObserver->RemoveObserver(quarantineObserver.get());
        observerRegistered = false;
        directoryObserver->StopWatching();
    }
    return true;
}
