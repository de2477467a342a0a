#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeinfo>

#include <tbb/concurrent_unordered_map.h>

namespace Nimbex::Utilities {

// The process-wide service container: one instance per interface, made once
// by the factory registered for it. Lookups (Resolve) are compiled by each
// module that needs them; the maps live in this library.
class DiContainer {
public:
    struct CallOnceFactory {
        std::once_flag onceFlag;
        // Creates the service and stores it into the instance map.
        std::function<void()> create;
    };
    using InstanceMap = tbb::concurrent_unordered_map<std::string, std::shared_ptr<void>>;
    using FactoryMap = tbb::concurrent_unordered_map<std::string, std::unique_ptr<CallOnceFactory>>;

    // The key under which an interface is registered and looked up.
    template <class T> static std::string TypeKey() { return std::string(typeid(T).name()); }

    // The instance serving T; made by T's factory on first use. Throws
    // std::logic_error when none can be had. Defined by the modules that use it.
    template <class T> static std::shared_ptr<T> Resolve();

    // Registers the factory of T's instance (replacing an earlier one).
    template <class T> static void RegisterFactory(std::function<std::shared_ptr<T>()> make)
    {
        const auto key = TypeKey<T>();
        auto factory = std::make_unique<CallOnceFactory>();
        factory->create = [key, make = std::move(make)] {
            std::shared_ptr<T> instance = make();
            StoreInstance(key, std::static_pointer_cast<void>(instance));
        };
        SetFactory(key, std::move(factory));
    }
    // Registers a ready instance for T.
    template <class T> static void RegisterInstance(std::shared_ptr<T> instance)
    {
        StoreInstance(TypeKey<T>(), std::static_pointer_cast<void>(instance));
    }

    // Drops every instance; factories that ran stay marked as run. Not safe
    // against concurrent lookups.
    static void Clear();
    // Drops every instance and factory. Not safe against concurrent lookups.
    static void Reset();

protected:
    static InstanceMap& GetInstanceMap();
    static FactoryMap& GetFactoryMap();

private:
    static void StoreInstance(const std::string& key, std::shared_ptr<void> instance);
    static void SetFactory(const std::string& key, std::unique_ptr<CallOnceFactory> factory);
};

} // namespace Nimbex::Utilities
