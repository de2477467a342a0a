/*
 * Builds the quarantine list event from the store's current items and sends it over the bus,
 * reading the store anew at each call.
 */
#include "ListEvent.h"

#include <nlohmann/json.hpp>

#include "Ostrel/Text.h"
#include "Payload.h"
#include "Pelgrin/QuarantineItem.h"

namespace BusHost {

void SendListEvent(IMessageBus& bus, Nimbex::Utilities::IQuarantine& store)
{
    using Json = nlohmann::ordered_json;
    Nimbex::Utilities::IQuarantine::ItemList items;
    store.GetItems(0, ListEventSpan, items);
    Json list = Json::array();
    for (const auto& item : items) {
        // "clean" is the text "true" or "false" here, while the details reply gives a JSON
        // boolean; clients of this event get texts for all five members.
        list.push_back({{"id", Payload::Narrow(item->GetFilePath())},
                        {"filename", Payload::Narrow(item->GetSourceFileName())},
                        {"timestamp", Payload::Narrow(item->GetTimeStamp().ToString())},
                        {"clean", item->IsClean() ? "true" : "false"},
                        {"type", Payload::TypeText(item->GetType())}});
    }
    // An empty list is the empty text, as the plug-in's tree writer gives it.
    const Json payload{{"quarantinelist", list.empty() ? Json("") : list}};
    auto event = bus.CreateEvent(L"service.quarantine");
    event->SetPayload(Nimbex::Utilities::Text::FromUtf8(payload.dump()));
    bus.Send(event);
}

} // namespace BusHost
