#pragma once

#include <iosfwd>
#include <optional>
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

    // Prints every event until SIGINT or SIGTERM, each with its time; one
    // JSON object a line with json. The host closing the connection is a
    // failure.
    int Watch(std::ostream& out, bool json);

private:
    Json Exchange(Json& command);
    BusClient::Deadline Deadline() const;

    const GlobalOptions& global;
    BusClient client;
    std::optional<std::string> password;
    unsigned counter = 0;
};

} // namespace QuarantineCtl
