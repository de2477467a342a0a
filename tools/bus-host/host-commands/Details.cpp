/*
 * Answers the details command: each requested id is opened as an item and turned into a JSON
 * object, and the objects travel back in one reply. Ids that cannot be read as items are gathered
 * on the way instead of ending the loop. A single such id makes the reply a failure, which still
 * carries the details of the items that were found.
 */
#include <sys/stat.h>

#include "HostCommands.h"
#include "Payload.h"
#include "Pelgrin/QuaFileCrypto.h"
#include "Pelgrin/QuaItemReader.h"

namespace BusHost {

using Nimbex::Utilities::QuaItemReader;

namespace {

HostCommands::Json ItemDetails(const QuaItemReader& item)
{
    const auto& fields = item.Fields();
    HostCommands::Json json = HostCommands::Json::object();
    json["id"] = Payload::Narrow(fields.filePath);
    json["filename"] = Payload::Narrow(fields.sourceFileName);
    // The original path is kept byte-exact; shown here as text.
    json["originalpath"] = Payload::Narrow(Payload::Wide(fields.originalPath));
    json["threat"] = Payload::Narrow(fields.threatName);
    json["timestamp"] = Payload::Narrow(fields.timeStamp.ToString());
    json["time"] = fields.timeStamp.ToUnixSeconds();
    json["clean"] = fields.clean;
    json["type"] = Payload::TypeText(fields.type);
    json["size"] = fields.size;
    json["sha256"] = Nimbex::Utilities::QuaFileCrypto::Hex(fields.sha256);
    json["mode"] = fields.mode;
    json["uid"] = item.OriginalUid();
    json["gid"] = item.OriginalGid();
    // Only an item that was rescanned has a record of it.
    if (const auto& scan = item.LastRescan()) {
        HostCommands::Json rescan = HostCommands::Json::object();
        rescan["timestamp"] = Payload::Narrow(scan->time.ToString());
        rescan["time"] = scan->time.ToUnixSeconds();
        rescan["result"] = Nimbex::Utilities::QuaFile::ResultText(scan->result);
        // The detection belongs to an infected result and the failure text to a failed one; with
        // another result neither member is present, so a client must look at "result" first.
        if (scan->result == Nimbex::Utilities::QuaFile::RescanRecord::Result::Infected) {
            rescan["detection"] = scan->detection;
        } else if (scan->result == Nimbex::Utilities::QuaFile::RescanRecord::Result::Failed) {
            rescan["failure"] = scan->failure;
        }
        rescan["database"] = scan->databaseVersion;
        json["rescan"] = std::move(rescan);
    }
    return json;
}

} // namespace

void HostCommands::HandleDetails(const Command& command)
{
    const std::optional<std::vector<std::string>> ids = ItemIds(command);
    // ItemIds has sent the failure reply already; a second one here would break the rule of one
    // reply per command.
    if (!ids) {
        return;
    }
    Json items = Json::array();
    Json missing = Json::array();
    std::vector<std::string> missingIds;
    std::vector<std::string> reasons;
    for (const auto& id : *ids) {
        try {
            const QuaItemReader item(store->Directory(), Payload::Wide(id));
            items.push_back(ItemDetails(item));
        } catch (const QuaItemReader::NotAnItem& error) {
            reasons.push_back(error.what());
            missing.push_back(id);
            missingIds.push_back(id);
        }
    }
    // With three ids of which one is not an item, "items" has two entries, "missing" has one and
    // "errormsg" names that id. The readers' reasons go to the log only.
    if (!missingIds.empty()) {
        Fail(command, "No such item: " + Payload::Joined(missingIds), Json{{"items", items}, {"missing", missing}},
             Payload::Joined(reasons));
        return;
    }
    Reply(command, true, Json{{"items", items}});
}

} // namespace BusHost
