#pragma once

#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "Pelgrin/DiContainer.h"

namespace Nimbex::Utilities {

// The instance registered for T, made once by T's factory on first use.
// Throws std::logic_error when there is neither instance nor factory, and when
// the factory stored nothing (also when an earlier failed creation left an
// empty entry): never gives an empty pointer. An exception of the factory
// passes through; the factory then counts as not run. Any thread.
template <class T> std::shared_ptr<T> DiContainer::Resolve()
{
    const std::string key = TypeKey<T>();
    const auto creationFailed = [&key] {
        return std::logic_error("Creation of instance for " + key +
                                " failed. Did you try to create the instance after calling Clear()?");
    };

    auto& instances = GetInstanceMap();
    if (const auto found = instances.find(key); found != instances.end()) {
        std::shared_ptr<void> instance = found->second;
        if (!instance) {
            throw creationFailed();
        }
        return std::static_pointer_cast<T>(instance);
    }

    auto& factories = GetFactoryMap();
    const auto factory = factories.find(key);
    if (factory == factories.end() || !factory->second) {
        throw std::logic_error("No factory function registered for: " + key);
    }
    CallOnceFactory& entry = *factory->second;
    std::call_once(entry.onceFlag, entry.create);

    std::shared_ptr<void> instance = instances[key];
    if (!instance) {
        throw creationFailed();
    }
    return std::static_pointer_cast<T>(instance);
}

} // namespace Nimbex::Utilities
