#pragma once

#include "IMessageBus.h"
#include "IQuarantine.h"

namespace BusHost {

// The items a list event carries: positions 0 to this one, as the plug-in
// sends them until a client has asked for a page of another size.
inline constexpr unsigned int ListEventSpan = 500;

// Sends the "service.quarantine" event with the store's first items, in the
// shape of the plug-in's own list event ("quarantinelist": an array of
// {"id", "filename", "timestamp", "clean", "type"} whose values are texts,
// or the text "" when the quarantine is empty). Items that the host deleted
// produce no other event: the folder watcher announces additions only.
void SendListEvent(IMessageBus& bus, Nimbex::Utilities::IQuarantine& store);

} // namespace BusHost
