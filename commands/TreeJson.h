#pragma once

#include <string>

#include <boost/property_tree/ptree.hpp>

namespace CorviskCommands {

// Appends the tree as JSON text to `out`, with the bytes Boost's property-tree
// writer gives for it: every value a string, a node without children written
// as its data (the empty string "" when it has none), a node below the root
// whose children all have empty keys as an array, a trailing line break, and
// in pretty form four spaces of indent per level and one member per line.
// Characters outside ASCII and Latin-1 are escaped as \uXXXX (upper-case hex);
// code points above U+FFFF become a UTF-16 surrogate pair, and values beyond
// U+10FFFF (no character) are clamped to \uFFFF as Boost clamps them.
//
// Throws boost::property_tree::json_parser_error (a std::runtime_error), with
// `out` unchanged, for a tree JSON cannot hold: data at the root, or a node
// with both data and children.
void AppendTreeJson(const boost::property_tree::wptree& tree, bool pretty, std::wstring& out);

} // namespace CorviskCommands
