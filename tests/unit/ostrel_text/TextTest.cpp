#include "Ostrel/Text.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace Text = Nimbex::Utilities::Text;

namespace {

struct InvalidCase {
    const char* what;
    std::string bytes;
    // Counts bytes, not characters, and points at the start of the bad sequence.
    std::size_t badOffset;
    std::wstring lossy;
};

// In the lossy form a cut-off but so far valid sequence becomes one U+FFFD: F0 9F 98 gives one.
// Where the second byte can never follow the first, every byte gets its own: E0 80 AF gives three.
// A good byte after the fault is kept, as the z in E2 82 z. In the last row, 9 + 2 + 7 good bytes
// put the fault at 18, though they make only 17 characters.
const InvalidCase InvalidCases[] = {
    {"stray continuation byte", "a\x80z", 1, L"a\uFFFDz"},
    {"overlong slash", "\xC0\xAF", 0, L"\uFFFD\uFFFD"},
    {"overlong NUL", "x\xC1\x80", 1, L"x\uFFFD\uFFFD"},
    {"overlong three-byte", "\xE0\x80\xAF", 0, L"\uFFFD\uFFFD\uFFFD"},
    {"overlong four-byte", "\xF0\x8F\xBF\xBF", 0, L"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"high surrogate", "ok\xED\xA0\x80", 2, L"ok\uFFFD\uFFFD\uFFFD"},
    {"low surrogate", "\xED\xBF\xBF", 0, L"\uFFFD\uFFFD\uFFFD"},
    {"above U+10FFFF", "\xF4\x90\x80\x80", 0, L"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"lead byte F5", "\xF5\x80\x80\x80", 0, L"\uFFFD\uFFFD\uFFFD\uFFFD"},
    {"byte FF", "ab\xFF", 2, L"ab\uFFFD"},
    {"truncated two-byte at end", "abc\xC3", 3, L"abc\uFFFD"},
    {"truncated four-byte at end", "\xF0\x9F\x98", 0, L"\uFFFD"},
    {"truncated three-byte before ASCII", "\xE2\x82z", 0, L"\uFFFDz"},
    {"invalid after twelve good bytes", std::string("hello world!") + "\xC3\x28", 12, L"hello world!\uFFFD("},
    {"byte FF right after eight ASCII bytes", "abcdefgh\xFF", 8, L"abcdefgh\uFFFD"},
    {"stray continuation after sixteen ASCII bytes", std::string(16, 'a') + "\x80z", 16,
     std::wstring(16, L'a') + L"\uFFFDz"},
    {"truncated after a long run and a good two-byte", std::string(9, 'a') + "\xC3\xA9" + std::string(7, 'b') + "\xE2",
     18, std::wstring(9, L'a') + L"\u00E9" + std::wstring(7, L'b') + L"\uFFFD"},
};

} // namespace

TEST(TextConversion, RejectsEveryInvalidSequenceNamingItsOffsetAndShowsItAsReplacementWhenLossy)
{
    for (const auto& c : InvalidCases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(Text::IsValidUtf8(c.bytes));
        try {
            Text::FromUtf8(c.bytes);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), "invalid UTF-8 at byte " + std::to_string(c.badOffset));
        }
        EXPECT_EQ(Text::FromUtf8Lossy(c.bytes), c.lossy);
    }
}

TEST(TextConversion, RoundTripsTheBoundariesOfEveryEncodingLength)
{
    std::wstring wide = {L'\0', L'\x7F', L'\x80', L'\x7FF', L'\x800', L'\xD7FF', L'\xE000', L'\xFFFF'};
    // One unit each where wchar_t is 4 bytes wide, a surrogate pair each
    // where it is 2 (Windows).
    wide += L"\U00010000\U0010FFFF";
    const std::string utf8 = Text::ToUtf8(wide);
    EXPECT_EQ(utf8, std::string("\x00\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"
                                "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
                                26));
    EXPECT_TRUE(Text::IsValidUtf8(utf8));
    EXPECT_EQ(Text::FromUtf8(utf8), wide);
    EXPECT_EQ(Text::FromUtf8Lossy(utf8), wide);
    EXPECT_EQ(Text::FromUtf8("Gr\xC3\xBC\xC3\x9F\x65 \xF0\x9F\x98\x80"), L"Gr\u00FC\u00DFe \U0001F600");
}

TEST(TextConversion, RefusesWideValuesThatAreNoScalarValues)
{
    // Lone surrogates, a pair in the wrong order, and (where wchar_t is 4
    // bytes wide) values beyond U+10FFFF.
    std::vector<std::wstring> bad = {{L'a', static_cast<wchar_t>(0xD800)},
                                     {L'a', static_cast<wchar_t>(0xDFFF)},
                                     {static_cast<wchar_t>(0xD800), L'a'},
                                     {static_cast<wchar_t>(0xDC00), static_cast<wchar_t>(0xD800)}};
    if constexpr (sizeof(wchar_t) == 4) {
        bad.push_back({L'a', static_cast<wchar_t>(0x110000)});
        bad.push_back({L'a', static_cast<wchar_t>(0xFFFFFFFF)});
    }
    for (const std::wstring& wide : bad) {
        SCOPED_TRACE(testing::PrintToString(wide));
        EXPECT_THROW(Text::ToUtf8(wide), std::invalid_argument);
        std::string out = "kept";
        EXPECT_THROW(Text::AppendUtf8(out, wide), std::invalid_argument);
        EXPECT_EQ(out, "kept");
    }
}

TEST(TextConversion, AppendsTheUtf8FormAfterWhatTheTextHolds)
{
    std::string out = "x=";
    Text::AppendUtf8(out, L"ü😀!");
    // Appending empty text must change nothing.
    Text::AppendUtf8(out, L"");
    EXPECT_EQ(out, "x=\xC3\xBC\xF0\x9F\x98\x80!");
}
