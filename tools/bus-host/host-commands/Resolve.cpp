#include <limits>

#include "HostCommands.h"
#include "Payload.h"
#include "Pelgrin/QuaItemReader.h"
#include "Pelgrin/QuarantineItem.h"

namespace BusHost {

using Nimbex::Utilities::IQuarantine;
using Nimbex::Utilities::QuaItemReader;

namespace {

constexpr std::size_t ShortestPrefix = 6;
constexpr std::size_t MostMatches = 20;

std::wstring Leaf(const std::wstring& id)
{
    const auto slash = id.rfind(L'/');
    return slash == std::wstring::npos ? id : id.substr(slash + 1);
}

} // namespace

void HostCommands::HandleResolve(const Command& command)
{
    std::string prefix;
    try {
        prefix = Payload::String(Payload::Of(*command), "prefix");
    } catch (const Payload::Error& error) {
        Fail(command, error.what());
        return;
    }
    const std::wstring wide = Payload::Wide(prefix);
    // A whole id is its own answer when it names an item of the folder.
    if (wide.find(L'/') != std::wstring::npos) {
        try {
            const QuaItemReader item(store->Directory(), wide);
            Reply(command, true, Json{{"id", prefix}});
        } catch (const QuaItemReader::NotAnItem& error) {
            Fail(command, "No item matches '" + prefix + "'", Json::object(), error.what());
        }
        return;
    }
    IQuarantine::ItemList listed;
    store->GetItems(0, std::numeric_limits<unsigned int>::max(), listed);
    // The start of an item's ".qua" file name, or the whole of the file name
    // the item was quarantined under (which may be shorter).
    const bool asPrefix = wide.size() >= ShortestPrefix;
    std::vector<std::string> matches;
    std::vector<std::string> named;
    for (const auto& item : listed) {
        if (item && asPrefix && Leaf(item->GetFilePath()).starts_with(wide)) {
            matches.push_back(Payload::Narrow(item->GetFilePath()));
        } else if (item && item->GetSourceFileName() == wide) {
            named.push_back(Payload::Narrow(item->GetFilePath()));
        }
    }
    // Both kinds of match count: a name that is also the start of another item's file is ambiguous.
    const bool byName = !named.empty();
    matches.insert(matches.end(), named.begin(), named.end());
    if (matches.empty()) {
        Fail(command, asPrefix ? "No item matches '" + prefix + "'" : "An id prefix needs at least 6 characters");
    } else if (matches.size() > 1) {
        const std::size_t count = matches.size();
        matches.resize(std::min(count, MostMatches));
        Fail(command,
             std::string(byName ? "The name '" : "The prefix '") + prefix + "' matches " + std::to_string(count) +
                 " items",
             Json{{"matches", matches}});
    } else {
        Reply(command, true, Json{{"id", matches.front()}});
    }
}

} // namespace BusHost
