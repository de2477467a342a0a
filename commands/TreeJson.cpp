#include "commands/TreeJson.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <boost/property_tree/json_parser/error.hpp>

namespace CorviskCommands {
namespace {

using Tree = boost::property_tree::wptree;

// The characters that go into a JSON string as they are: U+0020 to U+00FF
// but the quote, the slash and the backslash.
bool Plain(wchar_t c)
{
    const auto code = static_cast<std::uint32_t>(c);
    return (code - 0x20 < 0xE0) & (code != '"') & (code != '/') & (code != '\\');
}

// The letter of the two-character escape of `c` (\n for a line feed), or 0
// when it has none.
wchar_t ShortEscape(std::uint32_t c)
{
    switch (c) {
    case '\b':
        return L'b';
    case '\f':
        return L'f';
    case '\n':
        return L'n';
    case '\r':
        return L'r';
    case '\t':
        return L't';
    case '/':
    case '"':
    case '\\':
        return static_cast<wchar_t>(c);
    default:
        return 0;
    }
}

// Writes the text through a chunk of its own, which goes to `out` in one
// append when full and when flushed: the many short pieces of a tree's text
// are plain stores, not a call into the string each.
class ChunkWriter {
public:
    explicit ChunkWriter(std::wstring& out) : out(out) {}
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;

    void Flush()
    {
        out.append(chunk, static_cast<std::size_t>(at - chunk));
        at = chunk;
    }

    // Room for `n` more characters (n no more than the chunk holds).
    void Room(std::size_t n)
    {
        if (static_cast<std::size_t>(chunk + Size - at) < n) {
            Flush();
        }
    }

    void Put(wchar_t c)
    {
        Room(1);
        *at++ = c;
    }

    // `n` copies of `c`, however many.
    void PutRepeated(wchar_t c, std::size_t n)
    {
        while (n > 0) {
            Room(1);
            const std::size_t now = std::min(n, static_cast<std::size_t>(chunk + Size - at));
            std::fill_n(at, now, c);
            at += now;
            n -= now;
        }
    }

    // Up to a few characters at once (n no more than the chunk holds).
    void PutShort(const wchar_t* text, std::size_t n)
    {
        Room(n);
        std::memcpy(at, text, n * sizeof(wchar_t));
        at += n;
    }

    // The text inside a JSON string: runs of plain characters go over four
    // at a time, checked and stored together.
    void PutEscaped(const std::wstring& text)
    {
        const wchar_t* next = text.data();
        const wchar_t* const end = next + text.size();
        while (next != end) {
            next = PutPlain(next, end);
            if (next == end) {
                return;
            }
            const auto c = static_cast<std::uint32_t>(*next++);
            Room(12);
            if (const wchar_t letter = ShortEscape(c)) {
                *at++ = L'\\';
                *at++ = letter;
            } else if (c > 0xFFFF && c <= 0x10FFFF) {
                const std::uint32_t offset = c - 0x10000;
                PutUnitEscape(0xD800 + (offset >> 10));
                PutUnitEscape(0xDC00 + (offset & 0x3FF));
            } else {
                PutUnitEscape(c > 0xFFFF ? 0xFFFF : c);
            }
        }
    }

private:
    static constexpr std::size_t Size = 4096;

    // Copies the run of plain characters at `next` and gives its end (vector
    // types of the compiler: plain code on any target).
    const wchar_t* PutPlain(const wchar_t* next, const wchar_t* end)
    {
        using Lanes = std::uint32_t __attribute__((vector_size(16)));
        for (;;) {
            while (end - next >= 4 && chunk + Size - at >= 4) {
                Lanes c;
                std::memcpy(&c, next, sizeof c);
                const auto special = (c - 0x20 >= 0xE0) | (c == '"') | (c == '/') | (c == '\\');
                std::uint64_t halves[2];
                static_assert(sizeof special == sizeof halves);
                std::memcpy(halves, &special, sizeof halves);
                if ((halves[0] | halves[1]) != 0) {
                    break;
                }
                std::memcpy(at, &c, sizeof c);
                at += 4;
                next += 4;
            }
            if (end - next >= 4 && chunk + Size - at < 4) {
                Flush();
                continue;
            }
            // Fewer than four to go, or one of the next four ends the run.
            for (int i = 0; i < 4 && next != end && Plain(*next); ++i) {
                Put(*next++);
            }
            if (next == end || !Plain(*next)) {
                return next;
            }
        }
    }

    void PutUnitEscape(std::uint32_t unit)
    {
        static constexpr wchar_t Hex[] = L"0123456789ABCDEF";
        *at++ = L'\\';
        *at++ = L'u';
        *at++ = Hex[(unit >> 12) & 0xF];
        *at++ = Hex[(unit >> 8) & 0xF];
        *at++ = Hex[(unit >> 4) & 0xF];
        *at++ = Hex[unit & 0xF];
    }

    std::wstring& out;
    wchar_t chunk[Size];
    wchar_t* at = chunk;
};

// Whether JSON can hold the tree (no data at the root, no node with both
// data and children); adds to `size` a guess of the text's length without
// escapes, for one allocation in the common case.
bool Representable(const Tree& node, int indent, bool pretty, std::size_t& size)
{
    if (!node.data().empty() && (indent == 0 || !node.empty())) {
        return false;
    }
    size += node.data().size() + 4;
    for (const auto& [key, child] : node) {
        size += key.size() + 4 + (pretty ? 4 * static_cast<std::size_t>(indent + 1) + 2 : 0);
        if (!Representable(child, indent + 1, pretty, size)) {
            return false;
        }
    }
    return true;
}

bool AllKeysEmpty(const Tree& node)
{
    for (const auto& child : node) {
        if (!child.first.empty()) {
            return false;
        }
    }
    return true;
}

void Write(const Tree& node, int indent, bool pretty, ChunkWriter& out)
{
    if (indent > 0 && node.empty()) {
        out.Put(L'"');
        out.PutEscaped(node.data());
        out.Put(L'"');
        return;
    }
    const bool array = indent > 0 && AllKeysEmpty(node);
    out.Put(array ? L'[' : L'{');
    if (pretty) {
        out.Put(L'\n');
    }
    const auto inner = 4 * static_cast<std::size_t>(indent + 1);
    for (auto it = node.begin(); it != node.end();) {
        if (pretty) {
            out.PutRepeated(L' ', inner);
        }
        if (!array) {
            out.Put(L'"');
            out.PutEscaped(it->first);
            out.PutShort(pretty ? L"\": " : L"\":", pretty ? 3 : 2);
        }
        Write(it->second, indent + 1, pretty, out);
        if (++it != node.end()) {
            out.Put(L',');
        }
        if (pretty) {
            out.Put(L'\n');
        }
    }
    if (pretty) {
        out.PutRepeated(L' ', 4 * static_cast<std::size_t>(indent));
    }
    out.Put(array ? L']' : L'}');
}

} // namespace

void AppendTreeJson(const Tree& tree, bool pretty, std::wstring& out)
{
    std::size_t size = 0;
    if (!Representable(tree, 0, pretty, size)) {
        throw boost::property_tree::json_parser::json_parser_error(
            "ptree contains data that cannot be represented in JSON format", std::string(), 0);
    }
    out.reserve(out.size() + size + size / 16 + 2);
    ChunkWriter writer(out);
    Write(tree, 0, pretty, writer);
    writer.Put(L'\n');
    writer.Flush();
}

} // namespace CorviskCommands
