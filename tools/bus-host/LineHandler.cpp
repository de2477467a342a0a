/*
 * Turns one line from a client into a verdict: either a command with its handler, ready to
 * dispatch, or an error reply. Handle checks the encoding, then runs the line through LineParser,
 * which builds the JSON value and gathers a few top-level facts in the same pass. Those facts
 * serve the error replies, the password flags and the throttle subject, while the name that picks
 * the handler comes from the command that the bus built. Handle keeps nothing between lines, so
 * the I/O loops can share one LineHandler through a const pointer.
 */
#include "LineHandler.h"

#include <nlohmann/json.hpp>

#include "Ostrel/Text.h"
#include "Pelgrin/MessageBus.h"
#include "Wire.h"

namespace BusHost {
namespace {

using Nimbex::Utilities::Text::FromUtf8Lossy;
using Nimbex::Utilities::Text::IsValidUtf8;
using Nimbex::Utilities::Text::ToUtf8;

using Json = nlohmann::ordered_json;

// Reads the line once: builds its value, refuses it past the depth limit, and
// notes the top-level "name", "id", "throttleSubject" and whether a "password"
// member is present (also of a line that turns out not to be JSON, for its
// error reply). The parser is not recursive, so any depth is safe here.
class LineParser : public nlohmann::json_sax<Json> {
public:
    explicit LineParser(Json& result) : dom(result) {}

    // Tells a stop at the depth limit from a syntax error: both make sax_parse give false, but
    // only the second fills parseError.
    bool tooDeep = false;
    std::string parseError;
    // Filled as the scan goes, so a line that breaks after "id":"7" still gets 7 back in its error
    // reply.
    std::string name;
    std::string id;
    bool hasPassword = false;
    bool hasSubject = false;
    bool subjectIsText = false;
    std::string subject;

