#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Ostrel/Base64.h"

using Nimbex::Utilities::Base64;

namespace {

TEST(ABase64Text, EncodesTheUtf8FormPaddedAndDecodesBack)
{
    struct Case {
        std::wstring text;
        std::wstring encoded;
    };
    const Case cases[] = {
        {L"", L""},
        {L"f", L"Zg=="},
        {L"fo", L"Zm8="},
        {L"foo", L"Zm9v"},
        {L"foobar", L"Zm9vYmFy"},
        {L"\u00fc", L"w7w="},
        {L"\u20ac", L"4oKs"},
        {L"\U0001F600", L"8J+YgA=="},
        {L"?\?>", L"Pz8+"}, // the two characters outside letters and digits
        {L"{\"name\":\"quarantine.restore\",\"payload\":{\"items\":[\"/q/\u00e4.qua\"]}}",
         L"eyJuYW1lIjoicXVhcmFudGluZS5yZXN0b3JlIiwicGF5bG9hZCI6eyJpdGVtcyI6WyIvcS/DpC5xdWEiXX19"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Base64::Encode(c.text), c.encoded) << testing::PrintToString(c.text);
        EXPECT_EQ(Base64::Decode(c.encoded), c.text) << testing::PrintToString(c.encoded);
    }
}

TEST(ABase64Decoder, RejectsEverythingButTheOneCanonicalForm)
{
    const std::wstring cases[] = {
        L"Zg",        L"Zg=",
        L"Zm9vY", // length not a multiple of four
        L"Z===",      L"====",
        L"Zg==Zg==",           // padding too long or not at the end
        L"Zh==",      L"Zm9=", // bits under the padding not zero
        L"Zm 9",      L"Zm9v\n",
        L"Zm-_",                                 // whitespace, other alphabet
        L"Zm9\u00e9", std::wstring(L"Zm\0v", 4), // outside ASCII, NUL
        L"/w==",      L"wIA=",                   // not UTF-8 underneath (0xFF; overlong NUL)
    };
    for (const auto& c : cases) {
        EXPECT_THROW(Base64::Decode(c), std::invalid_argument) << testing::PrintToString(c);
    }
}

TEST(ABase64Encoder, RejectsTextWithoutUtf8Form)
{
    EXPECT_THROW(Base64::Encode(std::wstring(1, static_cast<wchar_t>(0xD800))), std::invalid_argument);
    if constexpr (sizeof(wchar_t) == 4) {
        EXPECT_THROW(Base64::Encode(std::wstring(1, static_cast<wchar_t>(0x110000))), std::invalid_argument);
    }
}

} // namespace
