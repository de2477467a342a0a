#include "MemoryTrim.h"

#include <malloc.h>

namespace BusHost {
namespace {

// The sanitizers' allocators replace glibc's, whose trim then aborts on
// arenas it never set up.
void Trim()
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

} // namespace

bool MemoryTrim::WhenDue()
{
    if (sinceTrim < afterBytes) {
        return false;
    }
    sinceTrim = 0;
    Trim();
    return true;
}

} // namespace BusHost
