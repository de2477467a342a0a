/*
 * Opens a shared library, looks up one factory symbol in it and calls that factory for plug-in
 * objects. The constructor either ends with both the handle and the factory set or throws, so
 * MakePlugin calls the factory without checking it.
 */
#include "PluginLibrary.h"

#include <dlfcn.h>

namespace BusHost {
namespace {
std::string LastDlError()
{
    const char* text = ::dlerror();
    return text != nullptr ? text : "unknown reason";
}
} // namespace

PluginLibrary::PluginLibrary(const std::string& path) : path(path)
{
    ::dlerror();
    handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        throw PluginError("cannot load plug-in '" + path + "': " + LastDlError());
    }
    ::dlerror();
    void* symbol = ::dlsym(handle, FactorySymbol);
    if (symbol == nullptr) {
        // The reason is read before dlclose, which could replace the pending error text.
        const std::string reason = LastDlError();
        ::dlclose(handle);
        // A constructor that throws gets no destructor call, so the handle has to be closed here.
        handle = nullptr;
        throw PluginError("plug-in '" + path + "' has no GetMBPlugin: " + reason);
    }
    factory = reinterpret_cast<Factory>(symbol);
}

PluginLibrary::~PluginLibrary()
{
    if (handle != nullptr) {
        ::dlclose(handle);
    }
}

std::shared_ptr<PluginLibrary::Plugin> PluginLibrary::MakePlugin(std::shared_ptr<Connector> connector) const
{
    std::shared_ptr<Plugin> plugin;
    try {
        plugin = factory(std::move(connector));
    } catch (const std::exception& error) {
        throw PluginError(std::string("the plug-in could not be made: ") + error.what());
    } catch (...) {
        throw PluginError("the plug-in could not be made: unknown exception");
    }
    if (!plugin) {
        throw PluginError("the plug-in could not be made: its factory gave nothing");
    }
    return plugin;
}

} // namespace BusHost
