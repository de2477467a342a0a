#include "commands/Conventions.h"

#include <sstream>

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/json_parser.hpp>

namespace CorviskCommands {
namespace {

using Tree = boost::property_tree::wptree;

// Code points above the Basic Multilingual Plane as two UTF-16 surrogates;
// everything else, invalid values included, as it is.
std::wstring ToSurrogatePairs(const std::wstring& text)
{
    std::wstring result;
    result.reserve(text.size());
    for (wchar_t c : text) {
        const auto code = static_cast<std::uint32_t>(c);
        if (code > 0xFFFF && code <= 0x10FFFF) {
            const std::uint32_t offset = code - 0x10000;
            result += static_cast<wchar_t>(0xD800 + (offset >> 10));
            result += static_cast<wchar_t>(0xDC00 + (offset & 0x3FF));
        } else {
            result += c;
        }
    }
    return result;
}

bool NeedsMending(const std::wstring& text)
{
    for (wchar_t c : text) {
        if (static_cast<std::uint32_t>(c) > 0xFFFF) {
            return true;
        }
    }
    return false;
}

bool TreeNeedsMending(const Tree& tree)
{
    if (NeedsMending(tree.data())) {
        return true;
    }
    for (const auto& [key, child] : tree) {
        if (NeedsMending(key) || TreeNeedsMending(child)) {
            return true;
        }
    }
    return false;
}

Tree Mended(const Tree& tree)
{
    Tree result(ToSurrogatePairs(tree.data()));
    for (const auto& [key, child] : tree) {
        result.push_back(Tree::value_type(ToSurrogatePairs(key), Mended(child)));
    }
    return result;
}

} // namespace

std::wstring NumberToText(std::uint32_t number)
{
    std::wostringstream stream;
    stream << static_cast<unsigned int>(number);
    return stream.str();
}

std::uint32_t TextToNumber(const std::wstring& text)
{
    return boost::lexical_cast<unsigned int>(text);
}

Tree ReadCommandJson(const IMessage& command)
{
    std::wistringstream stream(command.GetJson());
    Tree tree;
    boost::property_tree::read_json(stream, tree);
    return tree;
}

std::wstring WriteJson(const Tree& tree, bool pretty)
{
    std::wostringstream stream;
    if (TreeNeedsMending(tree)) {
        boost::property_tree::write_json(stream, Mended(tree), pretty);
    } else {
        boost::property_tree::write_json(stream, tree, pretty);
    }
    return std::move(stream).str();
}

std::wstring WriteListPayload(Tree&& list)
{
    // The list is moved in (swapped into a fresh child), not copied.
    Tree root;
    root.push_back(Tree::value_type(L"quarantinelist", Tree()))->second.swap(list);
    return WriteJson(root);
}

} // namespace CorviskCommands
