/*
 * Checks how the bus turns text lines into command messages and how it delivers them. Parsing
 * tests compare the text of the thrown std::invalid_argument, or the JSON of the accepted command,
 * with what is expected. The delivery tests go through Send: a command goes to the handler
 * registered for its name, a reply goes back to the subscriber id stored as its command's sender,
 * and an event goes to the current subscribers. The unsubscribe tests share one subscriber between
 * threads, or remove it from inside its own Deliver, to pin down when deliveries have ended.
 */
#include "Pelgrin/MessageBus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "BusTestSupport.h"
#include "Pelgrin/BusProvider.h"
#include "Pelgrin/Message.h"

using BusTest::RecordingSubscriber;
using Nimbex::Utilities::BusProvider;
using Nimbex::Utilities::Message;
using Nimbex::Utilities::MessageBus;

namespace {

// The loops run depth - 2 times, because the outer command and the innermost "{}" are two levels
// already. Nested(3) gives a payload of {"a":{}}, which makes three levels with the command around
// it. A depth below 2 still yields two levels.
std::string Nested(int depth)
{
    // `depth` levels: the command object and depth - 1 objects below it.
    std::string text = R"({"type":"command","name":"n","payload":)";
    for (int i = 2; i < depth; ++i)
        text += R"({"a":)";
    text += "{}";
    for (int i = 2; i < depth; ++i)
        text += "}";
    return text + "}";
}

// Turns the outcome into a string, so that accepted and refused lines can be compared the same
// way. An exception of another type is not caught here and fails the calling test.
std::string ReasonFor(MessageBus& bus, const std::string& line)
{
    try {
        bus.ParseCommand(line, 1);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "accepted";
}

} // namespace

TEST(AMessageBus, RefusesEveryLineThatIsNoWellFormedCommandAndSaysWhy)
{
    MessageBus bus;
    // The bad byte in the first row is reported by its zero-based offset: 27 bytes, from the
    // opening brace to the n, come before \xC0. The number 1e999 is too large for a double, so it
    // counts as invalid JSON. The row of 100000 opening braces is bad syntax from its second byte
    // on, yet the depth is the reason expected, so the nesting limit has to be applied before a
    // syntax error is reported.
    const struct {
        std::string line;
        std::string reason;
    } cases[] = {
        {"{\"type\":\"command\",\"name\":\"n\xC0\xAF\"}", "command is not valid UTF-8: invalid UTF-8 at byte 27"},
        {"{\"type\":\"command\",", "invalid JSON"},
        {"", "invalid JSON"},
        {"[1]", "a command must be a JSON object"},
        {"\"command\"", "a command must be a JSON object"},
        {R"({"name":"n"})", "member \"type\" must be \"command\""},
        {R"({"type":"reply","name":"n"})", "member \"type\" must be \"command\""},
        {R"({"type":1,"name":"n"})", "member \"type\" must be \"command\""},
        {R"({"type":"command"})", "member \"name\" must be a non-empty string"},
        {R"({"type":"command","name":7})", "member \"name\" must be a non-empty string"},
        {R"({"type":"command","name":""})", "member \"name\" must be a non-empty string"},
        {R"({"type":"command","name":"n","id":5})", "member \"id\" must be a string"},
        {R"({"type":"command","name":"n","payload":[]})", "member \"payload\" must be a JSON object"},
        {R"({"type":"command","name":"n","payload":"x"})", "member \"payload\" must be a JSON object"},
        {R"({"type":"command","name":"n","payload":{"n":1e999}})", "invalid JSON"},
        {Nested(65), "JSON nests deeper than 64 levels"},
        {std::string(100000, '[') + std::string(100000, ']'), "JSON nests deeper than 64 levels"},
        {std::string(100000, '{'), "JSON nests deeper than 64 levels"},
    };
    for (const auto& c : cases) {
        // The trace is cut to 80 characters because some rows are 100000 characters or longer.
        SCOPED_TRACE(c.line.substr(0, 80));
        // Compares the start of the reason, so the parser may add details after a text such as
        // "invalid JSON".
        EXPECT_EQ(ReasonFor(bus, c.line).substr(0, c.reason.size()), c.reason);
    }
}

TEST(AMessageBus, AcceptsACommandNestedToTheLimitAndKeepsItsExtraMembers)
{
    MessageBus bus;
    EXPECT_EQ(ReasonFor(bus, Nested(64)), "accepted");
    EXPECT_EQ(ReasonFor(bus, R"({"type":"command","name":"n","payload":{"s":"{{{{[[[[\"{{{{"}})"), "accepted");

    // The members arrive in a mixed order and must come out as type, name, id and payload, with
    // the extra member behind them.
    const auto command = bus.ParseCommand(
        R"({"password":"pw","payload":{"items":["a"]},"name":"quarantine.delete","type":"command","id":"c-9"})", 4);
    EXPECT_EQ(command->GetJson(), LR"({"type":"command","name":"quarantine.delete","id":"c-9",)"
                                  LR"("payload":{"items":["a"]},"password":"pw"})");
    // ParseCommand returns the interface type, while Sender belongs to Message, hence the cast.
    // The value is the second argument given to ParseCommand.
    EXPECT_EQ(std::dynamic_pointer_cast<Message>(command)->Sender(), 4u);

    // Without an id the bus makes one that starts with "cmd-" and differs between commands, and
    // without a payload it adds an empty object as the last member. A result of 0 from rfind with
    // position 0 means "starts with".
    const auto bare = bus.ParseCommand(R"({"type":"command","name":"quarantine.getfilecount"})", 4);
    EXPECT_EQ(bare->GetId().rfind(L"cmd-", 0), 0u);
    EXPECT_NE(bare->GetId(), bus.ParseCommand(R"({"type":"command","name":"x"})", 4)->GetId());
    EXPECT_TRUE(bare->GetJson().ends_with(L",\"payload\":{}}"));
}

// Members are initialised in the order they are declared, so the bus and both subscribers must
// stay above the ids that Subscribe returns, and the first client must subscribe before the
// second.
class ABusWithTwoClients : public testing::Test {
protected:
    std::shared_ptr<MessageBus> bus = std::make_shared<MessageBus>();
    std::shared_ptr<RecordingSubscriber> first = std::make_shared<RecordingSubscriber>();
    std::shared_ptr<RecordingSubscriber> second = std::make_shared<RecordingSubscriber>();
    MessageBus::SubscriberId firstId = bus->Subscribe(first);
    MessageBus::SubscriberId secondId = bus->Subscribe(second);
};

TEST_F(ABusWithTwoClients, GivesIncreasingIdsAndRoutesCommandsOnTheCallingThread)
{
    EXPECT_LT(firstId, secondId);
    std::thread::id routeThread;
    bus->AddCommandRoute(L"quarantine.getfilecount",
                         [&](std::shared_ptr<IMessage>) { routeThread = std::this_thread::get_id(); });
    EXPECT_TRUE(bus->Send(bus->CreateCommand(L"quarantine.getfilecount", firstId)));
    // A default-constructed thread id equals that of no running thread, so this also proves that
    // the handler ran, and that it had run by the time Send returned.
    EXPECT_EQ(routeThread, std::this_thread::get_id());
    EXPECT_FALSE(bus->Send(bus->CreateCommand(L"quarantine.unknown", firstId)));
    // Once the route is gone, the same command is refused like one with an unknown name. A null
    // message also gives false instead of an exception.
    bus->RemoveCommandRoute(L"quarantine.getfilecount");
    EXPECT_FALSE(bus->Send(bus->CreateCommand(L"quarantine.getfilecount", firstId)));
    EXPECT_FALSE(bus->Send(nullptr));
}

TEST_F(ABusWithTwoClients, SendsAReplyToTheSenderOfItsCommandOnly)
{
    const auto command = bus->CreateCommand(L"quarantine.getfiles", secondId);
    EXPECT_FALSE(bus->HasReply(command));
    const auto reply = bus->CreateReply(command, true);
    // The reply takes its name and id from the command, which lets the client match the two.
    EXPECT_EQ(reply->GetJson(), L"{\"type\":\"reply\",\"name\":\"quarantine.getfiles\",\"id\":\"" + command->GetId() +
                                    L"\",\"success\":true,\"payload\":{}}");
    EXPECT_TRUE(bus->Send(reply));
    EXPECT_TRUE(bus->HasReply(command));
    EXPECT_TRUE(first->Messages().empty());
    ASSERT_EQ(second->Messages().size(), 1u);
    EXPECT_EQ(second->Messages()[0], reply);

    bus->Unsubscribe(secondId);
    const auto late = bus->CreateCommand(L"quarantine.getfiles", secondId);
    // The sender has unsubscribed, so nobody receives the reply and Send returns false, but the
    // command still counts as answered.
    EXPECT_FALSE(bus->Send(bus->CreateReply(late, false)));
    EXPECT_TRUE(bus->HasReply(late));
}

TEST_F(ABusWithTwoClients, SendsEventsToEveryoneStillSubscribed)
{
    EXPECT_TRUE(bus->Send(bus->CreateEvent(L"service.quarantine")));
    bus->Unsubscribe(firstId);
    // Removing an id a second time must do no harm and must not affect the other subscriber.
    bus->Unsubscribe(firstId);
    const auto event = bus->CreateEvent(L"service.quarantine");
    EXPECT_EQ(event->GetId().rfind(L"evt-", 0), 0u);
    EXPECT_TRUE(bus->Send(event));
    // The first client saw the event sent before its removal, the second saw both.
    EXPECT_EQ(first->Messages().size(), 1u);
    EXPECT_EQ(second->Messages().size(), 2u);
}

namespace {

// Counts deliveries and notes any that arrive after it was told it is gone.
class WatchfulSubscriber : public IMessageSubscriber {
public:
    // Looks at the flag twice with a yield in between: the first look catches a delivery that
    // starts after the removal, the second one that was still running when Unsubscribe returned.
    void Deliver(std::shared_ptr<IMessage>) override
    {
        if (gone.load())
            late.store(true);
        std::this_thread::yield();
        if (gone.load())
            late.store(true);
        ++count;
    }
    // Several sender threads run Deliver while the test thread sets and reads these members, so
    // they have to be atomic.
    std::atomic<bool> gone{false};
    std::atomic<bool> late{false};
    std::atomic<int> count{0};
};

class SelfRemovingSubscriber : public IMessageSubscriber {
public:
    void Deliver(std::shared_ptr<IMessage>) override
    {
        ++count;
        // Runs inside a delivery to this very subscriber. If Unsubscribe waited for that delivery
        // to end, it would wait for itself and hang.
        bus->Unsubscribe(id);
    }
    MessageBus* bus = nullptr;
    MessageBus::SubscriberId id = 0;
    int count = 0;
};

} // namespace

TEST(AMessageBusUnsubscribe, EndsEveryDeliveryBeforeItReturns)
{
    MessageBus bus;
    auto subscriber = std::make_shared<WatchfulSubscriber>();
    const auto id = bus.Subscribe(subscriber);
    std::atomic<bool> stop{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t) {
        senders.emplace_back([&] {
            while (!stop.load())
                bus.Send(bus.CreateEvent(L"e"));
        });
    }
    // Waits until traffic is really flowing, so that Unsubscribe competes with deliveries on three
    // threads.
    while (subscriber->count.load() < 100)
        std::this_thread::yield();
    bus.Unsubscribe(id);
    // The flag may be set only after Unsubscribe has returned. Set earlier, it would mark
    // deliveries that are still allowed as late.
    subscriber->gone.store(true);
    const int countAtRemoval = subscriber->count.load();
    // The three senders are still running here, and these events come on top, which gives a stale
    // delivery many chances to show up.
    for (int i = 0; i < 200; ++i)
        bus.Send(bus.CreateEvent(L"e"));
    // Must come before the joins, since the senders loop until they see it.
    stop.store(true);
    for (auto& sender : senders)
        sender.join();
    EXPECT_FALSE(subscriber->late.load());
    EXPECT_EQ(subscriber->count.load(), countAtRemoval);
}

TEST(AMessageBusUnsubscribe, MayBeCalledByTheSubscriberWhileItIsBeingDelivered)
{
    MessageBus bus;
    auto subscriber = std::make_shared<SelfRemovingSubscriber>();
    subscriber->bus = &bus;
    // The id is known only after Subscribe returns, which is early enough because no event is sent
    // before that.
    subscriber->id = bus.Subscribe(subscriber);
    bus.Send(bus.CreateEvent(L"e"));
    bus.Send(bus.CreateEvent(L"e"));
    // The first event removes the subscriber, so the second finds it gone and the count stays at
    // 1.
    EXPECT_EQ(subscriber->count, 1);
}

TEST(ABusProvider, HandsOutTheBusItHolds)
{
    auto bus = std::make_shared<MessageBus>();
    EXPECT_EQ(BusProvider(bus).GetMessageBus(), bus);
    // Built without a bus, the provider has one of its own and hands out the same one on each
    // call, while an explicit null is refused.
    BusProvider own;
    EXPECT_NE(own.GetMessageBus(), nullptr);
    EXPECT_EQ(own.GetMessageBus(), own.GetMessageBus());
    EXPECT_THROW(BusProvider(nullptr), std::invalid_argument);
}
