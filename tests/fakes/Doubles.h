#pragma once

// Doubles for the plug-in's unit tests.
//
// Pattern: the unit-test binary links the plug-in's objects (corvisk_objects)
// with the files of this folder. Interfaces (the store, the directory locator,
// the bus, its messages, the callback connector) get the gmock mocks and small
// fakes below. Functions of the companion libraries that the plug-in calls
// directly (AuthUser, OSInfo, Tools, Loader, Base64, Path, Quarantine's
// static lookup, the base class MessageBusConnectorBasePlugin, and the
// watcher's DirectoryObserver, Directory, File and TimerThread) are defined
// again in FakePlatform.cpp and FakeWatch.cpp: link seams. The executable's
// definitions take precedence over those of libPelgrin.so and libOstrel.so
// (ELF symbol interposition), and each double records its calls and takes
// scripted answers. Every double here accepts calls from several threads.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>

#include "IMessage.h"
#include "IMessageBus.h"
#include "IMessageBusCallbackConnector.h"
#include "IMessageBusProvider.h"
#include "IProductDirectories.h"
#include "IQuarantine.h"

namespace Doubles {

class MockQuarantine : public Nimbex::Utilities::IQuarantine {
public:
    MOCK_METHOD(bool, Refresh, (), (override));
    MOCK_METHOD(unsigned int, GetFileCount, (), (override));
    MOCK_METHOD(bool, DeleteAllFiles, (), (override));
    MOCK_METHOD(bool, DeleteFiles, (const NameList& names), (override));
    MOCK_METHOD(bool, AddFiles, (const NameList& names), (override));
    MOCK_METHOD(bool, RemoveFiles, (const NameList& names), (override));
    MOCK_METHOD(std::wstring, QuarantineFile, (const std::string& sourcePath, const std::wstring& threatName),
                (override));
    MOCK_METHOD(bool, RescanFiles, (const ItemList& items), (override));
    MOCK_METHOD(bool, RestoreFiles, (const ItemList& items), (override));
    MOCK_METHOD(bool, DeleteAllFilesExcept, (const NameList& keep), (override));
    MOCK_METHOD(bool, GetItems, (unsigned int first, unsigned int last, ItemList& items), (override));
};

class MockProductDirectories : public Nimbex::Utilities::IProductDirectories {
public:
    MOCK_METHOD(std::wstring, GetDataDirectory, (), (const, override));
    MOCK_METHOD(std::wstring, GetSettingsFile, (), (const, override));
    MOCK_METHOD(std::wstring, GetSocketPath, (), (const, override));
    MOCK_METHOD(std::wstring, GetLogFile, (), (const, override));
    MOCK_METHOD(std::wstring, GetTempDirectory, (), (const, override));
    MOCK_METHOD(std::wstring, GetSignatureDirectory, (), (const, override));
    MOCK_METHOD(std::wstring, GetSystemSignatureDirectory, (), (const, override));
    MOCK_METHOD(std::wstring, GetRuntimeDirectory, (), (const, override));
    MOCK_METHOD(std::wstring, GetQuarantineDirectory, (), (const, override));
    MOCK_METHOD(std::wstring, GetPluginDirectory, (), (const, override));
    MOCK_METHOD(std::wstring, GetProgramDirectory, (), (const, override));
};

// A message: text values under dotted keys, kept in the order they were
// first set; SetPayload keeps the text as given; GetJson gives what SetJson set.
class FakeMessage : public IMessage {
public:
    FakeMessage(std::wstring type, std::wstring name, std::wstring id = L"", bool success = false);

    void SetValue(const wchar_t* key, const wchar_t* value) override;
    void SetPayload(const std::wstring& json) override;
    std::wstring GetValue(const wchar_t* key) const override;
    std::wstring GetType() const override;
    std::wstring GetName() const override;
    std::wstring GetJson() const override;
    std::wstring GetId() const override;
    void RemoveMember(const wchar_t* name) override;
    bool IsSuccess() const override;

    void SetJson(std::wstring json);
    // The values set, in set order.
    std::vector<std::pair<std::wstring, std::wstring>> Values() const;
    // The text handed to SetPayload (empty when none).
    std::wstring Payload() const;
    bool HasPayload() const;

private:
    mutable std::mutex mutex;
    std::wstring type, name, id;
    bool success;
    std::vector<std::pair<std::wstring, std::wstring>> values;
    std::wstring payload;
    bool hasPayload = false;
    std::wstring json;
};

// A command named so, with the JSON text GetJson gives.
std::shared_ptr<FakeMessage> MakeCommand(const std::wstring& name, const std::wstring& json = L"");

// A bus that records what it makes and sends. Replies and events are
// FakeMessages. Each failure count makes that many next calls of the
// operation throw std::runtime_error.
class RecordingBus : public IMessageBus {
public:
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

    void FailCreateEvent(int times);
    void FailCreateReply(int times);
    void FailSend(int times);

    // Everything created by CreateReply / CreateEvent, in order.
    std::vector<std::shared_ptr<FakeMessage>> Created() const;
    // Everything sent, in order.
    std::vector<std::shared_ptr<FakeMessage>> Sent() const;
    // The sent messages of that type ("reply" or "event"), in order.
    std::vector<std::shared_ptr<FakeMessage>> SentOfType(const std::wstring& type) const;
    std::vector<std::shared_ptr<FakeMessage>> SentReplies() const { return SentOfType(L"reply"); }
    std::vector<std::shared_ptr<FakeMessage>> SentEvents() const { return SentOfType(L"event"); }
    // "reply" and "event" of each sent message, in order.
    std::vector<std::wstring> SentTypes() const;
    void Clear();

private:
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<FakeMessage>> created;
    std::vector<std::shared_ptr<FakeMessage>> sent;
    std::vector<std::wstring> repliedIds;
    int createEventFailures = 0;
    int createReplyFailures = 0;
    int sendFailures = 0;
    unsigned long long nextId = 1;
};

class FakeBusProvider : public Nimbex::Utilities::IMessageBusProvider {
public:
    explicit FakeBusProvider(std::shared_ptr<IMessageBus> bus) : bus(std::move(bus)) {}
    std::shared_ptr<IMessageBus> GetMessageBus() override { return bus; }

private:
    std::shared_ptr<IMessageBus> bus;
};

// A connector that records its log lines and hands out a provider of its bus.
class FakeConnector : public Nimbex::Utilities::IMessageBusCallbackConnector {
public:
    struct Line {
        int level;
        std::wstring text;
        bool operator==(const Line&) const = default;
    };

    explicit FakeConnector(std::shared_ptr<RecordingBus> bus = std::make_shared<RecordingBus>());

    std::shared_ptr<Nimbex::Utilities::IMessageBusProvider> GetBusProvider() override;
    std::wstring GetHostName() const override { return L"test host"; }
    int GetLogLevel() const override { return 0; }
    void SetLogLevel(int) override {}
    std::wstring GetSettingsPath() const override { return L""; }
    void Flush() override {}
    unsigned long long GetLogCount() const override;
    bool Log(int level, const std::wstring& text) override;

    const std::shared_ptr<RecordingBus>& Bus() const { return bus; }
    std::vector<Line> Lines() const;
    // The texts logged at that level, in order.
    std::vector<std::wstring> LinesAt(int level) const;
    void ClearLines();

private:
    std::shared_ptr<RecordingBus> bus;
    std::shared_ptr<FakeBusProvider> provider;
    mutable std::mutex mutex;
    std::vector<Line> lines;
};

std::ostream& operator<<(std::ostream& out, const FakeConnector::Line& line);

} // namespace Doubles
