#include "Purge.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "Ostrel/NxTime.h"
#include "Ostrel/Text.h"
#include "Payload.h"
#include "Pelgrin/QuarantineItem.h"

namespace BusHost {

using Nimbex::Utilities::IMessageBusConnectorBasePlugin;
using Nimbex::Utilities::IQuarantine;
using Nimbex::Utilities::NxTime;
namespace Text = Nimbex::Utilities::Text;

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

DeleteItems DeleteThroughPlugin(std::shared_ptr<IMessageBus> bus,
                                IMessageBusConnectorBasePlugin::CommandHandler deleteHandler)
{
    return [bus = std::move(bus), deleteHandler = std::move(deleteHandler)](const std::vector<std::wstring>& ids) {
        if (!deleteHandler) {
            return;
        }
        nlohmann::json items = nlohmann::json::array();
        for (const auto& id : ids) {
            items.push_back(Payload::Narrow(id));
        }
        // Subscriber ids start at 1: the reply to sender 0 is dropped.
        auto command = bus->CreateCommand(L"quarantine.delete", 0);
        command->SetPayload(Text::FromUtf8(nlohmann::json{{"items", std::move(items)}}.dump()));
        deleteHandler(std::move(command));
    };
}

PurgeOutcome Purge(IQuarantine& store, const PurgeLimits& limits, bool dryRun, const DeleteItems& deleteItems)
{
    constexpr unsigned int all = std::numeric_limits<unsigned int>::max();
    IQuarantine::ItemList listed;
    store.GetItems(0, all, listed);
    PurgeOutcome outcome;
    outcome.planned = PlanPurge(listed, limits, NxTime::Now().ToUnixSeconds());
    if (dryRun || outcome.planned.empty()) {
        return outcome;
    }
    std::vector<std::wstring> ids;
    ids.reserve(outcome.planned.size());
    for (const auto& item : outcome.planned) {
        ids.push_back(item->GetFilePath());
    }
    deleteItems(ids);
    IQuarantine::ItemList left;
    store.GetItems(0, all, left);
    std::unordered_set<std::wstring> stillListed;
    for (const auto& item : left) {
        if (item) {
            stillListed.insert(item->GetFilePath());
        }
    }
    for (const auto& id : ids) {
        if (stillListed.count(id) != 0) {
            outcome.failed.push_back(id);
        } else {
            ++outcome.deleted;
        }
    }
    return outcome;
}

} // namespace BusHost
