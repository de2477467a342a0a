/*
 * Deletes quarantine items that exceed an age or a total size, oldest first. Purge lists the
 * store, lets PlanPurge choose the items, hands their ids to the given delete function and then
 * compares them with a fresh listing to see what really went. DeleteThroughPlugin makes such a
 * delete function from a command handler, with a temporary bus subscriber that catches the reply.
 */
#include "Purge.h"

#include <algorithm>
#include <atomic>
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

// Expects the list newest first, since it is reversed and the age loop stops at the first item
// young enough. `kept` is the index of the oldest item that stays, and the size limit carries on
// from there.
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
            // With a limit of 1.5 days and now at 1000000, the cutoff is 870400: an item from
            // 870399 goes, one from exactly 870400 stays.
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
        // Sizes of 50, 30 and 40 from the oldest on, with a limit of 60, go from 120 to 70 to 40,
        // so two items are deleted. A total equal to the limit deletes nothing.
        for (; kept < oldestFirst.size() && total > *limits.maxTotalBytes; ++kept) {
            total -= oldestFirst[kept]->GetSize();
            going.push_back(oldestFirst[kept]);
        }
    }
    return going;
}

namespace {

// The sender of the host's own delete: its reply runs `deleted`; events are
// not its business.
class DeleteReply : public IMessageSubscriber {
public:
    explicit DeleteReply(const std::function<void()>& deleted) : deleted(deleted) {}

    void Deliver(std::shared_ptr<IMessage> message) override
    {
        // The type is tested before the exchange, so that an event does not use up the one call
        // meant for the reply.
        if (message && message->GetType() == L"reply" && !replied.exchange(true) && deleted) {
            deleted();
        }
    }

private:
    // Only a reference: the caller's function must outlive the subscription, which ends with the
    // delete call.
    const std::function<void()>& deleted;
    std::atomic<bool> replied{false};
};

} // namespace

DeleteItems DeleteThroughPlugin(std::shared_ptr<IMessageBus> bus,
                                IMessageBusConnectorBasePlugin::CommandHandler deleteHandler)
{
    return [bus = std::move(bus), deleteHandler = std::move(deleteHandler)](const std::vector<std::wstring>& ids,
                                                                            const std::function<void()>& deleted) {
        if (!deleteHandler) {
            return;
        }
        nlohmann::json items = nlohmann::json::array();
        for (const auto& id : ids) {
            items.push_back(Payload::Narrow(id));
        }
        const auto sender = bus->Subscribe(std::make_shared<DeleteReply>(deleted));
        // Ends the subscription when the call is left, also by an exception from the handler.
        struct Unsubscribe {
            IMessageBus& bus;
            IMessageBus::SubscriberId id;
            ~Unsubscribe() { bus.Unsubscribe(id); }
        } unsubscribe{*bus, sender};
        auto command = bus->CreateCommand(L"quarantine.delete", sender);
        command->SetPayload(Text::FromUtf8(nlohmann::json{{"items", std::move(items)}}.dump()));
        deleteHandler(std::move(command));
    };
}

PurgeOutcome Purge(IQuarantine& store, const PurgeLimits& limits, bool dryRun, const DeleteItems& deleteItems,
                   const PurgeAnswer& answer)
{
    constexpr unsigned int all = std::numeric_limits<unsigned int>::max();
    IQuarantine::ItemList listed;
    store.GetItems(0, all, listed);
    PurgeOutcome outcome;
    outcome.planned = PlanPurge(listed, limits, NxTime::Now().ToUnixSeconds());
    bool answered = false;
    if (!dryRun && !outcome.planned.empty()) {
        std::vector<std::wstring> ids;
        ids.reserve(outcome.planned.size());
        for (const auto& item : outcome.planned) {
            ids.push_back(item->GetFilePath());
        }
        bool counted = false;
        // Counts once, at the reply or after the delete, whichever comes first. An id still listed
        // has failed: of five planned with two still listed, three count as deleted.
        const auto count = [&] {
            if (counted) {
                return;
            }
            counted = true;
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
        };
        deleteItems(ids, [&] {
            count();
            if (answer) {
                answered = true;
                answer(outcome);
            }
        });
        // Does the counting when no reply came, for example because the delete function had no
        // handler.
        count();
    }
    // Reached without an answer for a dry run, an empty plan or a delete without a reply.
    if (answer && !answered) {
        answer(outcome);
    }
    return outcome;
}

} // namespace BusHost
