#include <cstdint>
#include <stdexcept>

#include "IQuarantine.h"
#include "plugin/Resolve.h"
#include "watch/QuarantineObserver.h"

using Nimbex::Utilities::DiContainer;
using Nimbex::Utilities::IQuarantine;

namespace {

// The watcher's action codes.
constexpr std::int32_t ActionAdded = 1;
constexpr std::int32_t ActionRemoved = 2;
constexpr std::int32_t ActionRenamedOldName = 4;
constexpr std::int32_t ActionRenamedNewName = 5;

} // namespace

void QuarantineObserver::ProcessNotifications()
{
    unsigned int additions = 0;
    NotifyParam change;
    while (additions < AdditionsPerRun && notifications.TryPop(change)) {
        // Each record stands alone: a store that fails for one is not asked
        // again for it, and the others still go through.
        if (change.action == ActionAdded || change.action == ActionRenamedNewName) {
            try {
                DiContainer::Resolve<IQuarantine>()->AddFiles({change.itemPath});
                ++additions;
            } catch (const std::runtime_error&) {
            }
        } else if (change.action == ActionRemoved || change.action == ActionRenamedOldName) {
            try {
                DiContainer::Resolve<IQuarantine>()->RemoveFiles({change.itemPath});
            } catch (const std::runtime_error&) {
            }
        }
    }
    if (additions == 0) {
        return;
    }
    // One event per run tells the clients that their lists are out of date.
    try {
        std::shared_ptr<IMessageBus> bus = callbackConnector->GetBusProvider()->GetMessageBus();
        std::shared_ptr<IMessage> event = bus->CreateEvent(L"service.quarantine");
        event->SetValue(L"payload.outofsync", L"not important");
        bus->Send(event);
    } catch (const std::runtime_error&) {
    }
}
