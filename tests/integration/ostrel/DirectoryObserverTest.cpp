#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "Ostrel/DirectoryObserver.h"
#include "Ostrel/File.h"
#include "integration/ostrel/Recorder.h"
#include "support/Eventually.h"
#include "unit/ostrel/LockHolder.h"
#include "unit/ostrel/TempFolder.h"

using Nimbex::Utilities::DirectoryObserver;
using Nimbex::Utilities::File;
using Nimbex::Utilities::IDirectoryObserver;
using OstrelTest::LockHolder;
using OstrelTest::LockKind;
using OstrelTest::Record;
using OstrelTest::Recorder;
using OstrelTest::TempFolder;
using OstrelTest::Wide;
using Call = Recorder::Call;

namespace {

// Filter bits for StartWatching. In the cases below bit 1 lets creations, deletions and renames
// through and bit 16 finished writes; Both is 17.
constexpr unsigned int FileNames = 1;
constexpr unsigned int LastWrite = 16;
constexpr unsigned int Both = FileNames | LastWrite;

// A fatal assertion returns only from the function it stands in, so after a failed command the
// calling test still runs on.
void Shell(const std::string& command)
{
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A real watcher on a fresh folder, with one recording observer.
class AWatchedFolder : public testing::Test {
protected:
    // Registered before any start, so the recorder also gets OnStarted and the errors of refused
    // starts.
    AWatchedFolder() { watcher.AddObserver(&recorder); }

    // Returns once OnStarted has been recorded, so the folder is not changed before the watch has
    // reported itself running.
    void Start(unsigned int filter, bool subtree = false)
    {
        ASSERT_EQ(watcher.StartWatching(folder.Wide(), filter, subtree), IDirectoryObserver::ErrSuccess);
        ASSERT_TRUE(recorder.WaitForKind(Call::Started));
    }
    // Records are compared by their whole path, so expected names are turned into the same wide
    // form.
    std::wstring In(const std::string& name) const { return Wide(folder / name); }
    // What arrived before a new sentinel file written now: all that earlier
    // actions caused, without a fixed wait. The sentinel is written, so it
    // shows under either filter bit.
    std::vector<Record> RecordsBeforeSentinel(const std::string& sentinel = "sentinel")
    {
        // The name must be new to the test. A record left from an earlier use would satisfy the
        // wait at once and end the loop below too early.
        folder.Write(sentinel, "s");
        EXPECT_TRUE(recorder.WaitForRecordOf(In(sentinel)));
        std::vector<Record> before;
        // Goes through everything since the recorder was made, so earlier sentinels stay in the
        // result. Stopping at the first match also cuts off the write record that a sentinel gets
        // under LastWrite.
        for (const auto& record : recorder.Records()) {
            if (record.second == In(sentinel)) {
                break;
            }
            before.push_back(record);
        }
        return before;
    }

    // Members are destroyed in reverse order, so the watcher is gone before the folders are.
    TempFolder folder;
    TempFolder outside;
    Recorder recorder; // outlives the watcher, which reports OnStopped as it goes
    DirectoryObserver watcher;
};

// One shell command and the exact list of records it must cause.
struct ShellCase {
    // Also becomes the end of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* what;
    unsigned int filter;
    bool fileBefore;     // a.qua exists before watching starts
    const char* command; // $IN is the watched folder, $OUT another one holding new.qua
    // Action and bare name. In the table 1 is a name that appeared, 2 one that went, 3 a finished
    // write, and 4 and 5 are the old and the new name of a rename.
    std::vector<std::pair<int, const char*>> expected;
};

// GoogleTest finds this overload through the argument's namespace and prints the short name
// instead of the raw bytes of the struct.
void PrintTo(const ShellCase& c, std::ostream* out)
{
    *out << c.what;
}

// Each case gets a fresh fixture, so files left by one command cannot affect the next.
class AWatchedFolderUnderShellCommands : public AWatchedFolder, public testing::WithParamInterface<ShellCase> {};

// The whole list is compared, so a surplus record fails a case just as a missing or misplaced one
// does.
TEST_P(AWatchedFolderUnderShellCommands, ReportsEachChangeWithTheFilesAbsolutePath)
{
    const ShellCase& c = GetParam();
    // Both files are prepared where the watch cannot report them: new.qua in another folder, a.qua
    // before the start.
    outside.Write("new.qua", "new content");
    if (c.fileBefore) {
        folder.Write("a.qua", "old content");
    }
    Start(c.filter);
    // The shell sets both variables first and then expands them in the case's text. The cases use
    // them unquoted, so the folder paths must hold no blanks or wildcard characters.
    Shell("IN='" + folder.path + "' OUT='" + outside.path + "'; " + c.command);
    std::vector<Record> expected;
    // The table can hold only bare names, because the folder's path is not known before the
    // fixture exists.
    for (const auto& [action, name] : c.expected) {
        expected.emplace_back(action, In(name));
    }
    EXPECT_EQ(RecordsBeforeSentinel(), expected);
}

// A move across the folder's border shows only one half of a rename, so it counts as a creation or
// a deletion. Moving over an existing a.qua gives a single 1, with no 2 for the file it replaces.
// Links bring no 3 even under Both, as nothing is written through them in the folder. Without the
// subtree flag, d is reported but d/x.qua is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, AWatchedFolderUnderShellCommands,
    testing::Values(ShellCase{"cp", FileNames, false, "cp $OUT/new.qua $IN/a.qua", {{1, "a.qua"}}},
                    ShellCase{"cpWithWrites", Both, false, "cp $OUT/new.qua $IN/a.qua", {{1, "a.qua"}, {3, "a.qua"}}},
                    ShellCase{"cpWritesOnly", LastWrite, false, "cp $OUT/new.qua $IN/a.qua", {{3, "a.qua"}}},
                    ShellCase{"mvInside", Both, true, "mv $IN/a.qua $IN/b.qua", {{4, "a.qua"}, {5, "b.qua"}}},
                    ShellCase{"mvOut", Both, true, "mv $IN/a.qua $OUT/gone.qua", {{2, "a.qua"}}},
                    ShellCase{"mvIn", Both, false, "mv $OUT/new.qua $IN/a.qua", {{1, "a.qua"}}},
                    ShellCase{"hardLink", Both, false, "ln $OUT/new.qua $IN/a.qua", {{1, "a.qua"}}},
                    ShellCase{"symbolicLink", Both, false, "ln -s $OUT/new.qua $IN/a.qua", {{1, "a.qua"}}},
                    ShellCase{"mvOverExisting", Both, true, "mv $OUT/new.qua $IN/a.qua", {{1, "a.qua"}}},
                    ShellCase{"rm", Both, true, "rm $IN/a.qua", {{2, "a.qua"}}},
                    ShellCase{"append", Both, true, "echo more >> $IN/a.qua", {{3, "a.qua"}}},
                    ShellCase{"appendNamesOnly", FileNames, true, "echo more >> $IN/a.qua", {}},
                    ShellCase{
                        "mkdirAndFileBelow", Both, false, "mkdir $IN/d && cp $OUT/new.qua $IN/d/x.qua", {{1, "d"}}}),
    [](const testing::TestParamInfo<ShellCase>& info) { return std::string(info.param.what); });

// A file written in place (as cp writes it) is reported only once it is
// closed, so that nobody reads it half written; one deleted before its close
// is never reported.
TEST_F(AWatchedFolder, ReportsAFileCreatedInPlaceOnlyOnceItIsClosed)
{
    // With written set, one half goes in before the first check and the other after it; otherwise
    // the file is created and closed empty.
    struct Case {
        const char* name;
        bool written;
        bool deletedBeforeClose;
        std::vector<int> expected;
    };
    // Even empty.qua expects a 3, because closing a descriptor that was open for writing counts as
    // a finished write although no byte was written.
    const Case cases[] = {
        {"halves.qua", true, false, {1, 3}},
        {"empty.qua", false, false, {1, 3}},
        {"deleted.qua", true, true, {}},
    };
    Start(Both);
    int sentinels = 0;
    // The result is cumulative and filtered by name, since the records also hold earlier cases and
    // sentinels. For halves.qua it is empty while the file is open and {1, 3} after the close. The
    // counter gives each look a sentinel name of its own.
    const auto actionsOn = [&](const std::string& name) {
        std::vector<int> actions;
        for (const auto& [action, path] : RecordsBeforeSentinel("sentinel" + std::to_string(++sentinels))) {
            if (path == In(name)) {
                actions.push_back(action);
            }
        }
        return actions;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder / c.name;
        // O_EXCL makes the open fail if the name exists, so each case really starts with a
        // creation.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const std::string half = "half of the content\n";
        if (c.written) {
            ASSERT_EQ(::write(fd, half.data(), half.size()), static_cast<ssize_t>(half.size()));
        }
        EXPECT_TRUE(actionsOn(c.name).empty()) << "reported while still open";
        if (c.written) {
            ASSERT_EQ(::write(fd, half.data(), half.size()), static_cast<ssize_t>(half.size()));
        }
        // Unlinking removes the name but leaves the descriptor open. The creation was never
        // reported, so the deletion must stay silent too, and so must the close that follows.
        if (c.deletedBeforeClose) {
            ASSERT_EQ(::unlink(path.c_str()), 0);
            EXPECT_TRUE(actionsOn(c.name).empty()) << "reported after its deletion";
        }
        ASSERT_EQ(::close(fd), 0);
        EXPECT_EQ(actionsOn(c.name), c.expected);
    }
}

// The 300 records may be spread over any number of batches. Records drops the borders between
// them, so the order is checked across batches and the loop at the end looks for empty ones
// separately.
TEST_F(AWatchedFolder, DeliversBatchesInTheOrderOfTheChanges)
{
    Start(FileNames);
    constexpr int Files = 300;
    std::vector<Record> expected;
    for (int i = 0; i < Files; ++i) {
        const std::string name = "f" + std::to_string(i) + ".qua";
        folder.Write(name, "x");
        expected.emplace_back(1, In(name));
    }
    EXPECT_EQ(RecordsBeforeSentinel(), expected);
    for (const auto& call : recorder.Calls()) {
        if (call.kind == Call::Notify) {
            EXPECT_FALSE(call.batch.empty());
        }
    }
}

TEST_F(AWatchedFolder, WatchesSubfoldersOnlyWhenAskedTo)
{
    // Made before the start, so the watch has to find this subfolder by itself, while "new"
    // appears only later.
    std::filesystem::create_directory(folder / "old");
    Start(FileNames, true);
    // The file goes into "new" right after its mkdir, when a watch on the new folder may not be in
    // place yet; it must be reported all the same.
    Shell("mkdir '" + (folder / "new") + "' && echo x > '" + (folder / "new/inside") + "' && echo y > '" +
          (folder / "old/x") + "'");
    ASSERT_TRUE(recorder.WaitForRecordOf(In("old/x")));
    const auto records = recorder.Records();
    // The wait above was for the last change. Here only the presence of each record counts, not
    // the order; silence without the subtree flag is the mkdirAndFileBelow case.
    for (const auto& name : {"new", "new/inside", "old/x"}) {
        EXPECT_NE(std::find(records.begin(), records.end(), Record{1, In(name)}), records.end()) << name;
    }
}

TEST_F(AWatchedFolder, LetsAnObserverSeeAFileLockedByAnotherProcessAndThenFree)
{
    // The lock is on the file, so it stays when the file is moved in.
    const std::string file = outside.Write("held.qua", "content");
    LockHolder holder(file, LockKind::ExclusiveFlock);
    // Asks for the lock state from inside the callback, at the moment an observer first learns of
    // the file.
    struct LockProbe : Recorder {
        // -1 means not seen yet, then 1 for locked or 0 for free. Only the first non-empty batch
        // sets it. Atomic, as the callback and the test run on different threads.
        std::atomic<int> lockedWhenSeen{-1};
        void OnNotify(const std::vector<NotifyParam>& changes) override
        {
            if (!changes.empty() && lockedWhenSeen < 0) {
                lockedWhenSeen = File::IsLocked(changes.front().path) ? 1 : 0;
            }
            // Comes last because it wakes the waiting test, which then reads lockedWhenSeen.
            Recorder::OnNotify(changes);
        }
    } probe;
    DirectoryObserver own; // goes before the probe
    own.AddObserver(&probe);
    ASSERT_EQ(own.StartWatching(folder.Wide(), FileNames, false), IDirectoryObserver::ErrSuccess);
    // Both folders must lie on one file system. There mv is a rename that keeps the file and its
    // lock; otherwise it would copy, and the copy would not be locked.
    Shell("mv '" + file + "' '" + (folder / "held.qua") + "'");
    ASSERT_TRUE(probe.WaitForRecordOf(In("held.qua")));
    EXPECT_EQ(probe.lockedWhenSeen, 1);
    // The second answer shows that the first one came from the holder's lock and not from
    // something lasting about the file.
    holder.Release();
    EXPECT_FALSE(File::IsLocked(In("held.qua")));
}

TEST_F(AWatchedFolder, EndsWithAnErrorAndStopWhenTheFolderGoesAway)
{
    for (const std::string how : {"rm -r", "mv"}) {
        SCOPED_TRACE(how);
        TempFolder doomed;
        Recorder observer;
        DirectoryObserver own;
        own.AddObserver(&observer);
        ASSERT_EQ(own.StartWatching(doomed.Wide(), Both, false), IDirectoryObserver::ErrSuccess);
        doomed.Write("a.qua", "x");
        // rm -r destroys the folder, while mv leaves it alive under another name. Both must end
        // the watch in the same way.
        Shell(how + " '" + doomed.path + "'" + (how == "mv" ? " '" + (outside / "moved") + "'" : ""));
        ASSERT_TRUE(observer.WaitForKind(Call::Stopped));
        const auto calls = observer.Calls();
        // At least Started, Error and Stopped. Batches for a.qua may lie in between, so the error
        // is looked up from the end of the list.
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(calls.front().kind, Call::Started);
        const Call& error = calls[calls.size() - 2];
        EXPECT_EQ(error.kind, Call::Error);
        EXPECT_EQ(error.error, IDirectoryObserver::ErrInternal);
        EXPECT_EQ(error.code, 0u);
        // The message names the path the watch was started with, also after the move.
        EXPECT_EQ(error.message, L"The watched folder was deleted or moved: " + doomed.Wide());
        EXPECT_EQ(calls.back().kind, Call::Stopped);
        // The watch ended by itself; stopping adds nothing, starting again works.
        EXPECT_EQ(own.StopWatching(), IDirectoryObserver::ErrSuccess);
        EXPECT_EQ(observer.Calls().size(), calls.size());
        // The same watcher and observer go on with another folder, so the failed watch must have
        // left no running state behind.
        ASSERT_EQ(own.StartWatching(folder.Wide(), Both, false), IDirectoryObserver::ErrSuccess);
        folder.Write("again", "x");
        EXPECT_TRUE(observer.WaitForRecordOf(In("again")));
        // After the rm round there is nothing here, which remove_all accepts. After the mv round
        // this deletes the folder that no longer lies under doomed's path.
        std::filesystem::remove_all(outside / "moved");
    }
}

TEST_F(AWatchedFolder, RefusesFoldersItCannotWatchAndASecondStart)
{
    const std::string file = outside.Write("plain", "x");
    // A missing path, a plain file and an empty path must fail alike: by the return code and by
    // one Error call each, hence the three calls below, with no Started or Stopped among them.
    for (const std::string& path : {outside / "missing", file, std::string()}) {
        EXPECT_EQ(watcher.StartWatching(Wide(path), Both, false), IDirectoryObserver::ErrCreateDirectoryHandle) << path;
    }
    const auto failures = recorder.Calls();
    ASSERT_EQ(failures.size(), 3u);
    for (const auto& call : failures) {
        EXPECT_EQ(call.kind, Call::Error);
        EXPECT_EQ(call.error, IDirectoryObserver::ErrCreateDirectoryHandle);
        EXPECT_FALSE(call.message.empty());
    }
    // Refused starts leave the watcher usable, so a proper start works now; only a start on top of
    // a running watch gets ErrRunning.
    Start(Both);
    EXPECT_EQ(watcher.StartWatching(folder.Wide(), Both, false), IDirectoryObserver::ErrRunning);
}

TEST_F(AWatchedFolder, StartsAndStopsInOrderAndStopsSafelyWhenIdle)
{
    EXPECT_EQ(watcher.StopWatching(), IDirectoryObserver::ErrSuccess);
    EXPECT_TRUE(recorder.Calls().empty()) << "nothing was watched, so nothing stopped";
    watcher.AddObserver(&recorder); // a duplicate, ignored
    // Null must be accepted and skipped. If the duplicate above were kept, each call would be
    // recorded twice and the list of kinds would not match.
    watcher.AddObserver(nullptr);
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(watcher.StartWatching(folder.Wide(), FileNames, false), IDirectoryObserver::ErrSuccess);
        // The name changes with the round because f0 is still there in round 1: its old record
        // would satisfy the wait, and rewriting it is no change of names.
        folder.Write("f" + std::to_string(round), "x");
        ASSERT_TRUE(recorder.WaitForRecordOf(In("f" + std::to_string(round))));
        EXPECT_EQ(watcher.StopWatching(), IDirectoryObserver::ErrSuccess);
        // The second stop finds nothing running and must not add another Stopped.
        EXPECT_EQ(watcher.StopWatching(), IDirectoryObserver::ErrSuccess);
    }
    std::vector<Call::Kind> kinds;
    for (const auto& call : recorder.Calls()) {
        kinds.push_back(call.kind);
    }
    // One Notify a round, since FileNames leaves only the creation record of the one file written.
    const std::vector<Call::Kind> expected = {Call::Started, Call::Notify, Call::Stopped,
                                              Call::Started, Call::Notify, Call::Stopped};
    EXPECT_EQ(kinds, expected);
}

