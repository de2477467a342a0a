#include "Purge.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Ostrel/NxTime.h"
#include "Pelgrin/QuarantineItem.h"

namespace BusHost {

using Nimbex::Utilities::IQuarantine;
using Nimbex::Utilities::NxTime;

IQuarantine::ItemList PlanPurge(const IQuarantine::ItemList& listed, const PurgeLimits& limits, std::int64_t now)
{
    IQuarantine::ItemList oldestFirst(listed.rbegin(), listed.rend());
    std::erase(oldestFirst, nullptr);
    IQuarantine::ItemList going;
    std::size_t kept = 0;
    if (limits.olderThanDays) {
        const double age = *limits.olderThanDays * 86400.0;
        const double cutoff = static_cast<double>(now) - age;
        for (; kept < oldestFirst.size(); ++kept) {
            if (!(static_cast<double>(oldestFirst[kept]->GetTimeStamp().ToUnixSeconds()) < cutoff)) {
                break;
            }
            going.push_back(oldestFirst[kept]);
        }
    }
    if (limits.maxTotalBytes) {
        std::uint64_t total = 0;
        for (std::size_t i = kept; i < oldestFirst.size(); ++i) {
            total += oldestFirst[i]->GetSize();
        }
        for (; kept < oldestFirst.size() && total > *limits.maxTotalBytes; ++kept) {
            total -= oldestFirst[kept]->GetSize();
            going.push_back(oldestFirst[kept]);
        }
    }
    return going;
}

PurgeOutcome Purge(IQuarantine& store, const PurgeLimits& limits, bool dryRun)
{
    IQuarantine::ItemList listed;
    store.GetItems(0, std::numeric_limits<unsigned int>::max(), listed);
    PurgeOutcome outcome;
    outcome.planned = PlanPurge(listed, limits, NxTime::Now().ToUnixSeconds());
    if (dryRun) {
        return outcome;
    }
    for (const auto& item : outcome.planned) {
        if (store.DeleteFiles({item->GetFilePath()})) {
            ++outcome.deleted;
        } else {
            outcome.failed.push_back(item->GetFilePath());
        }
    }
    return outcome;
}

} // namespace BusHost
