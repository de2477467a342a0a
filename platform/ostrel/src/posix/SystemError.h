#pragma once

#include <cstring>
#include <string>

#include "Ostrel/Text.h"

namespace Nimbex::Utilities {

// The system's text for an errno value; safe on any thread, unlike strerror.
inline std::string SystemErrorText(int error)
{
    char buffer[256] = {};
    return ::strerror_r(error, buffer, sizeof buffer); // the GNU form: returns the text
}

inline std::wstring SystemErrorWideText(int error)
{
    return Text::FromUtf8Lossy(SystemErrorText(error));
}

} // namespace Nimbex::Utilities
