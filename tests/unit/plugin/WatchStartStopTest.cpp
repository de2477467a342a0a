/*
 * Drives a Corvisk plug-in through Start and Stop against a fake watcher, fake timers and mocked
 * directories, and checks which calls reach the watcher, in which order and with which observer.
 * The fixture fills the DI container with mocks and then builds the plug-in; a test sets the
 * fakes' answers, calls Start or Stop, and reads back what the fakes recorded. The fakes keep
 * their state outside the fixture, so SetUp clears them before each test. Together the tests pin
 * one rule: a Start finds and reuses an observer that is still registered, but replaces one that
 * Stop has unregistered.
 */
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Pelgrin/DiContainer.h"
#include "fakes/Doubles.h"
#include "fakes/FakePlatform.h"
#include "fakes/FakeWatch.h"
#include "plugin/Corvisk.h"
#include "support/CaseName.h"

using FakeWatch::WatcherCall;
using Nimbex::Utilities::DiContainer;
using Nimbex::Utilities::IDirectoryObserver;
using Nimbex::Utilities::IProductDirectories;
using Nimbex::Utilities::IQuarantine;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::NiceMock;
using testing::Return;

namespace {

const std::wstring Folder = L"/var/q";

class APluginBeingStarted : public testing::Test {
protected:
    void SetUp() override
    {
        FakeWatch::Reset();
        FakePlatform::Reset();
        DiContainer::Reset();
        DiContainer::RegisterInstance<IQuarantine>(std::make_shared<NiceMock<Doubles::MockQuarantine>>());
        // An ON_CALL default also answers calls counted by an EXPECT_CALL that names no action, so
        // a test can count the asks while the plug-in still gets Folder.
        ON_CALL(*directories, GetQuarantineDirectory()).WillByDefault(Return(Folder));
        DiContainer::RegisterInstance<IProductDirectories>(directories);
        plugin = std::make_shared<Corvisk>(connector);
    }

    void TearDown() override
    {
        // The plug-in is released first, so that its destructor runs while the registrations are
        // still in the container.
        plugin.reset();
        DiContainer::Reset();
    }

    // The watcher calls made since the plug-in was constructed.
    static std::vector<WatcherCall> CallsAfterConstruction()
    {
        auto calls = FakeWatch::WatcherCalls();
        // Filters by kind and not by position, so the indices used in the tests count only the
        // calls that are left.
        std::erase_if(calls, [](const auto& call) { return call.kind == WatcherCall::Constructed; });
        return calls;
    }

    static std::vector<WatcherCall::Kind> Kinds(const std::vector<WatcherCall>& calls)
    {
        std::vector<WatcherCall::Kind> kinds;
        for (const auto& call : calls) {
            kinds.push_back(call.kind);
        }
        return kinds;
    }

    // Null until a Start has got as far as making an observer. The pointer is meant for comparing:
    // it owns nothing and is valid only while the observer is held elsewhere.
    IDirectoryObserver* Observer() const { return plugin->CurrentQuarantineObserver().get(); }

