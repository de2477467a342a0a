#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

namespace CorviskCommands {

// Encodes the command's JSON text; may throw the std::exception family.
using CommandEncoder = std::function<std::wstring(const std::wstring& json)>;

// Splits the items under "payload"/"items" of the command (its JSON read into
// a tree) into runs of consecutive items, in order, such that the command
// with only that run under "payload"/"items", written as one-line JSON and
// encoded, is at most `limit` characters long; gives the encoded text of
// each run. Every other member stays as it was. Empty when the command has
// no items, when one item alone does not fit, or when encoding fails.
// Throws Boost's ptree_bad_path (a std::runtime_error) when the command has
// no "payload"/"items".
std::vector<std::wstring> EncodeItemBatches(const boost::property_tree::wptree& command, const CommandEncoder& encode,
                                            std::size_t limit);

} // namespace CorviskCommands
