/*
 * Turns ids as typed into items and their content by sending commands to the host through a
 * Session. ResolveIds comes first and gives full ids; LookUp exchanges those for detail objects,
 * which ContentStream needs for an item's id, size and digest. ReadContent is a loop over
 * ContentStream for callers that take content through a callback. Replies are checked for shape
 * before use, and a host error or malformed answer ends as a Failure carrying the exit code. The
 * one exception is a details error that lists missing ids, which is kept as a result.
 */
#include "HostItems.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "Failure.h"
#include "Ostrel/Text.h"
#include "Output.h"
#include "Pelgrin/QuaFileCrypto.h"

namespace QuarantineCtl {
namespace {

namespace Text = Nimbex::Utilities::Text;

constexpr std::uint64_t chunkSize = 512 * 1024;

// The reply's payload object, or an empty one; not a copy.
const Json& PayloadOf(const Json& reply)
{
    // Static, so the reference stays good after the return. In the other case the result points
    // into reply, which must outlive it.
    static const Json none = Json::object();
    const auto found = reply.find("payload");
    return found != reply.end() && found->is_object() ? *found : none;
}

// Ids travel as JSON text, which has to be UTF-8, while the command line hands them over as raw
// bytes. A bad one is reported as a usage error before it is put into a command.
void CheckUtf8(const std::string& id)
{
    if (!Text::IsValidUtf8(id)) {
        throw Failure{ExitUsage, "the id '" + Printable(id) + "' is not valid UTF-8; ids are as `list` shows them"};
    }
}

} // namespace

std::uint64_t ItemCount(Session& session)
{
    const Json reply = session.Call(Command("quarantine.getfilecount", Json::object()), false);
    if (!Succeeded(reply)) {
        throw Failure{ExitHostError, ErrorText(reply)};
    }
    const Json& payload = PayloadOf(reply);
    if (!payload.contains("filecount") || !payload["filecount"].is_string()) {
        throw Failure{ExitHostError, "the host's answer has no file count"};
    }
    // The count arrives as text. std::logic_error is the base of both exceptions std::stoull
    // throws, for text without a number and for one out of range.
    try {
        return std::stoull(payload["filecount"].get<std::string>());
    } catch (const std::logic_error&) {
        throw Failure{ExitHostError, "the host's file count is not a number"};
    }
}

std::string TextOf(const Json& item, const char* key)
{
    return item.is_object() && item.contains(key) && item[key].is_string() ? item[key].get<std::string>() : "";
}

namespace {

// How LookUp asks: the host.quarantine.details command for the batch of ids
// that starts at first (a usage Failure for an id that is not UTF-8), and
// what it takes from the reply (Failure for an error).

Json DetailsCommand(const std::vector<std::string>& ids, std::size_t first)
{
    Json batch = Json::array();
    // With 2500 ids the batches start at 0, 1000 and 2000, and the last one stops at 2500.
    for (std::size_t at = first; at < std::min(ids.size(), first + detailsBatch); ++at) {
        CheckUtf8(ids[at]);
        batch.push_back(ids[at]);
    }
    return Command("host.quarantine.details", {{"items", batch}});
}

void AddDetails(Lookup& lookup, Json reply)
{
    const Json& payload = PayloadOf(std::as_const(reply));
    // An error reply with a "missing" array still carries the details of the ids that were found,
    // so only an error without one is thrown.
    const bool partial = payload.contains("missing") && payload["missing"].is_array();
    if (!Succeeded(reply) && !partial) {
        throw Failure{ExitHostError, ErrorText(reply)};
    }
    if (!payload.contains("items") || !payload["items"].is_array()) {
        throw Failure{ExitHostError, "the host's details have no item list"};
    }
    // reply was taken by value so that its items can be moved out. That leaves the "missing"
    // array, read below through payload, untouched.
    for (auto& item : reply["payload"]["items"]) {
        lookup.found.push_back(std::move(item));
    }
    if (partial) {
        for (const auto& id : payload["missing"]) {
            lookup.missing.push_back(id.is_string() ? id.get<std::string>() : id.dump());
        }
    }
}

} // namespace

Lookup LookUp(Session& session, const std::vector<std::string>& ids)
{
    Lookup lookup;
    // Batches are asked one after another, so found keeps the order of the replies. With no ids
    // the host is not called.
    for (std::size_t first = 0; first < ids.size(); first += detailsBatch) {
        AddDetails(lookup, session.Call(DetailsCommand(ids, first), false));
    }
    return lookup;
}

std::vector<std::string> ResolveIds(Session& session, const std::vector<std::string>& typed)
{
    std::vector<std::string> ids;
    ids.reserve(typed.size());
    for (const auto& id : typed) {
        CheckUtf8(id);
        if (id.find('/') != std::string::npos) {
            ids.push_back(id);
            continue;
        }
        const Json reply = session.Call(Command("host.quarantine.resolve", {{"prefix", id}}), false);
        const Json& payload = PayloadOf(reply);
        if (!Succeeded(reply)) {
            std::string message = ErrorText(reply);
            // For a prefix that fits several items, the candidates go under the error text, one a
            // line, so the user can pick a longer prefix.
            if (payload.contains("matches") && payload["matches"].is_array()) {
                for (const auto& match : payload["matches"]) {
                    message += "\n  " + (match.is_string() ? match.get<std::string>() : match.dump());
                }
            }
            throw Failure{ExitUsage, message};
        }
        const std::string full = TextOf(payload, "id");
        if (full.empty()) {
            throw Failure{ExitHostError, "the host resolved '" + id + "' to no id"};
        }
        ids.push_back(full);
    }
    // An item named twice, in full or by two prefixes, is one item.
    std::vector<std::string> unique;
    unique.reserve(ids.size());
    for (auto& id : ids) {
        if (std::find(unique.begin(), unique.end(), id) == unique.end()) {
            unique.push_back(std::move(id));
        }
    }
    return unique;
}

// A missing sha256 becomes "", which no computed digest equals, so such an item fails at its end.
// A missing size only drops the size check.
ContentStream::ContentStream(Session& session, const Json& item)
    : session(session), id(TextOf(item, "id")), expected(TextOf(item, "sha256")), size(UnsignedMember(item, "size"))
{
}

// The result refers to the member piece, which the next call clears, so a caller must use or copy
// the bytes before then. After the end, further calls give an empty piece without asking the host.
const std::vector<std::uint8_t>& ContentStream::Next()
{
    piece.clear();
    const auto readAt = [this](std::uint64_t at) {
        return Command("host.quarantine.read", {{"id", id}, {"offset", at}, {"length", chunkSize}});
    };
    while (!ended && piece.empty()) {
        // The first read may ask for the password; the others use the one that worked.
        Json reply;
        if (ahead) {
            reply = session.Await(*ahead);
            ahead.reset();
        } else {
            reply = session.Call(readAt(offset), true);
        }
        if (!Succeeded(reply)) {
            throw Failure{ExitHostError, "cannot read " + id + ": " + ErrorText(reply)};
        }
        const Json& payload = PayloadOf(reply);
        // The answer must name the offset that was asked for, or bytes from another position would
        // be joined on; a missing offset counts as 0.
        if (!payload.contains("data") || !payload["data"].is_string() || !payload.contains("eof") ||
            !payload["eof"].is_boolean() || payload.value("offset", std::uint64_t{0}) != offset) {
            throw Failure{ExitHostError, "the host's answer to a read of " + id + " is incomplete"};
        }
        auto decoded = Nimbex::Utilities::QuaFileCrypto::FromBase64(payload["data"].get<std::string>());
        if (!decoded) {
            throw Failure{ExitHostError, "the host sent content that is not Base64"};
        }
        piece = std::move(*decoded);
        ended = payload["eof"].get<bool>();
        // offset still marks the start of this piece, so its size is added. A full first piece of
        // 524288 bytes posts the read at 524288.
        if (!ended && !piece.empty()) {
            ahead = session.Post(readAt(offset + piece.size()), true);
        }
        digest.Update(piece.data(), piece.size());
        offset += piece.size();
        // Callers take an empty piece as the end of the content, so one that comes before eof must
        // fail rather than pass for a complete read.
        if (!ended && piece.empty()) {
            throw Failure{ExitHostError, "the host sent no content before the end of " + id};
        }
        // The check runs before the last piece is returned, so the caller never receives the final
        // bytes of content that does not match. An unknown size is replaced by offset, which makes
        // that half of the test pass.
        if (ended &&
            (offset != size.value_or(offset) || Nimbex::Utilities::QuaFileCrypto::Hex(digest.Final()) != expected)) {
            throw Failure{ExitHostError,
                          "the content read of " + id + " does not match its SHA-256; nothing was written"};
        }
    }
    return piece;
}

void ReadContent(Session& session, const Json& item, const std::function<void(const std::uint8_t*, std::size_t)>& sink,
                 const std::function<void(std::uint64_t)>& done)
{
    ContentStream stream(session, item);
    for (;;) {
        const auto& piece = stream.Next();
        // An item of zero bytes ends here at once, after its digest was checked, and the sink is
        // never called.
        if (piece.empty()) {
            break;
        }
        sink(piece.data(), piece.size());
        if (done) {
            done(stream.Done());
        }
    }
}

} // namespace QuarantineCtl
