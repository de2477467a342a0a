#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace Nimbex::Utilities {

// A point in time, to the second, in UTC.
class NxTime {
public:
    NxTime() = default;
    static NxTime Now();
    static NxTime FromUnixSeconds(std::int64_t seconds);
    // Parses the text that ToString gives; nothing for any other text.
    static std::optional<NxTime> Parse(const std::wstring& text);

    std::int64_t ToUnixSeconds() const { return seconds; }
    // ISO 8601 UTC, for example 2026-12-22T15:16:54Z.
    std::wstring ToString() const;

    auto operator<=>(const NxTime&) const = default;

private:
    std::int64_t seconds = 0;
};

} // namespace Nimbex::Utilities
