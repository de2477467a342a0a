#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "IQuarantine.h"

namespace BusHost {

// Which items a purge removes: those older than olderThanDays days; then,
// while the rest holds more than maxTotalBytes of content, the oldest.
struct PurgeLimits {
    std::optional<double> olderThanDays;
    std::optional<std::uint64_t> maxTotalBytes;
};

// The items of the list (newest first, as the store lists them) that the
// limits remove, oldest first. Now is in seconds since 1970.
Nimbex::Utilities::IQuarantine::ItemList PlanPurge(const Nimbex::Utilities::IQuarantine::ItemList& listed,
                                                   const PurgeLimits& limits, std::int64_t now);

struct PurgeOutcome {
    Nimbex::Utilities::IQuarantine::ItemList planned; // oldest first
    std::size_t deleted = 0;
    std::vector<std::wstring> failed; // ids that could not be deleted
};

// Plans over the store's whole list and, unless a dry run, deletes the
// planned items one by one through the store (so the watcher sees the
// folder change and the usual list events follow).
PurgeOutcome Purge(Nimbex::Utilities::IQuarantine& store, const PurgeLimits& limits, bool dryRun);

} // namespace BusHost
