#include "App.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Commands.h"
#include "Failure.h"
#include "Ostrel/Text.h"
#include "Output.h"
#include "Pelgrin/QuaFile.h"
#include "Session.h"

namespace QuarantineCtl {
namespace {

namespace Text = Nimbex::Utilities::Text;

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

// The writer's reason without the path it names, which the message names once already.
std::string ReasonWithoutPath(std::string reason, const std::string& path)
{
    const std::string lead = "cannot quarantine \"" + path + "\": ";
    if (reason.starts_with(lead)) {
        return reason.substr(lead.size());
    }
    if (const auto at = reason.find(" \"" + path + "\""); at != std::string::npos) {
        reason.erase(at, path.size() + 3);
    }
    return reason;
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
        throw Failure{ExitAddFailed, "cannot make the quarantine folder " + folder + ": " + failure};
    }
    std::wstring threat;
    try {
        threat = Text::FromUtf8(invocation.threat.value_or("Manual quarantine"));
    } catch (const std::invalid_argument&) {
        throw Failure{ExitUsage, "the threat name is not valid UTF-8"};
    }
    Json added = Json::array();
    Json failed = Json::array();
    for (const auto& file : invocation.files) {
        const std::string path = std::filesystem::absolute(file).string();
        try {
            const auto item =
                Text::ToUtf8(Nimbex::Utilities::QuaFile::QuarantineFile(Text::FromUtf8Lossy(folder), path, threat));
            added.push_back(item);
            if (!invocation.global.json) {
                out << Printable(item) << '\n';
            }
        } catch (const std::exception& failure) {
            const std::string reason = ReasonWithoutPath(failure.what(), path);
            err << "quarantinectl: cannot quarantine " << Printable(file) << ": " << Printable(reason) << '\n';
            failed.push_back({{"file", file}, {"reason", reason}});
        }
    }
    if (invocation.global.json) {
        out << DumpJson({{"items", added}, {"failed", failed}}, 2) << '\n';
    }
    return failed.empty() ? ExitOk : ExitAddFailed;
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
    if (Succeeded(reply)) {
        return ExitOk;
    }
    err << "quarantinectl: " << Printable(ErrorText(reply)) << '\n';
    return ExitHostError;
}

int Dispatch(const Invocation& invocation, std::ostream& out, std::ostream& err)
{
    switch (invocation.verb) {
    case Verb::Add:
        return Add(invocation, out, err);
    case Verb::Send:
        return Send(invocation, out, err);
    case Verb::None:
        throw Failure{ExitUsage, "no command given"};
    default:
        break;
    }
    Session session(invocation.global);
    switch (invocation.verb) {
    case Verb::Watch:
        return session.Watch(out, invocation.global.json);
    case Verb::Count:
        return CountItems(invocation, session, out);
    case Verb::List:
        return ListItems(invocation, session, out);
    case Verb::Show:
        return ShowItems(invocation, session, out, err);
    case Verb::Restore:
        return RestoreItems(invocation, session, out, err);
    case Verb::Delete:
    case Verb::Rescan:
        return ChangeItems(invocation, session, out, err);
    case Verb::DeleteAll:
        return DeleteAllItems(invocation, session, out);
    case Verb::Export:
        return ExportItem(invocation, session, out);
    case Verb::Purge:
        return PurgeItems(invocation, session, out, err);
    case Verb::Damaged:
        return DamagedFiles(invocation, session, out, err);
    default:
        throw Failure{ExitUsage, "no command given"};
    }
}

} // namespace

int ReportFailure(int code, const std::string& message, bool json, std::ostream& out, std::ostream& err)
{
    // A message of several lines (an ambiguous id and its matches) stays several lines.
    std::string text = "quarantinectl: ";
    std::size_t start = 0;
    for (auto newline = message.find('\n');; newline = message.find('\n', start)) {
        text += Printable(message.substr(start, newline - start));
        if (newline == std::string::npos) {
            break;
        }
        text += '\n';
        start = newline + 1;
    }
    err << text << '\n';
    if (json) {
        out << DumpJson({{"error", message}, {"exitCode", code}}, 2) << '\n';
    }
    return code;
}

int Run(const Invocation& invocation, std::ostream& out, std::ostream& err)
{
    try {
        return Dispatch(invocation, out, err);
    } catch (const Failure& failure) {
        return ReportFailure(failure.code, failure.message, invocation.global.json, out, err);
    }
}

} // namespace QuarantineCtl
