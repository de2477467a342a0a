/*
 * Delivers messages by type: a command to the one route under its name, an event to the current
 * subscribers, a reply to the subscriber it carries as sender. The bus's lock covers only lookups
 * and changes in the two maps; callbacks run outside it on shared entries, so they may call the
 * bus themselves. Removing takes an entry out of its map first and then waits, through the entry's
 * guard, for the calls still running in it.
 */
#include "Pelgrin/MessageBus.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "Ostrel/Text.h"
#include "Pelgrin/Message.h"

namespace Nimbex::Utilities {

// Counts the calls in flight into one subscriber or route, so that removing
// it can wait until none is running. A thread that removes what it is
// calling right now does not wait for itself.
struct MessageBus::Guard {
    std::mutex mutex;
    std::condition_variable idle;
    // Changed only under mutex, as is active.
    int inFlight = 0;
    bool active = true;

    // The guards whose calls run on this thread, innermost last.
    static std::vector<const Guard*>& OnThisThread()
    {
        // A list, because a callback may send another message and so nest calls, even into the
        // same guard.
        thread_local std::vector<const Guard*> guards;
        return guards;
    }

    // Gives false when the guard is retired or the call threw; the exception goes no further.
    template <class Call> bool Run(Call&& call)
    {
        {
            // Check and count share one lock, so a call is either seen by Retire or refused here.
            std::lock_guard lock(mutex);
            if (!active)
                return false;
            ++inFlight;
        }
        OnThisThread().push_back(this);
        bool done = true;
        try {
            call();
        } catch (...) {
            done = false;
        }
        OnThisThread().pop_back();
        {
            std::lock_guard lock(mutex);
            --inFlight;
        }
        // Retire may return before this line runs, so the caller's shared pointer must keep the
        // guard alive until Run is done.
        idle.notify_all();
        return done;
    }

