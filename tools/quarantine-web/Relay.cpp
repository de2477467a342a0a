/*
 * Checks and rewrites the JSON messages that pass between pages and the host. FromPage gives each
 * accepted command a new id and records in pending which page sent it and under what id; FromHost
 * uses that record to send the reply back. The per-page counts follow pending and limit how much
 * one page may have waiting. Entries leave when the reply arrives, the page goes or the host
 * connection is lost, and these paths must keep both maps in step.
 */
#include "Relay.h"

#include <array>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "Ostrel/Text.h"
#include "Pelgrin/Message.h"

namespace QuarantineWeb {
namespace {

using Json = nlohmann::ordered_json;

// The commands a page may send; the host's restore check tells a page why a
// restore failed.
constexpr std::array<std::string_view, 12> relayed{
    "quarantine.getfilecount", "quarantine.getfiles",     "quarantine.delete",       "quarantine.deleteall",
    "quarantine.rescan",       "quarantine.restore",      "host.quarantine.details", "host.quarantine.read",
    "host.quarantine.purge",   "host.quarantine.resolve", "host.quarantine.search",  "host.quarantine.restorecheck"};

// A text member of the command, or empty text; what it was kept for errors.
std::string TextMember(const Json& json, const char* name)
{
    // A missing member and one that is not text both give empty text, so callers that must tell
    // them apart check the member themselves.
    const auto it = json.find(name);
    return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string Dump(const Json& json)
{
    // An indent of -1 keeps the output on one line, which a link that separates messages by
    // newlines depends on. Invalid UTF-8 is replaced instead of making dump throw.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace

bool Relay::IsRelayed(std::string_view name)
{
    for (const auto candidate : relayed) {
        if (candidate == name) {
            return true;
        }
    }
    return false;
}

std::string Relay::ErrorReply(std::string_view name, std::string_view id, std::string_view message)
{
    Json reply = Json::object();
    reply["type"] = "reply";
    reply["name"] = std::string(name);
    reply["id"] = std::string(id);
    reply["success"] = false;
    reply["payload"] = {{"errormsg", std::string(message)}};
    return Dump(reply);
}

// Sets exactly one of hostLine and reply. The checks run from the form of the message to the state
// of the gateway, so a malformed command gets its own error even while the host is away. Nothing
// is recorded until all of them have passed.
Relay::PageResult Relay::FromPage(PageId page, std::string_view text, bool hostConnected)
{
    PageResult result;
    Json command;
    try {
        if (!Nimbex::Utilities::Text::IsValidUtf8(text)) {
            throw std::invalid_argument("the message is not valid UTF-8");
        }
        command = Nimbex::Utilities::ParseBusJson(std::string(text));
    } catch (const std::exception& error) {
        // Name and id are empty because nothing could be read from the message to echo.
        result.reply = ErrorReply("", "", std::string("The gateway cannot read the message: ") + error.what());
        return result;
    }
    if (!command.is_object()) {
        result.reply = ErrorReply("", "", "The gateway takes one JSON object per message");
        return result;
    }
    // Read before the checks so that refuse can echo whatever name and id the page did send.
    const std::string name = TextMember(command, "name");
    const std::string id = TextMember(command, "id");
    auto refuse = [&](const std::string& message) {
        result.reply = ErrorReply(name, id, message);
        return result;
    };
    if (TextMember(command, "type") != "command") {
        return refuse("The gateway takes only messages of type \"command\"");
    }
    // contains has to come first: operator[] on this non-const object would add a missing member.
    if (!command.contains("name") || !command["name"].is_string()) {
        return refuse("A command needs a text member \"name\"");
    }
    if (!IsRelayed(name)) {
        return refuse("The gateway does not relay the command '" + name + "'");
    }
    if (!command.contains("id") || !command["id"].is_string() || id.empty() || id.size() > MaxIdLength) {
        return refuse("A command needs a text member \"id\" of 1 to " + std::to_string(MaxIdLength) + " characters");
    }
    const auto payload = command.find("payload");
    if (payload != command.end() && !payload->is_object()) {
        return refuse("The member \"payload\" must be an object");
    }
    const auto password = command.find("password");
    if (password != command.end() && !password->is_string()) {
        return refuse("The member \"password\" must be text");
    }
    if (!hostConnected) {
        return refuse("The quarantine service is not reachable; the gateway keeps trying to reconnect");
    }
    // The lookup creates a count of zero for a page with nothing waiting. That is below the limit,
    // so the increment further down follows at once and no zero entry stays behind.
    if (perPage[page] >= MaxPendingPerPage) {
        return refuse("Too many commands are waiting for the quarantine service; wait for their replies");
    }
    // The counter is never reset, not even when the host goes away, so a late reply to an old
    // command cannot match a newer one.
    const std::string ours = "web-" + std::to_string(++counter);
    // Built from scratch instead of editing the page's object, so members not copied here never
    // reach the host.
    Json out = Json::object();
    out["type"] = "command";
    out["name"] = name;
    out["id"] = ours;
    out["payload"] = payload != command.end() ? *payload : Json::object();
    if (password != command.end()) {
        out["password"] = *password;
        // The host paces each page's password guesses on their own (within
        // the gateway's one limit), so that one page's wrong ones hold up
        // no other page. A page cannot name this itself: it is the gateway's.
        out["throttleSubject"] = "page-" + std::to_string(page);
    }
    // If page 7 sends id "a" as the first command, the host sees "web-1" and pending maps "web-1"
    // to page 7 and "a". FromHost later puts "a" back into the reply.
    pending.emplace(ours, Waiting{page, id, name});
    ++perPage[page];
    result.hostLine = Dump(out);
    return result;
}

std::optional<Relay::Delivery> Relay::FromHost(std::string_view line)
{
    Json message;
    try {
        message = Nimbex::Utilities::ParseBusJson(std::string(line));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!message.is_object()) {
        return std::nullopt;
    }
    const std::string type = TextMember(message, "type");
    if (type == "event") {
        // Events are passed on with their original text, not dumped again.
        return Delivery{std::nullopt, std::string(line)};
    }
    if (type != "reply") {
        return std::nullopt;
    }
    // A reply without a text id looks up empty text, which is never a key because the keys begin
    // with "web-".
    const auto entry = pending.find(TextMember(message, "id"));
    if (entry == pending.end()) {
        return std::nullopt;
    }
    // The entry is read for the id and the page before Forget, which makes the iterator invalid.
    message["id"] = entry->second.id;
    Delivery delivery{entry->second.page, Dump(message)};
    Forget(entry);
    return delivery;
}

void Relay::Forget(std::map<std::string, Waiting>::iterator entry)
{
    const auto count = perPage.find(entry->second.page);
    // Dropping the count at zero keeps perPage limited to pages that have commands waiting.
    if (count != perPage.end() && --count->second == 0) {
        perPage.erase(count);
    }
    // Comes last because the count above is found through this entry.
    pending.erase(entry);
}

// The host is not told, so it may still carry out these commands; FromHost then finds no entry for
// their replies and drops them.
void Relay::PageGone(PageId page)
{
    for (auto entry = pending.begin(); entry != pending.end();) {
        // erase returns the following entry, so the loop never steps from an erased one.
        entry = entry->second.page == page ? pending.erase(entry) : std::next(entry);
    }
    perPage.erase(page);
}

// Each delivery has its page set, which Hub::HostDown relies on when it dereferences it.
std::vector<Relay::Delivery> Relay::HostGone()
{
    std::vector<Delivery> replies;
    for (const auto& [ours, waiting] : pending) {
        replies.push_back({waiting.page, ErrorReply(waiting.name, waiting.id,
                                                    "The connection to the quarantine service was lost before it "
                                                    "answered; the command may or may not have been carried out")});
    }
    pending.clear();
    // Cleared together with pending; counts left over would use up the pages' limits after a
    // reconnect.
    perPage.clear();
    return replies;
}

} // namespace QuarantineWeb
