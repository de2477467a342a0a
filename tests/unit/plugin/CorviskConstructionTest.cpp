/*
 * Checks what building a plug-in does: the dependencies it asks the container for and in what
 * order, the commands it registers, the state it starts with and the watcher calls that follow its
 * destruction. PluginFixture has both dependencies registered before a test body runs, so the
 * tests about lookups empty the container and put back just what they want to see asked for. The
 * platform and watcher doubles record calls outside the plug-in object, so their records can still
 * be read after it is gone.
 */
#include <stdexcept>
#include <vector>

#include "PluginFixture.h"

using namespace testing;
using FakeWatch::WatcherCall;
using Nimbex::Utilities::DiContainer;
using Nimbex::Utilities::IProductDirectories;
using Nimbex::Utilities::IQuarantine;
using Nimbex::Utilities::IUiPasswordProtection;

namespace {

class APluginObject : public PluginFixture {};

TEST_F(APluginObject, LooksUpTheStoreFirstAndFailsWithoutItsFactory)
{
    // Drops the store and the directory locator that the fixture registered. The locator then
    // comes back with a counting factory, and the store stays without one.
    DiContainer::Reset();
    int directoryLookups = 0;
    DiContainer::RegisterFactory<IProductDirectories>([&] {
        ++directoryLookups;
        return directories;
    });

    try {
        GetMBPlugin(connector);
        FAIL() << "GetMBPlugin made a plug-in without a store";
    } catch (const std::logic_error& error) {
        // The message holds the type key of IQuarantine, so a failed lookup of some other type
        // would not pass for this one.
        EXPECT_EQ(std::string(error.what()),
                  "No factory function registered for: " + DiContainer::TypeKey<IQuarantine>());
    }
    // Zero proves the order: had the locator been looked up before the store, its factory would
    // have run before the throw.
    EXPECT_EQ(directoryLookups, 0);
    // The exception leaves before a watcher is constructed, so there is nothing to stop or
    // unregister.
    EXPECT_TRUE(FakeWatch::WatcherCalls().empty());
}

TEST_F(APluginObject, LooksUpTheStoreThenTheDirectoryLocator)
{
    DiContainer::Reset();
    std::vector<std::string> lookups;
    // Factories are used here instead of instances so that each lookup leaves a mark. A second
    // lookup of either type would add an entry and fail the exact match below.
    DiContainer::RegisterFactory<IQuarantine>([&] {
        lookups.push_back("store");
        return store;
    });
    DiContainer::RegisterFactory<IProductDirectories>([&] {
        lookups.push_back("directories");
        return directories;
    });

    Plugin();

    EXPECT_THAT(lookups, ElementsAre("store", "directories"));
}

TEST_F(APluginObject, FailsWhenTheDirectoryLocatorCannotBeHad)
{
    DiContainer::Reset();
    // With the store in place the first lookup succeeds, so the error comes from the locator that
    // is left unregistered.
    DiContainer::RegisterInstance<IQuarantine>(store);

    EXPECT_THROW(GetMBPlugin(connector), std::logic_error);
}

TEST_F(APluginObject, StartsWithAPageSpanOf500AndTheUsersAdministratorRights)
{
    struct Case {
        std::optional<bool> admin;
        bool expected;
    };
    // An empty optional must end up as no administrator rights, the same as an explicit false.
    for (const Case& c : {Case{true, true}, Case{false, false}, Case{std::nullopt, false}}) {
        FakePlatform::SetUserAdminRights(c.admin);
        // Made anew in each round, after the rights are set, because the test is about what a
        // fresh object reports.
        Corvisk corvisk(connector);
        EXPECT_EQ(corvisk.PageSpan(), 500u);
        EXPECT_EQ(corvisk.HasAdminRights(), c.expected) << "admin " << c.admin.value_or(false);
    }
}

TEST_F(APluginObject, RegistersTheSixCommandsInOrderWithTheirAreas)
{
    int factoryCalls = 0;
    // Returning null is enough, since the test counts calls and does not use the result.
    Corvisk corvisk(connector, [&factoryCalls]() -> std::shared_ptr<IUiPasswordProtection> {
        ++factoryCalls;
        return nullptr;
    });

    struct Expected {
        std::wstring name;
        bool protectedOverload;
        std::vector<unsigned int> areas;
    };
    const std::vector<Expected> table = {
        {L"quarantine.getfilecount", false, {}}, {L"quarantine.getfiles", false, {}},
        {L"quarantine.delete", true, {128}},     {L"quarantine.deleteall", true, {128}},
        {L"quarantine.rescan", true, {256}},     {L"quarantine.restore", true, {64}},
    };
    const auto registrations = FakePlatform::Registrations(&corvisk);
    // Must stop the test on a mismatch, as the loop indexes registrations by the positions of the
    // table.
    ASSERT_EQ(registrations.size(), table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(testing::PrintToString(table[i].name));
        const auto& registration = registrations[i];
        EXPECT_EQ(registration.name, table[i].name);
        EXPECT_EQ(registration.protectedOverload, table[i].protectedOverload);
        EXPECT_EQ(registration.areas, table[i].areas);
        EXPECT_FALSE(registration.serialised);
        EXPECT_TRUE(registration.handler);
        // A command without protection carries an empty factory, which must not be called; hence
        // the check before the call below.
        EXPECT_EQ(static_cast<bool>(registration.factory), table[i].protectedOverload);
        if (registration.factory) {
            registration.factory();
        }
    }
    // Each protected command got a copy of the constructor's factory.
    EXPECT_EQ(factoryCalls, 4);
}

TEST_F(APluginObject, ForwardsEachCommandToItsOwnHandler)
{
    ON_CALL(*store, GetFileCount).WillByDefault(Return(1));
    ON_CALL(*directories, GetProgramDirectory).WillByDefault(Return(L"/opt/product"));
    Corvisk& corvisk = Plugin();

    // Malformed JSON makes each action handler answer with its own error text.
    const std::vector<std::pair<std::wstring, Values>> table = {
        {L"quarantine.getfilecount", {{L"payload.filecount", L"1"}}},
        {L"quarantine.delete",
         {{L"payload.exceptionid", CorviskLibrary::DeleteFailureExceptionId},
          {L"payload.errormsg", L"Cannot delete the quarantine items"}}},
        {L"quarantine.deleteall",
         {{L"payload.exceptionid", CorviskLibrary::DeleteFailureExceptionId},
          {L"payload.errormsg", L"Cannot delete all of the quarantine items"}}},
        {L"quarantine.rescan", {{L"payload.errormsg", L"Cannot rescan the quarantine items"}}},
        {L"quarantine.restore", {{L"payload.errormsg", L"Cannot restore the quarantine items"}}},
    };
    for (const auto& [name, values] : table) {
        SCOPED_TRACE(testing::PrintToString(name));
        bus->Clear();
        // The file count answers normally despite the broken body, so its row expects a value
        // where the action rows expect error texts.
        corvisk.GetHandler(name)(Doubles::MakeCommand(name, L"{"));
        auto reply = OnlyReply();
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->Values(), values);
    }

