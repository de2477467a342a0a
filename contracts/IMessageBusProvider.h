#pragma once

#include <memory>

#include "IMessageBus.h"

namespace Nimbex::Utilities {

// Gives the process's shared message bus.
class IMessageBusProvider {
public:
    virtual std::shared_ptr<IMessageBus> GetMessageBus() = 0;
    virtual ~IMessageBusProvider() = default;
};

} // namespace Nimbex::Utilities
