/*
 * In-memory doubles that let a test script failures of the message bus and look at what was logged
 * and sent. A FakeConnector hands out its RecordingBus through a provider; the bus makes
 * FakeMessages, records events and replies on creation and again on sending, and answers HasReply
 * from the ids of the replies sent. State that changes after construction is guarded by each
 * object's own mutex, and the recorded lists are returned as copies, so a test may look while
 * other threads work.
 */
#include "fakes/Doubles.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <ostream>
#include <stdexcept>

namespace Doubles {

FakeMessage::FakeMessage(std::wstring type, std::wstring name, std::wstring id, bool success)
    : type(std::move(type)), name(std::move(name)), id(std::move(id)), success(success)
{
}

// Setting a key again replaces its value but keeps its place: setting a, b, a leaves a before b.
void FakeMessage::SetValue(const wchar_t* key, const wchar_t* value)
{
    std::lock_guard lock(mutex);
    auto found = std::find_if(values.begin(), values.end(), [&](const auto& entry) { return entry.first == key; });
    if (found != values.end()) {
        found->second = value;
    } else {
        values.emplace_back(key, value);
    }
}

void FakeMessage::SetPayload(const std::wstring& text)
{
    std::lock_guard lock(mutex);
    payload = text;
    // The flag tells an empty payload from none at all.
    hasPayload = true;
}

// A missing key reads the same as one set to empty text; Values tells them apart.
std::wstring FakeMessage::GetValue(const wchar_t* key) const
{
    std::lock_guard lock(mutex);
    auto found = std::find_if(values.begin(), values.end(), [&](const auto& entry) { return entry.first == key; });
    return found == values.end() ? std::wstring() : found->second;
}

// Type, name, id and success are fixed at construction, so their getters need no lock.
std::wstring FakeMessage::GetType() const
{
    return type;
}

std::wstring FakeMessage::GetName() const
{
    return name;
}

std::wstring FakeMessage::GetJson() const
{
    std::lock_guard lock(mutex);
    return json;
}

std::wstring FakeMessage::GetId() const
{
    return id;
}

void FakeMessage::RemoveMember(const wchar_t* member)
{
    std::lock_guard lock(mutex);
    // The dot spares keys that merely begin alike: removing payload takes payload and
    // payload.items but leaves payloads.
    const std::wstring prefix = std::wstring(member) + L".";
    std::erase_if(values, [&](const auto& entry) { return entry.first == member || entry.first.starts_with(prefix); });
}

bool FakeMessage::IsSuccess() const
{
    return success;
}

void FakeMessage::SetJson(std::wstring text)
{
    std::lock_guard lock(mutex);
    json = std::move(text);
}

std::vector<std::pair<std::wstring, std::wstring>> FakeMessage::Values() const
{
    std::lock_guard lock(mutex);
    return values;
}

std::wstring FakeMessage::Payload() const
{
    std::lock_guard lock(mutex);
    return payload;
}

bool FakeMessage::HasPayload() const
{
    std::lock_guard lock(mutex);
    return hasPayload;
}

std::shared_ptr<FakeMessage> MakeCommand(const std::wstring& name, const std::wstring& json)
{
    // Shared by the whole process, so commands made for different buses or on different threads
    // still get distinct ids: c1, c2 and so on.
    static std::atomic<unsigned long long> nextId{1};
    auto command = std::make_shared<FakeMessage>(L"command", name, L"c" + std::to_wstring(nextId++));
    command->SetJson(json);
    return command;
}

namespace {
// The caller must hold the bus's mutex. A count of 2 gives true, true, then false; zero or less
// gives false.
bool TakeFailure(int& count)
{
    if (count <= 0) {
        return false;
    }
    --count;
    return true;
}
} // namespace

// Keeps no subscriber, so nothing sent is delivered, and every caller gets the same id.
IMessageBus::SubscriberId RecordingBus::Subscribe(std::shared_ptr<IMessageSubscriber>)
{
    return 1;
}

void RecordingBus::Unsubscribe(SubscriberId) {}

std::shared_ptr<IMessage> RecordingBus::CreateCommand(const std::wstring& name, SubscriberId)
{
    return MakeCommand(name);
}

std::shared_ptr<IMessage> RecordingBus::CreateEvent(const std::wstring& name)
{
    std::lock_guard lock(mutex);
    // Checked first, so a scripted failure records nothing and uses up no event id.
    if (TakeFailure(createEventFailures)) {
        throw std::runtime_error("scripted CreateEvent failure");
    }
    auto event = std::make_shared<FakeMessage>(L"event", name, L"e" + std::to_wstring(nextId++));
    created.push_back(event);
    return event;
}

std::shared_ptr<IMessage> RecordingBus::ParseCommand(const std::string&, SubscriberId)
{
    throw std::invalid_argument("RecordingBus parses no wire text");
}

void RecordingBus::AddCommandRoute(const std::wstring&, CommandRoute) {}

std::shared_ptr<IMessage> RecordingBus::CreateReply(std::shared_ptr<IMessage> command, bool success)
{
    std::lock_guard lock(mutex);
    if (TakeFailure(createReplyFailures)) {
        throw std::runtime_error("scripted CreateReply failure");
    }
    // Carries the command's id, by which HasReply finds it, but counts as a reply only once Send
    // has taken it.
    auto reply = std::make_shared<FakeMessage>(L"reply", command->GetName(), command->GetId(), success);
    created.push_back(reply);
    return reply;
}

void RecordingBus::RemoveCommandRoute(const std::wstring&) {}

bool RecordingBus::HasReply(const std::shared_ptr<IMessage>& command) const
{
    std::lock_guard lock(mutex);
    return std::find(repliedIds.begin(), repliedIds.end(), command->GetId()) != repliedIds.end();
}

bool RecordingBus::Send(std::shared_ptr<IMessage> message)
{
    std::lock_guard lock(mutex);
    // A scripted failure leaves no trace in the lists, so HasReply does not change and a second
    // attempt can be tested.
    if (TakeFailure(sendFailures)) {
        throw std::runtime_error("scripted Send failure");
    }
    auto fake = std::dynamic_pointer_cast<FakeMessage>(message);
    if (!fake) {
        throw std::logic_error("RecordingBus sends only FakeMessages");
    }
    if (fake->GetType() == L"reply") {
        repliedIds.push_back(fake->GetId());
    }
    // The message itself is kept, not a copy, so changes made after sending show up in Sent.
    sent.push_back(fake);
    return true;
}

// Replaces what is left of an earlier count; 0 cancels it.
void RecordingBus::FailCreateEvent(int times)
{
    std::lock_guard lock(mutex);
    createEventFailures = times;
}

void RecordingBus::FailCreateReply(int times)
{
    std::lock_guard lock(mutex);
    createReplyFailures = times;
}

void RecordingBus::FailSend(int times)
{
    std::lock_guard lock(mutex);
    sendFailures = times;
}

std::vector<std::shared_ptr<FakeMessage>> RecordingBus::Created() const
{
    std::lock_guard lock(mutex);
    return created;
}

std::vector<std::shared_ptr<FakeMessage>> RecordingBus::Sent() const
{
    std::lock_guard lock(mutex);
    return sent;
}

std::vector<std::shared_ptr<FakeMessage>> RecordingBus::SentOfType(const std::wstring& type) const
{
    std::lock_guard lock(mutex);
    std::vector<std::shared_ptr<FakeMessage>> result;
    std::copy_if(sent.begin(), sent.end(), std::back_inserter(result),
                 [&](const auto& message) { return message->GetType() == type; });
    return result;
}

std::vector<std::wstring> RecordingBus::SentTypes() const
{
    std::lock_guard lock(mutex);
    std::vector<std::wstring> result;
    for (const auto& message : sent) {
        result.push_back(message->GetType());
    }
    return result;
}

// Scripted failure counts and the event numbering carry on across a Clear.
void RecordingBus::Clear()
{
    std::lock_guard lock(mutex);
    created.clear();
    sent.clear();
    repliedIds.clear();
}

// The provider is built from the member bus, so bus must stay declared before provider.
FakeConnector::FakeConnector(std::shared_ptr<RecordingBus> recordingBus)
    : bus(std::move(recordingBus)), provider(std::make_shared<FakeBusProvider>(bus))
{
}

std::shared_ptr<Nimbex::Utilities::IMessageBusProvider> FakeConnector::GetBusProvider()
{
    return provider;
}

unsigned long long FakeConnector::GetLogCount() const
{
    std::lock_guard lock(mutex);
    return lines.size();
}

bool FakeConnector::Log(int level, const std::wstring& text)
{
    std::lock_guard lock(mutex);
    lines.push_back({level, text});
    return true;
}

std::vector<FakeConnector::Line> FakeConnector::Lines() const
{
    std::lock_guard lock(mutex);
    return lines;
}

std::vector<std::wstring> FakeConnector::LinesAt(int level) const
{
    std::lock_guard lock(mutex);
    std::vector<std::wstring> result;
    for (const auto& line : lines) {
        if (line.level == level) {
            result.push_back(line.text);
        }
    }
    return result;
}

void FakeConnector::ClearLines()
{
    std::lock_guard lock(mutex);
    lines.clear();
}

std::ostream& operator<<(std::ostream& out, const FakeConnector::Line& line)
{
    out << "(" << line.level << ", \"";
    for (wchar_t c : line.text) {
        if (c >= 0x20 && c < 0x7F) {
            out << static_cast<char>(c);
        } else {
            // Back to decimal, or the next number on this stream would print in hex.
            out << "\\u{" << std::hex << static_cast<unsigned long>(c) << std::dec << "}";
        }
    }
    return out << "\")";
}

} // namespace Doubles
