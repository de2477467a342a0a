#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Ostrel/Diagnostics.h"
#include "Ostrel/DirectoryObserver.h"
#include "WatchSession.h"
#include "integration/ostrel/Recorder.h"
#include "unit/ostrel/win/WinTestSupport.h"

namespace Diagnostics = Nimbex::Utilities::Diagnostics;
using Nimbex::Utilities::DirectoryObserver;
using Nimbex::Utilities::IDirectoryObserver;
using Nimbex::Utilities::WatchSession;
using OstrelTest::Record;
using OstrelTest::Recorder;
using OstrelWinTest::TempFolder;

namespace {

constexpr unsigned int Names = 1;
constexpr unsigned int Writes = 16;

// The records in order, without the modifications (3) that the system adds
// as it pleases while a file is written.
std::vector<Record> NamesOnly(const std::vector<Record>& records)
{
    std::vector<Record> out;
    std::copy_if(records.begin(), records.end(), std::back_inserter(out),
                 [](const Record& record) { return record.first != 3; });
    return out;
}

bool Contains(const std::vector<Record>& records, const Record& wanted)
{
    return std::find(records.begin(), records.end(), wanted) != records.end();
}

class AWindowsWatcher : public testing::Test {
protected:
    void Start(unsigned int filter)
    {
        watcher.AddObserver(&recorder);
        ASSERT_EQ(watcher.StartWatching(folder.path, filter, false), IDirectoryObserver::ErrSuccess);
        ASSERT_TRUE(recorder.WaitForKind(Recorder::Call::Started));
    }
    // Waits until the records hold `wanted` among their name changes.
    bool WaitForNames(const std::vector<Record>& wanted)
    {
        return recorder.WaitUntil([&](const std::vector<Recorder::Call>& calls) {
            const auto seen = NamesOnly(Recorder::Flatten(calls));
            return std::search(seen.begin(), seen.end(), wanted.begin(), wanted.end()) != seen.end();
        });
    }

