#include "Pelgrin/DiContainer.h"

namespace Nimbex::Utilities {
namespace {

// Serialises writers; readers go through the concurrent maps alone.
std::mutex& WriteMutex()
{
    static std::mutex mutex;
    return mutex;
}

} // namespace

DiContainer::InstanceMap& DiContainer::GetInstanceMap()
{
    static InstanceMap instances;
    return instances;
}

DiContainer::FactoryMap& DiContainer::GetFactoryMap()
{
    static FactoryMap factories;
    return factories;
}

void DiContainer::StoreInstance(const std::string& key, std::shared_ptr<void> instance)
{
    std::lock_guard lock(WriteMutex());
    auto& instances = GetInstanceMap();
    // Inserting a new key is safe beside concurrent lookups; replacing the
    // instance of a known key is not, and only happens when a caller
    // registers a second instance for the same interface.
    auto [it, inserted] = instances.emplace(key, instance);
    if (!inserted)
        it->second = std::move(instance);
}

void DiContainer::SetFactory(const std::string& key, std::unique_ptr<CallOnceFactory> factory)
{
    std::lock_guard lock(WriteMutex());
    auto& factories = GetFactoryMap();
    auto [it, inserted] = factories.emplace(key, nullptr);
    it->second = std::move(factory);
}

void DiContainer::Clear()
{
    std::lock_guard lock(WriteMutex());
    GetInstanceMap().clear();
}

void DiContainer::Reset()
{
    std::lock_guard lock(WriteMutex());
    GetInstanceMap().clear();
    GetFactoryMap().clear();
}

} // namespace Nimbex::Utilities
