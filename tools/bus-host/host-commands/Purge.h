#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "IMessageBus.h"
#include "IMessageBusConnectorBasePlugin.h"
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

// Deletes the items with these ids and tells the clients what is left: the
// plug-in's delete, which replies once the items are gone and then sends the
// list event. deleted runs in between, at most once. What it could not
// delete the store still lists afterwards.
using DeleteItems = std::function<void(const std::vector<std::wstring>& ids, const std::function<void()>& deleted)>;

// The plug-in's "quarantine.delete" handler as a DeleteItems: the command is
// the host's own, from a sender of its own for the time of the call, whose
// reply reaches no client and runs `deleted`; the list event goes to every
// client.
DeleteItems DeleteThroughPlugin(std::shared_ptr<IMessageBus> bus,
                                Nimbex::Utilities::IMessageBusConnectorBasePlugin::CommandHandler deleteHandler);

// What a purge is to do with its outcome as soon as it is known: after the
// deletion, before the list event that the deletion brings.
using PurgeAnswer = std::function<void(const PurgeOutcome&)>;

// Plans over the store's whole list and, unless a dry run or nothing is
// planned, deletes the planned items in one call of deleteItems. An item
// that the store still lists afterwards counts as failed. answer, when
// given, gets the outcome once: before the list event, or at the end when
// nothing was deleted or the deletion never said it was done.
PurgeOutcome Purge(Nimbex::Utilities::IQuarantine& store, const PurgeLimits& limits, bool dryRun,
                   const DeleteItems& deleteItems, const PurgeAnswer& answer = {});

} // namespace BusHost