    TempFolder folder;
    TempFolder elsewhere;
    Recorder recorder;
    DirectoryObserver watcher;
};

// Real changes of a real folder, made by this process through the system's
// calls, reach the observer with the action codes in their order.
TEST_F(AWindowsWatcher, ReportsCreationsRenamesMovesAndDeletionsWithTheirActionCodes)
{
    Start(Names | Writes);
    const std::wstring a = folder / L"a.qua";
    const std::wstring b = folder / (L"b\U0001F600.qua");
    folder.Write(L"a.qua", "first");
    ASSERT_TRUE(WaitForNames({{1, a}}));
    ASSERT_TRUE(::MoveFileExW(a.c_str(), b.c_str(), 0));
    ASSERT_TRUE(WaitForNames({{1, a}, {4, a}, {5, b}}));
    const std::wstring outside = elsewhere.Write(L"c.qua", "moved in");
    const std::wstring c = folder / L"c.qua";
    ASSERT_TRUE(::MoveFileExW(outside.c_str(), c.c_str(), 0));
    ASSERT_TRUE(::MoveFileExW(b.c_str(), (elsewhere / L"b.qua").c_str(), 0));
    ASSERT_TRUE(::DeleteFileW(c.c_str()));
    EXPECT_TRUE(WaitForNames({{1, a}, {4, a}, {5, b}, {1, c}, {2, b}, {2, c}}))
        << testing::PrintToString(recorder.Records());
    watcher.StopWatching();
    EXPECT_EQ(recorder.Calls().back().kind, Recorder::Call::Stopped);
}

// With subfolders watched too, a folder moved in brings what it holds, which
// the system does not report by itself.
TEST_F(AWindowsWatcher, ReportsChangesBelowSubfoldersWhenAskedToWatchTheTree)
{
    watcher.AddObserver(&recorder);
    ASSERT_EQ(watcher.StartWatching(folder.path, Names, true), IDirectoryObserver::ErrSuccess);
    ASSERT_TRUE(recorder.WaitForKind(Recorder::Call::Started));
    const std::wstring sub = folder / L"sub";
    ASSERT_TRUE(::CreateDirectoryW(sub.c_str(), nullptr));
    folder.Write(L"sub\\a.qua", "a");
    ASSERT_TRUE(WaitForNames({{1, sub}, {1, sub + L"\\a.qua"}})) << testing::PrintToString(recorder.Records());

    const std::wstring outside = elsewhere / L"tree";
    ASSERT_TRUE(::CreateDirectoryW(outside.c_str(), nullptr));
    elsewhere.Write(L"tree\\x.qua", "x");
    const std::wstring tree = folder / L"tree";
    ASSERT_TRUE(::MoveFileExW(outside.c_str(), tree.c_str(), 0));
    EXPECT_TRUE(WaitForNames({{1, tree}, {1, tree + L"\\x.qua"}})) << testing::PrintToString(recorder.Records());
}

TEST_F(AWindowsWatcher, ReportsWritesOnlyWhenTheFilterAsksForThem)
{
    const std::wstring file = folder.Write(L"item.qua", "before");
    Start(Writes);
    OstrelWinTest::WriteFile(file, "after the start");
    ASSERT_TRUE(recorder.WaitForRecordOf(file));
    const auto records = recorder.Records();
    EXPECT_TRUE(std::all_of(records.begin(), records.end(), [](const Record& r) { return r.first == 3; }))
        << testing::PrintToString(records);
    watcher.StopWatching();

    Recorder namesOnly;
    DirectoryObserver second;
    second.AddObserver(&namesOnly);
    ASSERT_EQ(second.StartWatching(folder.path, Names, false), IDirectoryObserver::ErrSuccess);
    OstrelWinTest::WriteFile(file, "written again");
    folder.Write(L"marker.qua", "x");
    ASSERT_TRUE(namesOnly.WaitForRecordOf(folder / L"marker.qua"));
    EXPECT_FALSE(Contains(namesOnly.Records(), {3, file})) << testing::PrintToString(namesOnly.Records());
}

TEST_F(AWindowsWatcher, RefusesAFolderItCannotWatchAndSaysWhy)
{
    watcher.AddObserver(&recorder);
    const std::wstring file = folder.Write(L"file", "x");
    for (const std::wstring& path : {folder / L"missing", file, std::wstring()}) {
        SCOPED_TRACE(testing::PrintToString(path));
        EXPECT_EQ(watcher.StartWatching(path, Names, false), IDirectoryObserver::ErrCreateDirectoryHandle);
    }
    const auto calls = recorder.Calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].code, static_cast<unsigned int>(ERROR_FILE_NOT_FOUND))
        << testing::PrintToString(calls[0].message);
    EXPECT_EQ(calls[1].code, static_cast<unsigned int>(ERROR_DIRECTORY));
    EXPECT_NE(calls[0].message.find(folder / L"missing"), std::wstring::npos);
}

// The watch holds the folder open with every share mode, so the folder may
// go; the watch then ends by itself.
TEST_F(AWindowsWatcher, EndsWithAnErrorWhenTheWatchedFolderIsDeleted)
{
    if (OstrelWinTest::RunsUnderWine()) {
        GTEST_SKIP() << "Wine completes no pending read when the watched folder is deleted, and shows the folder "
                        "until the watch's own handle closes";
    }
    TempFolder parent;
    const std::wstring watched = parent / L"watched";
    ASSERT_TRUE(::CreateDirectoryW(watched.c_str(), nullptr));
    watcher.AddObserver(&recorder);
    ASSERT_EQ(watcher.StartWatching(watched, Names, false), IDirectoryObserver::ErrSuccess);
    ASSERT_TRUE(recorder.WaitForKind(Recorder::Call::Started));
    ASSERT_TRUE(::RemoveDirectoryW(watched.c_str()));
    ASSERT_TRUE(recorder.WaitForKind(Recorder::Call::Stopped));
    const auto calls = recorder.Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2].kind, Recorder::Call::Error);
    EXPECT_EQ(calls[calls.size() - 2].error, IDirectoryObserver::ErrInternal);
}

