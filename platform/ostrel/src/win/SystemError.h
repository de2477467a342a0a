#pragma once

#include <string>
#include <windows.h>

#include "Ostrel/Text.h"

namespace Nimbex::Utilities {

// The system's text for a Win32 error code (GetLastError), without the
// line break it ends with; the code's digits when the system has no text.
inline std::wstring SystemErrorWideText(unsigned long error)
{
    wchar_t buffer[512] = {};
    DWORD length = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
                                    MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), buffer,
                                    static_cast<DWORD>(sizeof buffer / sizeof buffer[0]), nullptr);
    while (length > 0 && (buffer[length - 1] == L'\r' || buffer[length - 1] == L'\n' || buffer[length - 1] == L' ' ||
                          buffer[length - 1] == L'.')) {
        --length;
    }
    if (length == 0) {
        return L"system error " + std::to_wstring(error);
    }
    return std::wstring(buffer, length);
}

inline std::string SystemErrorText(unsigned long error)
{
    try {
        return Text::ToUtf8(SystemErrorWideText(error));
    } catch (...) {
        return "system error " + std::to_string(error);
    }
}

// The text is not valid UTF-16: a lone surrogate. Such text has no UTF-8
// form, so it never names a file here, as on every other platform.
inline bool IsValidWide(std::wstring_view text)
{
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto unit = static_cast<std::uint16_t>(text[i]);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 == text.size()) {
                return false;
            }
            const auto low = static_cast<std::uint16_t>(text[i + 1]);
            if (low < 0xDC00 || low > 0xDFFF) {
                return false;
            }
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

} // namespace Nimbex::Utilities
