#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "IMessageBusCallbackConnector.h"
#include "IMessageBusConnectorBasePlugin.h"

namespace BusHost {

// Why a plug-in could not be loaded or made; the text names the file and
// the system's reason.
class PluginError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One plug-in file, loaded with dlopen (RTLD_NOW | RTLD_LOCAL) and unloaded
// with dlclose when the object goes. Every plug-in object made from it must
// be released before then.
class PluginLibrary {
public:
    using Plugin = Nimbex::Utilities::IMessageBusConnectorBasePlugin;
    using Connector = Nimbex::Utilities::IMessageBusCallbackConnector;

    // The decorated name of
    // GetMBPlugin(std::shared_ptr<Nimbex::Utilities::IMessageBusCallbackConnector>).
    static constexpr const char* FactorySymbol =
        "_Z11GetMBPluginSt10shared_ptrIN6Nimbex9Utilities28IMessageBusCallbackConnectorEE";

    // Throws PluginError when the file cannot be loaded or has no factory.
    explicit PluginLibrary(const std::string& path);
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;

    // Calls the factory. Throws PluginError with the factory's own reason
    // when it throws or gives nothing.
    std::shared_ptr<Plugin> MakePlugin(std::shared_ptr<Connector> connector) const;
    const std::string& Path() const { return path; }

private:
    using Factory = std::shared_ptr<Plugin> (*)(std::shared_ptr<Connector>);

    std::string path;
    void* handle = nullptr;
    Factory factory = nullptr;
};

} // namespace BusHost
