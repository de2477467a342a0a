#include "commands/TreeJson.h"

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

// The end of the run of plain characters at `next`, four at a time while
// there are four (vector types of the compiler: plain code on any target).
const wchar_t* SkipPlain(const wchar_t* next, const wchar_t* end)
{
    using Lanes = std::uint32_t __attribute__((vector_size(16)));
    while (end - next >= 4) {
        Lanes c;
        std::memcpy(&c, next, sizeof c);
        const auto special = (c - 0x20 >= 0xE0) | (c == '"') | (c == '/') | (c == '\\');
        std::uint64_t halves[2];
        static_assert(sizeof special == sizeof halves);
        std::memcpy(halves, &special, sizeof halves);
        if ((halves[0] | halves[1]) != 0) {
            break;
        }
        next += 4;
    }
    while (next != end && Plain(*next)) {
        ++next;
    }
    return next;
}

void AppendUnitEscape(std::wstring& out, std::uint32_t unit)
{
    static constexpr wchar_t Hex[] = L"0123456789ABCDEF";
    const wchar_t escape[6] = {
        L'\\', L'u', Hex[(unit >> 12) & 0xF], Hex[(unit >> 8) & 0xF], Hex[(unit >> 4) & 0xF], Hex[unit & 0xF]};
    out.append(escape, 6);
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

// The text inside a JSON string; runs of plain characters go over in bulk.
void AppendEscaped(std::wstring& out, const std::wstring& text)
{
    const wchar_t* next = text.data();
    const wchar_t* const end = next + text.size();
    while (next != end) {
        const wchar_t* const run = next;
        next = SkipPlain(next, end);
        out.append(run, static_cast<std::size_t>(next - run));
        if (next == end) {
            return;
        }
        const auto c = static_cast<std::uint32_t>(*next++);
        if (const wchar_t letter = ShortEscape(c)) {
            const wchar_t escape[2] = {L'\\', letter};
            out.append(escape, 2);
        } else if (c > 0xFFFF && c <= 0x10FFFF) {
            const std::uint32_t offset = c - 0x10000;
            AppendUnitEscape(out, 0xD800 + (offset >> 10));
            AppendUnitEscape(out, 0xDC00 + (offset & 0x3FF));
        } else {
            AppendUnitEscape(out, c > 0xFFFF ? 0xFFFF : c);
        }
    }
}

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

void Write(const Tree& node, int indent, bool pretty, std::wstring& out)
{
    if (indent > 0 && node.empty()) {
        out += L'"';
        AppendEscaped(out, node.data());
        out += L'"';
        return;
    }
    const bool array = indent > 0 && AllKeysEmpty(node);
    out += array ? L'[' : L'{';
    if (pretty) {
        out += L'\n';
    }
    const auto inner = 4 * static_cast<std::size_t>(indent + 1);
    for (auto it = node.begin(); it != node.end();) {
        if (pretty) {
            out.append(inner, L' ');
        }
        if (!array) {
            out += L'"';
            AppendEscaped(out, it->first);
            out.append(pretty ? L"\": " : L"\":", pretty ? 3 : 2);
        }
        Write(it->second, indent + 1, pretty, out);
        if (++it != node.end()) {
            out += L',';
        }
        if (pretty) {
            out += L'\n';
        }
    }
    if (pretty) {
        out.append(4 * static_cast<std::size_t>(indent), L' ');
    }
    out += array ? L']' : L'}';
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
    Write(tree, 0, pretty, out);
    out += L'\n';
}

} // namespace CorviskCommands
