/*
 * Holds one message bus, either a new one or one handed in, and gives out that same shared bus; an
 * empty pointer is refused at construction.
 */
#include "Pelgrin/BusProvider.h"

#include <stdexcept>

#include "Pelgrin/MessageBus.h"

namespace Nimbex::Utilities {
namespace {

std::shared_ptr<IMessageBus> Required(std::shared_ptr<IMessageBus> bus)
{
    if (!bus)
        throw std::invalid_argument("a bus provider needs a bus");
    return bus;
}

} // namespace

BusProvider::BusProvider() : bus(std::make_shared<MessageBus>()) {}

BusProvider::BusProvider(std::shared_ptr<IMessageBus> bus) : bus(Required(std::move(bus))) {}

std::shared_ptr<IMessageBus> BusProvider::GetMessageBus()
{
    return bus;
}

} // namespace Nimbex::Utilities
