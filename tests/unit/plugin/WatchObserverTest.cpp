/*
 * Checks how QuarantineObserver turns directory records into store calls, bus events and log
 * lines, with fakes in place of the lock test, the sleeps, the timer, the store and the connector.
 * A test hands records to OnNotify, then calls RunPump, which runs the timer's action and so moves
 * the queued records into the store. The store is looked up during that run, so UseStore has to
 * come before RunPump but may follow OnNotify. FakeWatch and DiContainer keep state beyond one
 * test, which is why the fixture resets them. The parameterized suites hold their expectations in
 * case tables, and the plain tests cover sequences of several steps.
 */
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Pelgrin/DiContainer.h"
#include "fakes/Doubles.h"
#include "fakes/FakeWatch.h"
#include "support/CaseName.h"
#include "watch/QuarantineObserver.h"

using namespace std::chrono_literals;
using Doubles::FakeConnector;
using Nimbex::Utilities::DiContainer;
using Nimbex::Utilities::IDirectoryObserver;
using Nimbex::Utilities::IQuarantine;
using testing::_;
using testing::ElementsAre;
using testing::IsEmpty;
using testing::NiceMock;

namespace {

using Record = IDirectoryObserver::NotifyParam;

// A record of the folder "/q"; the store names the item "item-<name>", so
// that a test sees which of the two paths reached the store.
Record MakeRecord(std::int32_t action, const std::wstring& name)
{
    return Record{action, L"/q/" + name, L"item-" + name};
}

// One store call as the pump made it.
struct StoreCall {
    std::string operation;
    std::vector<std::wstring> names;
    // ElementsAre and EXPECT_EQ compare whole calls through this, so the operation, the names and
    // the order of the names must all match.
    bool operator==(const StoreCall&) const = default;
};

// Lets GoogleTest print a call in a failure message, for example "AddFiles( item-a.qua )". Each
// wide character is narrowed on its own, which gives the right text just for ASCII names such as
// the ones used here.
std::ostream& operator<<(std::ostream& out, const StoreCall& call)
{
    out << call.operation << "(";
    for (const auto& name : call.names) {
        out << " " << std::string(name.begin(), name.end());
    }
    return out << " )";
}

// Builds the expected call for one record. The list has a single name because the pump makes a
// separate store call for each record instead of batching them.
StoreCall Added(const std::wstring& name)
{
    return {"AddFiles", {L"item-" + name}};
}

StoreCall Removed(const std::wstring& name)
{
    return {"RemoveFiles", {L"item-" + name}};
}

class AQuarantineObserver : public testing::Test {
protected:
    void SetUp() override
    {
        // The reset has to precede the observer, whose constructor creates the timer: resetting
        // afterwards would drop the record that Timer() looks up.
        FakeWatch::Reset();
        DiContainer::Reset();
        observer = std::make_unique<QuarantineObserver>(connector);
    }

    void TearDown() override
    {
        // The observer goes first, while a registered store is still in the container. In a test
        // that has already destroyed its observer this line does nothing.
        observer.reset();
        DiContainer::Reset();
    }

    // Registers a store that records its calls and raises a run-time error
    // for the item names in failing.
    void UseStore(std::vector<std::wstring> failing = {})
    {
        // NiceMock keeps GoogleMock quiet about calls without an expectation. The tests judge the
        // calls by storeCalls, so the mock needs default actions and no EXPECT_CALL.
        auto store = std::make_shared<NiceMock<Doubles::MockQuarantine>>();
        // Both default actions keep a copy of this lambda, and the container keeps the store after
        // UseStore returns. The failing list is therefore captured by value, while the fixture is
        // captured by pointer and has to outlive the store's last call.
        auto record = [this, failing](const char* operation, const IQuarantine::NameList& names) {
            // Recorded before the failure check, so a call that raises still appears in
            // storeCalls. The list shows what the pump attempted, not what succeeded.
            storeCalls.push_back({operation, names});
            for (const auto& name : names) {
                if (std::find(failing.begin(), failing.end(), name) != failing.end()) {
                    throw std::runtime_error("store failure");
                }
            }
            return true;
        };
        ON_CALL(*store, AddFiles(_)).WillByDefault([record](const auto& names) { return record("AddFiles", names); });
        ON_CALL(*store, RemoveFiles(_)).WillByDefault([record](const auto& names) {
            return record("RemoveFiles", names);
        });
        DiContainer::RegisterInstance<IQuarantine>(store);
    }

