#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Session.h"

namespace QuarantineCtl {

// What the host knows of the ids asked for: the details of those that are
// items (in the order asked), and the ids that are not.
struct Lookup {
    std::vector<Json> found;
    std::vector<std::string> missing;
};

// Asks host.quarantine.details, a thousand ids at a time. Throws Failure for
// any other error than ids that are not items.
Lookup LookUp(Session& session, const std::vector<std::string>& ids);

// The ids as typed made full ids: a path stays as it is, anything else is a
// prefix of an item's file name resolved by host.quarantine.resolve. An
// unknown or ambiguous prefix is a usage Failure that says which. An item
// named more than once is given once, where it was first named.
std::vector<std::string> ResolveIds(Session& session, const std::vector<std::string>& typed);

// Reads an item's whole content with host.quarantine.read, handing each
// chunk to the sink in order, and checks it against the item's size and
// SHA-256 at the end (the sink must not act on the content before this
// returns). done is told the bytes read so far. Throws Failure.
void ReadContent(Session& session, const Json& item, const std::function<void(const std::uint8_t*, std::size_t)>& sink,
                 const std::function<void(std::uint64_t)>& done = {});

// How many items the host holds (quarantine.getfilecount). Throws Failure.
std::uint64_t ItemCount(Session& session);

// A text member of a details item, "" when it is missing.
std::string TextOf(const Json& item, const char* key);

} // namespace QuarantineCtl