    bool null() override { return Value() && dom.null(); }
    bool boolean(bool value) override { return Value() && dom.boolean(value); }
    bool number_integer(number_integer_t value) override { return Value() && dom.number_integer(value); }
    bool number_unsigned(number_unsigned_t value) override { return Value() && dom.number_unsigned(value); }
    bool number_float(number_float_t value, const string_t& text) override
    {
        return Value() && dom.number_float(value, text);
    }
    bool string(string_t& value) override
    {
        // Must look before Value() clears lastKey. In {"a":{"name":"x"},"name":"y"} the inner name
        // is met at depth 2 and passed over, so name ends as y.
        if (depth == 1 && lastKey == "name") {
            name = value;
        } else if (depth == 1 && lastKey == "id") {
            id = value;
        } else if (depth == 1 && lastKey == LineHandler::SubjectMember) {
            subject = value;
            subjectIsText = true;
        }
        return Value() && dom.string(value);
    }
    bool binary(binary_t& value) override { return Value() && dom.binary(value); }
    bool start_object(std::size_t size) override { return Open() && dom.start_object(size); }
    bool key(string_t& value) override
    {
        if (depth == 1) {
            lastKey = value;
            // The key alone counts, whatever its value, and a later duplicate cannot reset it.
            hasPassword = hasPassword || value == "password";
            // Given twice, the last one decides: "u1" followed by 5 leaves subjectIsText false,
            // though subject still holds u1.
            if (value == LineHandler::SubjectMember) {
                hasSubject = true;
                subjectIsText = false; // until its value turns out to be text
            }
        }
        return dom.key(value);
    }
    bool end_object() override { return Close() && dom.end_object(); }
    bool start_array(std::size_t size) override { return Open() && dom.start_array(size); }
    bool end_array() override { return Close() && dom.end_array(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override
    {
        // Not passed on to dom, whose own parse_error would throw. A number too large, such as
        // 1e999, also arrives here, as out_of_range, so the test below matches only the part that
        // the prefixes share.
        parseError = error.what();
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        if (const auto end = parseError.find("] ");
            parseError.rfind("[json.exception", 0) == 0 && end != std::string::npos) {
            parseError.erase(0, end + 2);
        }
        return false;
    }

private:
    // A value at depth 1 uses up its key. The result is true in every case, so that callers can
    // chain the call to dom.
    bool Value()
    {
        if (depth == 1) {
            lastKey.clear();
        }
        return true;
    }
    // Counts before dom sees the container, so one past the limit is not built. With a limit of 2,
    // [[ passes and a third [ ends the parse.
    bool Open()
    {
        if (++depth > LineHandler::MaxDepth) {
            tooDeep = true;
            return false;
        }
        return true;
    }
    // The depth drops first: a container that closes back to depth 1 is itself a top-level value,
    // so its key is cleared too.
    bool Close()
    {
        --depth;
        return Value();
    }

    // Writes into the Json given to the constructor, which must outlive the parser.
    nlohmann::detail::json_sax_dom_parser<Json> dom;
    int depth = 0;
    std::string lastKey;
};

std::wstring Wide(const std::string& utf8)
{
    return FromUtf8Lossy(utf8);
}

// Text that ToUtf8 rejects becomes empty, so the reply keeps its reason instead of ending in
// Handle's outer catch.
std::string Narrow(const std::wstring& wide)
{
    try {
        return ToUtf8(wide);
    } catch (const std::exception&) {
        return {};
    }
}

// Leaves command and handler unset; IoLoop::Prepare logs the name and id and sends errorReply.
LineVerdict Refuse(const std::string& name, const std::string& id, const std::string& reason)
{
    LineVerdict verdict;
    verdict.name = Wide(name);
    verdict.id = Wide(id);
    verdict.errorReply = ErrorReplyLine(name, id, reason);
    return verdict;
}

} // namespace

// The cast reads this->bus because the parameter of that name is already moved from, so the member
// bus must be declared before ownBus. Both lookups are called on the I/O loops' threads, possibly
// at once.
LineHandler::LineHandler(std::shared_ptr<IMessageBus> bus, HandlerLookup lookup, ProtectionLookup isProtected)
    : bus(std::move(bus)), ownBus(dynamic_cast<const Nimbex::Utilities::MessageBus*>(this->bus.get()) != nullptr),
      lookup(std::move(lookup)), isProtected(std::move(isProtected))
{
}

LineVerdict LineHandler::Handle(const std::string& line, IMessageBus::SubscriberId sender, bool mayNameSubject) const
{
    try {
        if (!IsValidUtf8(line)) {
            return Refuse({}, {}, "The line is not valid UTF-8");
        }
        Json parsed;
        LineParser scan(parsed);
        const bool wellFormed = Json::sax_parse(line, &scan);
        if (scan.tooDeep) {
            return Refuse(scan.name, scan.id, "The JSON is nested deeper than " + std::to_string(MaxDepth) + " levels");
        }
        if (!wellFormed) {
            return Refuse(scan.name, scan.id, "The line is not valid JSON: " + scan.parseError);
        }
        // The parser takes a NUL byte for the end of the text and would run
        // what comes before it; JSON has no place for one outside a string's
        // escapes, so the whole line is refused.
        if (line.find('\0') != std::string::npos) {
            return Refuse(scan.name, scan.id, "The line is not valid JSON: it holds a NUL byte");
        }
        // Only a sender that may name a subject is refused for a bad one; from others the member
        // is ignored, malformed or not.
        if (mayNameSubject && scan.hasSubject &&
            (!scan.subjectIsText || scan.subject.empty() || scan.subject.size() > MaxSubjectBytes)) {
            return Refuse(scan.name, scan.id,
                          std::string("Invalid command: member \"") + SubjectMember + "\" must be text of 1 to " +
                              std::to_string(MaxSubjectBytes) + " bytes");
        }
        // The move below may empty parsed, so later steps use only the scan's copies and the
        // command.
        std::shared_ptr<IMessage> command;
        try {
            // The host's own bus takes the value read here; another bus reads the line itself.
            command = ownBus ? Nimbex::Utilities::MessageBus::CommandFromJson(std::move(parsed), sender)
                             : bus->ParseCommand(line, sender);
        } catch (const std::exception& error) {
            return Refuse(scan.name, scan.id, std::string("Invalid command: ") + error.what());
        }
        if (!command) {
            return Refuse(scan.name, scan.id, "Invalid command");
        }
        // Removed even when the sender may not name a subject, so that it does not reach the
        // handler as part of the command.
        if (scan.hasSubject) {
            command->RemoveMember(L"throttleSubject");
        }
        const std::wstring name = command->GetName();
        const std::wstring id = command->GetId();
        CommandHandler handler = lookup ? lookup(name) : CommandHandler{};
        if (!handler) {
            return Refuse(Narrow(name), Narrow(id), "Unknown command: " + Narrow(name));
        }
        LineVerdict verdict;
        verdict.command = std::move(command);
        verdict.handler = std::move(handler);
        verdict.name = name;
        verdict.id = id;
        verdict.carriesPassword = scan.hasPassword;
        // A password sent to an unprotected command is no guess, so the throttle does not delay
        // it.
        verdict.guess = scan.hasPassword && isProtected && isProtected(name);
        if (scan.hasSubject && mayNameSubject) {
            verdict.subject = scan.subject;
        }
        verdict.subjectIgnored = scan.hasSubject && !mayNameSubject;
        return verdict;
    } catch (const std::exception& error) {
        // Prepare catches nothing, so a throw from a lookup, for instance, must become a reply
        // here or it would leave the loop.
        return Refuse({}, {}, std::string("The line could not be read: ") + error.what());
    } catch (...) {
        return Refuse({}, {}, "The line could not be read");
    }
}

std::string LineHandler::OverlongLineReply(std::size_t limitBytes)
{
    return ErrorReplyLine({}, {}, "The line is longer than " + std::to_string(limitBytes) + " bytes");
}

} // namespace BusHost