    // The observer's timer, as the fake recorded it.
    std::shared_ptr<FakeWatch::Timer> Timer() const
    {
        // The newest timer is the observer's, since SetUp clears the earlier ones and then builds
        // one observer. The shared pointer lets a test read the timer's events even after the
        // observer is gone.
        const auto timers = FakeWatch::Timers();
        return timers.empty() ? nullptr : timers.back();
    }

    // One run of the pump, through the action the observer gave its timer.
    void RunPump() const { ASSERT_TRUE(Timer()->Run()); }

    std::vector<std::shared_ptr<Doubles::FakeMessage>> Events() const { return connector->Bus()->SentEvents(); }

    std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
    std::unique_ptr<QuarantineObserver> observer;
    std::vector<StoreCall> storeCalls;
};

// ---- OnNotify --------------------------------------------------------------

TEST_F(AQuarantineObserver, QueuesOnlyTheQuaFileOfAMixedBatch)
{
    UseStore();
    // Three records go in and one may come out: "b.txt" has the wrong extension and the last
    // record has an empty path.
    observer->OnNotify({MakeRecord(1, L"a.qua"), MakeRecord(1, L"b.txt"), Record{1, L"", L"item-empty"}});
    RunPump();

    EXPECT_THAT(storeCalls, ElementsAre(Added(L"a.qua")));
    // The same path appears twice because a free file is tested once in the polling and once more
    // at the end. The two dropped records leave no path here, so they were rejected before any
    // lock test.
    EXPECT_THAT(FakeWatch::IsLockedPaths(), ElementsAre(L"/q/a.qua", L"/q/a.qua"));
}

class AQuarantineObserverGivenAName : public AQuarantineObserver,
                                      public testing::WithParamInterface<std::pair<const wchar_t*, bool>> {};

TEST_P(AQuarantineObserverGivenAName, KeepsOnlyTheExactLowerCaseExtension)
{
    const auto [name, kept] = GetParam();
    UseStore();
    observer->OnNotify({MakeRecord(1, name)});
    RunPump();

    if (kept) {
        EXPECT_THAT(storeCalls, ElementsAre(Added(name)));
    } else {
        EXPECT_THAT(storeCalls, IsEmpty());
        // A dropped name costs the watcher's thread no lock test.
        EXPECT_EQ(FakeWatch::IsLockedCalls(), 0);
    }
}

// The comparison is case-sensitive and looks at the end of the name: "a.qua.tmp" contains the
// extension but does not end with it, and "qua" lacks the dot.
INSTANTIATE_TEST_SUITE_P(Names, AQuarantineObserverGivenAName,
                         testing::Values(std::pair{L"a.qua", true}, std::pair{L".hidden.qua", true},
                                         std::pair{L"a.qua.tmp", false}, std::pair{L"a.QUA", false},
                                         std::pair{L"a.Qua", false}, std::pair{L"a.qu", false},
                                         std::pair{L"qua", false}),
                         [](const auto& info) {
                             const std::wstring name = info.param.first; // ASCII
                             // GoogleTest accepts just letters, digits and underscores in a case
                             // name, so the dots cannot stay. The suffix also shows the expected
                             // outcome in the test's name.
                             return TestSupport::CaseName(std::string(name.begin(), name.end())) +
                                    (info.param.second ? "Kept" : "Dropped");
                         });

struct LockCase {
    const char* description;
    FakeWatch::LockScript script;
    // Counts the polls plus the final test that follows them, so even a file that is free at once
    // costs two.
    int lockTests;
    int sleeps;
    bool queued;
};

class AQuarantineObserverMeetingALock : public AQuarantineObserver, public testing::WithParamInterface<LockCase> {};

TEST_P(AQuarantineObserverMeetingALock, PollsEveryFiftyMillisecondsForAtMostHalfASecond)
{
    const auto& lockCase = GetParam();
    UseStore();
    FakeWatch::SetLockScript(lockCase.script);

    observer->OnNotify({MakeRecord(1, L"a.qua")});
    RunPump();

    EXPECT_EQ(FakeWatch::IsLockedCalls(), lockCase.lockTests);
    // The parentheses build a vector of that many 50 ms entries, so both the number of sleeps and
    // the length of each one are checked.
    EXPECT_EQ(FakeWatch::Sleeps(), std::vector<std::chrono::milliseconds>(lockCase.sleeps, 50ms));
    EXPECT_EQ(storeCalls.size(), lockCase.queued ? 1u : 0u);
    // Holds for the file that stays locked as well: its record is dropped without a log line.
    EXPECT_THAT(connector->Lines(), IsEmpty());
}

// LockedForCalls(n) reports a lock for the first n tests. With n = 3, tests 1 to 3 are each
// followed by a sleep, test 4 finds the file free and test 5 confirms it: 5 tests, 3 sleeps. With
// n = 11, eleven polls fail around 10 sleeps, which use up 10 x 50 = 500 ms, and the twelfth test
// alone decides that the record is kept.
INSTANTIATE_TEST_SUITE_P(Locks, AQuarantineObserverMeetingALock,
                         testing::Values(LockCase{"free", FakeWatch::LockedForCalls(0), 2, 0, true},
                                         LockCase{"freed after one poll", FakeWatch::LockedForCalls(1), 3, 1, true},
                                         // Free at the third poll, 150 ms in.
                                         LockCase{"freed after three polls", FakeWatch::LockedForCalls(3), 5, 3, true},
                                         // Freed just for the last test after the budget is spent.
                                         LockCase{"freed for the final test", FakeWatch::LockedForCalls(11), 12, 10,
                                                  true},
                                         LockCase{"locked throughout", FakeWatch::AlwaysLocked(), 12, 10, false}),
                         [](const auto& info) {
                             std::string name = info.param.description;
                             std::erase(name, ' ');
                             return name;
                         });

TEST_F(AQuarantineObserver, QueuesRemovalsAndRenamesThroughTheSameLockTest)
{
    // A removed file no longer exists, and so is never locked.
    UseStore();
    observer->OnNotify({MakeRecord(2, L"gone.qua"), MakeRecord(4, L"old.qua"), MakeRecord(5, L"new.qua")});
    RunPump();

    // A rename arrives as two records: action 4 removes the old name and action 5 adds the new
    // one. The store sees them in the order in which they were queued.
    EXPECT_THAT(storeCalls, ElementsAre(Removed(L"gone.qua"), Removed(L"old.qua"), Added(L"new.qua")));
    // Three records with two tests each; removals are not exempt.
    EXPECT_EQ(FakeWatch::IsLockedCalls(), 6);
}

// ---- OnError, OnStarted, OnStopped -----------------------------------------

struct ErrorCase {
    int errorId;
    unsigned int code;
    const wchar_t* message;
    // The complete expected text, so a change to the wording or spacing of the log line has to be
    // repeated in the table.
    const wchar_t* line; // nullptr: nothing logged
};

class AQuarantineObserverGivenAnError : public AQuarantineObserver, public testing::WithParamInterface<ErrorCase> {};

TEST_P(AQuarantineObserverGivenAnError, LogsOneErrorLineExceptForReadChanges)
{
    const auto& errorCase = GetParam();
    // The cast lets a case pass a number without a name, such as 7, for which the log line leaves
    // the ErrorId text empty.
    observer->OnError(static_cast<IDirectoryObserver::StartReturnCode>(errorCase.errorId), errorCase.code,
                      errorCase.message);

    if (errorCase.line == nullptr) {
        EXPECT_THAT(connector->Lines(), IsEmpty());
    } else {
        EXPECT_THAT(connector->Lines(), ElementsAre(FakeConnector::Line{4, errorCase.line}));
    }
    // An error neither starts nor stops the timer; that is left to OnStarted and OnStopped.
    EXPECT_THAT(Timer()->Events(), IsEmpty());
}

// Code 4294967295 is the largest 32-bit unsigned value and must not be logged as -1. Id 3 is the
// read-changes error, which stays silent. Id 0 is logged although its name says success.
INSTANTIATE_TEST_SUITE_P(
    Errors, AQuarantineObserverGivenAnError,
    testing::Values(
        ErrorCase{1, 5, L"x",
                  L"Directory watching error. ErrorId: ErrCreateDirectoryHandle Additional error code: 5 Message: x"},
        ErrorCase{0, 0, L"m", L"Directory watching error. ErrorId: ErrSuccess Additional error code: 0 Message: m"},
        ErrorCase{2, 1, L"",
                  L"Directory watching error. ErrorId: ErrStartWatchThread Additional error code: 1 Message: "},
        ErrorCase{4, 2, L"w", L"Directory watching error. ErrorId: ErrWaiting Additional error code: 2 Message: w"},
        ErrorCase{5, 4294967295u, L"folder removed",
                  L"Directory watching error. ErrorId: ErrInternal Additional error code: 4294967295 Message: folder "
                  L"removed"},
        ErrorCase{6, 0, L"r", L"Directory watching error. ErrorId: ErrRunning Additional error code: 0 Message: r"},
        ErrorCase{7, 0, L"", L"Directory watching error. ErrorId:  Additional error code: 0 Message: "},
        ErrorCase{3, 9, L"read failed", nullptr}),
    [](const auto& info) {
        return "Id" + std::to_string(info.param.errorId) + "Code" + std::to_string(info.param.code);
    });

TEST_F(AQuarantineObserver, StartsAndStopsItsTimerWithTheWatch)
{
    // The timer exists as soon as the observer is built, but it stays idle until OnStarted.
    const auto timer = Timer();
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->Interval(), 2000u);
    EXPECT_FALSE(timer->IsRunning());

