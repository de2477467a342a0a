#pragma once

#include <string>

namespace Nimbex::Utilities {

// Where the product keeps its files. Paths are absolute.
class IProductDirectories {
public:
    // The product's variable data (default: var/ of the working tree).
    virtual std::wstring GetDataDirectory() const = 0;
    // The settings file.
    virtual std::wstring GetSettingsFile() const = 0;
    // The host's Unix-domain socket.
    virtual std::wstring GetSocketPath() const = 0;
    // The log file; empty for standard error.
    virtual std::wstring GetLogFile() const = 0;
    // Scratch space.
    virtual std::wstring GetTempDirectory() const = 0;
    // The product's own signature database.
    virtual std::wstring GetSignatureDirectory() const = 0;
    // The system's signature database folder (may not exist).
    virtual std::wstring GetSystemSignatureDirectory() const = 0;
    // The folder of the host's socket.
    virtual std::wstring GetRuntimeDirectory() const = 0;
    virtual std::wstring GetQuarantineDirectory() const = 0;
    // Where plug-in files are looked for.
    virtual std::wstring GetPluginDirectory() const = 0;
    // The folder holding the product's programs.
    virtual std::wstring GetProgramDirectory() const = 0;
    virtual ~IProductDirectories() = default;
};

} // namespace Nimbex::Utilities
