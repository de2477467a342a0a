/*
 * Runs one dispatched command from start to end and picks the thread group for it. The constructor
 * registers the command at the session, and a guess at the throttle; Run then calls the handler,
 * closes the audit record, settles the guess and frees the session's slot, in that order. Abandon
 * takes the shorter way for a command that never runs. The session is held weakly, so a departed
 * client does not stop the guess from being settled.
 */
#include "CommandTask.h"

#include "IoLoop.h"
#include "Ostrel/Text.h"

namespace BusHost {

namespace LogText {

std::wstring Who(std::uint64_t connection, uid_t uid, pid_t pid)
{
    return L"client " + std::to_wstring(connection) + L" (uid " + std::to_wstring(uid) + L", pid " +
           std::to_wstring(pid) + L")";
}

std::wstring Clip(const std::wstring& text)
{
    // A text of 250 characters comes out as 203: the first 200 and three dots.
    constexpr std::size_t limit = 200;
    return text.size() <= limit ? text : text.substr(0, limit) + L"...";
}

std::wstring Named(const std::wstring& name, const std::wstring& id)
{
    return Clip(name) + L" (id " + Clip(id) + L")";
}

std::wstring Named(const PasswordThrottle::Guesser& who)
{
    std::wstring text = L"uid " + std::to_wstring(who.user);
    if (!who.subject.empty()) {
        text += L", subject '" + Clip(Nimbex::Utilities::Text::FromUtf8Lossy(who.subject)) + L"'";
    }
    return text;
}

} // namespace LogText

Lane LaneChoice::Choose(const std::wstring& name, bool guess, Clock::time_point now) const
{
    const bool quick = config.quickCommands.count(name) != 0;
    // A quick command that fails any of the other tests still counts as a query below, so it never
    // falls back to the workers.
    if (quick && config.ioThreads > 1 && !guess && now >= quickPausedUntil) {
        return Lane::Here;
    }
    return quick || config.queryCommands.count(name) != 0 ? Lane::Queries : Lane::Workers;
}

void LaneChoice::RanHere(Clock::time_point begin, Clock::time_point end)
{
    if (end - begin > config.quickLimit) {
        // Counted from the end of the slow command, not its start. A run of exactly the limit does
        // not pause anything.
        quickPausedUntil = end + config.quickPause;
    }
}

CommandTask::CommandTask(std::shared_ptr<const Services> servicesIn, const std::shared_ptr<ClientSession>& owner,
                         LineVerdict verdict)
    : services(std::move(servicesIn)), session(owner), connection(owner->Connection()), user(owner->Peer().uid),
      pid(owner->Peer().pid), command(std::move(verdict.command)), handler(std::move(verdict.handler)),
      name(std::move(verdict.name)), id(std::move(verdict.id)), guesser{user, std::move(verdict.subject)}
{
    // Only commands that change or reveal items are recorded.
    if (services->audit && Audit::CommandAudit::Audited(name)) {
        audit = services->audit;
    }
    if (verdict.guess) {
        // The throttle learns of the guess before the task can be handed to another thread, so the
        // guess is open before its handler could answer.
        services->throttle->BeginGuess(guesser, Clock::now());
    }
    // The subject is read from `guesser`, because the verdict's own was moved into it above.
    guess = owner->BeginCommand(command, verdict.guess, guesser.subject);
}

void CommandTask::Say(int level, const std::wstring& text) const
{
    if (!services->log) {
        return;
    }
    try {
        services->log(level, text);
    } catch (...) {
        // The log is best effort.
    }
}

void CommandTask::Run()
{
    const auto record = audit ? audit->Begin(command, user, pid, guesser.subject) : nullptr;
    try {
        handler(command);
    } catch (...) {
        // Say catches what the log throws, but building the text can throw as well, before Say is
        // entered.
        try {
            Say(4, L"command " + LogText::Named(name, id) + L" failed in the host");
        } catch (...) {
        }
    }
    if (audit) {
        audit->End(record);
    }
    try {
        // Settled before the session and the other loops are woken, so that they find the throttle
        // up to date.
        SettleGuess();
    } catch (...) {
        // Only its log line can fail; the command still ends.
    }
    if (const auto owner = session.lock()) {
        owner->EndCommand(guess);
    }
    // Other connections of the user, in any loop, may wait for this guess
    // to end.
    if (guess) {
        for (const auto& other : *services->wakers) {
            other->Notify(connection);
        }
    }
}

void CommandTask::SettleGuess()
{
    using Outcome = PasswordThrottle::Outcome;
    if (!guess) {
        return;
    }
    // The reply reached the session, which settled the guess, before the
    // handler returned; a guess without one is settled here.
    auto& throttle = *services->throttle;
    // Without a reply the outcome is still Lost, and that is what gets settled; after one, this
    // call changes nothing.
    guess->Settle(throttle, guess->outcome.load(), Clock::now());
    const Outcome outcome = guess->outcome.load();
    if (outcome == Outcome::Wrong || outcome == Outcome::Lost) {
        Say(4, std::wstring(outcome == Outcome::Wrong ? L"wrong password from " : L"unanswered password from ") +
                   LogText::Who(connection, user, pid) + L" for " + LogText::Named(name, id) + L" (" +
                   std::to_wstring(throttle.Failures(guesser)) + L" in a row for " + LogText::Named(guesser) +
                   L"); its next password waits " + std::to_wstring(guess->Delay().count()) + L" ms");
    }
}

void CommandTask::Abandon()
{
    if (guess) {
        // Unchecked, since no password was compared; left unsettled, the guess would stay open in
        // the throttle.
        guess->Settle(*services->throttle, PasswordThrottle::Outcome::Unchecked, Clock::now());
    }
    if (const auto owner = session.lock()) {
        owner->EndCommand(guess);
    }
}

} // namespace BusHost