    void Retire()
    {
        const auto& mine = OnThisThread();
        // Calls of this thread cannot end while it waits here, so they are left out. If a
        // subscriber removes itself during a delivery while another thread is also in it, inFlight
        // is 2 and ownCalls 1, and the wait ends at 1.
        const int ownCalls = static_cast<int>(std::count(mine.begin(), mine.end(), this));
        std::unique_lock lock(mutex);
        // From here on new calls are refused, so the count can only fall.
        active = false;
        idle.wait(lock, [&] { return inFlight <= ownCalls; });
    }
};

struct MessageBus::Subscriber {
    std::shared_ptr<IMessageSubscriber> subscriber;
    Guard guard;
};

struct MessageBus::Route {
    CommandRoute route;
    Guard guard;
};

namespace {

// One counter for the process, so ids stay distinct across several buses.
std::atomic<unsigned long long>& IdCounter()
{
    static std::atomic<unsigned long long> counter{0};
    return counter;
}

} // namespace

MessageBus::MessageBus() = default;
MessageBus::~MessageBus() = default;

// Commands and events share the numbering: "cmd-1" may be followed by "evt-2".
std::wstring MessageBus::NextId(const wchar_t* prefix)
{
    return std::wstring(prefix) + L"-" + std::to_wstring(++IdCounter());
}

IMessageBus::SubscriberId MessageBus::Subscribe(std::shared_ptr<IMessageSubscriber> subscriber)
{
    if (!subscriber)
        throw std::invalid_argument("cannot subscribe an empty subscriber");
    auto entry = std::make_shared<Subscriber>();
    entry->subscriber = std::move(subscriber);
    std::unique_lock lock(mutex);
    const SubscriberId id = nextSubscriber++;
    subscribers.emplace(id, std::move(entry));
    return id;
}

void MessageBus::Unsubscribe(SubscriberId id)
{
    std::shared_ptr<Subscriber> entry;
    {
        std::unique_lock lock(mutex);
        const auto it = subscribers.find(id);
        if (it == subscribers.end())
            return;
        entry = std::move(it->second);
        subscribers.erase(it);
    }
    // Outside the bus's lock, because a running callback may need that lock to finish.
    entry->guard.Retire();
}

std::shared_ptr<IMessage> MessageBus::CreateCommand(const std::wstring& name, SubscriberId sender)
{
    return std::make_shared<Message>(L"command", name, NextId(L"cmd"), sender);
}

std::shared_ptr<IMessage> MessageBus::CreateEvent(const std::wstring& name)
{
    return std::make_shared<Message>(L"event", name, NextId(L"evt"));
}

std::shared_ptr<IMessage> MessageBus::ParseCommand(const std::string& utf8, SubscriberId sender)
{
    if (!Text::IsValidUtf8(utf8)) {
        try {
            // Decoded only for its exception, whose text gives the reason.
            Text::FromUtf8(utf8);
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument(std::string("command is not valid UTF-8: ") + e.what());
        }
    }
    return CommandFromJson(ParseBusJson(utf8), sender);
}

// Checks all known members before moving any of them. A missing id is generated and a missing
// payload becomes an empty object.
std::shared_ptr<IMessage> MessageBus::CommandFromJson(nlohmann::ordered_json parsed, SubscriberId sender)
{
    if (!parsed.is_object())
        throw std::invalid_argument("a command must be a JSON object");
    const auto type = parsed.find("type");
    if (type == parsed.end() || !type->is_string() || *type != "command")
        throw std::invalid_argument("member \"type\" must be \"command\"");
    const auto name = parsed.find("name");
    if (name == parsed.end() || !name->is_string() || name->get_ref<const std::string&>().empty())
        throw std::invalid_argument("member \"name\" must be a non-empty string");
    const auto id = parsed.find("id");
    if (id != parsed.end() && !id->is_string())
        throw std::invalid_argument("member \"id\" must be a string");
    const auto payload = parsed.find("payload");
    if (payload != parsed.end() && !payload->is_object())
        throw std::invalid_argument("member \"payload\" must be a JSON object");

    // Put the known members first, in their usual order; keep the rest.
    nlohmann::ordered_json command = nlohmann::ordered_json::object();
    command["type"] = "command";
    command["name"] = std::move(*name);
    command["id"] = id != parsed.end() ? std::move(*id) : nlohmann::ordered_json(Text::ToUtf8(NextId(L"cmd")));
    command["payload"] = payload != parsed.end() ? std::move(*payload) : nlohmann::ordered_json::object();
    for (auto& [key, value] : parsed.items()) {
        // Known members were moved from but their keys remain in parsed, so they must be skipped.
        // Members x, name, type come out as type, name, id, payload, x.
        if (!command.contains(key))
            command[key] = std::move(value);
    }
    return Message::FromJson(std::move(command), sender);
}

// Replaces a route of the same name. The new one is in place before the old one is retired, and
// the method returns once other threads have left the old route.
void MessageBus::AddCommandRoute(const std::wstring& name, CommandRoute route)
{
    if (!route)
        throw std::invalid_argument("cannot add an empty command route");
    auto entry = std::make_shared<Route>();
    entry->route = std::move(route);
    std::shared_ptr<Route> previous;
    {
        std::unique_lock lock(mutex);
        // Creates an empty slot for a new name, which leaves previous null.
        auto& slot = routes[name];
        previous = std::move(slot);
        slot = std::move(entry);
    }
    if (previous)
        previous->guard.Retire();
}

std::shared_ptr<IMessage> MessageBus::CreateReply(std::shared_ptr<IMessage> command, bool success)
{
    return Message::ReplyTo(command, success);
}

void MessageBus::RemoveCommandRoute(const std::wstring& name)
{
    std::shared_ptr<Route> entry;
    {
        std::unique_lock lock(mutex);
        const auto it = routes.find(name);
        if (it == routes.end())
            return;
        entry = std::move(it->second);
        routes.erase(it);
    }
    entry->guard.Retire();
}

bool MessageBus::HasReply(const std::shared_ptr<IMessage>& command) const
{
    // A null pointer or another implementation of IMessage fails the cast and counts as not
    // replied.
    const auto ours = std::dynamic_pointer_cast<Message>(command);
    return ours && ours->IsReplied();
}

bool MessageBus::Send(std::shared_ptr<IMessage> message)
{
    if (!message)
        return false;
    const std::wstring type = message->GetType();
    if (type == L"reply") {
        const auto reply = std::dynamic_pointer_cast<Message>(message);
        if (!reply)
            return false;
        // Marked before the lookup, so the command counts as replied even when its sender has
        // unsubscribed.
        if (const auto command = reply->AnsweredCommand())
            command->MarkReplied();
        std::shared_ptr<Subscriber> target;
        {
            std::shared_lock lock(mutex);
            const auto it = subscribers.find(reply->Sender());
            if (it == subscribers.end())
                return false;
            target = it->second;
        }
        return target->guard.Run([&] { target->subscriber->Deliver(message); });
    }
    if (type == L"event") {
        // A copy, so that callbacks can subscribe or unsubscribe meanwhile. A newcomer misses this
        // event, and one removed before its turn is refused by its guard.
        std::vector<std::shared_ptr<Subscriber>> targets;
        {
            std::shared_lock lock(mutex);
            targets.reserve(subscribers.size());
            for (const auto& [id, entry] : subscribers)
                targets.push_back(entry);
        }
        for (const auto& target : targets)
            target->guard.Run([&] { target->subscriber->Deliver(message); });
        // True even without subscribers or when one of them threw.
        return true;
    }
    if (type == L"command") {
        std::shared_ptr<Route> target;
        {
            std::shared_lock lock(mutex);
            const auto it = routes.find(message->GetName());
            if (it == routes.end())
                return false;
            target = it->second;
        }
        // False also when the route threw, so the sender cannot tell that from a missing route.
        return target->guard.Run([&] { target->route(message); });
    }
    return false;
}

} // namespace Nimbex::Utilities
