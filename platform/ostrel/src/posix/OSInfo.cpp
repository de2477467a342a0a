#include "Ostrel/OSInfo.h"

namespace Nimbex::Utilities {

// Administrator rights (root) are always separate from a user's session
// here, so the answer does not depend on the running system.
bool OSInfo::IsAtLeastWindowsVista()
{
    return true;
}

} // namespace Nimbex::Utilities
