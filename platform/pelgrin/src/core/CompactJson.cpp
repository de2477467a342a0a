#include "CompactJson.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "Ostrel/Text.h"

namespace Nimbex::Utilities {
namespace {

// Beyond this many keys in one object the duplicate check would cost more
// than it saves; such text goes to the full parser.
constexpr std::size_t MaxKeysChecked = 64;

int HexValue(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

// Four hex digits at `at`; -1 when they are not.
long FourHex(std::wstring_view text, std::size_t at)
{
    if (at + 4 > text.size())
        return -1;
    long value = 0;
    for (std::size_t i = at; i < at + 4; ++i) {
        const int digit = HexValue(text[i]);
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

// One code point as the dump writes it inside a string, at `at` (room for
// six bytes); gives the end.
char* PutEscaped(char* at, std::uint32_t cp)
{
    static constexpr char Hex[] = "0123456789abcdef";
    char letter = 0;
    switch (cp) {
    case '"':
    case '\\':
        letter = static_cast<char>(cp);
        break;
    case '\b':
        letter = 'b';
        break;
    case '\f':
        letter = 'f';
        break;
    case '\n':
        letter = 'n';
        break;
    case '\r':
        letter = 'r';
        break;
    case '\t':
        letter = 't';
        break;
    default:
        break;
    }
    if (letter != 0) {
        *at++ = '\\';
        *at++ = letter;
        return at;
    }
    if (cp < 0x20) {
        const char escape[6] = {'\\', 'u', '0', '0', Hex[cp >> 4], Hex[cp & 0xF]};
        std::memcpy(at, escape, 6);
        return at + 6;
    }
    return Text::PutUtf8(at, cp);
}

class Compactor {
public:
    Compactor(std::wstring_view text, int maxDepth, std::string& out) : text(text), maxDepth(maxDepth), out(out) {}

    bool Run()
    {
        // The bytes go into place through a pointer: the text is sized for
        // all the input and more, and only a run of non-ASCII characters,
        // whose UTF-8 is longer than the run, can need more room (Room).
        // Everything else writes no more bytes than it reads characters.
        out.clear();
        out.resize(text.size() + Slack);
        at = out.data();
        SkipSpace();
        if (pos >= text.size() || text[pos] != L'{' || !Value())
            return false;
        SkipSpace();
        out.resize(Written());
        return pos == text.size();
    }

private:
    static constexpr std::size_t Slack = 16;

    std::size_t Written() const { return static_cast<std::size_t>(at - out.data()); }

    // Room for `bytes` now, with the rest of the input still covered.
    void Room(std::size_t bytes)
    {
        const std::size_t need = Written() + bytes + (text.size() - pos) + Slack;
        if (need > out.size()) {
            const std::size_t written = Written();
            out.resize(std::max(need, 2 * out.size()));
            at = out.data() + written;
        }
    }

    static bool Space(wchar_t c) { return c == L' ' || c == L'\n' || c == L'\r' || c == L'\t'; }

    void SkipSpace()
    {
        const wchar_t* const begin = text.data();
        const wchar_t* next = begin + pos;
        const wchar_t* const end = begin + text.size();
        while (next != end && Space(*next)) {
            ++next;
            // Indentation: runs of blanks, four at a time.
            while (end - next >= 4 && All(Load(next) == ' '))
                next += 4;
        }
        pos = static_cast<std::size_t>(next - begin);
    }

    // Vector types of the compiler, four characters at a time (plain code on
    // any target); `Any` tells whether a comparison held in some lane.
    using Lanes = std::uint32_t __attribute__((vector_size(16)));

    static Lanes Load(const wchar_t* at)
    {
        Lanes lanes;
        std::memcpy(&lanes, at, sizeof lanes);
        return lanes;
    }

    template <typename Mask> static bool Any(Mask mask)
    {
        std::uint64_t halves[2];
        static_assert(sizeof mask == sizeof halves);
        std::memcpy(halves, &mask, sizeof halves);
        return (halves[0] | halves[1]) != 0;
    }

    template <typename Mask> static bool All(Mask mask)
    {
        std::uint64_t halves[2];
        static_assert(sizeof mask == sizeof halves);
        std::memcpy(halves, &mask, sizeof halves);
        return (halves[0] & halves[1]) == ~std::uint64_t{0};
    }

    bool Value()
    {
        SkipSpace();
        if (pos >= text.size())
            return false;
        switch (text[pos]) {
        case L'"':
            return String();
        case L'{':
            return Container(true);
        case L'[':
            return Container(false);
        default:
            return false; // numbers and literals: the full parser's
        }
    }

    // An object or array; the parser is iterative over members but recursive
    // over depth, which maxDepth bounds.
    bool Container(bool object)
    {
        if (++depth > maxDepth)
            return false;
        const wchar_t close = object ? L'}' : L']';
        *at++ = static_cast<char>(text[pos++]);
        const std::size_t firstKey = keys.size();
        SkipSpace();
        if (pos < text.size() && text[pos] == close) {
            ++pos;
        } else {
            for (;;) {
                if (object) {
                    SkipSpace();
                    if (pos >= text.size() || text[pos] != L'"')
                        return false;
                    const std::size_t keyStart = Written();
                    if (!String() || !NewKey(firstKey, keyStart))
                        return false;
                    SkipSpace();
                    if (pos >= text.size() || text[pos] != L':')
                        return false;
                    ++pos;
                    *at++ = ':';
                }
                if (!Value())
                    return false;
                SkipSpace();
                if (pos >= text.size())
                    return false;
                if (text[pos] == close) {
                    ++pos;
                    break;
                }
                if (text[pos] != L',')
                    return false;
                ++pos;
                *at++ = ',';
            }
        }
        *at++ = static_cast<char>(close);
        keys.resize(firstKey);
        --depth;
        return true;
    }

    // The key just written (from keyStart to the end of out) is not one of
    // the object's earlier keys; notes it.
    bool NewKey(std::size_t firstKey, std::size_t keyStart)
    {
        if (keys.size() - firstKey >= MaxKeysChecked)
            return false;
        const std::string_view key(out.data() + keyStart, Written() - keyStart);
        for (std::size_t i = firstKey; i < keys.size(); ++i) {
            if (std::string_view(out.data() + keys[i].first, keys[i].second) == key)
                return false;
        }
        keys.emplace_back(keyStart, key.size());
        return true;
    }

    // A string at pos (its opening quote), written in the dump's escapes.
    bool String()
    {
        ++pos;
        *at++ = '"';
        const wchar_t* const begin = text.data();
        const wchar_t* const end = begin + text.size();
        for (;;) {
            // Runs of characters that stand for themselves go over in bulk:
            // ASCII narrowed as it is, the rest encoded as UTF-8.
            const wchar_t* next = CopyPlainAscii(begin + pos, end);
            const wchar_t* const wide = next;
            while (next != end && static_cast<std::uint32_t>(*next) >= 0x80)
                ++next;
            pos = static_cast<std::size_t>(next - begin);
            if (next != wide && !PutWide(wide, next))
                return false;
            if (next == wide) {
                if (next == end || static_cast<std::uint32_t>(*next) < 0x20)
                    return false; // unterminated, or a raw control character
                if (*next == L'"') {
                    ++pos;
                    *at++ = '"';
                    return true;
                }
                if (*next == L'\\' && !Escape())
                    return false;
            }
        }
    }

    static bool PlainAscii(wchar_t c)
    {
        const auto code = static_cast<std::uint32_t>(c);
        return (code - 0x20 < 0x60) & (code != '"') & (code != '\\');
    }

    // Writes the run of plain ASCII at `next`, narrowed, and gives its end:
    // eight or four characters at a time, then fewer than four before the
    // character that ends it.
    const wchar_t* CopyPlainAscii(const wchar_t* next, const wchar_t* end)
    {
        using Bytes = unsigned char __attribute__((vector_size(4)));
        for (;;) {
            if (end - next >= 8) {
                const Lanes c = Load(next);
                const Lanes d = Load(next + 4);
                if (!Any(Special(c) | Special(d))) {
                    const Bytes low = __builtin_convertvector(c, Bytes);
                    const Bytes high = __builtin_convertvector(d, Bytes);
                    std::memcpy(at, &low, 4);
                    std::memcpy(at + 4, &high, 4);
                    at += 8;
                    next += 8;
                    continue;
                }
            }
            if (end - next >= 4) {
                const Lanes c = Load(next);
                if (!Any(Special(c))) {
                    const Bytes low = __builtin_convertvector(c, Bytes);
                    std::memcpy(at, &low, 4);
                    at += 4;
                    next += 4;
                }
            }
            break;
        }
        while (next != end && PlainAscii(*next))
            *at++ = static_cast<char>(*next++);
        return next;
    }

    using Mask = std::int32_t __attribute__((vector_size(16)));
    static Mask Special(Lanes c) { return (c - 0x20 >= 0x60) | (c == '"') | (c == '\\'); }

    // A run of non-ASCII characters as UTF-8 (pos is already past it); false
    // for a value that is no Unicode scalar value.
    bool PutWide(const wchar_t* first, const wchar_t* last)
    {
        Room(4 * static_cast<std::size_t>(last - first));
        for (; first != last; ++first) {
            const auto cp = static_cast<std::uint32_t>(*first);
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
                return false;
            at = Text::PutUtf8(at, cp);
        }
        return true;
    }

    bool Escape()
    {
        if (pos + 1 >= text.size())
            return false;
        const wchar_t kind = text[pos + 1];
        pos += 2;
        switch (kind) {
        case L'"':
            at = PutEscaped(at, '"');
            return true;
        case L'\\':
            at = PutEscaped(at, '\\');
            return true;
        case L'/':
            *at++ = '/';
            return true;
        case L'b':
            at = PutEscaped(at, '\b');
            return true;
        case L'f':
            at = PutEscaped(at, '\f');
            return true;
        case L'n':
            at = PutEscaped(at, '\n');
            return true;
        case L'r':
            at = PutEscaped(at, '\r');
            return true;
        case L't':
            at = PutEscaped(at, '\t');
            return true;
        case L'u':
            break;
        default:
            return false;
        }
        const long unit = FourHex(text, pos);
        if (unit < 0)
            return false;
        pos += 4;
        std::uint32_t cp = static_cast<std::uint32_t>(unit);
        if (cp >= 0xDC00 && cp <= 0xDFFF)
            return false; // a low surrogate without its high one
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos + 6 > text.size() || text[pos] != L'\\' || text[pos + 1] != L'u')
                return false;
            const long low = FourHex(text, pos + 2);
            if (low < 0xDC00 || low > 0xDFFF)
                return false;
            pos += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<std::uint32_t>(low) - 0xDC00);
        }
        at = PutEscaped(at, cp);
        return true;
    }

    std::wstring_view text;
    const int maxDepth;
    std::string& out;
    std::size_t pos = 0;
    char* at = nullptr; // where the next byte goes
    int depth = 0;
    // The keys of the open objects, as (offset, length) in out.
    std::vector<std::pair<std::size_t, std::size_t>> keys;
};

} // namespace

bool CompactJsonObject(std::wstring_view text, int maxDepth, std::string& out)
{
    return Compactor(text, maxDepth, out).Run();
}

} // namespace Nimbex::Utilities
