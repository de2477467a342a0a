#pragma once

// The process's heap, as the system sees it.
namespace Nimbex::Utilities::Memory {

// Hands the heap's free pages back to the system (glibc keeps them
// otherwise). Does nothing under the sanitizers, whose allocators replace
// glibc's. Any thread; costs a walk over the heap.
void GiveBack();

} // namespace Nimbex::Utilities::Memory
