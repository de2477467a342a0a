#include "Ostrel/Memory.h"

#include <malloc.h>

namespace Nimbex::Utilities::Memory {

// Under the sanitizers glibc's trim aborts on arenas it never set up.
void GiveBack()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return;
#else
    malloc_trim(0);
#endif
#else
    malloc_trim(0);
#endif
}

} // namespace Nimbex::Utilities::Memory
