#pragma once

#include <memory>
#include <string>
#include <vector>

#include "ClientSession.h"
#include "LineHandler.h"
#include "LoopWaker.h"
#include "PasswordThrottle.h"
#include "audit/CommandAudit.h"

namespace BusHost {

struct ServerConfig;

// Where an I/O loop runs a command it dispatches.
enum class Lane { Here, Queries, Workers };

// The lane of each command one I/O loop dispatches. A lone loop stays free
// for reading and leaves every command to the workers; each of several
// loops serves few clients and answers quick commands itself, until one of
// them is slow. Loop thread only.
class LaneChoice {
public:
    using Clock = ClientSession::Clock;

    explicit LaneChoice(const ServerConfig& config) : config(config) {}

    // Never Here for a password guess.
    Lane Choose(const std::wstring& name, bool guess, Clock::time_point now) const;
    // A command ran on the loop's thread from begin to end. One slower than
    // the configured limit means the store was busy or had to load while
    // the loop's other clients waited: quick commands then go to the query
    // lane for the configured pause.
    void RanHere(Clock::time_point begin, Clock::time_point end);

private:
    const ServerConfig& config;
    Clock::time_point quickPausedUntil{};
};

// One command that an I/O loop dispatches, from the call of its handler to
// its end at the session. Made on the loop's thread, which begins the
// command at the session there; then either Run (on any thread) or Abandon
// (on the loop's thread), once.
class CommandTask {
public:
    using Log = ClientSession::Log;
    using Clock = ClientSession::Clock;

    // What every task of a host shares.
    struct Services {
        Log log;
        std::shared_ptr<PasswordThrottle> throttle;
        // Every loop's waker: a password guess that ends may let connections
        // of its user go on in any loop.
        std::shared_ptr<std::vector<std::shared_ptr<LoopWaker>>> wakers;
        // Records the commands that change or reveal items; none: no records.
        std::shared_ptr<Audit::CommandAudit> audit;
    };

    // Begins the command at the session, and a password guess at the
    // throttle. The session may go before the task runs.
    CommandTask(std::shared_ptr<const Services> services, const std::shared_ptr<ClientSession>& session,
                LineVerdict verdict);
    CommandTask(const CommandTask&) = delete;
    CommandTask& operator=(const CommandTask&) = delete;

    // Calls the handler, whose dispatch gives the command its one reply;
    // writes the audit record; settles a guess that no reply settled and
    // logs a wrong or unanswered one with the delay it imposed; ends the
    // command at the session; and, for a guess, wakes every loop, whose
    // connections of the user may wait for it to end. Never throws.
    void Run();
    // The command will not run (its lane has stopped): its guess counts as
    // unchecked and the command ends at the session.
    void Abandon();

private:
    void SettleGuess();
    void Say(int level, const std::wstring& text) const;

    const std::shared_ptr<const Services> services;
    const std::weak_ptr<ClientSession> session;
    const std::uint64_t connection;
    const uid_t user;
    const pid_t pid;
    std::shared_ptr<IMessage> command;
    LineHandler::CommandHandler handler;
    // The log lines name the command by these; they are put together only
    // when one is written (failures, wrong passwords).
    const std::wstring name;
    const std::wstring id;
    const PasswordThrottle::Guesser guesser;
    std::shared_ptr<GuessRecord> guess; // none: not a password guess
    std::shared_ptr<Audit::CommandAudit> audit;
};

// Texts of the host's log lines.
namespace LogText {
// A client as log lines name it.
std::wstring Who(std::uint64_t connection, uid_t uid, pid_t pid);
// A client's name or id as it appears in a log line: cut to a sane length.
std::wstring Clip(const std::wstring& text);
// A command as log lines name it.
std::wstring Named(const std::wstring& name, const std::wstring& id);
// A guesser as log lines name it.
std::wstring Named(const PasswordThrottle::Guesser& who);
} // namespace LogText

} // namespace BusHost
