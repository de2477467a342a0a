/*
 * Keeps its own Settings value, taken at construction, so later changes to the caller's settings
 * do not show here. The settings file's path is passed beside it, because Settings has no member
 * for it.
 */
#pragma once

#include "IProductDirectories.h"
#include "Pelgrin/Settings.h"

namespace Nimbex::Utilities {

// The product's folders, from the settings.
class ProductDirectories : public IProductDirectories {
public:
    // settingsFile may be left out and is then an empty string.
    explicit ProductDirectories(Settings settings, std::wstring settingsFile = L"");
    std::wstring GetDataDirectory() const override;
    std::wstring GetSettingsFile() const override;
    std::wstring GetSocketPath() const override;
    std::wstring GetLogFile() const override;
    std::wstring GetTempDirectory() const override;
    std::wstring GetSignatureDirectory() const override;
    std::wstring GetSystemSignatureDirectory() const override;
    std::wstring GetRuntimeDirectory() const override;
    std::wstring GetQuarantineDirectory() const override;
    std::wstring GetPluginDirectory() const override;
    std::wstring GetProgramDirectory() const override;

private:
    Settings settings;
    std::wstring settingsFile;
};

} // namespace Nimbex::Utilities
