// The pause of Tools, alike on every system; a seam that tests replace to
// count waits instead of sleeping.

#include <thread>

#include "Ostrel/Tools.h"

namespace Nimbex::Utilities {

void Tools::Sleep(std::chrono::milliseconds duration)
{
    std::this_thread::sleep_for(duration);
}

} // namespace Nimbex::Utilities
