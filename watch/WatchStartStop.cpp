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
    auto observer = std::make_shared<QuarantineObserver>(GetCallbackConnector());
    // The observer being replaced must get no further call once it is
    // released; after a Stop this is a no-op.
    if (quarantineObserver) {
        directoryObserver->RemoveObserver(quarantineObserver.get());
    }
    quarantineObserver = std::move(observer);
    directoryObserver->AddObserver(quarantineObserver.get());
    const auto result = directoryObserver->StartWatching(productDirectories->GetQuarantineDirectory(),
                                                         WatchFileNames | WatchLastWrite, WatchSubfolders);
    return result == IDirectoryObserver::ErrSuccess;
}

bool Corvisk::Stop()
{
    if (directoryObserver) {
        directoryObserver->RemoveObserver(quarantineObserver.get());
        directoryObserver->StopWatching();
    }
    return true;
}
