/*
 * Carries commands to the quarantine host over one connection and matches replies to them by id.
 * Call goes through Exchange, which sends and then reads until the reply comes; Post and Await
 * split those two steps, sharing the posted ids and the early replies. The password is shared too:
 * it comes from the password file or a prompt and is reused by later protected calls. Watch reads
 * events on its own connection and asks its questions through a second session. Connection and
 * timeout errors are turned into Failure with an exit code.
 */
#include "Session.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "Failure.h"
#include "HostItems.h"
#include "Ostrel/Accounts.h"
#include "Ostrel/Text.h"
#include "Output.h"
#include "Pelgrin/MessageBusConnectorBasePlugin.h"
#include "Progress.h"
#include "Terminal.h"

namespace QuarantineCtl {
namespace {

namespace Text = Nimbex::Utilities::Text;
using Nimbex::Utilities::Settings;

// Call sends at most four times: once before any prompt, then once after each of three prompts.
constexpr int maxPrompts = 3;
std::string SocketPath(const GlobalOptions& global)
{
    // A socket path given as an option wins, and the settings file is then not read for it.
    if (global.socketPath) {
        return *global.socketPath;
    }
    return Text::ToUtf8(LoadSettings(global).socketPath);
}

std::string PasswordRequiredText()
{
    return Text::ToUtf8(Nimbex::Utilities::MessageBusConnectorBasePlugin::PasswordRequiredText);
}

std::string PasswordWrongText()
{
    return Text::ToUtf8(Nimbex::Utilities::MessageBusConnectorBasePlugin::PasswordWrongText);
}

std::string GroupName(gid_t gid)
{
    // A group without a name, or a lookup that throws, is shown by its number, such as "1234".
    try {
        if (auto name = Nimbex::Utilities::Accounts::GroupNameById(gid)) {
            return *name;
        }
    } catch (const std::runtime_error&) {
    }
    return std::to_string(gid);
}

// Why the user may not use the service when what it needs (the settings, or
// the socket) is closed to them, from the first part of the path they may not
// pass and its group; "" when the path is open to them or fails otherwise.
std::string NotAllowed(const std::string& path, int mode)
{
    // Only EACCES counts as "not allowed". A missing file, for example, gives "", so the caller
    // goes on to report its own error.
    if (path.empty() || ::access(path.c_str(), mode) == 0 || errno != EACCES) {
        return {};
    }
    std::filesystem::path blocker = path;
    std::filesystem::path walked;
    // For "/run/a/b.sock" this tests "/", "/run" and "/run/a" for search permission. If all of
    // them pass, blocker stays the full path, so the file itself is what is closed.
    for (const auto& part : std::filesystem::path(path).parent_path()) {
        walked /= part;
        if (::access(walked.c_str(), X_OK) != 0 && errno == EACCES) {
            blocker = walked;
            break;
        }
    }
    struct stat status {};
    if (::stat(blocker.c_str(), &status) != 0) {
        return {};
    }
    const std::string lead = "you are not allowed to use the quarantine service ";
    // 070 masks the group's permission bits: mode 0700 leaves 0 and names the owner alone, while
    // 0750 leaves 050 and names the group.
    if ((status.st_mode & 070) == 0) {
        return lead + "(" + blocker.string() + " is open to its owner alone)";
    }
    return lead + "(not in group " + GroupName(status.st_gid) + ")";
}

BusClient Connect(const GlobalOptions& global)
{
    const std::string path = SocketPath(global);
    try {
        return BusClient(path);
    } catch (const ConnectionError& error) {
        // Permissions are looked at only after connecting failed, to give a clearer reason than
        // the connection error; they never stop an attempt.
        if (const std::string why = NotAllowed(path, R_OK | W_OK); !why.empty()) {
            throw Failure{ExitNoHost, why};
        }
        throw Failure{ExitNoHost, error.what()};
    }
}

} // namespace

std::string ProgramDirectory()
{
    std::error_code error;
    // Reading the link gives the program's real place, whatever the working directory or the name
    // it was started by.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : self.parent_path().string();
}

Settings LoadSettings(const GlobalOptions& global)
{
    std::string file = global.settingsFile.value_or(ProgramDirectory() + "/corvisk.json");
    if (const std::string why = NotAllowed(file, R_OK); !why.empty()) {
        throw Failure{ExitNoHost, why};
    }
    try {
        // Only a file named by the user is tested here; the default file goes straight to
        // Settings::Load. A filesystem error from exists is a runtime_error, so it also ends as a
        // usage failure.
        if (global.settingsFile && !std::filesystem::exists(file)) {
            throw Failure{ExitUsage, "the settings file " + file + " does not exist"};
        }
        return Settings::Load(Text::FromUtf8Lossy(file));
    } catch (const std::runtime_error& error) {
        throw Failure{ExitUsage, error.what()};
    } catch (const std::invalid_argument& error) {
        throw Failure{ExitUsage, error.what()};
    }
}

Json Command(const char* name, Json payload)
{
    Json command = Json::object();
    command["type"] = "command";
    command["name"] = name;
    // SendCommand overwrites the id before each send. Since the object keeps insertion order,
    // creating the key here fixes its place before the payload.
    command["id"] = "";
    command["payload"] = std::move(payload);
    return command;
}

bool Succeeded(const Json& reply)
{
    // Only the JSON value true counts: the string "true" or the number 1 is a failure, and so is a
    // reply without the key.
    return reply.contains("success") && reply["success"] == true;
}

std::string ErrorText(const Json& reply)
{
    // Each level is checked before it is indexed, because operator[] on a const object must not be
    // given a missing key.
    if (reply.contains("payload") && reply["payload"].is_object() && reply["payload"].contains("errormsg") &&
        reply["payload"]["errormsg"].is_string()) {
        return reply["payload"]["errormsg"].get<std::string>();
    }
    return "the host answered with an error and no message";
}

// The options are held by reference and must outlive the session. Connecting happens in the
// initialiser list, so a Failure there means that no session comes into being.
Session::Session(const GlobalOptions& global) : global(global), client(Connect(global))
{
    // Read up front, so that a password file that cannot be read is a usage
    // error whether or not the command gets as far as a protected call.
    if (global.passwordFile) {
        try {
            password = ReadPasswordFile(*global.passwordFile);
        } catch (const std::runtime_error& error) {
            throw Failure{ExitUsage, error.what()};
        }
    }
}

Json Session::Call(Json command, bool mayNeedPassword)
{
    for (int attempt = 0;; ++attempt) {
        // Without a password file, the first protected call goes out without a password; one is
        // added only after the host asked.
        if (password && mayNeedPassword) {
            command["password"] = *password;
        }
        // Every attempt gets a new id, so a reply to an earlier attempt cannot be taken for this
        // one's.
        Json reply = Exchange(command);
        // With a password file, or with input that is not a terminal, nobody is asked and the
        // host's refusal goes back to the caller.
        if (Succeeded(reply) || !mayNeedPassword || global.passwordFile || attempt >= maxPrompts ||
            !StdinIsTerminal()) {
            return reply;
        }
        const std::string error = ErrorText(reply);
        // Any other error is final. The wrong-password text leads to a new prompt only when a
        // password was held for this attempt.
        if (error != PasswordRequiredText() && !(password && error == PasswordWrongText())) {
            return reply;
        }
        // The prompt and its message start on a line of their own, not after the progress.
        Progress::Pause();
        if (password) {
            std::cerr << "quarantinectl: " << error << '\n';
        }
        password = PromptPassword("Password: ");
        // No input at the prompt gives the caller the host's last refusal.
        if (!password) {
            return reply;
        }
    }
}

int Session::Watch(std::ostream& out, bool json)
{
    const int stop = StopSignal::Install();
    // A list event holds only the newest items: the real count, and the
    // page before, come through a connection of their own, so that no event
    // on this one is missed while waiting for an answer.
    Session asking(global);
    // This session was connected before the first list is read, so events that arrive meanwhile
    // wait on its connection until the loop reads them.
    ListState state;
    const auto list = [&](std::uint64_t first, std::uint64_t last) {
        Json reply = asking.Call(
            Command("quarantine.getfiles", {{"start", std::to_string(first)}, {"end", std::to_string(last)}}), false);
        return Succeeded(reply) && reply.contains("payload") && reply["payload"].is_object()
                   ? reply["payload"].value("quarantinelist", Json(""))
                   : Json("");
    };
    // The span the host's list events have by default (positions 1 to 501).
    ReadListState(state, list(1, 501), ItemCount(asking));
    for (;;) {
        std::optional<std::string> line;
        try {
            // No deadline is passed: the wait for the next event may last as long as it takes.
            line = client.ReadLine(stop);
        } catch (const ConnectionError& error) {
            throw Failure{ExitNoHost, error.what()};
        }
        // ReadLine gives nothing both for a stop signal and for a closed connection; a byte read
        // from stop tells the first from the second.
        if (!line) {
            char byte = 0;
            if (::read(stop, &byte, 1) == 1) {
                return ExitOk;
            }
            throw Failure{ExitNoHost, "the host closed the connection"};
        }
        const auto now = std::chrono::system_clock::now();
        // JSON records ignore the local time option, which changes the text output only.
        const std::string time = IsoTime(now, global.local && !json);
        const Json message = Json::parse(*line, nullptr, false);
        const bool readable = !message.is_discarded() && message.is_object();
        // Replies and other messages are dropped, but a line that is not a JSON object goes on and
        // is printed as unreadable.
        if (readable && message.value("type", "") != "event") {
            continue;
        }
        const bool listEvent = readable && message.contains("payload") && message["payload"].is_object() &&
                               message["payload"].contains("quarantinelist");
        // The folder changed with no list event: what changed is read from the store.
        const bool outOfSync = readable && message.contains("payload") && message["payload"].is_object() &&
                               message["payload"].contains("outofsync");
        // The count costs a round trip on the other connection, so it is asked for only when the
        // event concerns the list.
        const std::uint64_t count = listEvent || outOfSync ? ItemCount(asking) : 0;
        std::string change;
        if (outOfSync) {
            change = DescribeListChange(list(1, 501), count, state);
        }
        if (json) {
            Json record = {{"time", time}};
            if (readable) {
                // A missing name becomes null and a missing payload an empty object, so each
                // readable record has both keys.
                record["name"] = message.contains("name") ? message["name"] : Json();
                record["payload"] = message.contains("payload") ? message["payload"] : Json::object();
                if (listEvent || outOfSync) {
                    record["count"] = count;
                }
            } else {
                record["unreadable"] = *line;
            }
            // endl flushes after each record, so a program reading from a pipe sees every event at
            // once.
            out << DumpJson(record) << std::endl;
        } else if (listEvent) {
            const std::string name =
                message.contains("name") && message["name"].is_string() ? message["name"].get<std::string>() : "?";
            out << time << ' ' << FormatListEvent(Printable(name), message["payload"]["quarantinelist"], count, state)
                << std::endl;
        } else if (outOfSync) {
            out << time << ' ' << FormatEvent(message) << "; " << change << std::endl;
        } else if (readable) {
            out << time << ' ' << FormatEvent(message) << std::endl;
        } else {
            out << time << " (unreadable message: " << Printable(*line) << ")" << std::endl;
        }
    }
}

BusClient::Deadline Session::Deadline() const
{
    // A timeout of 0 means no limit. Otherwise the steady clock is used, so setting the system
    // time does not move the deadline.
    if (global.timeout == 0) {
        return std::nullopt;
    }
    return std::chrono::steady_clock::now() + std::chrono::seconds(global.timeout);
}

Json Session::Exchange(Json& command)
{
    // The timeout covers the wait for the reply only, since ReadUntilReply sets its deadline after
    // the send has returned.
    return ReadUntilReply(SendCommand(command));
}

std::string Session::SendCommand(Json& command)
{
    // In process 4321 the first id is "quarantinectl-4321-1" and the next ends in "-2". Ids are
    // unique within a session, not between two sessions of one process, such as the one Watch
    // opens.
    const std::string id = "quarantinectl-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
    command["id"] = id;
    try {
        client.SendLine(DumpJson(command));
    } catch (const ConnectionError& error) {
        throw Failure{ExitNoHost, error.what()};
    }
    return id;
}

std::string Session::Post(Json command, bool mayNeedPassword)
{
    // Unlike Call, this never prompts: a refusal for want of a password comes back through Await.
    if (password && mayNeedPassword) {
        command["password"] = *password;
    }
    const std::string id = SendCommand(command);
    // Recorded only once the send succeeded. No reply can slip by in between, since lines are read
    // only in ReadUntilReply and Watch.
    posted.insert(id);
    return id;
}

Json Session::Await(const std::string& id)
{
    posted.erase(id);
    // A reply kept earlier is moved out and forgotten, so each id can be awaited once.
    if (const auto found = early.find(id); found != early.end()) {
        Json reply = std::move(found->second);
        early.erase(found);
        return reply;
    }
    return ReadUntilReply(id);
}

Json Session::ReadUntilReply(const std::string& id)
{
    // Set once for the whole wait, so a steady stream of events cannot keep extending it.
    const auto deadline = Deadline();
    try {
        for (;;) {
            const auto line = client.ReadLine(-1, deadline);
            if (!line) {
                throw Failure{ExitNoHost, "the host closed the connection before it answered"};
            }
            Json message = Json::parse(*line, nullptr, false);
            // Text that does not parse gives a discarded value, which is not an object, so it is
            // skipped like an event.
            if (!message.is_object() || message.value("type", "") != "reply" || !message.contains("id") ||
                !message["id"].is_string()) {
                continue;
            }
            const std::string replyId = message["id"].get<std::string>();
            if (replyId == id) {
                return message;
            }
            // If commands 1 and 2 are posted and 2 is awaited first, a reply to 1 is stored here
            // and Await(1) later returns it without reading. Replies to ids that were not posted
            // are dropped.
            if (posted.count(replyId) != 0) {
                early.emplace(replyId, std::move(message));
            }
        }
    } catch (const TimeoutError&) {
        throw Failure{ExitNoHost, "the host did not answer within " + std::to_string(global.timeout) +
                                      " s (--timeout SECONDS waits longer)"};
    } catch (const ConnectionError& error) {
        throw Failure{ExitNoHost, error.what()};
    }
}

} // namespace QuarantineCtl
