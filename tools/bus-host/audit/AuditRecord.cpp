#include "AuditRecord.h"

#include <cctype>
#include <ctime>
#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "Ostrel/Accounts.h"

namespace BusHost::Audit {
namespace {

// ISO 8601 UTC with microseconds, e.g. 2027-01-02T00:10:31.123456Z.
std::string IsoTime(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
    std::tm utc{};
    ::gmtime_r(&seconds, &utc);
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%06lldZ", static_cast<long long>(micros % 1000000));
    return std::string(text, length) + fraction;
}

// "dryRun" -> "DRY_RUN".
std::string FieldName(const std::string& name)
{
    std::string field;
    for (const char c : name) {
        if (std::isupper(static_cast<unsigned char>(c)) && !field.empty()) {
            field += '_';
        }
        field += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return field;
}

std::string Summary(const Record& record)
{
    std::string text = record.command + " by " + (record.user.empty() ? "uid " : record.user + " (uid ") +
                       std::to_string(record.uid) + (record.user.empty() ? "" : ")") + ", pid " +
                       std::to_string(record.pid) + ": " + std::to_string(record.count) +
                       (record.count == 1 ? " item, " : " items, ") + record.outcome;
    if (!record.reason.empty()) {
        text += " (" + record.reason + ")";
    }
    return text;
}

} // namespace

std::string Clipped(const std::string& text)
{
    if (text.size() <= Record::MaxTextBytes) {
        return text;
    }
    std::size_t end = Record::MaxTextBytes - 3;
    // Not inside a UTF-8 sequence: back to the start of its character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    return text.substr(0, end) + "...";
}

void Record::AddItem(const std::string& id)
{
    if (items.size() < MaxListedItems) {
        items.push_back(Clipped(id));
    }
    ++count;
}

const char* MessageId(const Record& record)
{
    if (record.outcome == "refused") {
        return "6c1f0f3e8f2b4d0e9a57c2b1d4e8a301";
    }
    static const std::pair<const char*, const char*> ids[] = {
        {"delete", "6c1f0f3e8f2b4d0e9a57c2b1d4e8a310"}, {"deleteall", "6c1f0f3e8f2b4d0e9a57c2b1d4e8a311"},
        {"rescan", "6c1f0f3e8f2b4d0e9a57c2b1d4e8a312"}, {"restore", "6c1f0f3e8f2b4d0e9a57c2b1d4e8a313"},
        {"purge", "6c1f0f3e8f2b4d0e9a57c2b1d4e8a314"},  {"retention", "6c1f0f3e8f2b4d0e9a57c2b1d4e8a315"},
        {"read", "6c1f0f3e8f2b4d0e9a57c2b1d4e8a316"},
    };
    for (const auto& [action, id] : ids) {
        if (record.action == action) {
            return id;
        }
    }
    return "6c1f0f3e8f2b4d0e9a57c2b1d4e8a3ff";
}

std::string JsonLine(const Record& record)
{
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["time"] = IsoTime(record.time);
    json["action"] = record.action;
    json["command"] = record.command;
    json["commandId"] = record.commandId;
    json["uid"] = record.uid;
    json["user"] = record.user;
    json["pid"] = record.pid;
    json["count"] = record.count;
    json["items"] = record.items;
    json["outcome"] = record.outcome;
    if (!record.reason.empty()) {
        json["reason"] = record.reason;
    }
    for (const auto& [name, value] : record.details) {
        json[name] = value;
    }
    if (!record.verdicts.empty()) {
        json["verdicts"] = record.verdicts;
    }
    json["messageId"] = MessageId(record);
    // Bytes that are not UTF-8 (an id is a path) are replaced, never refused.
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::vector<std::pair<std::string, std::string>> JournalFields(const Record& record)
{
    std::vector<std::pair<std::string, std::string>> fields{
        {"MESSAGE", Summary(record)},
        {"MESSAGE_ID", MessageId(record)},
        // notice for what went as asked, warning for the rest
        {"PRIORITY", record.outcome == "success" ? "5" : "4"},
        {"SYSLOG_IDENTIFIER", "bus-host"},
        {"CORVISK_ACTION", record.action},
        {"CORVISK_COMMAND", record.command},
        {"CORVISK_COMMAND_ID", record.commandId},
        {"CORVISK_UID", std::to_string(record.uid)},
        {"CORVISK_USER", record.user},
        {"CORVISK_PID", std::to_string(record.pid)},
        {"CORVISK_COUNT", std::to_string(record.count)},
    };
    for (const auto& id : record.items) {
        fields.emplace_back("CORVISK_ITEMS", id);
    }
    fields.emplace_back("CORVISK_OUTCOME", record.outcome);
    if (!record.reason.empty()) {
        fields.emplace_back("CORVISK_REASON", record.reason);
    }
    for (const auto& [name, value] : record.details) {
        fields.emplace_back("CORVISK_" + FieldName(name), value.is_string() ? value.get<std::string>() : value.dump());
    }
    for (const auto& verdict : record.verdicts) {
        fields.emplace_back("CORVISK_VERDICT", verdict);
    }
    return fields;
}

std::string UserName(uid_t uid)
{
    // The account database is read once a minute per uid at most: a lookup
    // costs more than the rest of a record, and names rarely change (the uid
    // beside the name is the kernel's word in any case).
    using Clock = std::chrono::steady_clock;
    static std::mutex mutex;
    static std::map<uid_t, std::pair<std::string, Clock::time_point>> known;
    const auto now = Clock::now();
    {
        std::lock_guard lock(mutex);
        if (const auto found = known.find(uid);
            found != known.end() && now - found->second.second < std::chrono::minutes(1)) {
            return found->second.first;
        }
    }
    std::string name;
    try {
        if (const auto user = Nimbex::Utilities::Accounts::UserById(uid)) {
            name = user->name;
        }
    } catch (const std::runtime_error&) {
        // An unreadable user database leaves the record with its uid alone.
    }
    std::lock_guard lock(mutex);
    if (known.size() > 1000) {
        known.clear(); // a bound for a host that sees ever new uids
    }
    known[uid] = {name, now};
    return name;
}

} // namespace BusHost::Audit