    bus->Clear();
    // Tested apart from the table because its reply carries a JSON payload instead of values.
    auto getFiles = Doubles::MakeCommand(L"quarantine.getfiles");
    getFiles->SetValue(L"payload.start", L"1");
    getFiles->SetValue(L"payload.end", L"3");
    corvisk.GetHandler(L"quarantine.getfiles")(getFiles);
    ASSERT_NE(OnlyReply(), nullptr);
    EXPECT_TRUE(OnlyReply()->HasPayload());
    // 3 - 1 = 2 replaces the starting span of 500, which shows that the request reached this very
    // object.
    EXPECT_EQ(corvisk.PageSpan(), 2u);
}

TEST_F(APluginObject, DefaultPasswordProtectionFactoryMakesANewObjectPerCall)
{
    auto first = Corvisk::MakePasswordProtection();
    auto second = Corvisk::MakePasswordProtection();

    // Both objects are alive at this point, so the second cannot have reused the address of the
    // first.
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first, second);
}

TEST_F(APluginObject, UnregistersAnEmptyObserverAndStopsWatchingWhenDestroyedUnstarted)
{
    Plugin();
    // Destroys the plug-in without its ever having been started; the recorded calls outlive it.
    plugin.reset();

    const auto calls = FakeWatch::WatcherCalls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].kind, WatcherCall::Constructed);
    EXPECT_EQ(calls[1].kind, WatcherCall::RemoveObserver);
    // Null because no observer was set up before the start; the removal is made all the same, and
    // before the watching stops.
    EXPECT_EQ(calls[1].observer, nullptr);
    EXPECT_EQ(calls[2].kind, WatcherCall::StopWatching);
    EXPECT_EQ(calls[3].kind, WatcherCall::Destroyed);
}

TEST_F(APluginObject, GetMBPluginMakesIndependentObjects)
{
    auto first = GetMBPlugin(connector);
    auto second = GetMBPlugin(connector);

    EXPECT_NE(first, second);
    EXPECT_EQ(first->PluginId(), L"QuarantinePlugin");
    EXPECT_EQ(first->GetCallbackConnector(), connector);
}

} // namespace
