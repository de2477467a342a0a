#pragma once

// Boost's JSON writer clamps code points above U+FFFF to \uFFFF, where the
// plug-in writes them as surrogate pairs. Comparing the two (the list
// writer's tests and its benchmark pair) takes Boost's writer on a tree with
// those code points turned into their two UTF-16 units first.
#include <cstdint>
#include <string>

#include <boost/property_tree/ptree.hpp>

namespace TestSupport {

inline std::wstring Paired(const std::wstring& text)
{
    std::wstring result;
    result.reserve(text.size());
    for (const wchar_t c : text) {
        const auto code = static_cast<std::uint32_t>(c);
        if (code > 0xFFFF && code <= 0x10FFFF) {
            result += static_cast<wchar_t>(0xD800 + ((code - 0x10000) >> 10));
            result += static_cast<wchar_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            result += c;
        }
    }
    return result;
}

// Each node made once: the mended child goes into its place by a swap.
inline boost::property_tree::wptree Paired(const boost::property_tree::wptree& tree)
{
    using Tree = boost::property_tree::wptree;
    Tree result(Paired(tree.data()));
    for (const auto& [key, child] : tree) {
        Tree mended = Paired(child);
        result.push_back(Tree::value_type(Paired(key), Tree()))->second.swap(mended);
    }
    return result;
}

} // namespace TestSupport
