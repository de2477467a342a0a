/*
 * Carries out a parsed command and turns its outcome into an exit code. Run hands the invocation
 * to Dispatch, which picks the function for the verb; add and send are done here, the others
 * elsewhere. A Failure thrown on the way ends in ReportFailure, while other exceptions pass
 * through to the caller. The verbs of Dispatch's second switch share one Session, made after the
 * first switch has dealt with those that do not take it.
 */
#include "App.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "Commands.h"
#include "Failure.h"
#include "Ostrel/Text.h"
#include "Output.h"
#include "Pelgrin/QuaFile.h"
#include "Quarantining.h"
#include "Session.h"

namespace QuarantineCtl {
namespace {

namespace Text = Nimbex::Utilities::Text;

// The file and the detection name that clamd hands its VirusEvent command in
// the environment. Both are data from a scan of files anyone may have made:
// the name is checked here, the path by the writer, which follows no link.
struct ClamdDetection {
    std::string file;
    std::string threat;
};

ClamdDetection DetectionFromEnvironment()
{
    const char* file = std::getenv("CLAM_VIRUSEVENT_FILENAME");
    const char* threat = std::getenv("CLAM_VIRUSEVENT_VIRUSNAME");
    // An empty variable counts as an unset one, so the pointers are tested before either is made a
    // string.
    if (file == nullptr || *file == '\0' || threat == nullptr || *threat == '\0') {
        throw Failure{ExitUsage, "add --from-clamd is the command of clamd's VirusEvent: it needs "
                                 "CLAM_VIRUSEVENT_FILENAME and CLAM_VIRUSEVENT_VIRUSNAME in its environment"};
    }
    const std::string name = threat;
    constexpr std::size_t longestThreat = 1024;
    const bool control = std::any_of(name.begin(), name.end(), [](char c) {
        // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a control
        // character. As unsigned it is 195 and is let through.
        return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7f;
    });
    if (name.size() > longestThreat || control) {
        throw Failure{ExitUsage, "CLAM_VIRUSEVENT_VIRUSNAME is not a detection name: '" + name + "'"};
    }
    return {file, name};
}

int Add(const Invocation& invocation, std::ostream& out, std::ostream& err)
{
    std::vector<std::string> files = invocation.files;
    std::optional<std::string> threatName = invocation.threat;
    Nimbex::Utilities::QuaFile::WriteOptions options;
    if (invocation.fromClamd) {
        const ClamdDetection detection = DetectionFromEnvironment();
        files = {detection.file};
        threatName = detection.threat;
        options.refuseLinks = true;
    }
    const std::string folder = QuarantineFolderOf(invocation);
    // An empty string means that the folder is there; any other text is the reason why it is not.
    if (const std::string failure = MakeQuarantineFolder(folder); !failure.empty()) {
        throw Failure{ExitAddFailed, "cannot make the quarantine folder " + folder + ": " + failure};
    }
    std::wstring threat;
    try {
        // Converted once and strictly, before the loop, so a name that is not UTF-8 ends the
        // command before any file is touched. The folder's path below is converted leniently
        // instead.
        threat = Text::FromUtf8(threatName.value_or("Manual quarantine"));
    } catch (const std::invalid_argument&) {
        throw Failure{ExitUsage, "the threat name is not valid UTF-8"};
    }
    Json added = Json::array();
    Json failed = Json::array();
    for (const auto& file : files) {
        // A path from clamd is taken as it is; one typed here may be relative.
        const std::string path = invocation.fromClamd ? file : std::filesystem::absolute(file).string();
        // The try stands inside the loop, so a file that fails is noted and the rest are still
        // quarantined.
        try {
            const auto item = Text::ToUtf8(
                Nimbex::Utilities::QuaFile::QuarantineFile(Text::FromUtf8Lossy(folder), path, threat, options));
            added.push_back(item);
            if (!invocation.global.json) {
                out << Printable(item) << '\n';
            }
        } catch (const std::exception& failure) {
            // The message below already names the file, so the path is taken out of the reason.
            const std::string reason = ReasonWithoutPath(failure.what(), path);
            err << "quarantinectl: cannot quarantine " << Printable(file) << ": " << Printable(reason) << '\n';
            failed.push_back({{"file", file}, {"reason", reason}});
        }
    }
    if (!failed.empty() && invocation.fromClamd && ::geteuid() != 0) {
        err << "quarantinectl: add --from-clamd reads and removes other users' files: clamd runs it as root "
               "(see quarantinectl(1), \"clamd\")\n";
    }
    if (invocation.global.json) {
        out << DumpJson({{"items", added}, {"failed", failed}}, 2) << '\n';
    }
    // One failure decides the code: with three files and one failure, two stay quarantined and the
    // result is still ExitAddFailed.
    return failed.empty() ? ExitOk : ExitAddFailed;
}

int Send(const Invocation& invocation, std::ostream& out, std::ostream& err)
{
    // With false as its last argument, parse gives a discarded value for bad input instead of
    // throwing, so broken JSON and JSON that is no object share one message.
    Json command = Json::parse(invocation.rawCommand, nullptr, false);
    if (command.is_discarded() || !command.is_object()) {
        throw Failure{ExitUsage, "send needs one JSON object, not '" + Printable(invocation.rawCommand) + "'"};
    }
    // Fills in the type only where it is absent; one given by the user goes out unchanged.
    if (!command.contains("type")) {
        command["type"] = "command";
    }
    Session session(invocation.global);
    const Json reply = session.Call(std::move(command), true);
    // The reply is printed whether or not it tells of success, so a script sees the host's own
    // answer in either case.
    out << DumpJson(reply) << '\n';
    if (Succeeded(reply)) {
        return ExitOk;
    }
    err << "quarantinectl: " << Printable(ErrorText(reply)) << '\n';
    return ExitHostError;
}

int Dispatch(const Invocation& invocation, std::ostream& out, std::ostream& err)
{
    // These verbs return before the Session below is made, so add works without a host. A verb not
    // named here falls through to the second switch.
    switch (invocation.verb) {
    case Verb::Add:
        return Add(invocation, out, err);
    case Verb::Scan:
        return ScanFiles(invocation, out, err);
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
    // Cuts the message at its newlines so that Printable sees one line at a time. For "a\nb" the
    // first newline is at 1: "a" is added and start becomes 2. The next search gives npos, and
    // substr, which stops at the end of the text, adds "b" before the loop ends. An empty message
    // passes through once and adds nothing.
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
        // The JSON holds the message as it was given, newlines included, since Printable is
        // applied to the text for err alone.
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