    observer->OnStarted();
    EXPECT_TRUE(timer->IsRunning());
    observer->OnStopped();
    EXPECT_FALSE(timer->IsRunning());

    EXPECT_THAT(connector->Lines(), ElementsAre(FakeConnector::Line{2, L"Started the quarantine directory observer"},
                                                FakeConnector::Line{2, L"Stopped the quarantine directory observer"}));
}

TEST_F(AQuarantineObserver, StopsItsTimerAndDiscardsTheQueueWhenDestroyed)
{
    UseStore();
    observer->OnStarted();
    observer->OnNotify({MakeRecord(1, L"a.qua")});
    const auto timer = Timer();

    observer.reset();

    // Stop has to come before Destroyed, so that the timer is no longer running when it goes away.
    // The queued record is not flushed on the way out, as the empty storeCalls shows.
    EXPECT_THAT(timer->Events(),
                ElementsAre(FakeWatch::Timer::Start, FakeWatch::Timer::Stop, FakeWatch::Timer::Destroyed));
    EXPECT_THAT(storeCalls, IsEmpty());
}

// ---- The pump ----------------------------------------------------------------

struct PumpCase {
    const char* description;
    std::vector<Record> queued;
    std::vector<std::wstring> failing; // item names whose store call raises
    // With false no store is registered, and a lookup would then raise std::logic_error, as the
    // last pump test shows. Such a case therefore also proves that the run did not ask for a
    // store.
    bool needsStore;                   // false: the run must look nothing up
    // Includes the calls that raise, since the mock records them first.
    std::vector<StoreCall> calls;
    size_t events;
};

