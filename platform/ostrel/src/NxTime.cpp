/*
 * Holds a time as whole seconds since the Unix epoch and converts it to and from a fixed UTC text
 * form. Parse checks the shape of the text, turns its digits into calendar fields and lets timegm
 * count the seconds; ToString goes the other way through gmtime_r. Neither uses the local time
 * zone. For years 0 to 9999, Parse gives back the seconds that ToString wrote.
 */
#include "Ostrel/NxTime.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace Nimbex::Utilities {

NxTime NxTime::Now()
{
    const auto now = std::chrono::system_clock::now();
    // The cast drops the fraction: 1.9 seconds after the epoch becomes 1.
    return FromUnixSeconds(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

NxTime NxTime::FromUnixSeconds(std::int64_t seconds)
{
    NxTime time;
    time.seconds = seconds;
    return time;
}

std::optional<NxTime> NxTime::Parse(const std::wstring& text)
{
    // Exactly "YYYY-MM-DDTHH:MM:SSZ".
    static constexpr wchar_t Pattern[] = L"dddd-dd-ddTdd:dd:ddZ";
    // The array also holds the terminating NUL, hence 21 - 1 = 20 characters.
    constexpr std::size_t Length = sizeof(Pattern) / sizeof(Pattern[0]) - 1;
    if (text.size() != Length)
        return std::nullopt;
    for (std::size_t i = 0; i < Length; ++i) {
        if (Pattern[i] == L'd') {
            if (text[i] < L'0' || text[i] > L'9')
                return std::nullopt;
        } else if (text[i] != Pattern[i]) {
            return std::nullopt;
        }
    }
    // Relies on the loop above having accepted only digits at these positions; "2024" builds up as
    // 2, 20, 202, 2024.
    const auto number = [&](std::size_t at, std::size_t digits) {
        int value = 0;
        for (std::size_t i = 0; i < digits; ++i)
            value = value * 10 + (text[at + i] - L'0');
        return value;
    };
    std::tm parts{};
    // std::tm counts years from 1900 and months from 0, so 2024-03 is stored as 124 and 2.
    parts.tm_year = number(0, 4) - 1900;
    parts.tm_mon = number(5, 2) - 1;
    parts.tm_mday = number(8, 2);
    parts.tm_hour = number(11, 2);
    parts.tm_min = number(14, 2);
    parts.tm_sec = number(17, 2);
    // Copied before the call, because timegm rewrites its argument: 23:59:60 would become 00:00:00
    // of the next day, and only the copy shows the difference.
    const std::tm asGiven = parts;
    const std::time_t seconds = timegm(&parts);
    // timegm normalises out-of-range fields (February 30, 25:00); such text
    // is not a time this class would have written, so it is refused.
    if (parts.tm_year != asGiven.tm_year || parts.tm_mon != asGiven.tm_mon || parts.tm_mday != asGiven.tm_mday ||
        parts.tm_hour != asGiven.tm_hour || parts.tm_min != asGiven.tm_min || parts.tm_sec != asGiven.tm_sec)
        return std::nullopt;
    return FromUnixSeconds(static_cast<std::int64_t>(seconds));
}

std::wstring NxTime::ToString() const
{
    const auto value = static_cast<std::time_t>(seconds);
    std::tm parts{};
    // gmtime_r fails when the year does not fit its int field; the text is then empty.
    if (gmtime_r(&value, &parts) == nullptr)
        return L"";
    // Widened before the addition, which could overflow an int for very late years.
    const long long year = static_cast<long long>(parts.tm_year) + 1900;
    // Such years do not fit the four-digit template below, and Parse refuses their text: year
    // 10000 gives 21 characters.
    if (year < 0 || year > 9999) {
        wchar_t buffer[64];
        std::swprintf(buffer, sizeof(buffer) / sizeof(buffer[0]), L"%04lld-%02d-%02dT%02d:%02d:%02dZ", year,
                      parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
        return buffer;
    }
    // The common case by hand: the formatted print is most of a list entry's cost.
    std::wstring text(L"0000-00-00T00:00:00Z");
    // Writes from the last digit back, so short numbers keep leading zeros: put(5, 3, 2) sets '3'
    // at 6, then '0' at 5.
    const auto put = [&text](std::size_t at, int number, int digits) {
        for (int i = digits - 1; i >= 0; --i, number /= 10)
            text[at + static_cast<std::size_t>(i)] = static_cast<wchar_t>(L'0' + number % 10);
    };
    put(0, static_cast<int>(year), 4);
    put(5, parts.tm_mon + 1, 2);
    put(8, parts.tm_mday, 2);
    put(11, parts.tm_hour, 2);
    put(14, parts.tm_min, 2);
    put(17, parts.tm_sec, 2);
    return text;
}

} // namespace Nimbex::Utilities
