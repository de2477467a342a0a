#pragma once

#include <memory>

#include "IMessageBusProvider.h"

namespace Nimbex::Utilities {

// Hands out the one bus it was made with.
class BusProvider : public IMessageBusProvider {
public:
    // Holds a new MessageBus.
    BusProvider();
    // Holds the given bus; throws std::invalid_argument when it is empty.
    explicit BusProvider(std::shared_ptr<IMessageBus> bus);

    std::shared_ptr<IMessageBus> GetMessageBus() override;

private:
    const std::shared_ptr<IMessageBus> bus;
};

} // namespace Nimbex::Utilities