class APumpRun : public AQuarantineObserver, public testing::WithParamInterface<PumpCase> {};

TEST_P(APumpRun, AppliesEachRecordAloneAndSendsAtMostOneEvent)
{
    const auto& pumpCase = GetParam();
    if (pumpCase.needsStore) {
        UseStore(pumpCase.failing);
    }
    observer->OnNotify(pumpCase.queued);

    RunPump();
    EXPECT_THAT(storeCalls, testing::ElementsAreArray(pumpCase.calls));
    const auto events = Events();
    // Fatal, because the checks below read events[0] and describe a single event.
    ASSERT_EQ(events.size(), pumpCase.events);
    if (!events.empty()) {
        EXPECT_EQ(events[0]->GetName(), L"service.quarantine");
        EXPECT_FALSE(events[0]->HasPayload());
        EXPECT_THAT(events[0]->Values(),
                    ElementsAre(std::pair<std::wstring, std::wstring>{L"payload.outofsync", L"not important"}));
    }

    // Nothing is left over or retried.
    storeCalls.clear();
    // A record leaves the queue even when its store call raised, so the second run finds nothing.
    // Events are not cleared in between, hence the unchanged total.
    RunPump();
    EXPECT_THAT(storeCalls, IsEmpty());
    EXPECT_EQ(Events().size(), pumpCase.events);
}

// Holds the pump tests that need several runs or a failing dependency and so do not fit into a
// PumpCase row.
class AChangePump : public AQuarantineObserver {};

