/*
 * Tests WatchSession without a watcher or observers around it. Made-up inotify events go into Map,
 * which turns them into records and tells whether the watched folder is gone; the last test lets
 * Step read real events. A session knows the names that were in the folder when it was opened, so
 * a result depends on that state as well as on the events.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/inotify.h>

#include "Inotify.h"
#include "WatchSession.h"
#include "integration/ostrel/Recorder.h"
#include "unit/ostrel/TempFolder.h"

using Nimbex::Utilities::EventFd;
using Nimbex::Utilities::InotifyEvent;
using Nimbex::Utilities::WatchSession;
using OstrelTest::Record;
using OstrelTest::TempFolder;
using OstrelTest::Wide;

namespace {

// Negative, so it cannot equal a descriptor handed out by inotify, and different from the -1 of an
// overflow event.
constexpr int Root = -100; // stands for the watched folder's descriptor in the table

// A session on a real folder that holds a.qua and b.qua, fed made-up reads:
// what the kernel does not produce on demand (overflow, split renames).
class AWatchSession : public testing::Test {
protected:
    // Runs before a test opens its session, so both names belong to what the session knows from
    // the start.
    void SetUp() override
    {
        folder.Write("a.qua", "a");
        folder.Write("b.qua", "b");
    }
    // Gives null after a non-fatal failure, so callers check the pointer before they use it.
    std::unique_ptr<WatchSession> Open(unsigned int filter)
    {
        WatchSession::OpenError error;
        auto session = WatchSession::Open(folder.Wide(), filter, false, error);
        EXPECT_NE(session, nullptr) << testing::PrintToString(error.message);
        return session;
    }
    static std::vector<Record> Flatten(const WatchSession::Records& records)
    {
        std::vector<Record> out;
        for (const auto& record : records) {
            EXPECT_EQ(record.path, record.itemPath);
            out.emplace_back(record.action, record.path);
        }
        return out;
    }
    std::wstring In(const std::string& name) const { return Wide(folder / name); }

    TempFolder folder;
};

TEST_F(AWatchSession, MapsOneReadOntoRecordsInOrder)
{
    // Events of one read and what Map must make of them, with expected names relative to the
    // folder.
    struct Case {
        const char* what;
        unsigned int filter;
        std::vector<InotifyEvent> read;
        std::vector<std::pair<int, const char*>> expected;
        // Set by a deletion, a move or a lost watch of the root itself. Records from earlier in
        // the same read are still returned, as in "folder deleted".
        bool rootGone;
    };
    // Two moves form a rename, 4 and 5, only with equal cookies: 7 and 7 do, while 7 and 8 give a
    // deletion and a creation. A creation is held back until the close, so c.qua deleted or moved
    // out before that leaves no record. A rename carries the waiting state along: with cookie 9 on
    // both halves, c.qua becomes d.qua and its close gives 1 and 3 for d.qua alone. Under filter 1
    // the close still releases the creation but adds no 3.
    const Case cases[] = {
        {"rename pair",
         1,
         {{Root, IN_MOVED_FROM, 7, "a.qua"}, {Root, IN_MOVED_TO, 7, "c.qua"}},
         {{4, "a.qua"}, {5, "c.qua"}},
         false},
        {"cookies differ",
         1,
         {{Root, IN_MOVED_FROM, 7, "a.qua"}, {Root, IN_MOVED_TO, 8, "c.qua"}},
         {{2, "a.qua"}, {1, "c.qua"}},
         false},
        {"created, written, deleted",
         17,
         {{Root, IN_CREATE, 0, "c.qua"}, {Root, IN_CLOSE_WRITE, 0, "c.qua"}, {Root, IN_DELETE, 0, "c.qua"}},
         {{1, "c.qua"}, {3, "c.qua"}, {2, "c.qua"}},
         false},
        {"created and closed, names only",
         1,
         {{Root, IN_CREATE, 0, "c.qua"}, {Root, IN_CLOSE_WRITE, 0, "c.qua"}},
         {{1, "c.qua"}},
         false},
        {"created, deleted before its close",
         17,
         {{Root, IN_CREATE, 0, "c.qua"}, {Root, IN_DELETE, 0, "c.qua"}},
         {},
         false},
        {"created, moved out before its close",
         17,
         {{Root, IN_CREATE, 0, "c.qua"}, {Root, IN_MOVED_FROM, 9, "c.qua"}},
         {},
         false},
        {"created, renamed, then closed",
         17,
         {{Root, IN_CREATE, 0, "c.qua"},
          {Root, IN_MOVED_FROM, 9, "c.qua"},
          {Root, IN_MOVED_TO, 9, "d.qua"},
          {Root, IN_CLOSE_WRITE, 0, "d.qua"}},
         {{1, "d.qua"}, {3, "d.qua"}},
         false},
        {"created, then replaced by a rename",
         1,
         {{Root, IN_CREATE, 0, "c.qua"}, {Root, IN_MOVED_TO, 0, "c.qua"}},
         {{1, "c.qua"}},
         false},
        {"writes filtered out", 1, {{Root, IN_CLOSE_WRITE, 0, "a.qua"}}, {}, false},
        {"names filtered out", 16, {{Root, IN_CREATE, 0, "c.qua"}, {Root, IN_DELETE, 0, "a.qua"}}, {}, false},
        {"creation of a listed name", 1, {{Root, IN_CREATE, 0, "a.qua"}}, {}, false},
        {"unknown descriptor", 1, {{12345, IN_CREATE, 0, "c.qua"}}, {}, false},
        {"folder deleted",
         1,
         {{Root, IN_DELETE, 0, "a.qua"}, {Root, IN_DELETE_SELF, 0, ""}, {Root, IN_IGNORED, 0, ""}},
         {{2, "a.qua"}},
         true},
        {"folder moved", 1, {{Root, IN_MOVE_SELF, 0, ""}}, {}, true},
        {"watch dropped", 1, {{Root, IN_IGNORED, 0, ""}}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Map changes what the session knows, so each case needs a new one; otherwise c.qua from
        // one case would already be known in the next.
        auto session = Open(c.filter);
        ASSERT_NE(session, nullptr);
        std::vector<InotifyEvent> read = c.read;
        for (auto& event : read) {
            // The real descriptor exists only once the session is open. Others, such as 12345,
            // stay as they are and must be ignored.
            event.wd = event.wd == Root ? session->RootWd() : event.wd;
        }
        const auto mapped = session->Map(read);
        std::vector<Record> expected;
        for (const auto& [action, name] : c.expected) {
            expected.emplace_back(action, In(name));
        }
        EXPECT_EQ(Flatten(mapped.records), expected);
        EXPECT_EQ(mapped.rootGone, c.rootGone);
    }
}

TEST_F(AWatchSession, ReportsTheFoldersTrueStateAfterAQueueOverflow)
{
    auto session = Open(17);
    ASSERT_NE(session, nullptr);
    // Known so far: a.qua, b.qua. Changes whose events are lost:
    std::filesystem::remove(folder / "a.qua");
    folder.Write("c.qua", "c");
    std::filesystem::create_directory(folder / "d");
    // An overflow event has descriptor -1 and no name. It says only that events were lost, so the
    // changes have to be found by comparing the folder with the known names.
    const InotifyEvent overflow{-1, IN_Q_OVERFLOW, 0, ""};
    const auto mapped = session->Map({overflow});
    // New names come first, then missing ones. b.qua is there before and after, so it gives no
    // record.
    EXPECT_EQ(Flatten(mapped.records), (std::vector<Record>{{1, In("c.qua")}, {1, In("d")}, {2, In("a.qua")}}));
    EXPECT_FALSE(mapped.rootGone);
    // The listing became the known state: a second overflow finds nothing new,
    // and the creation events still queued for c.qua and d add nothing.
    EXPECT_TRUE(session->Map({overflow}).records.empty());
    EXPECT_TRUE(session->Map({{session->RootWd(), IN_CREATE, 0, "c.qua"}}).records.empty());
}

TEST_F(AWatchSession, StepsThroughRealEventsAndStopsOnItsSignal)
{
    auto session = Open(1);
    ASSERT_NE(session, nullptr);
    EventFd stop;
    std::vector<Record> delivered;
    const auto deliver = [&](const WatchSession::Records& records) {
        const auto flat = Flatten(records);
        delivered.insert(delivered.end(), flat.begin(), flat.end());
    };
    std::filesystem::rename(folder / "a.qua", folder / "z.qua");
    // Counts records, not steps, so it does not matter whether the two halves of the rename arrive
    // in one step or in two.
    while (delivered.size() < 2) {
        ASSERT_EQ(session->Step(stop.Fd(), deliver), WatchSession::Outcome::Delivered);
    }
    EXPECT_EQ(delivered, (std::vector<Record>{{4, In("a.qua")}, {5, In("z.qua")}}));
    // Signalled before the file is written, so the next step finds both a stop and an event
    // waiting, and the stop must win.
    stop.Signal();
    folder.Write("after-stop", "x");
    EXPECT_EQ(session->Step(stop.Fd(), deliver), WatchSession::Outcome::Stopped);
}

} // namespace
