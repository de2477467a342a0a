#pragma once

#include <functional>
#include <memory>
#include <string>

#include "IMessageBus.h"
#include "IMessageBusConnectorBasePlugin.h"

namespace BusHost {

// What becomes of one line a client sent.
struct LineVerdict {
    // Set when the line is a command to run: call handler(command).
    std::shared_ptr<IMessage> command;
    Nimbex::Utilities::IMessageBusConnectorBasePlugin::CommandHandler handler;
    // Otherwise the error reply to send back (one wire line).
    std::string errorReply;
    // The command's name and id as far as they could be read (for logs).
    std::wstring name;
    std::wstring id;
    // True when the command carries a top-level "password" member.
    bool carriesPassword = false;
    // True when it carries one for a protected command: a password guess,
    // which the password throttle paces.
    bool guess = false;
    // The throttle subject the command names (the top-level member
    // "throttleSubject", taken only from a peer that may name one); empty
    // when none. The member never reaches the handler.
    std::string subject;
    // True when the line named a subject that was not taken (the peer may not).
    bool subjectIgnored = false;

    bool Dispatch() const { return command != nullptr; }
};

// Turns one line into a command to run or an error reply, reading it once.
// Called on the host's I/O thread; runs nothing itself.
class LineHandler {
public:
    using CommandHandler = Nimbex::Utilities::IMessageBusConnectorBasePlugin::CommandHandler;
    // The dispatching callable for a command name; empty when unknown.
    using HandlerLookup = std::function<CommandHandler(const std::wstring& name)>;
    // True when the command of that name asks for a password.
    using ProtectionLookup = std::function<bool(const std::wstring& name)>;

    // Deeper lines are refused before the bus parses them.
    static constexpr int MaxDepth = 64;
    // The member by which a trusted peer names a command's throttle subject.
    static constexpr const char* SubjectMember = "throttleSubject";
    static constexpr std::size_t MaxSubjectBytes = 64;

    LineHandler(std::shared_ptr<IMessageBus> bus, HandlerLookup lookup, ProtectionLookup isProtected = {});

    // Never throws for any bytes: a line that is not valid UTF-8, not JSON
    // (a NUL byte anywhere included), nested deeper than MaxDepth, not a
    // command, or names an unknown command gets an error reply naming the
    // fault. `mayNameSubject`: the peer is the host's own account, whose
    // "throttleSubject" is taken (text of 1 to MaxSubjectBytes bytes, or the
    // line is refused); from anyone else the member is dropped unread.
    LineVerdict Handle(const std::string& line, IMessageBus::SubscriberId sender, bool mayNameSubject = false) const;

    // The error reply for a line longer than the limit.
    static std::string OverlongLineReply(std::size_t limitBytes);

private:
    std::shared_ptr<IMessageBus> bus;
    bool ownBus;
    HandlerLookup lookup;
    ProtectionLookup isProtected;
};

} // namespace BusHost