// An event follows when at least one addition succeeded. Two removals give 0 events and a lone
// failing addition gives 0, but an addition followed by a failing one still gives 1. A failing
// record does not keep the later ones from being applied.
INSTANTIATE_TEST_SUITE_P(
    Queues, APumpRun,
    testing::Values(PumpCase{"empty", {}, {}, false, {}, 0},
                    PumpCase{"only removals",
                             {MakeRecord(2, L"a.qua"), MakeRecord(2, L"b.qua")},
                             {},
                             true,
                             {Removed(L"a.qua"), Removed(L"b.qua")},
                             0},
                    PumpCase{"only modifications and unknown actions",
                             {MakeRecord(3, L"a.qua"), MakeRecord(0, L"b.qua"), MakeRecord(6, L"c.qua")},
                             {},
                             false,
                             {},
                             0},
                    PumpCase{"one addition", {MakeRecord(1, L"a.qua")}, {}, true, {Added(L"a.qua")}, 1},
                    PumpCase{"a rename pair",
                             {MakeRecord(4, L"old.qua"), MakeRecord(5, L"new.qua")},
                             {},
                             true,
                             {Removed(L"old.qua"), Added(L"new.qua")},
                             1},
                    PumpCase{
                        "a failing addition", {MakeRecord(1, L"a.qua")}, {L"item-a.qua"}, true, {Added(L"a.qua")}, 0},
                    PumpCase{"an addition then a failing one",
                             {MakeRecord(1, L"a.qua"), MakeRecord(1, L"b.qua")},
                             {L"item-b.qua"},
                             true,
                             {Added(L"a.qua"), Added(L"b.qua")},
                             1},
                    PumpCase{"a failing removal among additions",
                             {MakeRecord(2, L"a.qua"), MakeRecord(1, L"b.qua")},
                             {L"item-a.qua"},
                             true,
                             {Removed(L"a.qua"), Added(L"b.qua")},
                             1}),
    [](const auto& info) {
        std::string name = info.param.description;
        std::erase(name, ' ');
        return name;
    });

TEST_F(AChangePump, AppliesAtMostOneThousandAdditionsPerRun)
{
    UseStore();
    std::vector<Record> burst;
    for (int i = 0; i < 1500; ++i) {
        burst.push_back(MakeRecord(1, std::to_wstring(i) + L".qua"));
    }
    // Removals do not count towards the limit.
    burst.insert(burst.begin() + 10, MakeRecord(2, L"r.qua"));
    observer->OnNotify(burst);

    RunPump();
    // The removal sits between "9.qua" and "10.qua", so the first run makes 1000 additions plus 1
    // removal, and its last addition is number 999. The second run takes the remaining 500, which
    // makes 1501 calls, and its first call is at index 1001.
    ASSERT_EQ(storeCalls.size(), 1001u);
    EXPECT_EQ(storeCalls.back(), Added(L"999.qua"));
    EXPECT_EQ(Events().size(), 1u);

    RunPump();
    ASSERT_EQ(storeCalls.size(), 1501u);
    EXPECT_EQ(storeCalls[1001], Added(L"1000.qua"));
    EXPECT_EQ(storeCalls.back(), Added(L"1499.qua"));
    EXPECT_EQ(Events().size(), 2u);

    RunPump();
    EXPECT_EQ(storeCalls.size(), 1501u);
    EXPECT_EQ(Events().size(), 2u);
}

TEST_F(AChangePump, SendsTheNextEventNormallyAfterTheBusFailed)
{
    UseStore();
    // Makes the first run fail at creating its event, after the store call for "a.qua" has already
    // been made.
    connector->Bus()->FailCreateEvent(1);
    observer->OnNotify({MakeRecord(1, L"a.qua")});
    RunPump();
    EXPECT_THAT(Events(), IsEmpty());

    observer->OnNotify({MakeRecord(1, L"b.qua")});
    RunPump();
    // One event, not two: the lost one is not sent later, and "a.qua" is not applied a second
    // time.
    EXPECT_EQ(Events().size(), 1u);
    EXPECT_THAT(storeCalls, ElementsAre(Added(L"a.qua"), Added(L"b.qua")));
}

TEST_F(AChangePump, LetsAMissingStoreLeaveAndKeepsTheRecordsNotYetTaken)
{
    observer->OnNotify({MakeRecord(1, L"a.qua"), MakeRecord(1, L"b.qua")});
    // Called directly instead of through the timer, so that the exception is observed where it
    // leaves the observer.
    EXPECT_THROW(observer->ProcessNotifications(), std::logic_error);
    EXPECT_THAT(Events(), IsEmpty());

    UseStore();
    RunPump();
    // "a.qua" was already taken off the queue when the lookup failed, so it is lost; "b.qua" was
    // still queued and is applied by the next run.
    EXPECT_THAT(storeCalls, ElementsAre(Added(L"b.qua")));
}

} // namespace