TEST_F(AWatchedFolder, KeepsDeliveringWhenAnObserverThrows)
{
    // Fails in OnStarted and OnNotify, the calls a start and a new file bring about.
    struct Thrower : IDirectoryObserver {
        void OnNotify(const std::vector<NotifyParam>&) override { throw std::runtime_error("observer failed"); }
        void OnError(StartReturnCode, unsigned int, const std::wstring&) override { throw 1; }
        void OnStarted() override { throw std::logic_error("observer failed"); }
        void OnStopped() override {}
    } thrower;
    Recorder after;
    DirectoryObserver own; // goes before its observers
    // Added ahead of the recorder, so that going through the observers in this order meets the
    // exception before the recorder's turn.
    own.AddObserver(&thrower);
    own.AddObserver(&after);
    ASSERT_EQ(own.StartWatching(folder.Wide(), FileNames, false), IDirectoryObserver::ErrSuccess);
    folder.Write("one", "x");
    ASSERT_TRUE(after.WaitForRecordOf(In("one")));
    // Shows that delivery goes on after the batch in which the exception was thrown, not just
    // within it.
    folder.Write("two", "x");
    EXPECT_TRUE(after.WaitForRecordOf(In("two")));
    EXPECT_EQ(after.Calls().front().kind, Call::Started);
}

