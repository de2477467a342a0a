#include "commands/Conventions.h"

#include "commands/TreeJson.h"

#include <sstream>

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/json_parser.hpp> // the reader

namespace CorviskCommands {
using Tree = boost::property_tree::wptree;

std::wstring NumberToText(std::uint32_t number)
{
    // Locale-free: plain digits whatever the global locale says about grouping.
    return std::to_wstring(number);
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
    std::wstring text;
    AppendTreeJson(tree, pretty, text);
    return text;
}

void AppendListPayload(Tree& list, std::wstring& out)
{
    Tree root;
    Tree& child = root.push_back(Tree::value_type(L"quarantinelist", Tree()))->second;
    child.swap(list);
    // Back to the caller on every path, the writer's error included.
    struct GiveBack {
        Tree& from;
        Tree& to;
        ~GiveBack() { from.swap(to); }
    } giveBack{child, list};
    AppendTreeJson(root, true, out);
}

} // namespace CorviskCommands
