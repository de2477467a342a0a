// The CPU count behind the store's parallel helpers (see ParallelFor.h).

#include "ParallelFor.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace Nimbex::Utilities::Parallel {

unsigned UsableCpus()
{
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

} // namespace Nimbex::Utilities::Parallel