// Once RemoveObserver returns, the observer may be destroyed: no call may be
// under way or come later.
TEST_F(AWatchedFolder, NeverCallsAnObserverAfterRemoveObserverReturned)
{
    struct Guarded : IDirectoryObserver {
        std::atomic<bool> removed{false};
        std::atomic<bool> calledAfterRemoval{false};
        std::atomic<bool> entered{false};
        std::atomic<int> inside{0};
        void OnNotify(const std::vector<NotifyParam>&) override
        {
            ++inside;
            if (removed) {
                calledAfterRemoval = true;
            }
            entered = true;
            // Stay a while inside the call, so that the removal meets it under way.
            for (int i = 0; i < 2000; ++i) {
                std::this_thread::yield();
            }
            --inside;
        }
        void OnError(StartReturnCode, unsigned int, const std::wstring&) override {}
        void OnStarted() override {}
        void OnStopped() override {}
    };
    Start(FileNames);
    std::atomic<bool> done{false};
    std::thread creator([&] {
        for (int i = 0; !done; ++i) {
            folder.Write("burst", "x");
            std::filesystem::remove(folder / "burst");
        }
    });
    for (int round = 0; round < 100; ++round) {
        auto observer = std::make_unique<Guarded>();
        watcher.AddObserver(observer.get());
        TestSupport::Eventually([&] { return observer->entered.load(); }, std::chrono::seconds(5),
                                std::chrono::microseconds(100));
        watcher.RemoveObserver(observer.get());
        observer->removed = true;
        ASSERT_TRUE(observer->entered);
        ASSERT_EQ(observer->inside, 0) << "a call was still under way, round " << round;
        ASSERT_FALSE(observer->calledAfterRemoval) << "round " << round;
    }
    done = true;
    creator.join();
}

TEST_F(AWatchedFolder, AllowsAnObserverToRemoveItselfFromItsCallback)
{
    // Removes itself while its own call is running. A removal that simply waited for running calls
    // to end would wait for itself for ever.
    struct SelfRemover : Recorder {
        DirectoryObserver* watcher = nullptr;
        void OnNotify(const std::vector<NotifyParam>& changes) override
        {
            Recorder::OnNotify(changes);
            watcher->RemoveObserver(this);
        }
    } self;
    self.watcher = &watcher;
    watcher.AddObserver(&self);
    Start(FileNames);
    folder.Write("first", "x");
    EXPECT_TRUE(self.WaitForRecordOf(In("first")));
    // Called for its effect, not its result: it makes one more change after the removal, which
    // must not reach self.
    RecordsBeforeSentinel();
    EXPECT_EQ(self.Records(), (std::vector<Record>{{1, In("first")}}));
    // self is destroyed before the fixture's watcher, so it must not stay registered beyond this
    // point.
    watcher.RemoveObserver(&self); // in case it never got its batch
}

} // namespace
