#include "CompactJson.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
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

// One code point as the dump writes it inside a string.
void AppendEscaped(std::string& out, std::uint32_t cp)
{
    static constexpr char Hex[] = "0123456789abcdef";
    switch (cp) {
    case '"':
        out += "\\\"";
        return;
    case '\\':
        out += "\\\\";
        return;
    case '\b':
        out += "\\b";
        return;
    case '\f':
        out += "\\f";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\r':
        out += "\\r";
        return;
    case '\t':
        out += "\\t";
        return;
    default:
        break;
    }
    if (cp < 0x20) {
        out += "\\u00";
        out += Hex[cp >> 4];
        out += Hex[cp & 0xF];
        return;
    }
    const wchar_t wide = static_cast<wchar_t>(cp);
    Text::AppendUtf8(out, std::wstring_view(&wide, 1));
}

class Compactor {
public:
    Compactor(std::wstring_view text, int maxDepth, std::string& out) : text(text), maxDepth(maxDepth), out(out) {}

    bool Run()
    {
        out.clear();
        out.reserve(text.size());
        SkipSpace();
        if (pos >= text.size() || text[pos] != L'{' || !Value())
            return false;
        SkipSpace();
        return pos == text.size();
    }

private:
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
        out += static_cast<char>(text[pos++]);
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
                    const std::size_t keyStart = out.size();
                    if (!String() || !NewKey(firstKey, keyStart))
                        return false;
                    SkipSpace();
                    if (pos >= text.size() || text[pos] != L':')
                        return false;
                    ++pos;
                    out += ':';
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
                out += ',';
            }
        }
        out += static_cast<char>(close);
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
        const std::string_view key(out.data() + keyStart, out.size() - keyStart);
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
        out += '"';
        const wchar_t* const begin = text.data();
        const wchar_t* const end = begin + text.size();
        for (;;) {
            // Runs of characters that stand for themselves go over in bulk:
            // ASCII narrowed as it is, the rest encoded as UTF-8.
            const wchar_t* next = CopyPlainAscii(begin + pos, end);
            const wchar_t* const wide = next;
            while (next != end && static_cast<std::uint32_t>(*next) >= 0x80)
                ++next;
            if (next != wide && !AppendWide(std::wstring_view(wide, static_cast<std::size_t>(next - wide))))
                return false;
            pos = static_cast<std::size_t>(next - begin);
            if (next == wide) {
                if (next == end || static_cast<std::uint32_t>(*next) < 0x20)
                    return false; // unterminated, or a raw control character
                if (*next == L'"') {
                    ++pos;
                    out += '"';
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

    // Appends the run of plain ASCII at `next`, narrowed, and gives its end:
    // four characters at a time, then fewer than four before the character
    // that ends it.
    const wchar_t* CopyPlainAscii(const wchar_t* next, const wchar_t* end)
    {
        while (end - next >= 4) {
            const Lanes c = Load(next);
            if (Any((c - 0x20 >= 0x60) | (c == '"') | (c == '\\')))
                break;
            const char four[4] = {static_cast<char>(c[0]), static_cast<char>(c[1]), static_cast<char>(c[2]),
                                  static_cast<char>(c[3])};
            out.append(four, 4);
            next += 4;
        }
        while (next != end && PlainAscii(*next))
            out += static_cast<char>(*next++);
        return next;
    }

    bool AppendWide(std::wstring_view run)
    {
        try {
            Text::AppendUtf8(out, run);
        } catch (const std::invalid_argument&) {
            return false;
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
            AppendEscaped(out, '"');
            return true;
        case L'\\':
            AppendEscaped(out, '\\');
            return true;
        case L'/':
            out += '/';
            return true;
        case L'b':
            AppendEscaped(out, '\b');
            return true;
        case L'f':
            AppendEscaped(out, '\f');
            return true;
        case L'n':
            AppendEscaped(out, '\n');
            return true;
        case L'r':
            AppendEscaped(out, '\r');
            return true;
        case L't':
            AppendEscaped(out, '\t');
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
        AppendEscaped(out, cp);
        return true;
    }

    std::wstring_view text;
    const int maxDepth;
    std::string& out;
    std::size_t pos = 0;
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
