#include "Ostrel/NxTime.h"

#include <chrono>
#include <cstdio>
#include <limits>

namespace Nimbex::Utilities {
namespace {

// Calendar arithmetic of its own, the same on every platform (the C
// library's timegm and gmtime_r are not everywhere, nor for all years):
// the proleptic Gregorian calendar, in 64 bits throughout.
constexpr std::int64_t SecondsPerDay = 86400;

struct Civil {
    std::int64_t year = 0;
    int month = 0; // 1 to 12
    int day = 0;   // 1 to 31
    int hour = 0;
    int minute = 0;
    int second = 0;
};

bool IsLeapYear(std::int64_t year)
{
    return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

int DaysInMonth(std::int64_t year, int month)
{
    static constexpr int Days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && IsLeapYear(year) ? 29 : Days[month - 1];
}

// Days since 1970-01-01 of the date; eras of 400 years repeat exactly.
std::int64_t DaysFromCivil(std::int64_t year, int month, int day)
{
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t yearOfEra = year - era * 400;
    const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

Civil CivilFromSeconds(std::int64_t seconds)
{
    std::int64_t days = seconds / SecondsPerDay;
    std::int64_t rest = seconds % SecondsPerDay;
    if (rest < 0) {
        rest += SecondsPerDay;
        --days;
    }
    Civil civil;
    civil.hour = static_cast<int>(rest / 3600);
    civil.minute = static_cast<int>(rest / 60 % 60);
    civil.second = static_cast<int>(rest % 60);
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t dayOfEra = days - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthIndex = (5 * dayOfYear + 2) / 153;
    civil.day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
    civil.month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
    civil.year = yearOfEra + era * 400 + (civil.month <= 2 ? 1 : 0);
    return civil;
}

} // namespace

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
    const auto number = [&](std::size_t at, std::size_t digits) {
        int value = 0;
        for (std::size_t i = 0; i < digits; ++i)
            value = value * 10 + (text[at + i] - L'0');
        return value;
    };
    const std::int64_t year = number(0, 4);
    const int month = number(5, 2);
    const int day = number(8, 2);
    const int hour = number(11, 2);
    const int minute = number(14, 2);
    const int second = number(17, 2);
    // Out-of-range fields (February 30, 25:00, a leap second) are not a time
    // this class would have written, so such text is refused.
    if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    return FromUnixSeconds(DaysFromCivil(year, month, day) * SecondsPerDay + hour * 3600 + minute * 60 + second);
}

std::wstring NxTime::ToString() const
{
    const Civil parts = CivilFromSeconds(seconds);
    // Years that the C library's broken-down time cannot hold have no text.
    if (parts.year - 1900 < std::numeric_limits<int>::min() || parts.year - 1900 > std::numeric_limits<int>::max())
        return L"";
    const long long year = parts.year;
    if (year < 0 || year > 9999) {
        wchar_t buffer[64];
        std::swprintf(buffer, sizeof(buffer) / sizeof(buffer[0]), L"%04lld-%02d-%02dT%02d:%02d:%02dZ", year,
                      parts.month, parts.day, parts.hour, parts.minute, parts.second);
        return buffer;
    }
    // The common case by hand: the formatted print is most of a list entry's cost.
    std::wstring text(L"0000-00-00T00:00:00Z");
    const auto put = [&text](std::size_t at, int number, int digits) {
        for (int i = digits - 1; i >= 0; --i, number /= 10)
            text[at + static_cast<std::size_t>(i)] = static_cast<wchar_t>(L'0' + number % 10);
    };
    put(0, static_cast<int>(year), 4);
    put(5, parts.month, 2);
    put(8, parts.day, 2);
    put(11, parts.hour, 2);
    put(14, parts.minute, 2);
    put(17, parts.second, 2);
    return text;
}

} // namespace Nimbex::Utilities
