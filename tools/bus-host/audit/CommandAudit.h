#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AuditRecord.h"
#include "AuditSinks.h"
#include "IMessageBus.h"
#include "Pelgrin/Quarantine.h"

namespace BusHost {
struct PurgeOutcome;
}

namespace BusHost::Audit {

// Makes the one audit record of every command that changes or reveals
// items (delete, delete-all, rescan, restore, purge, content reads) and of
// each retention run that planned deletions. A command's record is begun
// before its handler runs, learns the outcome from the reply as the host's
// bus carries it (AuditedBus), and is written when the handler has returned;
// a command that ended without a reply is recorded as a failure. Every
// member may be called from any thread and never throws.
class CommandAudit {
public:
    using Log = std::function<void(int level, const std::wstring& text)>;
    struct Ticket;

    CommandAudit(std::vector<std::unique_ptr<Sink>> sinks, std::shared_ptr<Nimbex::Utilities::Quarantine> store,
                 Log log);
    ~CommandAudit();

    // Whether a command of that name is recorded.
    static bool Audited(const std::wstring& name);
    // Begins the command's record (nothing when it is not audited); `uid`
    // and `pid` are the peer's credentials from its socket, `subject` the
    // throttle subject that the host's own account (the page's gateway)
    // named for it, if any.
    std::shared_ptr<Ticket> Begin(const std::shared_ptr<IMessage>& command, uid_t uid, pid_t pid,
                                  const std::string& subject = {});
    // A message the host sends: when it is the reply to a begun command,
    // its outcome is noted.
    void Sent(const IMessage& message);
    // The command's handler has returned: writes its record.
    void End(const std::shared_ptr<Ticket>& ticket);
    // A retention run: what it planned and deleted, or why it failed.
    void Retention(const PurgeOutcome& outcome, const std::string& failure);

    // Writes the record to every sink; a sink that fails is logged.
    void Write(const Record& record);
    // Where the records go, for the host's start line.
    std::string Describe() const;

private:
    std::vector<std::unique_ptr<Sink>> sinks;
    std::shared_ptr<Nimbex::Utilities::Quarantine> store;
    Log log;
    std::mutex mutex;
    std::map<const IMessage*, std::shared_ptr<Ticket>> open; // by command
    std::atomic<std::size_t> openCount{0};
};

// The host's bus as the plug-in and the host's commands see it: the same
// bus, which shows each message sent to the audit first.
class AuditedBus : public IMessageBus {
public:
    AuditedBus(std::shared_ptr<IMessageBus> inner, std::shared_ptr<CommandAudit> audit);

    SubscriberId Subscribe(std::shared_ptr<IMessageSubscriber> subscriber) override;
    void Unsubscribe(SubscriberId id) override;
    std::shared_ptr<IMessage> CreateCommand(const std::wstring& name, SubscriberId sender) override;
    std::shared_ptr<IMessage> CreateEvent(const std::wstring& name) override;
    std::shared_ptr<IMessage> ParseCommand(const std::string& utf8, SubscriberId sender) override;
    void AddCommandRoute(const std::wstring& name, CommandRoute route) override;
    std::shared_ptr<IMessage> CreateReply(std::shared_ptr<IMessage> command, bool success) override;
    void RemoveCommandRoute(const std::wstring& name) override;
    bool HasReply(const std::shared_ptr<IMessage>& command) const override;
    bool Send(std::shared_ptr<IMessage> message) override;

private:
    const std::shared_ptr<IMessageBus> inner;
    const std::shared_ptr<CommandAudit> audit;
};

// The sinks the settings ask for: the journal when `journal` is "on", or
// "auto" under systemd; the file when one is named, or when the journal is
// not used (then `defaultFile`). A named file that cannot be opened throws
// SinkError; a default one that cannot gives a LogSink over `log` instead.
std::vector<std::unique_ptr<Sink>> MakeSinks(const std::string& journal, const std::string& journalSocket,
                                             const std::string& file, const std::string& defaultFile,
                                             const LogSink::Log& log);

} // namespace BusHost::Audit
