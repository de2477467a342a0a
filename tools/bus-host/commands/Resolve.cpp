/*
 * Turns the opening characters of an item's file name into the item's full id, or confirms a full
 * id directly. Prefixes are compared with the names of the listed items, and the command succeeds
 * only when exactly one fits. With none or several it fails, and several are sent back as
 * candidates.
 */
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
    // "/q/ab12.qua" gives "ab12.qua"; an id without a slash comes back whole.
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
    if (wide.size() < ShortestPrefix) {
        Fail(command, "An id prefix needs at least 6 characters");
        return;
    }
    // A whole id is its own answer when it names an item of the folder.
    if (wide.find(L'/') != std::wstring::npos) {
        // Constructing the reader is the whole test: it throws NotAnItem for a name that is no
        // item, so the object itself goes unused.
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
    std::vector<std::string> matches;
    for (const auto& item : listed) {
        if (item && Leaf(item->GetFilePath()).starts_with(wide)) {
            matches.push_back(Payload::Narrow(item->GetFilePath()));
        }
    }
    if (matches.empty()) {
        Fail(command, "No item matches '" + prefix + "'");
    } else if (matches.size() > 1) {
        // Counted before the list is cut, so 35 matches are reported as 35 although only 20 are
        // sent.
        const std::size_t count = matches.size();
        matches.resize(std::min(count, MostMatches));
        Fail(command, "The prefix '" + prefix + "' matches " + std::to_string(count) + " items",
             Json{{"matches", matches}});
    } else {
        Reply(command, true, Json{{"id", matches.front()}});
    }
}

} // namespace BusHost
