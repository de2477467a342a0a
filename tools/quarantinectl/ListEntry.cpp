/*
 * Reduces one JSON list entry to its column texts, looked up by key: a missing or non-text member
 * stays empty, and a non-object entry keeps every column empty.
 */
#include "ListEntry.h"

#include <cstddef>

namespace QuarantineCtl {

using Json = nlohmann::ordered_json;

ListEntry ListEntryOf(const Json& entry)
{
    ListEntry result;
    result.object = entry.is_object();
    if (!result.object) {
        return result;
    }
    for (std::size_t column = 0; column < listKeys.size(); ++column) {
        const auto found = entry.find(listKeys[column]);
        if (found != entry.end() && found->is_string()) {
            result.texts[column] = found->get<std::string>();
        }
    }
    return result;
}

} // namespace QuarantineCtl
