#include "ItemSearch.h"

#include <algorithm>
#include <cstdint>

namespace Nimbex::Utilities::ItemSearch {

namespace {

constexpr unsigned char LowerAscii(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// The lower-case letter of an upper-case one, for the scripts named in the
// header; any other code point as it is.
char32_t Fold(char32_t c)
{
    if (c < 0x80) {
        return c >= 'A' && c <= 'Z' ? c + 0x20 : c;
    }
    if (c >= 0xC0 && c <= 0xDE && c != 0xD7) {
        return c + 0x20;
    }
    if (c >= 0x100 && c <= 0x17F) {
        // Pairs of upper and lower case, the upper one even, but for two runs
        // where it is odd and a few letters without a pair here.
        if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) {
            return (c & 1) != 0 ? c + 1 : c;
        }
        if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) {
            return c;
        }
        if (c == 0x178) {
            return 0xFF;
        }
        return (c & 1) == 0 ? c + 1 : c;
    }
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) {
        return c + 0x20;
    }
    if (c >= 0x410 && c <= 0x42F) {
        return c + 0x20;
    }
    if (c >= 0x400 && c <= 0x40F) {
        return c + 0x50;
    }
    return c;
}

// Folding keeps a code point of two UTF-8 bytes within two bytes.
void AppendTwoBytes(std::string& out, char32_t c)
{
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
}

void AppendFolded(std::string& out, std::string_view text)
{
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(LowerAscii(lead)));
            ++i;
            continue;
        }
        // Only two-byte sequences hold letters that fold; anything else,
        // valid or not, is copied byte by byte.
        if ((lead & 0xE0) == 0xC0 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
            const char32_t c = (char32_t{lead} & 0x1F) << 6 | (static_cast<unsigned char>(text[i + 1]) & 0x3F);
            if (c >= 0x80) {
                AppendTwoBytes(out, Fold(c));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
        ++i;
    }
}

bool EqualIgnoringAsciiCase(char a, char b)
{
    return LowerAscii(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
}

} // namespace

std::string Folded(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    AppendFolded(out, text);
    return out;
}

Matcher::Matcher(std::string_view text) : needle(Folded(text))
{
    ascii = std::all_of(needle.begin(), needle.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool Matcher::In(std::string_view text)
{
    if (needle.empty()) {
        return true;
    }
    if (ascii) {
        // No folded letter outside ASCII becomes one of ASCII, so an ASCII
        // needle matches the text's bytes with only ASCII letters folded.
        return InAscii(text);
    }
    folded.clear();
    AppendFolded(folded, text);
    return folded.find(needle) != std::string::npos;
}

bool Matcher::InAscii(std::string_view text) const
{
    const std::size_t size = needle.size();
    if (text.size() < size) {
        return false;
    }
    // The candidates are the places of the needle's first byte in either
    // case (for a letter, the byte with bit 0x20 set: only its two cases
    // give it); only there is the rest compared.
    const auto first = static_cast<unsigned char>(needle[0]);
    const unsigned char caseBit = first >= 'a' && first <= 'z' ? 0x20 : 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t starts = text.size() - size + 1;
    for (std::size_t at = 0; at < starts; ++at) {
        if ((bytes[at] | caseBit) != first) {
            continue;
        }
        std::size_t i = 1;
        while (i < size && EqualIgnoringAsciiCase(static_cast<char>(bytes[at + i]), needle[i])) {
            ++i;
        }
        if (i == size) {
            return true;
        }
    }
    return false;
}

bool LessIgnoringAsciiCase(std::string_view a, std::string_view b)
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return LowerAscii(static_cast<unsigned char>(x)) < LowerAscii(static_cast<unsigned char>(y));
    });
}

} // namespace Nimbex::Utilities::ItemSearch
