#include "IDirectoryObserver.h"

namespace Nimbex::Utilities {

// Defined here, out of line, so that the library exports the interface's
// members and virtual table for the folder watcher to share.
IDirectoryObserver::IDirectoryObserver() = default;
IDirectoryObserver::IDirectoryObserver(const IDirectoryObserver&) = default;
IDirectoryObserver& IDirectoryObserver::operator=(const IDirectoryObserver&)
{
    return *this;
}
IDirectoryObserver::~IDirectoryObserver() = default;

} // namespace Nimbex::Utilities
