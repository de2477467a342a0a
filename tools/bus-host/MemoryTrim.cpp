/*
 * The count restarts at zero with each trim, so bytes beyond the threshold are not carried over.
 */
#include "MemoryTrim.h"

#include "Ostrel/Memory.h"

namespace BusHost {

bool MemoryTrim::WhenDue()
{
    if (sinceTrim < afterBytes) {
        return false;
    }
    sinceTrim = 0;
    Nimbex::Utilities::Memory::GiveBack();
    return true;
}

} // namespace BusHost
