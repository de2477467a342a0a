/*
 * Checks where audit records end up: as datagrams to a journal socket and as JSON lines in a file.
 * For the journal, the fixture binds a socket of its own, a JournalSink writes to it, and Receive
 * and ParseNative turn the datagram back into fields to compare. For the file, a FileSink appends
 * to a path in a temporary folder and Lines parses the result. ARefusedDelete supplies the sample
 * record for both, and its twelve items and two-line reason are chosen values that several
 * expectations depend on.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "audit/AuditRecord.h"
#include "audit/AuditSinks.h"
#include "support/TemporaryFolder.h"

namespace {

using namespace BusHost::Audit;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Parses one datagram of the journal's native protocol as journald does:
// "KEY=value\n", or "KEY\n" + 64-bit little-endian length + value + "\n".
Fields ParseNative(const std::string& datagram)
{
    // Keeps the fields in order and keeps repeats, since one key may occur several times in a
    // datagram.
    Fields fields;
    std::size_t at = 0;
    while (at < datagram.size()) {
        const std::size_t end = datagram.find('\n', at);
        EXPECT_NE(end, std::string::npos) << "a field without its line end";
        if (end == std::string::npos) {
            break;
        }
        const std::string line = datagram.substr(at, end - at);
        // The first '=' splits the line, so a value may contain more of them. A line without one
        // is the name of a binary field.
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos) {
            fields.emplace_back(line.substr(0, equals), line.substr(equals + 1));
            at = end + 1;
            continue;
        }
        EXPECT_GE(datagram.size(), end + 1 + 8) << "a binary field without its length";
        std::uint64_t length = 0;
        // Little-endian, so the loop starts at the highest byte. The sample reason has 39 bytes: a
        // first byte of 0x27 and seven zeros give 39.
        for (int i = 7; i >= 0; --i) {
            length = (length << 8) | static_cast<unsigned char>(datagram[end + 1 + i]);
        }
        const std::size_t valueAt = end + 1 + 8;
        EXPECT_LE(valueAt + length + 1, datagram.size()) << "a binary field longer than the datagram";
        EXPECT_EQ(datagram[valueAt + length], '\n') << "a binary field not ended by a line end";
        fields.emplace_back(line, datagram.substr(valueAt, length));
        // Steps over the value and its closing line end, to the next field's name. Line breaks
        // inside the value are thus not taken for field ends.
        at = valueAt + length + 1;
    }
    return fields;
}

// A datagram socket bound where the journal's would be: what journald reads.
class AJournalStandIn : public ::testing::Test {
protected:
    void SetUp() override
    {
        fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The address is zeroed and one byte is held back, so the path stays terminated. sun_path
        // is short (108 bytes on Linux), and a longer path would be cut; the folder's fixed base
        // of /tmp keeps it well below that, whatever TMPDIR says.
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
        // Ten seconds at most: a datagram that does not come fails the test in Receive instead of
        // blocking it for good.
        const timeval wait{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }
    void TearDown() override { ::close(fd); }

    std::string Receive()
    {
        // One recv takes one whole datagram and drops what does not fit the buffer, so the 1 MiB
        // must exceed the largest record a test sends.
        std::vector<char> buffer(1 << 20);
        const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
        EXPECT_GT(got, 0) << "no datagram arrived";
        return got > 0 ? std::string(buffer.data(), static_cast<std::size_t>(got)) : std::string();
    }

    // Declared before path, which is built from its name. The folder is removed after TearDown has
    // closed the socket.
    TestSupport::TemporaryFolder folder{"audit", "/tmp"};
    std::string path = folder.Name() + "/journal.sock";
    int fd = -1;
};

Record ARefusedDelete()
{
    Record record;
    record.time = std::chrono::system_clock::now();
    record.action = "delete";
    record.command = "quarantine.delete";
    record.commandId = "7";
    record.uid = 1000;
    record.user = "alice";
    record.pid = 4242;
    // Twelve items are more than a record lists: the count goes to 12 while the list stops at
    // MaxListedItems, with item0 to item9.
    for (int i = 0; i < 12; ++i) {
        record.AddItem("/q/item" + std::to_string(i) + ".qua");
    }
    record.outcome = "refused";
    // The line break is deliberate: it cannot travel in the "KEY=value" form and so brings the
    // binary form into the tests.
    record.reason = "The password is not correct\nsecond line";
    record.details.emplace_back("dryRun", true);
    return record;
}

std::vector<std::string> ValuesOf(const Fields& fields, const std::string& key)
{
    std::vector<std::string> values;
    for (const auto& [name, value] : fields) {
        if (name == key) {
            values.push_back(value);
        }
    }
    return values;
}

TEST_F(AJournalStandIn, GetsEveryFieldOfARecordInTheNativeProtocol)
{
    JournalSink sink(path);
    std::string failure;
    ASSERT_TRUE(sink.Write(ARefusedDelete(), failure)) << failure;
    const Fields fields = ParseNative(Receive());
    // For a repeated key the last value wins, which is enough for fields that occur once; the
    // items are read through ValuesOf. A missing field reads as empty text and fails its
    // comparison.
    std::map<std::string, std::string> single;
    for (const auto& [key, value] : fields) {
        single[key] = value;
    }
    EXPECT_EQ(single["CORVISK_ACTION"], "delete");
    EXPECT_EQ(single["CORVISK_COMMAND"], "quarantine.delete");
    EXPECT_EQ(single["CORVISK_UID"], "1000");
    EXPECT_EQ(single["CORVISK_USER"], "alice");
    EXPECT_EQ(single["CORVISK_PID"], "4242");
    EXPECT_EQ(single["CORVISK_COUNT"], "12");
    EXPECT_EQ(single["CORVISK_OUTCOME"], "refused");
    EXPECT_EQ(single["CORVISK_DRY_RUN"], "true");
    // 4 is syslog's warning level.
    EXPECT_EQ(single["PRIORITY"], "4");
    // A refused password has its own message id, whatever the command.
    EXPECT_EQ(single["MESSAGE_ID"], MessageId(ARefusedDelete()));
    // A successful delete has the same action, so the differing id must come from the outcome or
    // reason.
    Record done;
    done.action = "delete";
    done.outcome = "success";
    EXPECT_NE(single["MESSAGE_ID"], MessageId(done));
    // A journal message id is 128 bits written as 32 hexadecimal digits.
    EXPECT_EQ(single["MESSAGE_ID"].size(), 32u);
    // The text gives the full count of 12, not the ten items listed.
    EXPECT_NE(single["MESSAGE"].find("quarantine.delete by alice (uid 1000), pid 4242: 12 items, refused"),
              std::string::npos)
        << single["MESSAGE"];
    // A value with a line break travels in the binary-safe form, whole.
    EXPECT_EQ(single["CORVISK_REASON"], "The password is not correct\nsecond line");
    // The first ten ids, each as a field of its own, so that a match on one finds the record.
    const auto items = ValuesOf(fields, "CORVISK_ITEMS");
    ASSERT_EQ(items.size(), Record::MaxListedItems);
    EXPECT_EQ(items.front(), "/q/item0.qua");
    EXPECT_EQ(items.back(), "/q/item9.qua");
}

TEST_F(AJournalStandIn, GetsARecordOfAClientsLongestTextsCutToABoundWithinOneDatagram)
{
    // A command line may hold 1 MiB: an id that long, quoted by the reason too.
    const std::string id = "/q/" + std::string(1000000, 'a') + "\xC3\xA9.qua";
    // The sample's items and count are both reset, so that the list has room for the long ids.
    Record record = ARefusedDelete();
    record.items.clear();
    record.count = 0;
    for (std::size_t i = 0; i < Record::MaxListedItems; ++i) {
        record.AddItem(id);
    }
    // The reason is a plain member set by the caller, so it is clipped here; the ids went through
    // AddItem.
    record.reason = Clipped("No such item: " + id);
    JournalSink sink(path);
    std::string failure;
    ASSERT_TRUE(sink.Write(record, failure)) << failure;
    const Fields fields = ParseNative(Receive());
    const auto items = ValuesOf(fields, "CORVISK_ITEMS");
    ASSERT_EQ(items.size(), Record::MaxListedItems);
    EXPECT_LE(items.front().size(), Record::MaxTextBytes);
    // The dots count towards the bound, and the start of the id is kept, so a reader can still see
    // what was meant.
    EXPECT_EQ(items.front().substr(items.front().size() - 3), "...");
    EXPECT_EQ(items.front().rfind("/q/aaaa", 0), 0u);
    EXPECT_LE(ValuesOf(fields, "CORVISK_REASON").front().size(), Record::MaxTextBytes);
    // A character is never cut in two.
    EXPECT_EQ(Clipped(std::string(Record::MaxTextBytes - 4, 'a') + "\xC3\xA9\xC3\xA9\xC3\xA9"),
              std::string(Record::MaxTextBytes - 4, 'a') + "...");
    EXPECT_EQ(Clipped("short"), "short");
}

TEST_F(AJournalStandIn, ThatStopsReadingMakesARecordFailRatherThanHoldTheHost)
{
    // Nothing is read here: the socket's queue fills, and then a record
    // gives up after a while instead of waiting for room for ever.
    JournalSink sink(path);
    std::string failure;
    bool failed = false;
    // The limit ends the loop if the sink keeps succeeding, so the assertion below reports it.
    for (int i = 0; i < 100000 && !failed; ++i) {
        failed = !sink.Write(ARefusedDelete(), failure);
    }
    ASSERT_TRUE(failed) << "the queue never filled";
    // EAGAIN is what a send gives when it finds no room in time, which tells a full queue from a
    // missing socket.
    EXPECT_NE(failure.find(std::strerror(EAGAIN)), std::string::npos) << failure;
    // Once the journal reads again, records go through.
    Receive();
    // Reading one datagram made room for this one, and the same sink recovers without being built
    // again.
    EXPECT_TRUE(sink.Write(ARefusedDelete(), failure)) << failure;
}

TEST_F(AJournalStandIn, IsToldWhenNoJournalListens)
{
    // The constructor accepts a path where nothing listens; the failure comes from Write, with the
    // path in its text for whoever reads the log.
    JournalSink sink(folder.Name() + "/nobody.sock");
    std::string failure;
    EXPECT_FALSE(sink.Write(ARefusedDelete(), failure));
    EXPECT_NE(failure.find("nobody.sock"), std::string::npos) << failure;
}

std::vector<nlohmann::json> Lines(const std::string& path)
{
    std::vector<nlohmann::json> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // parse throws on a line that is not a whole JSON value, so a line break written unescaped
        // from the reason would fail the test here.
        lines.push_back(nlohmann::json::parse(line));
    }
    return lines;
}

TEST(AnAuditFile, IsMade0640AppendsOneObjectPerLineAndStartsAgainAfterRotation)
{
    TestSupport::TemporaryFolder folder{"audit", "/tmp"};
    const std::string path = folder.Name() + "/audit.jsonl";
    {
        // The temporary stream closes at the end of the statement, so the line is on disk before
        // the mode changes and the sink opens the file.
        std::ofstream(path) << R"({"earlier":"line"})"
                            << "\n";
        ::chmod(path.c_str(), 0666);
    }
    FileSink sink(path);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Checked before any record is written: opening alone brings the existing file from 0666 down
    // to 0640.
    EXPECT_EQ(info.st_mode & 07777, 0640u) << "others lose their access, nobody gains any";
    EXPECT_EQ(info.st_uid, ::geteuid());
    std::string failure;
    ASSERT_TRUE(sink.Write(ARefusedDelete(), failure)) << failure;
    auto lines = Lines(path);
    ASSERT_EQ(lines.size(), 2u) << "what was there stays";
    EXPECT_EQ(lines[1]["action"], "delete");
    EXPECT_EQ(lines[1]["uid"], 1000);
    EXPECT_EQ(lines[1]["user"], "alice");
    EXPECT_EQ(lines[1]["pid"], 4242);
    EXPECT_EQ(lines[1]["count"], 12);
    EXPECT_EQ(lines[1]["items"].size(), Record::MaxListedItems);
    EXPECT_EQ(lines[1]["outcome"], "refused");
    EXPECT_EQ(lines[1]["reason"], "The password is not correct\nsecond line");
    EXPECT_EQ(lines[1]["dryRun"], true);

    // logrotate's rename: the next record begins a new file at the path,
    // 0640 also under a service's umask.
    ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
    // With this umask, creating a file as 0640 yields 0600, so the mode has to be set apart from
    // the creation. The umask belongs to the whole process and is restored before the assertion,
    // which could leave the test early; hence the result is kept in a variable.
    const mode_t previous = ::umask(0077);
    const bool wrote = sink.Write(ARefusedDelete(), failure);
    ::umask(previous);
    ASSERT_TRUE(wrote) << failure;
    EXPECT_EQ(Lines(path).size(), 1u);
    EXPECT_EQ(Lines(path + ".1").size(), 2u);
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST(AnAuditFile, IsRefusedWhenItIsALinkOrCannotBeMade)
{
    TestSupport::TemporaryFolder folder{"audit", "/tmp"};
    const std::string link = folder.Name() + "/link.jsonl";
    // The target exists, so the refusal is due to the link itself and not to a missing file.
    ASSERT_EQ(::symlink("/etc/passwd", link.c_str()), 0);
    EXPECT_THROW(FileSink{link}, SinkError);
    EXPECT_THROW(FileSink{folder.Name() + "/no/such/folder/audit.jsonl"}, SinkError);
}

TEST(AnAuditRecord, AsJsonNeverFailsOnBytesThatAreNotUtf8)
{
    Record record = ARefusedDelete();
    // Assigned directly rather than through AddItem, so the raw bytes reach JsonLine as they are.
    // Each of the two invalid bytes becomes its own U+FFFD, which is EF BF BD in UTF-8.
    record.items = {std::string("/q/\xff\xfe.qua")};
    const auto json = nlohmann::json::parse(JsonLine(record));
    EXPECT_EQ(json["items"][0], "/q/\xEF\xBF\xBD\xEF\xBF\xBD.qua");
}

} // namespace
