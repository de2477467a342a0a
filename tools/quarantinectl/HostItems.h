#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Pelgrin/QuaFileCrypto.h"
#include "Session.h"

namespace QuarantineCtl {

// What the host knows of the ids asked for: the details of those that are
// items (in the order asked), and the ids that are not.
struct Lookup {
    std::vector<Json> found;
    std::vector<std::string> missing;
};

// How many ids one host.quarantine.details (or restore check) names at most.
inline constexpr std::size_t detailsBatch = 1000;

// Asks host.quarantine.details, a thousand ids at a time. Throws Failure for
// any other error than ids that are not items.
Lookup LookUp(Session& session, const std::vector<std::string>& ids);

// The ids as typed made full ids: a path stays as it is, anything else is a
// prefix of an item's file name resolved by host.quarantine.resolve. An
// unknown or ambiguous prefix is a usage Failure that says which. An item
// named more than once is given once, where it was first named.
std::vector<std::string> ResolveIds(Session& session, const std::vector<std::string>& typed);

// An item's content read from the host with host.quarantine.read, one
// bounded piece at a time, and checked against the item's size and SHA-256
// when its end is reached. The read of the next piece is sent as soon as a
// piece came, so the host reads it while the caller uses this one.
class ContentStream {
public:
    ContentStream(Session& session, const Json& item);

    // The next piece; empty once the whole content was read and checked.
    // Throws Failure when the host fails or the content does not match (the
    // pieces given so far must then be thrown away).
    const std::vector<std::uint8_t>& Next();
    // The bytes given so far.
    std::uint64_t Done() const { return offset; }

private:
    Session& session;
    std::string id;
    std::string expected;
    std::optional<std::uint64_t> size;
    Nimbex::Utilities::QuaFileCrypto::Sha256 digest;
    std::vector<std::uint8_t> piece;
    std::uint64_t offset = 0;
    bool ended = false;
    std::optional<std::string> ahead; // the posted read of the piece at offset
};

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
