#include "CommandAudit.h"

#include <unistd.h>

#include <chrono>
#include <limits>
#include <optional>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "Ostrel/Text.h"
#include "Pelgrin/Message.h"
#include "Pelgrin/MessageBusConnectorBasePlugin.h"
#include "Pelgrin/QuaFile.h"
#include "Pelgrin/QuaItemReader.h"
#include "Pelgrin/QuarantineItem.h"
#include "host-commands/Purge.h"

namespace BusHost::Audit {

using Json = nlohmann::ordered_json;
using Nimbex::Utilities::Text::FromUtf8Lossy;

struct CommandAudit::Ticket {
    Record record;
    std::int64_t startSeconds = 0;
    // Rescans: the ids whose kept verdicts are read afterwards.
    std::vector<std::string> rescanIds;
    // Set by the reply, under the audit's lock.
    bool replied = false;
    bool success = false;
    std::string errorText;
    std::string replyJson; // purges only: their reply lists the items
};

namespace {

// Items of a rescan whose verdicts are looked up in their kept records;
// past them the record counts the items as unverified.
constexpr std::size_t MostVerdictLookups = 1000;

const std::map<std::wstring, std::string>& Actions()
{
    static const std::map<std::wstring, std::string> actions{
        {L"quarantine.delete", "delete"},   {L"quarantine.deleteall", "deleteall"}, {L"quarantine.rescan", "rescan"},
        {L"quarantine.restore", "restore"}, {L"host.quarantine.purge", "purge"},    {L"host.quarantine.read", "read"},
    };
    return actions;
}

std::string Narrow(const std::wstring& text)
{
    try {
        return Nimbex::Utilities::Text::ToUtf8(text);
    } catch (const std::exception&) {
        return {};
    }
}

Json PayloadOf(const IMessage& message)
{
    const Json json = Json::parse(Narrow(message.GetJson()), nullptr, false);
    if (json.is_object() && json.contains("payload") && json["payload"].is_object()) {
        return json["payload"];
    }
    return Json::object();
}

// The ids of a plug-in command's member: an array of texts, or an object
// whose member values count (as the plug-in reads it).
std::vector<std::string> Ids(const Json& payload, const char* member)
{
    std::vector<std::string> ids;
    if (!payload.contains(member)) {
        return ids;
    }
    for (const auto& value : payload[member]) {
        ids.push_back(value.is_string() ? value.get<std::string>() : value.dump());
    }
    return ids;
}

std::string Outcome(const CommandAudit::Ticket& ticket, std::string& reason)
{
    using Base = Nimbex::Utilities::MessageBusConnectorBasePlugin;
    if (!ticket.replied) {
        reason = "the command ended without a reply";
        return "failure";
    }
    if (ticket.success) {
        return "success";
    }
    reason = ticket.errorText.empty() ? "no reason given" : ticket.errorText;
    if (ticket.errorText == Narrow(Base::PasswordWrongText) || ticket.errorText == Narrow(Base::PasswordRequiredText)) {
        return "refused";
    }
    return "failure";
}

} // namespace

CommandAudit::CommandAudit(std::vector<std::unique_ptr<Sink>> sinks,
                           std::shared_ptr<Nimbex::Utilities::Quarantine> store, Log log)
    : sinks(std::move(sinks)), store(std::move(store)), log(std::move(log))
{
}

CommandAudit::~CommandAudit() = default;

bool CommandAudit::Audited(const std::wstring& name)
{
    return Actions().count(name) != 0;
}

std::shared_ptr<CommandAudit::Ticket> CommandAudit::Begin(const std::shared_ptr<IMessage>& command, uid_t uid,
                                                          pid_t pid, const std::string& subject)
{
    try {
        const std::wstring name = command->GetName();
        const auto action = Actions().find(name);
        if (action == Actions().end()) {
            return nullptr;
        }
        auto ticket = std::make_shared<Ticket>();
        Record& record = ticket->record;
        record.action = action->second;
        record.command = Narrow(name);
        record.commandId = Clipped(Narrow(command->GetId()));
        record.uid = uid;
        record.user = UserName(uid);
        record.pid = pid;
        ticket->startSeconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        const Json payload = PayloadOf(*command);
        if (record.action == "read") {
            if (payload.contains("id")) {
                record.AddItem(payload["id"].is_string() ? payload["id"].get<std::string>() : payload["id"].dump());
            }
            for (const char* member : {"offset", "length"}) {
                if (payload.contains(member)) {
                    record.details.emplace_back(member, payload[member]);
                }
            }
        } else if (record.action == "deleteall") {
            // The items it is about to delete: all but those kept.
            const std::vector<std::string> kept = Ids(payload, "deselected");
            const std::set<std::string> keep(kept.begin(), kept.end());
            Nimbex::Utilities::IQuarantine::ItemList listed;
            store->GetItems(0, std::numeric_limits<unsigned int>::max(), listed);
            for (const auto& item : listed) {
                if (item && keep.count(Narrow(item->GetFilePath())) == 0) {
                    record.AddItem(Narrow(item->GetFilePath()));
                }
            }
            record.details.emplace_back("kept", kept.size());
        } else if (record.action != "purge") {
            for (const auto& id : Ids(payload, "items")) {
                record.AddItem(id);
                if (record.action == "rescan" && ticket->rescanIds.size() < MostVerdictLookups) {
                    ticket->rescanIds.push_back(id);
                }
            }
        }
        if (!subject.empty()) {
            // Whom the gateway acts for: one of its pages.
            record.details.emplace_back("subject", subject);
        }
        if (record.action == "restore") {
            // A host that is not root restores through the elevation program.
            record.details.emplace_back("via", ::geteuid() == 0 ? "direct" : "elevation");
        }
        std::lock_guard lock(mutex);
        open[command.get()] = ticket;
        openCount.store(open.size());
        return ticket;
    } catch (const std::exception& error) {
        if (log) {
            log(4, L"cannot begin the audit record of a command: " + FromUtf8Lossy(error.what()));
        }
        return nullptr;
    }
}

void CommandAudit::Sent(const IMessage& message)
{
    if (openCount.load() == 0) {
        return;
    }
    const auto* own = dynamic_cast<const Nimbex::Utilities::Message*>(&message);
    const auto command = own ? own->AnsweredCommand() : nullptr;
    if (!command) {
        return;
    }
    try {
        std::shared_ptr<Ticket> ticket;
        {
            std::lock_guard lock(mutex);
            const auto found = open.find(command.get());
            if (found == open.end() || found->second->replied) {
                return;
            }
            ticket = found->second;
        }
        const bool success = message.IsSuccess();
        // A read's reply carries the content: only a failure's text is read.
        std::string errorText = success ? std::string() : Narrow(message.GetValue(L"payload.errormsg"));
        std::string replyJson = ticket->record.action == "purge" ? Narrow(message.GetJson()) : std::string();
        std::lock_guard lock(mutex);
        ticket->replied = true;
        ticket->success = success;
        ticket->errorText = std::move(errorText);
        ticket->replyJson = std::move(replyJson);
    } catch (const std::exception& error) {
        if (log) {
            log(4, L"cannot note a reply for the audit: " + FromUtf8Lossy(error.what()));
        }
    }
}

void CommandAudit::End(const std::shared_ptr<Ticket>& ticket)
{
    if (!ticket) {
        return;
    }
    try {
        Ticket ended;
        {
            // A reply sent on another thread is seen whole or not at all.
            std::lock_guard lock(mutex);
            for (auto entry = open.begin(); entry != open.end(); ++entry) {
                if (entry->second == ticket) {
                    open.erase(entry);
                    break;
                }
            }
            openCount.store(open.size());
            ended = *ticket;
        }
        Record& record = ended.record;
        record.outcome = Outcome(ended, record.reason);
        record.reason = Clipped(record.reason);
        if (record.action == "purge" && !ended.replyJson.empty()) {
            const Json reply = Json::parse(ended.replyJson, nullptr, false);
            const Json payload = reply.is_object() ? reply.value("payload", Json::object()) : Json::object();
            for (const auto& item : payload.value("items", Json::array())) {
                if (item.is_object() && item.contains("id") && item["id"].is_string()) {
                    record.AddItem(item["id"].get<std::string>());
                }
            }
            record.details.emplace_back("dryRun", payload.value("dryRun", false));
            record.details.emplace_back("deleted", payload.value("deleted", Json(0)));
        }
        if (record.action == "rescan" && record.outcome != "refused") {
            // The verdicts this rescan kept in its items (a record older than
            // the command is not its own: that item was not rescanned), each
            // counted, the first ones listed.
            std::uint64_t clean = 0;
            std::uint64_t infected = 0;
            std::uint64_t failed = 0;
            for (const auto& id : ended.rescanIds) {
                std::string verdict = "unknown " + Clipped(id);
                try {
                    const Nimbex::Utilities::QuaItemReader item(store->Directory(), FromUtf8Lossy(id));
                    const auto& scan = item.LastRescan();
                    if (scan && scan->time.ToUnixSeconds() >= ended.startSeconds) {
                        using Result = Nimbex::Utilities::QuaFile::RescanRecord::Result;
                        ++(scan->result == Result::Clean      ? clean
                           : scan->result == Result::Infected ? infected
                                                              : failed);
                        verdict = std::string(Nimbex::Utilities::QuaFile::ResultText(scan->result)) + " " + Clipped(id);
                        // the detection name, or why the scan did not complete
                        const std::string& why = scan->detection.empty() ? scan->failure : scan->detection;
                        if (!why.empty()) {
                            verdict += " " + why;
                        }
                    }
                } catch (const std::exception&) {
                    verdict = "missing " + Clipped(id);
                }
                if (record.verdicts.size() < Record::MaxListedItems) {
                    record.verdicts.push_back(std::move(verdict));
                }
            }
            record.details.emplace_back("clean", clean);
            record.details.emplace_back("infected", infected);
            record.details.emplace_back("failed", failed);
            // Not rescanned by this command, gone, or beyond the lookups.
            record.details.emplace_back("unverified", record.count - clean - infected - failed);
        }
        record.time = std::chrono::system_clock::now();
        Write(record);
    } catch (const std::exception& error) {
        if (log) {
            log(4, L"cannot write the audit record of a command: " + FromUtf8Lossy(error.what()));
        }
    }
}

void CommandAudit::Retention(const PurgeOutcome& outcome, const std::string& failure)
{
    try {
        Record record;
        record.time = std::chrono::system_clock::now();
        record.action = "retention";
        record.command = "retention";
        record.uid = ::geteuid();
        record.user = UserName(record.uid);
        record.pid = ::getpid();
        for (const auto& item : outcome.planned) {
            if (item) {
                record.AddItem(Narrow(item->GetFilePath()));
            }
        }
        record.details.emplace_back("deleted", outcome.deleted);
        if (!failure.empty()) {
            record.outcome = "failure";
            record.reason = Clipped(failure);
        } else if (!outcome.failed.empty()) {
            record.outcome = "failure";
            record.reason = "Cannot delete " + std::to_string(outcome.failed.size()) + " of the items to purge";
        } else {
            record.outcome = "success";
        }
        Write(record);
    } catch (const std::exception& error) {
        if (log) {
            log(4, L"cannot write the audit record of a retention run: " + FromUtf8Lossy(error.what()));
        }
    }
}

void CommandAudit::Write(const Record& record)
{
    for (const auto& sink : sinks) {
        std::string failure;
        if (!sink->Write(record, failure) && log) {
            log(4, L"an audit record of " + FromUtf8Lossy(record.command) + L" by uid " + std::to_wstring(record.uid) +
                       L" was not written: " + FromUtf8Lossy(failure));
        }
    }
}

std::string CommandAudit::Describe() const
{
    std::string text;
    for (const auto& sink : sinks) {
        text += (text.empty() ? "" : " and ") + sink->Describe();
    }
    return text.empty() ? "nowhere" : text;
}

AuditedBus::AuditedBus(std::shared_ptr<IMessageBus> inner, std::shared_ptr<CommandAudit> audit)
    : inner(std::move(inner)), audit(std::move(audit))
{
}

IMessageBus::SubscriberId AuditedBus::Subscribe(std::shared_ptr<IMessageSubscriber> subscriber)
{
    return inner->Subscribe(std::move(subscriber));
}

void AuditedBus::Unsubscribe(SubscriberId id)
{
    inner->Unsubscribe(id);
}

std::shared_ptr<IMessage> AuditedBus::CreateCommand(const std::wstring& name, SubscriberId sender)
{
    return inner->CreateCommand(name, sender);
}

std::shared_ptr<IMessage> AuditedBus::CreateEvent(const std::wstring& name)
{
    return inner->CreateEvent(name);
}

std::shared_ptr<IMessage> AuditedBus::ParseCommand(const std::string& utf8, SubscriberId sender)
{
    return inner->ParseCommand(utf8, sender);
}

void AuditedBus::AddCommandRoute(const std::wstring& name, CommandRoute route)
{
    inner->AddCommandRoute(name, std::move(route));
}

std::shared_ptr<IMessage> AuditedBus::CreateReply(std::shared_ptr<IMessage> command, bool success)
{
    return inner->CreateReply(std::move(command), success);
}

void AuditedBus::RemoveCommandRoute(const std::wstring& name)
{
    inner->RemoveCommandRoute(name);
}

bool AuditedBus::HasReply(const std::shared_ptr<IMessage>& command) const
{
    return inner->HasReply(command);
}

bool AuditedBus::Send(std::shared_ptr<IMessage> message)
{
    if (message && audit) {
        audit->Sent(*message);
    }
    return inner->Send(std::move(message));
}

std::vector<std::unique_ptr<Sink>> MakeSinks(const std::string& journal, const std::string& journalSocket,
                                             const std::string& file, const std::string& defaultFile,
                                             const LogSink::Log& log)
{
    std::vector<std::unique_ptr<Sink>> sinks;
    const bool toJournal = journal == "on" || (journal == "auto" && UnderSystemd());
    if (toJournal) {
        sinks.push_back(
            std::make_unique<JournalSink>(journalSocket.empty() ? JournalSink::DefaultSocket : journalSocket));
    }
    if (!file.empty()) {
        sinks.push_back(std::make_unique<FileSink>(file));
    } else if (!toJournal) {
        try {
            sinks.push_back(std::make_unique<FileSink>(defaultFile));
        } catch (const SinkError& error) {
            sinks.push_back(std::make_unique<LogSink>(log, error.what()));
        }
    }
    return sinks;
}

} // namespace BusHost::Audit
