#include "App.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "BusClient.h"
#include "Ostrel/Text.h"
#include "Output.h"
#include "Pelgrin/MessageBusConnectorBasePlugin.h"
#include "Pelgrin/QuaFile.h"
#include "Pelgrin/Settings.h"
#include "Terminal.h"

namespace QuarantineCtl {
namespace {

using Json = nlohmann::ordered_json;
namespace Text = Nimbex::Utilities::Text;
using Nimbex::Utilities::Settings;

constexpr int maxPrompts = 3;

// A failure with its exit code; its text goes to standard error.
struct Failure {
    int code;
    std::string message;
};

std::string ProgramDirectory()
{
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return error ? std::string() : self.parent_path().string();
}

Settings LoadSettings(const GlobalOptions& global)
{
    std::string file = global.settingsFile.value_or(ProgramDirectory() + "/corvisk.json");
    try {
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

std::string SocketPath(const GlobalOptions& global)
{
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

// The text of a reply's "payload.errormsg", or a stand-in.
std::string ErrorText(const Json& reply)
{
    if (reply.contains("payload") && reply["payload"].is_object() && reply["payload"].contains("errormsg") &&
        reply["payload"]["errormsg"].is_string()) {
        return reply["payload"]["errormsg"].get<std::string>();
    }
    return "the host answered with an error and no message";
}

bool Succeeded(const Json& reply)
{
    return reply.contains("success") && reply["success"] == true;
}

class Session {
public:
    explicit Session(const GlobalOptions& global) : global(global), client(Connect(global)) {}

    // Sends the command and gives its reply, skipping events and replies to
    // other ids. A protected command gets the password from the password file,
    // or from the terminal once the host asked for one.
    Json Call(Json command, bool mayNeedPassword)
    {
        std::optional<std::string> password;
        if (global.passwordFile && mayNeedPassword) {
            try {
                password = ReadPasswordFile(*global.passwordFile);
            } catch (const std::runtime_error& error) {
                throw Failure{ExitUsage, error.what()};
            }
        }
        for (int attempt = 0;; ++attempt) {
            if (password) {
                command["password"] = *password;
            }
            Json reply = Exchange(command);
            if (Succeeded(reply) || !mayNeedPassword || global.passwordFile || attempt >= maxPrompts ||
                !StdinIsTerminal()) {
                return reply;
            }
            const std::string error = ErrorText(reply);
            if (error != PasswordRequiredText() && !(password && error == PasswordWrongText())) {
                return reply;
            }
            if (password) {
                std::cerr << "quarantinectl: " << error << '\n';
            }
            password = PromptPassword("Password: ");
            if (!password) {
                return reply;
            }
        }
    }

    // Prints every event until SIGINT or SIGTERM; the host closing the
    // connection is a failure.
    int Watch(std::ostream& out)
    {
        const int stop = StopSignal::Install();
        for (;;) {
            std::optional<std::string> line;
            try {
                line = client.ReadLine(stop);
            } catch (const ConnectionError& error) {
                throw Failure{ExitNoHost, error.what()};
            }
            if (!line) {
                char byte = 0;
                if (::read(stop, &byte, 1) == 1) {
                    return ExitOk;
                }
                throw Failure{ExitNoHost, "the host closed the connection"};
            }
            const Json message = Json::parse(*line, nullptr, false);
            if (message.is_discarded() || !message.is_object()) {
                out << "(unreadable message: " << Printable(*line) << ")" << std::endl;
                continue;
            }
            if (message.value("type", "") == "event") {
                out << FormatEvent(message) << std::endl;
            }
        }
    }

private:
    static BusClient Connect(const GlobalOptions& global)
    {
        const std::string path = SocketPath(global);
        try {
            return BusClient(path);
        } catch (const ConnectionError& error) {
            throw Failure{ExitNoHost, error.what()};
        }
    }

    Json Exchange(Json& command)
    {
        const std::string id = "quarantinectl-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
        command["id"] = id;
        try {
            client.SendLine(DumpJson(command));
            for (;;) {
                const auto line = client.ReadLine();
                if (!line) {
                    throw Failure{ExitNoHost, "the host closed the connection before it answered"};
                }
                const Json message = Json::parse(*line, nullptr, false);
                if (message.is_object() && message.value("type", "") == "reply" && message.contains("id") &&
                    message["id"] == id) {
                    return message;
                }
            }
        } catch (const ConnectionError& error) {
            throw Failure{ExitNoHost, error.what()};
        }
    }

    const GlobalOptions& global;
    BusClient client;
    unsigned counter = 0;
};

Json Command(const char* name, Json payload)
{
    Json command = Json::object();
    command["type"] = "command";
    command["name"] = name;
    command["id"] = "";
    command["payload"] = std::move(payload);
    return command;
}

Json IdArray(const std::vector<std::string>& ids)
{
    Json array = Json::array();
    for (const auto& id : ids) {
        if (!Text::IsValidUtf8(id)) {
            throw Failure{ExitUsage, "the id '" + Printable(id) + "' is not valid UTF-8; ids are as `list` shows them"};
        }
        array.push_back(id);
    }
    return array;
}

std::string Items(std::size_t count)
{
    return std::to_string(count) + (count == 1 ? " item" : " items");
}

// Checks the reply; on an error prints its message and gives 1.
int Answered(const Json& reply, std::ostream& err)
{
    if (Succeeded(reply)) {
        return ExitOk;
    }
    err << "quarantinectl: " << Printable(ErrorText(reply)) << '\n';
    return ExitHostError;
}

// Makes a missing quarantine folder readable by its owner only, whatever the
// umask, as the host does; its missing parents get the usual modes. An
// existing folder is left as it is. Gives the reason of a failure, or
// nothing.
std::string MakeQuarantineFolder(const std::string& folder)
{
    std::error_code error;
    if (std::filesystem::is_directory(folder, error)) {
        return {};
    }
    std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), error);
    if (error) {
        return error.message();
    }
    if (::mkdir(folder.c_str(), 0700) != 0) {
        const int reason = errno;
        return reason == EEXIST && std::filesystem::is_directory(folder, error) ? std::string() : std::strerror(reason);
    }
    // mkdir applied the umask; set the mode through the folder just made, not by name again.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || ::fchmod(fd, 0700) != 0) {
        const std::string reason = std::strerror(errno);
        if (fd >= 0) {
            ::close(fd);
        }
        return reason;
    }
    ::close(fd);
    return {};
}

int Add(const Invocation& invocation, std::ostream& out, std::ostream& err)
{
    std::string folder;
    if (invocation.quarantineDirectory) {
        folder = std::filesystem::absolute(*invocation.quarantineDirectory).lexically_normal().string();
    } else {
        folder = Text::ToUtf8(LoadSettings(invocation.global).quarantineDirectory);
    }
    if (const std::string failure = MakeQuarantineFolder(folder); !failure.empty()) {
        err << "quarantinectl: cannot make the quarantine folder " << Printable(folder) << ": " << failure << '\n';
        return ExitHostError;
    }
    std::wstring threat;
    try {
        threat = Text::FromUtf8(invocation.threat.value_or("Manual quarantine"));
    } catch (const std::invalid_argument&) {
        throw Failure{ExitUsage, "the threat name is not valid UTF-8"};
    }
    int code = ExitOk;
    for (const auto& file : invocation.files) {
        try {
            const auto item = Nimbex::Utilities::QuaFile::QuarantineFile(
                Text::FromUtf8Lossy(folder), std::filesystem::absolute(file).string(), threat);
            out << Printable(Text::ToUtf8(item)) << '\n';
        } catch (const std::exception& failure) {
            err << "quarantinectl: cannot quarantine " << Printable(file) << ": " << Printable(failure.what()) << '\n';
            code = ExitHostError;
        }
    }
    return code;
}

int Send(const Invocation& invocation, std::ostream& out, std::ostream& err)
{
    Json command = Json::parse(invocation.rawCommand, nullptr, false);
    if (command.is_discarded() || !command.is_object()) {
        throw Failure{ExitUsage, "send needs one JSON object, not '" + Printable(invocation.rawCommand) + "'"};
    }
    if (!command.contains("type")) {
        command["type"] = "command";
    }
    Session session(invocation.global);
    const Json reply = session.Call(std::move(command), true);
    out << DumpJson(reply) << '\n';
    return Answered(reply, err);
}

int Dispatch(const Invocation& invocation, std::ostream& out, std::ostream& err)
{
    switch (invocation.verb) {
    case Verb::Add:
        return Add(invocation, out, err);
    case Verb::Send:
        return Send(invocation, out, err);
    case Verb::Watch: {
        Session session(invocation.global);
        return session.Watch(out);
    }
    default:
        break;
    }
    Json payload = Json::object();
    const char* name = nullptr;
    switch (invocation.verb) {
    case Verb::Count:
        name = "quarantine.getfilecount";
        break;
    case Verb::List:
        name = "quarantine.getfiles";
        payload["start"] = invocation.start;
        payload["end"] = invocation.end;
        break;
    case Verb::Delete:
        name = "quarantine.delete";
        payload["items"] = IdArray(invocation.ids);
        break;
    case Verb::DeleteAll:
        name = "quarantine.deleteall";
        if (!invocation.ids.empty()) {
            payload["deselected"] = IdArray(invocation.ids);
        }
        break;
    case Verb::Rescan:
        name = "quarantine.rescan";
        payload["items"] = IdArray(invocation.ids);
        break;
    case Verb::Restore:
        name = "quarantine.restore";
        payload["items"] = IdArray(invocation.ids);
        break;
    default:
        throw Failure{ExitUsage, "no command given"};
    }
    Session session(invocation.global);
    const Json reply = session.Call(Command(name, std::move(payload)), IsProtected(invocation.verb));
    if (const int code = Answered(reply, err); code != ExitOk) {
        return code;
    }
    const Json payloadOut = reply.contains("payload") ? reply["payload"] : Json::object();
    switch (invocation.verb) {
    case Verb::Count:
        if (!payloadOut.is_object() || !payloadOut.contains("filecount") || !payloadOut["filecount"].is_string()) {
            err << "quarantinectl: the host's answer has no file count\n";
            return ExitHostError;
        }
        out << Printable(payloadOut["filecount"].get<std::string>()) << '\n';
        break;
    case Verb::List: {
        if (!payloadOut.is_object() || !payloadOut.contains("quarantinelist")) {
            err << "quarantinectl: the host's answer has no quarantine list\n";
            return ExitHostError;
        }
        const Json& list = payloadOut["quarantinelist"];
        if (invocation.json) {
            out << DumpJson(list, 2) << '\n';
        } else {
            try {
                out << FormatItemTable(list);
            } catch (const std::runtime_error& error) {
                err << "quarantinectl: " << error.what() << '\n';
                return ExitHostError;
            }
        }
        break;
    }
    case Verb::Delete:
        out << "Deleted " << Items(invocation.ids.size()) << ".\n";
        break;
    case Verb::DeleteAll:
        out << (invocation.ids.empty() ? std::string("Deleted all items.")
                                       : "Deleted all items except " + Items(invocation.ids.size()) + ".")
            << '\n';
        break;
    case Verb::Rescan:
        out << "Rescanned " << Items(invocation.ids.size()) << ".\n";
        break;
    case Verb::Restore:
        out << "Restored " << Items(invocation.ids.size()) << ".\n";
        break;
    default:
        break;
    }
    return ExitOk;
}

} // namespace

int Run(const Invocation& invocation, std::ostream& out, std::ostream& err)
{
    try {
        return Dispatch(invocation, out, err);
    } catch (const Failure& failure) {
        err << "quarantinectl: " << Printable(failure.message) << '\n';
        return failure.code;
    }
}

} // namespace QuarantineCtl
