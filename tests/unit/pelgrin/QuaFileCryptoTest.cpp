// The text forms in which digests and content travel between the host and
// its clients: lowercase hex, and standard padded Base64 that is read back
// only when the whole text is Base64.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Pelgrin/QuaFileCrypto.h"

using namespace Nimbex::Utilities;

namespace {

std::vector<std::uint8_t> Bytes(const std::string& text)
{
    return {text.begin(), text.end()};
}

TEST(TheCryptoWrapper, WritesTheDigestOfTheContentAs64LowercaseHexDigits)
{
    QuaFileCrypto::Sha256 sha;
    const std::string text = "abc";
    sha.Update(reinterpret_cast<const std::uint8_t*>(text.data()), 1);
    sha.Update(reinterpret_cast<const std::uint8_t*>(text.data()) + 1, 2);
    EXPECT_EQ(QuaFileCrypto::Hex(sha.Final()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    const std::vector<std::uint8_t> edges = {0x00, 0x09, 0x0a, 0xf0, 0xff};
    EXPECT_EQ(QuaFileCrypto::Hex(edges.data(), edges.size()), "00090af0ff");
    EXPECT_EQ(QuaFileCrypto::Hex(nullptr, 0), "");
}

TEST(TheCryptoWrapper, WritesAndReadsPaddedBase64)
{
    // The vectors of RFC 4648, and bytes that are not text.
    const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
        {Bytes(""), ""},
        {Bytes("f"), "Zg=="},
        {Bytes("fo"), "Zm8="},
        {Bytes("foo"), "Zm9v"},
        {Bytes("foob"), "Zm9vYg=="},
        {Bytes("fooba"), "Zm9vYmE="},
        {Bytes("foobar"), "Zm9vYmFy"},
        {{0x00, 0xff, 0xfe, 0x80}, "AP/+gA=="},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(QuaFileCrypto::ToBase64(bytes.data(), bytes.size()), text);
        const auto back = QuaFileCrypto::FromBase64(text);
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_EQ(*back, bytes) << text;
    }
}

TEST(TheCryptoWrapper, ReadsNothingFromTextThatIsNotWhollyPaddedBase64)
{
    // Short, unpadded or over-padded, other characters, the URL-safe
    // alphabet, a trailing NUL, and bits that the padding leaves set.
    const std::vector<std::string> cases = {
        "Zg", "Zg=", "Zm9v!", "Zm9v\n", " Zm9v", "Zm9vYmFy=", "Zm9-", "Zm9_", "Zh==", "Zm9=", std::string("Zm9v\0", 5)};
    for (const auto& text : cases) {
        EXPECT_FALSE(QuaFileCrypto::FromBase64(text).has_value()) << text;
    }
}

} // namespace
