#include "Ostrel/OSInfo.h"

#include <windows.h>

namespace Nimbex::Utilities {

// Windows Vista (6.0) brought UAC, which keeps administrator rights apart
// from the session: the documented version test, which, unlike
// GetVersionEx, does not depend on what the program's manifest declares.
bool OSInfo::IsAtLeastWindowsVista()
{
    OSVERSIONINFOEXW wanted{};
    wanted.dwOSVersionInfoSize = sizeof wanted;
    wanted.dwMajorVersion = 6;
    const DWORDLONG condition = ::VerSetConditionMask(0, VER_MAJORVERSION, VER_GREATER_EQUAL);
    return ::VerifyVersionInfoW(&wanted, VER_MAJORVERSION, condition) != FALSE;
}

} // namespace Nimbex::Utilities
