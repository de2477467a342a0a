#include "commands/Conventions.h"
#include "plugin/Corvisk.h"

using namespace CorviskCommands;

namespace {

using Tree = boost::property_tree::wptree;

// The text of each child in document order; keys are ignored, so an object
// gives its member values, and a plain value gives nothing.
void AppendChildValues(const Tree& node, std::vector<std::wstring>& names)
{
    for (const auto& child : node) {
        names.push_back(child.second.data());
    }
}

} // namespace

std::vector<std::wstring> Corvisk::ReadSelectedItems(Command command)
{
    const Tree tree = ReadCommandJson(*command);
    const Tree& items = tree.get_child(Tree::path_type(L"payload", L'.')).get_child(Tree::path_type(L"items", L'.'));
    std::vector<std::wstring> names;
    AppendChildValues(items, names);
    return names;
}

void Corvisk::ReadDeselectedItems(Command command, std::vector<std::wstring>& keep)
{
    const Tree tree = ReadCommandJson(*command);
    const Tree& payload = tree.get_child(Tree::path_type(L"payload", L'.'));
    if (payload.empty()) {
        return;
    }
    const Tree& deselected = payload.get_child(Tree::path_type(L"deselected", L'.'));
    // A plain value in place of the keep-list would keep nothing and so
    // delete every item; it is refused instead. ("" and [] read alike: the
    // empty keep-list.)
    if (deselected.empty() && !deselected.data().empty()) {
        throw std::runtime_error("\"deselected\" must be an array of the ids to keep");
    }
    keep.clear();
    AppendChildValues(deselected, keep);
}
