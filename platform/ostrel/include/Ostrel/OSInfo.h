#pragma once

namespace Nimbex::Utilities {

class OSInfo {
public:
    // True: the system keeps administrator rights apart from the user's
    // session, so a process without them restores through the elevation program.
    static bool IsAtLeastWindowsVista();
};

} // namespace Nimbex::Utilities
