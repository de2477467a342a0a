#include "PasswordThrottle.h"

#include <algorithm>

namespace BusHost {

PasswordThrottle::PasswordThrottle(std::chrono::milliseconds first, std::chrono::milliseconds max)
    : first(first), max(std::max(first, max))
{
}

std::chrono::milliseconds PasswordThrottle::OnWrongPassword(Clock::time_point now)
{
    ++failures;
    auto delay = first;
    for (unsigned int i = 1; i < failures && delay < max; ++i) {
        delay *= 2;
    }
    delay = std::min(delay, max);
    notBefore = std::max(notBefore, now + delay);
    return delay;
}

void PasswordThrottle::OnCorrectPassword()
{
    failures = 0;
    notBefore = {};
}

} // namespace BusHost
