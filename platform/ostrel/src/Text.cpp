#include "Ostrel/Text.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace Nimbex::Utilities::Text {
namespace {

constexpr char32_t ReplacementCharacter = 0xFFFD;

// Decodes one sequence at `pos`. On success stores the code point and the
// sequence length; on failure returns false and `length` holds how many bytes
// make up the maximal invalid prefix (at least 1), so a lossy decoder can skip
// it and show one U+FFFD for it.
bool DecodeOne(std::string_view bytes, std::size_t pos, char32_t& codePoint, std::size_t& length)
{
    const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byteAt(pos);
    length = 1;
    if (lead < 0x80) {
        codePoint = lead;
        return true;
    }
    std::size_t needed = 0;
    char32_t value = 0;
    // The allowed range of the second byte rules out overlong forms,
    // surrogates and values above U+10FFFF in one check.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        value = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        value = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return false;
    }
    for (std::size_t i = 1; i <= needed; ++i) {
        if (pos + i >= bytes.size())
            return false;
        const unsigned char next = byteAt(pos + i);
        const unsigned char lo = (i == 1) ? low : 0x80;
        const unsigned char hi = (i == 1) ? high : 0xBF;
        if (next < lo || next > hi)
            return false;
        value = (value << 6) | (next & 0x3F);
        length = i + 1;
    }
    codePoint = value;
    length = needed + 1;
    return true;
}

// The length of the run of ASCII bytes at the start of the text: those
// need no decoding, so they are skipped eight at a time.
std::size_t AsciiPrefix(std::string_view bytes)
{
    std::size_t pos = 0;
    for (; pos + 8 <= bytes.size(); pos += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes.data() + pos, 8);
        if ((word & 0x8080808080808080ull) != 0) {
            break;
        }
    }
    while (pos < bytes.size() && static_cast<unsigned char>(bytes[pos]) < 0x80) {
        ++pos;
    }
    return pos;
}

bool IsScalarValue(std::uint32_t value)
{
    return value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
}

// Wide text holds one code point per wchar_t where it is 4 bytes wide, and
// UTF-16 where it is 2 bytes wide (Windows): there a code point above U+FFFF
// takes a surrogate pair.
constexpr bool WideIsUtf16 = sizeof(wchar_t) == 2;
static_assert(WideIsUtf16 || sizeof(wchar_t) == 4, "wchar_t holds UTF-16 or UTF-32");

void PutWide(std::wstring& out, char32_t cp)
{
    if (WideIsUtf16 && cp >= 0x10000) {
        out.push_back(static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10)));
        out.push_back(static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
        out.push_back(static_cast<wchar_t>(cp));
    }
}

// The code point that starts at `i` and how many wchar_t it takes; a value
// above U+10FFFF or a surrogate that is not part of a pair comes back as it
// is, for the caller to refuse.
std::uint32_t WideAt(std::wstring_view wide, std::size_t i, std::size_t& units)
{
    // Through the unsigned type of the same width: a 4-byte wchar_t may be signed.
    using Unit = std::conditional_t<WideIsUtf16, std::uint16_t, std::uint32_t>;
    const std::uint32_t value = static_cast<Unit>(wide[i]);
    units = 1;
    if (WideIsUtf16 && value >= 0xD800 && value <= 0xDBFF && i + 1 < wide.size()) {
        const std::uint32_t low = static_cast<Unit>(wide[i + 1]);
        if (low >= 0xDC00 && low <= 0xDFFF) {
            units = 2;
            return 0x10000 + ((value - 0xD800) << 10) + (low - 0xDC00);
        }
    }
    return value;
}

} // namespace

namespace {

// Decodes the text; an invalid sequence throws, or with lossy becomes U+FFFD.
std::wstring Decode(std::string_view utf8, bool lossy)
{
    std::size_t pos = AsciiPrefix(utf8);
    std::wstring out(utf8.begin(), utf8.begin() + static_cast<std::ptrdiff_t>(pos));
    if (pos == utf8.size()) {
        return out;
    }
    out.reserve(utf8.size());
    while (pos < utf8.size()) {
        char32_t cp = 0;
        std::size_t length = 0;
        if (!DecodeOne(utf8, pos, cp, length)) {
            if (!lossy)
                throw std::invalid_argument("invalid UTF-8 at byte " + std::to_string(pos));
            cp = ReplacementCharacter;
        }
        PutWide(out, cp);
        pos += length;
    }
    return out;
}

} // namespace

std::wstring FromUtf8(std::string_view utf8)
{
    return Decode(utf8, false);
}

std::wstring FromUtf8Lossy(std::string_view utf8)
{
    return Decode(utf8, true);
}

void AppendUtf8(std::string& out, std::wstring_view wide)
{
    // Size first, so the bytes go into place in one pass and the text grows once.
    std::size_t bytes = 0;
    for (std::size_t i = 0, units = 1; i < wide.size(); i += units) {
        const std::uint32_t value = WideAt(wide, i, units);
        if (value < 0x80) {
            bytes += 1;
        } else if (value < 0x800) {
            bytes += 2;
        } else if (!IsScalarValue(value)) {
            throw std::invalid_argument("invalid code point at position " + std::to_string(i));
        } else {
            bytes += value < 0x10000 ? 3 : 4;
        }
    }
    const std::size_t start = out.size();
    out.resize(start + bytes);
    char* next = out.data() + start;
    for (std::size_t i = 0, units = 1; i < wide.size(); i += units) {
        next = PutUtf8(next, WideAt(wide, i, units));
    }
}

std::string ToUtf8(std::wstring_view wide)
{
    std::string out;
    AppendUtf8(out, wide);
    return out;
}

bool IsValidUtf8(std::string_view bytes)
{
    std::size_t pos = AsciiPrefix(bytes);
    while (pos < bytes.size()) {
        char32_t cp = 0;
        std::size_t length = 0;
        if (!DecodeOne(bytes, pos, cp, length))
            return false;
        pos += length;
    }
    return true;
}

} // namespace Nimbex::Utilities::Text
