/*
 * Answers where the product keeps its files, from settings completed once in the constructor.
 * Empty directories and an empty socket path are filled in there, and the getters then return
 * those values or append a fixed name to them. Nothing here creates a directory or checks that one
 * exists.
 */
#include "Pelgrin/ProductDirectories.h"

#include <utility>

namespace Nimbex::Utilities {

namespace {

// Purely textual: "/srv/run/bus.sock" gives "/srv/run", "/bus.sock" gives "/", and a bare
// "bus.sock" gives ".".
std::wstring Parent(const std::wstring& path)
{
    auto slash = path.find_last_of(L'/');
    if (slash == std::wstring::npos) {
        return L".";
    }
    return slash == 0 ? L"/" : path.substr(0, slash);
}

} // namespace

ProductDirectories::ProductDirectories(Settings settingsIn, std::wstring settingsFileIn)
    : settings(std::move(settingsIn)), settingsFile(std::move(settingsFileIn))
{
    // A member left empty takes the built-in default, derived the same way.
    if (settings.dataDirectory.empty() || settings.programDirectory.empty()) {
        Settings defaults = Settings::Defaults();
        if (settings.dataDirectory.empty()) {
            settings.dataDirectory = defaults.dataDirectory;
        }
        if (settings.programDirectory.empty()) {
            settings.programDirectory = defaults.programDirectory;
        }
    }
    // Must follow the step above, since both paths build on the final data directory: "/srv/d"
    // gives "/srv/d/quarantine" and "/srv/d/run/bus.sock". An empty logFile is not filled in.
    if (settings.quarantineDirectory.empty()) {
        settings.quarantineDirectory = settings.dataDirectory + L"/quarantine";
    }
    if (settings.socketPath.empty()) {
        settings.socketPath = settings.dataDirectory + L"/run/bus.sock";
    }
}

std::wstring ProductDirectories::GetDataDirectory() const
{
    return settings.dataDirectory;
}

std::wstring ProductDirectories::GetSettingsFile() const
{
    return settingsFile;
}

std::wstring ProductDirectories::GetSocketPath() const
{
    return settings.socketPath;
}

std::wstring ProductDirectories::GetLogFile() const
{
    return settings.logFile;
}

std::wstring ProductDirectories::GetTempDirectory() const
{
    return settings.dataDirectory + L"/tmp";
}

std::wstring ProductDirectories::GetSignatureDirectory() const
{
    return settings.programDirectory + L"/signatures";
}

std::wstring ProductDirectories::GetSystemSignatureDirectory() const
{
    // Fixed, whatever the settings say.
    return L"/var/lib/clamav";
}

std::wstring ProductDirectories::GetRuntimeDirectory() const
{
    // Follows a configured socket path, so it need not lie under the data directory.
    return Parent(settings.socketPath);
}

std::wstring ProductDirectories::GetQuarantineDirectory() const
{
    return settings.quarantineDirectory;
}

std::wstring ProductDirectories::GetPluginDirectory() const
{
    // Plug-ins share the program directory.
    return settings.programDirectory;
}

std::wstring ProductDirectories::GetProgramDirectory() const
{
    return settings.programDirectory;
}

} // namespace Nimbex::Utilities
