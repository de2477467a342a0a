#include "Ostrel/Memory.h"

#include <malloc.h>
#include <windows.h>

namespace Nimbex::Utilities::Memory {

// The C runtime's heap gives its free blocks back with _heapmin; the
// process heap coalesces and releases what it can with HeapCompact.
void GiveBack()
{
    _heapmin();
    ::HeapCompact(::GetProcessHeap(), 0);
}

} // namespace Nimbex::Utilities::Memory
