#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include <boost/property_tree/json_parser/error.hpp>
#include <boost/property_tree/ptree.hpp>

namespace CorviskCommands {

// A tree of text in characters of type Char (wchar_t of any width, char16_t).
template <typename Char>
using BasicTree = boost::property_tree::basic_ptree<std::basic_string<Char>, std::basic_string<Char>>;

// Appends the tree as JSON text to `out`, with the bytes Boost's property-tree
// writer gives for it: every value a string, a node without children written
// as its data (the empty string "" when it has none), a node below the root
// whose children all have empty keys as an array, a trailing line break, and
// in pretty form four spaces of indent per level and one member per line.
// Characters outside ASCII and Latin-1 are escaped as \uXXXX (upper-case hex),
// one escape per 16-bit unit; where Char is wider than 16 bits, code points
// above U+FFFF become a UTF-16 surrogate pair, and values beyond U+10FFFF (no
// character) are clamped to \uFFFF as Boost clamps them. So a tree and its
// UTF-16 form give the same text.
//
// Throws boost::property_tree::json_parser_error (a std::runtime_error), with
// `out` unchanged, for a tree JSON cannot hold: data at the root, or a node
// with both data and children.
//
// Our own writer, not Boost's write_json (with the tree copied to mend code
// points above U+FFFF), because the list page pays for it: a page of 500
// entries through the host took 1.04 ms p50 with it against 2.10 ms with
// Boost's (-50%; bench_load, 1 client, both builds in the same run), its
// in-process build 0.5 to 0.8 ms against 1.5 to 1.9 ms (store_bench
// HandleGetFiles, two runs each). The writer alone is about 5 times as fast
// on ASCII names and 10 to 14 times with names beyond the Basic Multilingual
// Plane (tree_json_bench; scripts/bench shows the pair and the page build
// with either writer).
template <typename Char> void AppendTreeJson(const BasicTree<Char>& tree, bool pretty, std::basic_string<Char>& out);

namespace TreeJsonDetail {

// The character's value as a number, whatever the signedness of Char.
template <typename Char> std::uint32_t Code(Char c)
{
    return static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<Char>>(c));
}

// The characters that go into a JSON string as they are: U+0020 to U+00FF
// but the quote, the slash and the backslash.
inline bool Plain(std::uint32_t code)
{
    return code - 0x20 < 0xE0 && code != '"' && code != '/' && code != '\\';
}

// The letter of the two-character escape of `code` (n for a line feed), or
// 0 when it has none.
inline char ShortEscape(std::uint32_t code)
{
    switch (code) {
    case '\b':
        return 'b';
    case '\f':
        return 'f';
    case '\n':
        return 'n';
    case '\r':
        return 'r';
    case '\t':
        return 't';
    case '/':
    case '"':
    case '\\':
        return static_cast<char>(code);
    default:
        return 0;
    }
}

// Writes the text through a chunk of its own, which goes to `out` in one
// append when full and when flushed: the many short pieces of a tree's text
// are plain stores, not a call into the string each.
template <typename Char> class ChunkWriter {
public:
    explicit ChunkWriter(std::basic_string<Char>& out) : out(out) {}
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;

    void Flush()
    {
        out.append(chunk, static_cast<std::size_t>(at - chunk));
        at = chunk;
    }

    // An ASCII character.
    void Put(char c)
    {
        Room(1);
        *at++ = static_cast<Char>(c);
    }

    // `n` copies of an ASCII character, however many.
    void PutRepeated(char c, std::size_t n)
    {
        while (n > 0) {
            Room(1);
            const std::size_t now = std::min(n, Left());
            std::fill_n(at, now, static_cast<Char>(c));
            at += now;
            n -= now;
        }
    }

    // The text inside a JSON string.
    void PutEscaped(const std::basic_string<Char>& text)
    {
        const Char* next = text.data();
        const Char* const end = next + text.size();
        while (next != end) {
            next = PutPlain(next, end);
            if (next == end) {
                return;
            }
            const std::uint32_t code = Code(*next++);
            Room(12);
            if (const char letter = ShortEscape(code)) {
                *at++ = static_cast<Char>('\\');
                *at++ = static_cast<Char>(letter);
            } else if (code > 0xFFFF && code <= 0x10FFFF) {
                const std::uint32_t offset = code - 0x10000;
                PutUnitEscape(0xD800 + (offset >> 10));
                PutUnitEscape(0xDC00 + (offset & 0x3FF));
            } else {
                PutUnitEscape(code > 0xFFFF ? 0xFFFF : code);
            }
        }
    }

private:
    static constexpr std::size_t Size = 4096;

    std::size_t Left() const { return static_cast<std::size_t>(chunk + Size - at); }

    // Room for `n` more characters (n no more than the chunk holds).
    void Room(std::size_t n)
    {
        if (Left() < n) {
            Flush();
        }
    }

    // Copies the run of plain characters at `next` and gives its end.
    const Char* PutPlain(const Char* next, const Char* end)
    {
        for (;;) {
            const Char* const stop = next + std::min(static_cast<std::size_t>(end - next), Left());
            while (next != stop && Plain(Code(*next))) {
                *at++ = *next++;
            }
            if (next != stop || next == end) {
                return next;
            }
            Flush();
        }
    }

    void PutUnitEscape(std::uint32_t unit)
    {
        static constexpr char Hex[] = "0123456789ABCDEF";
        *at++ = static_cast<Char>('\\');
        *at++ = static_cast<Char>('u');
        *at++ = static_cast<Char>(Hex[(unit >> 12) & 0xF]);
        *at++ = static_cast<Char>(Hex[(unit >> 8) & 0xF]);
        *at++ = static_cast<Char>(Hex[(unit >> 4) & 0xF]);
        *at++ = static_cast<Char>(Hex[unit & 0xF]);
    }

    std::basic_string<Char>& out;
    Char chunk[Size];
    Char* at = chunk;
};

// Whether JSON can hold the tree (no data at the root, no node with both
// data and children); adds to `size` a guess of the text's length without
// escapes, for one allocation in the common case.
template <typename Char> bool Representable(const BasicTree<Char>& node, int indent, bool pretty, std::size_t& size)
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

template <typename Char> bool AllKeysEmpty(const BasicTree<Char>& node)
{
    for (const auto& child : node) {
        if (!child.first.empty()) {
            return false;
        }
    }
    return true;
}

template <typename Char> void Write(const BasicTree<Char>& node, int indent, bool pretty, ChunkWriter<Char>& out)
{
    if (indent > 0 && node.empty()) {
        out.Put('"');
        out.PutEscaped(node.data());
        out.Put('"');
        return;
    }
    const bool array = indent > 0 && AllKeysEmpty(node);
    out.Put(array ? '[' : '{');
    if (pretty) {
        out.Put('\n');
    }
    const auto inner = 4 * static_cast<std::size_t>(indent + 1);
    for (auto it = node.begin(); it != node.end();) {
        if (pretty) {
            out.PutRepeated(' ', inner);
        }
        if (!array) {
            out.Put('"');
            out.PutEscaped(it->first);
            out.Put('"');
            out.Put(':');
            if (pretty) {
                out.Put(' ');
            }
        }
        Write(it->second, indent + 1, pretty, out);
        if (++it != node.end()) {
            out.Put(',');
        }
        if (pretty) {
            out.Put('\n');
        }
    }
    if (pretty) {
        out.PutRepeated(' ', 4 * static_cast<std::size_t>(indent));
    }
    out.Put(array ? ']' : '}');
}

} // namespace TreeJsonDetail

template <typename Char> void AppendTreeJson(const BasicTree<Char>& tree, bool pretty, std::basic_string<Char>& out)
{
    std::size_t size = 0;
    if (!TreeJsonDetail::Representable(tree, 0, pretty, size)) {
        throw boost::property_tree::json_parser::json_parser_error(
            "ptree contains data that cannot be represented in JSON format", std::string(), 0);
    }
    out.reserve(out.size() + size + size / 16 + 2);
    TreeJsonDetail::ChunkWriter<Char> writer(out);
    TreeJsonDetail::Write(tree, 0, pretty, writer);
    writer.Put('\n');
    writer.Flush();
}

} // namespace CorviskCommands