    std::shared_ptr<NiceMock<Doubles::MockProductDirectories>> directories =
        std::make_shared<NiceMock<Doubles::MockProductDirectories>>();
    std::shared_ptr<Doubles::FakeConnector> connector = std::make_shared<Doubles::FakeConnector>();
    std::shared_ptr<Corvisk> plugin;
};

struct FolderCase {
    // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores
    // and must differ between cases.
    const char* description;
    bool exists;
    bool creatable;
    // The counts fit one ask for the existence check, one for the watch and one more when the
    // folder has to be created: 2 for an existing folder, 3 for a missing one. A failed creation
    // ends at 2, because the watch is not reached.
    int folderAsks;
    std::vector<std::wstring> createAsks;
};

class APluginBeingStartedWithAFolder : public APluginBeingStarted, public testing::WithParamInterface<FolderCase> {};

TEST_P(APluginBeingStartedWithAFolder, MakesSureItExistsThenRegistersAndWatches)
{
    const auto& folderCase = GetParam();
    FakeWatch::SetDirectoryExists(folderCase.exists);
    FakeWatch::SetDirectoryCreateResult(folderCase.creatable);
    EXPECT_CALL(*directories, GetQuarantineDirectory()).Times(folderCase.folderAsks);

    EXPECT_TRUE(plugin->Start());

    EXPECT_THAT(FakeWatch::DirectoryExistsAsks(), ElementsAre(Folder));
    EXPECT_EQ(FakeWatch::DirectoryCreateAsks(), folderCase.createAsks);
    const auto calls = CallsAfterConstruction();
    // An ASSERT, because the indexing below would read past the end of a shorter list.
    ASSERT_THAT(Kinds(calls), ElementsAre(WatcherCall::AddObserver, WatcherCall::StartWatching));
    ASSERT_NE(Observer(), nullptr);
    EXPECT_EQ(calls[0].observer, Observer());
    EXPECT_EQ(calls[1].folder, Folder);
    EXPECT_EQ(calls[1].filter, 17u);
    EXPECT_FALSE(calls[1].watchSubtree);
    // The timer waits for the watcher's OnStarted.
    ASSERT_EQ(FakeWatch::Timers().size(), 1u);
    EXPECT_THAT(FakeWatch::Timers()[0]->Events(), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Folders, APluginBeingStartedWithAFolder,
                         testing::Values(FolderCase{"existing", true, true, 2, {}},
                                         FolderCase{"missing", false, true, 3, {Folder}}),
                         [](const auto& info) { return std::string(info.param.description); });

TEST_F(APluginBeingStarted, RaisesAndChangesNothingWhenTheFolderCannotBeCreated)
{
    FakeWatch::SetDirectoryExists(false);
    FakeWatch::SetDirectoryCreateResult(false);
    EXPECT_CALL(*directories, GetQuarantineDirectory()).Times(2);

    try {
        plugin->Start();
        // Reached only when Start returns normally; without it, a Start that raised nothing would
        // pass this block.
        ADD_FAILURE() << "Start did not raise";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Quarantine directory creating error");
    }

    EXPECT_THAT(CallsAfterConstruction(), IsEmpty());
    EXPECT_EQ(Observer(), nullptr);
    EXPECT_THAT(FakeWatch::Timers(), IsEmpty());

    // The log was empty just above, so both calls found below come from this Stop. It passes a
    // null observer because the failed Start made none.
    EXPECT_TRUE(plugin->Stop());
    const auto calls = CallsAfterConstruction();
    ASSERT_THAT(Kinds(calls), ElementsAre(WatcherCall::RemoveObserver, WatcherCall::StopWatching));
    EXPECT_EQ(calls[0].observer, nullptr);
}

class APluginWhoseWatcherRefuses : public APluginBeingStarted,
                                   public testing::WithParamInterface<IDirectoryObserver::StartReturnCode> {};

// The refusal comes after the observer was added, so a Start that answers false still leaves a
// registration behind. Stop removes that registration, but the plug-in goes on holding the object.
TEST_P(APluginWhoseWatcherRefuses, AnswersFalseAndKeepsTheObserverRegisteredUntilStop)
{
    FakeWatch::SetStartWatchingResult(GetParam());

    EXPECT_FALSE(plugin->Start());
    EXPECT_THAT(FakeWatch::RegisteredObservers(), ElementsAre(Observer()));

    EXPECT_TRUE(plugin->Stop());
    EXPECT_THAT(FakeWatch::RegisteredObservers(), IsEmpty());
    EXPECT_NE(Observer(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Codes, APluginWhoseWatcherRefuses,
                         testing::Values(IDirectoryObserver::ErrRunning, IDirectoryObserver::ErrCreateDirectoryHandle,
                                         IDirectoryObserver::ErrStartWatchThread),
                         [](const auto& info) -> std::string {
                             // The default branch names the third code. A further code added to
                             // the values needs its own case, or two tests would share one name.
                             switch (info.param) {
                             case IDirectoryObserver::ErrRunning:
                                 return "ErrRunning";
                             case IDirectoryObserver::ErrCreateDirectoryHandle:
                                 return "ErrCreateDirectoryHandle";
                             default:
                                 return "ErrStartWatchThread";
                             }
                         });

// Stop makes the same two calls whether or not anything was started, so the removals stand at
// index 0 and 2.
TEST_F(APluginBeingStarted, StopsTheSameWayBeforeAnyStartAndWhenStoppedTwice)
{
    EXPECT_TRUE(plugin->Stop());
    EXPECT_TRUE(plugin->Stop());

    const auto calls = CallsAfterConstruction();
    ASSERT_THAT(Kinds(calls), ElementsAre(WatcherCall::RemoveObserver, WatcherCall::StopWatching,
                                          WatcherCall::RemoveObserver, WatcherCall::StopWatching));
    EXPECT_EQ(calls[0].observer, nullptr);
    EXPECT_EQ(calls[2].observer, nullptr);
}

TEST_F(APluginBeingStarted, UnregistersTheObserverBeforeStoppingTheWatch)
{
    ASSERT_TRUE(plugin->Start());
    IDirectoryObserver* const observer = Observer();

    EXPECT_TRUE(plugin->Stop());

    auto calls = CallsAfterConstruction();
    // Drops the AddObserver and StartWatching made by Start, leaving only what Stop did.
    calls.erase(calls.begin(), calls.begin() + 2);
    ASSERT_THAT(Kinds(calls), ElementsAre(WatcherCall::RemoveObserver, WatcherCall::StopWatching));
    EXPECT_EQ(calls[0].observer, observer);
    // The observer stays held, its timer untouched.
    EXPECT_EQ(Observer(), observer);
    EXPECT_FALSE(FakeWatch::Timers()[0]->IsDestroyed());
}

TEST_F(APluginBeingStarted, ReplacesTheObserverAndItsTimerOnTheNextStart)
{
    ASSERT_TRUE(plugin->Start());
    // A weak pointer, so that the test itself does not keep the old observer alive and expired()
    // can show that it was let go.
    std::weak_ptr<QuarantineObserver> first = plugin->CurrentQuarantineObserver();
    // Called by hand in the watcher's place; this gives the first timer its Start event. The
    // second observer gets no such call, so its timer ends without events.
    first.lock()->OnStarted();
    plugin->Stop();

    ASSERT_TRUE(plugin->Start());

    EXPECT_TRUE(first.expired());
    ASSERT_NE(Observer(), nullptr);
    EXPECT_THAT(FakeWatch::RegisteredObservers(), ElementsAre(Observer()));
    const auto timers = FakeWatch::Timers();
    ASSERT_EQ(timers.size(), 2u);
    EXPECT_THAT(timers[0]->Events(),
                ElementsAre(FakeWatch::Timer::Start, FakeWatch::Timer::Stop, FakeWatch::Timer::Destroyed));
    EXPECT_THAT(timers[1]->Events(), IsEmpty());
}

TEST_F(APluginBeingStarted, RefusesASecondStartWhileWatchingAndKeepsTheObserverAndItsTimer)
{
    ASSERT_TRUE(plugin->Start());
    IDirectoryObserver* const first = Observer();
    plugin->CurrentQuarantineObserver()->OnStarted();
    FakeWatch::SetStartWatchingResult(IDirectoryObserver::ErrRunning);

    EXPECT_FALSE(plugin->Start());

    auto calls = CallsAfterConstruction();
    // Three calls are logged: two from the first Start and one from the second. What remains shows
    // that the second Start asked to watch again without adding an observer.
    calls.erase(calls.begin(), calls.begin() + 2);
    EXPECT_THAT(Kinds(calls), ElementsAre(WatcherCall::StartWatching));
    EXPECT_EQ(Observer(), first);
    EXPECT_THAT(FakeWatch::RegisteredObservers(), ElementsAre(first));
    const auto timers = FakeWatch::Timers();
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_TRUE(timers[0]->IsRunning());
}

TEST_F(APluginBeingStarted, WatchesWithTheSameObserverWhenStartedAgainAfterAFailedStart)
{
    FakeWatch::SetStartWatchingResult(IDirectoryObserver::ErrCreateDirectoryHandle);
    ASSERT_FALSE(plugin->Start());
    IDirectoryObserver* const first = Observer();
    // Lifts the refusal, so the next Start can succeed with the observer left registered by the
    // failed one.
    FakeWatch::SetStartWatchingResult(IDirectoryObserver::ErrSuccess);

    EXPECT_TRUE(plugin->Start());

    EXPECT_EQ(Observer(), first);
    EXPECT_THAT(FakeWatch::RegisteredObservers(), ElementsAre(first));
    // A second observer would have brought a second timer, as it does after a Stop.
    EXPECT_EQ(FakeWatch::Timers().size(), 1u);
}

} // namespace
