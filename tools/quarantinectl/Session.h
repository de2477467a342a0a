#pragma once

#include <iosfwd>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "BusClient.h"
#include "CommandLine.h"
#include "Pelgrin/Settings.h"

namespace QuarantineCtl {

using Json = nlohmann::ordered_json;

// The settings file the options name, or the one beside this program.
// Throws Failure (usage) when it cannot be read, or (no host) saying the user
// is not allowed to use the service when it is closed to them.
Nimbex::Utilities::Settings LoadSettings(const GlobalOptions& global);
// The folder of the running program (empty when it cannot be read).
std::string ProgramDirectory();

// A command message with the given name and payload.
Json Command(const char* name, Json payload);
bool Succeeded(const Json& reply);
// The text of a reply's "payload.errormsg", or a stand-in.
std::string ErrorText(const Json& reply);

// One connection to the host. Throws Failure (no host) when it cannot be
// reached, breaks, or does not answer within the timeout.
class Session {
public:
    explicit Session(const GlobalOptions& global);

    // Sends the command and gives its reply, skipping events and replies to
    // other ids. A protected command gets the password from the password file,
    // or from the terminal once the host asked for one; a password that worked
    // is kept for the next calls.
    Json Call(Json command, bool mayNeedPassword);

    // Sends a command without waiting for its reply, with the password
    // that worked before (if any), so that the host works on it while the
    // client does something else; Await gives its reply. Replies come in
    // any order: one that comes while waiting for another is kept.
    std::string Post(Json command, bool mayNeedPassword);
    Json Await(const std::string& id);

    // Prints every event until SIGINT or SIGTERM, each with its time; one
    // JSON object a line with json. The host closing the connection is a
    // failure.
    int Watch(std::ostream& out, bool json);

private:
    Json Exchange(Json& command);
    std::string SendCommand(Json& command);
    // Reads lines until the reply with the id; the replies of posted
    // commands that come first are kept.
    Json ReadUntilReply(const std::string& id);
    BusClient::Deadline Deadline() const;

    const GlobalOptions& global;
    BusClient client;
    std::optional<std::string> password;
    unsigned counter = 0;
    std::set<std::string> posted;      // ids of posted commands not yet awaited
    std::map<std::string, Json> early; // their replies that came already
};

} // namespace QuarantineCtl