// The session stepped by hand: what the system reports in one read, and an
// overflowed read, which lists the folder again.
class AWindowsWatchSession : public testing::Test {
protected:
    std::unique_ptr<WatchSession> Open(unsigned int filter, std::size_t buffer = WatchSession::DefaultBufferBytes)
    {
        WatchSession::OpenError error;
        auto session = WatchSession::Open(folder.path, filter, false, error, buffer);
        EXPECT_NE(session, nullptr) << testing::PrintToString(error.message);
        return session;
    }
    static std::vector<Record> Flatten(const WatchSession::Records& records)
    {
        std::vector<Record> out;
        for (const auto& record : records) {
            out.emplace_back(record.action, record.path);
        }
        return out;
    }
    std::wstring In(const std::wstring& name) const { return folder / name; }

    TempFolder folder;
};

TEST_F(AWindowsWatchSession, MapsTheSystemsRecordsOntoTheObserversRecords)
{
    folder.Write(L"known.qua", "k");
    struct Case {
        const char* what;
        unsigned int filter;
        std::vector<WatchSession::Change> read;
        std::vector<Record> expected;
    };
    const Case cases[] = {
        {"a rename within one read",
         Names,
         {{4, L"known.qua"}, {5, L"new.qua"}},
         {{4, In(L"known.qua")}, {5, In(L"new.qua")}}},
        {"an old name alone is a move out", Names, {{4, L"known.qua"}}, {{2, In(L"known.qua")}}},
        {"a new name alone is a move in", Names, {{5, L"in.qua"}}, {{1, In(L"in.qua")}}},
        {"an addition of a known name is not reported again",
         Names,
         {{1, L"KNOWN.qua"}, {1, L"n.qua"}},
         {{1, In(L"n.qua")}}},
        {"a removal and a modification",
         Names | Writes,
         {{3, L"known.qua"}, {2, L"known.qua"}},
         {{3, In(L"known.qua")}, {2, In(L"known.qua")}}},
        {"modifications only when asked for", Names, {{3, L"known.qua"}, {2, L"known.qua"}}, {{2, In(L"known.qua")}}},
        {"names only when asked for", Writes, {{1, L"x.qua"}, {3, L"x.qua"}}, {{3, In(L"x.qua")}}},
        {"unknown actions and empty names are skipped", Names, {{9, L"x.qua"}, {1, L""}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto session = Open(c.filter);
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(Flatten(session->Map(c.read)), c.expected);
    }
}

// A read whose buffer cannot hold the changes comes back empty; the
// session then lists the folder and reports the difference to what it knew.
TEST_F(AWindowsWatchSession, ListsTheFolderAgainWhenTheSystemsBufferOverflowed)
{
    folder.Write(L"gone.qua", "g");
    auto session = Open(Names, 64);
    ASSERT_NE(session, nullptr);
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::vector<std::wstring> logged;
    Diagnostics::SetSink([&](int, const std::wstring& text) {
        std::lock_guard lock(mutex);
        logged.push_back(text);
    });
    ASSERT_TRUE(::DeleteFileW(In(L"gone.qua").c_str()));
    std::set<Record> expected = {{2, In(L"gone.qua")}};
    for (int i = 0; i < 20; ++i) {
        const std::wstring name = L"item-with-a-long-name-" + std::to_wstring(i) + L".qua";
        folder.Write(name, "x");
        expected.emplace(1, In(name));
    }
    // The steps wait for the system without a limit; this ends them if the
    // records never come.
    WatchSession::StopSignal stop;
    std::thread guard([&] {
        std::unique_lock lock(mutex);
        finished.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
        stop.Signal();
    });
    std::set<Record> delivered;
    while (!std::includes(delivered.begin(), delivered.end(), expected.begin(), expected.end()) &&
           session->Step(stop, [&](const WatchSession::Records& records) {
               for (const auto& record : Flatten(records)) {
                   delivered.insert(record);
               }
           }) == WatchSession::Outcome::Delivered) {
    }
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    finished.notify_all();
    guard.join();
    Diagnostics::SetSink({});
    EXPECT_EQ(delivered, expected);
    ASSERT_FALSE(logged.empty());
    EXPECT_NE(logged[0].find(L"overflowed"), std::wstring::npos) << testing::PrintToString(logged[0]);
}

} // namespace
