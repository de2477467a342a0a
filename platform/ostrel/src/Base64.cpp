/*
 * Converts between wide text and Base64 by way of UTF-8 bytes. Both directions work in groups of
 * 24 bits, three bytes against four characters, held in one integer with the first byte on top.
 * Decoding uses a table derived from the encoder's alphabet, so the two cannot drift apart.
 */
#include "Ostrel/Base64.h"

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "Ostrel/Text.h"

namespace Nimbex::Utilities {
namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int NotInAlphabet = -1;

// Inverts Alphabet at compile time. '=' has no entry, so padding in a wrong place fails like any
// foreign character.
constexpr std::array<int, 128> MakeDecodeTable()
{
    std::array<int, 128> table{};
    for (auto& entry : table) {
        entry = NotInAlphabet;
    }
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(Alphabet[i])] = i;
    }
    return table;
}

constexpr auto DecodeTable = MakeDecodeTable();

int SextetOf(wchar_t c, std::size_t position)
{
    // As an unsigned value, a negative wchar_t becomes large and fails the range check before it
    // can index the table.
    const auto code = static_cast<std::uint32_t>(c);
    if (code >= DecodeTable.size() || DecodeTable[code] == NotInAlphabet) {
        throw std::invalid_argument("Base64: invalid character at offset " + std::to_string(position));
    }
    return DecodeTable[code];
}

} // namespace

std::wstring Base64::Encode(const std::wstring& text)
{
    const std::string bytes = Text::ToUtf8(text);
    std::wstring out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        // Absent bytes stay zero: "M" (0x4D) becomes 0x4D0000, sextets 19 and 16, hence "TQ==".
        std::uint32_t group = static_cast<unsigned char>(bytes[i]) << 16;
        if (left > 1) {
            group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        }
        if (left > 2) {
            group |= static_cast<unsigned char>(bytes[i + 2]);
        }
        out.push_back(static_cast<wchar_t>(Alphabet[(group >> 18) & 63]));
        out.push_back(static_cast<wchar_t>(Alphabet[(group >> 12) & 63]));
        out.push_back(left > 1 ? static_cast<wchar_t>(Alphabet[(group >> 6) & 63]) : L'=');
        out.push_back(left > 2 ? static_cast<wchar_t>(Alphabet[group & 63]) : L'=');
    }
    return out;
}

// Strict: the length is a multiple of four, '=' appears only as one or two
// final characters, no whitespace, and the bits that padding leaves unused
// are zero, so that every byte string has exactly one accepted form.
std::wstring Base64::Decode(const std::wstring& base64)
{
    if (base64.size() % 4 != 0) {
        throw std::invalid_argument("Base64: length " + std::to_string(base64.size()) + " is not a multiple of 4");
    }
    std::size_t padding = 0;
    if (!base64.empty() && base64.back() == L'=') {
        // The length is a non-zero multiple of four here, so the second last character exists.
        padding = base64[base64.size() - 2] == L'=' ? 2 : 1;
    }
    std::string bytes;
    bytes.reserve(base64.size() / 4 * 3);
    for (std::size_t i = 0; i < base64.size(); i += 4) {
        const bool last = i + 4 == base64.size();
        const std::size_t padded = last ? padding : 0;
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            group <<= 6;
            // Padded places add zeros unread. In "A===" only two count as padding, so the '=' at
            // offset 1 reaches SextetOf and throws.
            if (k < 4 - padded) {
                group |= static_cast<std::uint32_t>(SextetOf(base64[i + k], i + k));
            }
        }
        // "TR==" gives 0x4D1000, whose low 16 bits are not zero, so it is refused although its
        // first byte equals that of "TQ==".
        if ((padded == 1 && (group & 0xFF) != 0) || (padded == 2 && (group & 0xFFFF) != 0)) {
            throw std::invalid_argument("Base64: non-zero bits under the padding at offset " + std::to_string(i));
        }
        bytes.push_back(static_cast<char>((group >> 16) & 0xFF));
        if (padded < 2) {
            bytes.push_back(static_cast<char>((group >> 8) & 0xFF));
        }
        if (padded < 1) {
            bytes.push_back(static_cast<char>(group & 0xFF));
        }
    }
    try {
        return Text::FromUtf8(bytes);
    } catch (const std::invalid_argument& error) {
        // The offset in the inner message counts decoded bytes, not Base64 characters.
        throw std::invalid_argument(std::string("Base64: the decoded bytes are not UTF-8: ") + error.what());
    }
}

} // namespace Nimbex::Utilities
