/*
 * Checks the conversion between Unix seconds and UTC text in both directions, at the edges of the
 * calendar and with malformed input.
 */
#include "Ostrel/NxTime.h"

#include <gtest/gtest.h>

using Nimbex::Utilities::NxTime;

TEST(AnNxTime, WritesUtcIso8601AndParsesItBack)
{
    // The rows include a leap day in a century year, the second before the epoch and the last
    // second of year 9999.
    const struct {
        std::int64_t seconds;
        const wchar_t* text;
    } cases[] = {
        {0, L"1970-01-01T00:00:00Z"},  {1797952614, L"2026-12-22T15:16:54Z"},   {951782400, L"2000-02-29T00:00:00Z"},
        {-1, L"1969-12-31T23:59:59Z"}, {253402300799, L"9999-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        const auto time = NxTime::FromUnixSeconds(c.seconds);
        EXPECT_EQ(time.ToString(), c.text);
        const auto parsed = NxTime::Parse(c.text);
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(*parsed, time);
    }
    const auto now = NxTime::Now();
    // The text has no fraction, so this holds only if Now gives whole seconds.
    EXPECT_EQ(NxTime::Parse(now.ToString()), now);
}

TEST(AnNxTime, WritesYearsOutsideFourDigitsWithTheirSignAndAllTheirDigits)
{
    EXPECT_EQ(NxTime::FromUnixSeconds(253402300800).ToString(), L"10000-01-01T00:00:00Z");
    EXPECT_EQ(NxTime::FromUnixSeconds(-62167219200).ToString(), L"0000-01-01T00:00:00Z");
    // One second before year 0 falls in year -1; the sign takes one of the four places, giving
    // -001.
    EXPECT_EQ(NxTime::FromUnixSeconds(-62167219201).ToString(), L"-001-12-31T23:59:59Z");
}

TEST(AnNxTime, RefusesTextOfAnyOtherForm)
{
    // Some rows break the form, others only the range, such as month 13, 30 February or hour 24.
    for (const wchar_t* text :
         {L"", L"2026-12-22T15:16:54", L"2026-12-22 15:16:54Z", L"2026-12-22T15:16:54.123Z",
          L"2026-12-22T15:16:54+00:00", L"2026-13-01T00:00:00Z", L"2026-02-30T00:00:00Z", L"2026-12-22T24:00:00Z",
          L"2026-12-22T15:60:00Z", L"2026-12-22T15:16:54z", L"+026-12-22T15:16:54Z", L"2026-12-22T15:16:5xZ"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(NxTime::Parse(text).has_value());
    }
}
