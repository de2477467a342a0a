/*
 * Exercises quarantining on real folders: a file or a block of bytes is stored as a ".qua" item
 * and read back. The fixture gives each test its own quarantine folder; QuarantineFile takes a
 * source from disk, WriteItem takes content from memory, and ReadInfo and ReadContent recover what
 * was stored. Where a source is refused, the tests expect std::runtime_error and then look at the
 * folder or the original for side effects. The damage suite builds on the same fixture, spoiling a
 * valid item's bytes between writing and reading.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "Pelgrin/QuaFile.h"
#include "Pelgrin/Quarantine.h"
#include "integration/store/StoreTestSupport.h"

using namespace Nimbex::Utilities;
using namespace StoreTest;

namespace {

// Hashes the plain content directly with libsodium, so the digest in an item is compared with one
// that QuaFile had no part in.
QuarantineItem::Sha256 Sha256Of(const Bytes& bytes)
{
    QuarantineItem::Sha256 digest{};
    crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
    return digest;
}

bool Contains(const Bytes& haystack, const Bytes& needle)
{
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Members are initialised in the order declared: quarantine needs root, and folder needs
// quarantine. Moving one above what it uses would read an object not yet built.
class AQuaFile : public ::testing::Test {
protected:
    TempFolder root;
    std::string quarantine = root.MakeFolder("quarantine", 0700);
    std::wstring folder = Text::FromUtf8(quarantine);
    // The 23 bytes of script end in a zero byte and 0xFF, 25 in all, so code that stops at a zero
    // or treats content as UTF-8 text fails the comparisons.
    Bytes content = [] {
        Bytes bytes = ToBytes("#!/bin/sh\necho payload\n");
        bytes.push_back(0);
        bytes.push_back(0xFF);
        return bytes;
    }();
};

TEST_F(AQuaFile, RoundTripsEveryFieldAndRemovesTheOriginal)
{
    const std::string source = root / "evil.sh";
    WriteFile(source, content, 0750);
    // Taken in whole seconds before the call, so the item's time stamp must fall between this and
    // a second reading after it.
    const std::int64_t before = NxTime::Now().ToUnixSeconds();

    std::wstring name = QuaFile::QuarantineFile(folder, source, L"Test.Threat-\u00e9");

    const std::string leaf = Narrow(name).substr(quarantine.size() + 1);
    EXPECT_EQ(Narrow(name).substr(0, quarantine.size() + 1), quarantine + "/");
    EXPECT_EQ(leaf.size(), 36u);
    EXPECT_TRUE(leaf.ends_with(".qua"));
    // 32 hexadecimal digits and ".qua" make 36 characters; the first character outside the digits
    // must therefore be the dot at index 32.
    EXPECT_EQ(leaf.find_first_not_of("0123456789abcdef"), 32u) << leaf;
    EXPECT_FALSE(Exists(source));
    // The item on disk is 0600, while the source's 0750 survives as recorded metadata; the two
    // modes must not be mixed up.
    EXPECT_EQ(ModeOf(Narrow(name)), 0600u);
    QuarantineItem item = QuaFile::ReadInfo(name);
    EXPECT_EQ(item.GetFilePath(), name);
    EXPECT_EQ(item.GetOriginalPath(), source);
    EXPECT_EQ(item.GetSourceFileName(), L"evil.sh");
    EXPECT_EQ(item.GetThreatName(), L"Test.Threat-\u00e9");
    EXPECT_EQ(item.GetSize(), content.size());
    EXPECT_EQ(item.GetSha256(), Sha256Of(content));
    EXPECT_EQ(item.GetMode(), 0750u);
    EXPECT_EQ(item.GetType(), QuarantineItem::File);
    EXPECT_FALSE(item.IsClean());
    EXPECT_GE(item.GetTimeStamp().ToUnixSeconds(), before);
    EXPECT_LE(item.GetTimeStamp().ToUnixSeconds(), NxTime::Now().ToUnixSeconds());
    EXPECT_EQ(QuaFile::ReadContent(name), content);
    // Neutralised as it lies: the content's bytes are not in the file.
    EXPECT_FALSE(Contains(ReadFile(Narrow(name)), Bytes(content.begin(), content.begin() + 16)));
    EXPECT_EQ(Entries(quarantine).size(), 1u);
}

TEST_F(AQuaFile, KeepsAnOriginalPathThatIsNotUtf8ByteExact)
{
    // Neither 0xFF nor 0xFE can occur in UTF-8. The path must come back as the same bytes, while
    // the wide file name shows one U+FFFD for each of them.
    const std::string source = root / "bad\xff\xfe.bin";
    WriteFile(source, content);

    QuarantineItem item = QuaFile::ReadInfo(QuaFile::QuarantineFile(folder, source, L"T"));

    EXPECT_EQ(item.GetOriginalPath(), source);
    EXPECT_EQ(item.GetSourceFileName(), L"bad\uFFFD\uFFFD.bin");
}

// Every reader refuses an original path with empty, "." or ".." components:
// the item records the plain path of the file it read, or is not written.
TEST_F(AQuaFile, RecordsThePlainPathOfASourceGivenWithDotsOrDoubleSlashes)
{
    root.MakeFolder("real/sub");
    ASSERT_EQ(::symlink((root / "real/sub").c_str(), (root / "link").c_str()), 0);
    WriteFile(root / "real/a.txt", content);
    WriteFile(root / "real/sub/b.txt", content);
    // The system's own resolution serves as the expected prefix, so the comparison holds even if a
    // parent folder were reached through a link.
    const std::string real = std::filesystem::canonical(root / "real").string();
    const struct {
        std::string given;
        std::string recorded;
    } cases[] = {
        {root / "real/./sub//b.txt", real + "/sub/b.txt"},
        {root / "real//sub/../a.txt", real + "/a.txt"},
        // A ".." after a symbolic link goes where the system takes it, beside the link's target.
        {root / "link/../a.txt", real + "/a.txt"},
    };
    for (const auto& c : cases) {
        // The false keeps the source in place: two of the cases lead to real/a.txt, and the second
        // would find nothing if the first removed it.
        const QuarantineItem item = QuaFile::ReadInfo(QuaFile::QuarantineFile(folder, c.given, L"T", false));
        EXPECT_EQ(item.GetOriginalPath(), c.recorded) << c.given;
        EXPECT_EQ(QuaFile::ReadContent(item.GetFilePath()), content);
    }
    // The original goes by the path recorded.
    QuaFile::QuarantineFile(folder, root / "link/../a.txt", L"T");
    // Folding "link/.." as text would give a.txt directly under root, which does not exist. The
    // link leads to real/sub, so its parent is real, and real/a.txt is the file that goes.
    EXPECT_FALSE(Exists(root / "real/a.txt"));
    EXPECT_TRUE(Exists(root / "real/sub/b.txt"));
    // Three items from the table and one from the removing call.
    EXPECT_EQ(Entries(quarantine).size(), 4u);

    for (const std::string& source :
         {root / "real/sub/.", root / "real/sub/..", root / "real/sub/", root / "none/../x"}) {
        EXPECT_THROW(QuaFile::QuarantineFile(folder, source, L"T", false), std::runtime_error) << source;
    }
    // WriteItem gets the original path as plain text with no file behind it to resolve, so such
    // paths are refused here instead of being tidied up.
    for (const std::string& original :
         {root / "a/../b", root / "a//b", root / "a/./b", root / "a/", std::string("/")}) {
        EXPECT_THROW(QuaFile::WriteItem(folder, content, original, 0644, L"T"), std::runtime_error) << original;
    }
    // Still four: a refusal leaves neither an item nor a temporary file.
    EXPECT_EQ(Entries(quarantine).size(), 4u);
}

TEST_F(AQuaFile, KeepsTheOriginalWhenAsked)
{
    const std::string source = root / "keep.txt";
    WriteFile(source, content);

    QuaFile::QuarantineFile(folder, source, L"T", false);

    EXPECT_EQ(ReadFile(source), content);
}

TEST_F(AQuaFile, WritesUnderATemporaryNameThatNeverEndsInQua)
{
    // Non-blocking, so that the read below returns at once with an error if no event came, instead
    // of hanging the test.
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The watch must exist before the item is written, since inotify reports nothing that happened
    // earlier. A rename into place shows as IN_MOVED_TO, a direct write as IN_CREATE and
    // IN_CLOSE_WRITE.
    ASSERT_GE(::inotify_add_watch(fd, quarantine.c_str(), IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE), 0);
    const std::string source = root / "a.txt";
    WriteFile(source, content);

    std::wstring name = QuaFile::QuarantineFile(folder, source, L"T");

    // Aligned because the loop reads inotify_event structures in place from these bytes.
    alignas(inotify_event) char buffer[8192];
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    ASSERT_GT(got, 0);
    std::vector<std::string> created, movedIn;
    for (char* at = buffer; at < buffer + got;) {
        auto* event = reinterpret_cast<inotify_event*>(at);
        if (event->mask & (IN_CREATE | IN_CLOSE_WRITE)) {
            created.emplace_back(event->name);
        }
        if (event->mask & IN_MOVED_TO) {
            movedIn.emplace_back(event->name);
        }
        // Events vary in length: len counts the name with its zero padding, so the next event
        // starts after the fixed part plus len.
        at += sizeof(inotify_event) + event->len;
    }
    ASSERT_FALSE(created.empty());
    // The range is evaluated before the loop variable comes into scope, so the right-hand name is
    // still the vector.
    for (const auto& created : created) {
        EXPECT_FALSE(created.ends_with(".qua")) << created;
    }
    // Exactly one rename, and its target is the name returned: the ".qua" name appears with the
    // content already written.
    ASSERT_EQ(movedIn.size(), 1u);
    EXPECT_EQ(quarantine + "/" + movedIn[0], Narrow(name));
}

TEST_F(AQuaFile, RefusesSourcesThatAreNotRegularFilesAndLeavesNothing)
{
    const std::string target = root / "target.txt";
    WriteFile(target, content);
    const std::string link = root / "link.txt";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    // Opening a fifo for reading blocks while it has no writer, unless O_NONBLOCK is given, so a
    // plain open would hang here instead of failing.
    const std::string fifo = root / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string dir = root.MakeFolder("dir");

    for (const std::string& source : {link, fifo, dir, root / "missing", std::string("relative.txt")}) {
        EXPECT_THROW(QuaFile::QuarantineFile(folder, source, L"T"), std::runtime_error) << source;
    }
    EXPECT_TRUE(Entries(quarantine).empty());
    EXPECT_TRUE(Exists(link));
    // The link was refused without its target being touched.
    EXPECT_EQ(ReadFile(target), content);
}

TEST_F(AQuaFile, LeavesTheOriginalWhenTheFolderCannotTakeTheItem)
{
    const std::string source = root / "stay.txt";
    WriteFile(source, content);

    // The original may go once the item is in place, not before; otherwise a failed write would
    // lose the file.
    EXPECT_THROW(QuaFile::QuarantineFile(Text::FromUtf8(root / "no-such-folder"), source, L"T"), std::runtime_error);
    EXPECT_EQ(ReadFile(source), content);
}

// Each case damages a valid item's bytes; the reader must refuse it.
struct Damage {
    const char* what;
    std::function<void(Bytes&)> apply;
    // Text that the error message must contain, so that an item refused for some other reason does
    // not pass.
    const char* fault;
};

class ADamagedQuaFile : public AQuaFile, public ::testing::WithParamInterface<Damage> {};

TEST_P(ADamagedQuaFile, IsRefusedWithAClearError)
{
    // The original path need not exist, as the content comes from memory.
    std::wstring name = QuaFile::WriteItem(folder, content, "/x/y.bin", 0644, L"T");
    Bytes bytes = ReadFile(Narrow(name));
    GetParam().apply(bytes);
    WriteFile(Narrow(name), bytes, 0600);

    try {
        QuaFile::ReadInfo(name);
        // FAIL ends the test body by returning, not by throwing, so the catch below does not
        // swallow it.
        FAIL() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().fault), std::string::npos) << e.what();
    }
    EXPECT_THROW(Quarantine::GetQuarantineFileInfo(name), std::runtime_error);
}

// The offsets follow the item's layout: 8 bytes of magic, the version at 8, the metadata's length
// at 12 and the metadata from 16, then the content up to the end. Cutting to 40 bytes thus leaves
// 24 of metadata, and dropping the last byte shortens the content. Writing '[' at 16 spoils the
// JSON while the lengths still agree. A change of layout must move these offsets too.
INSTANTIATE_TEST_SUITE_P(
    Cases, ADamagedQuaFile,
    ::testing::Values(Damage{"empty", [](Bytes& b) { b.clear(); }, "truncated"},
                      Damage{"foreign", [](Bytes& b) { b = ToBytes("hello, this is a text file\n"); }, "foreign"},
                      Damage{"magic only", [](Bytes& b) { b.resize(8); }, "truncated header"},
                      Damage{"next version", [](Bytes& b) { b[8] = 2; }, "unknown format version 2"},
                      Damage{"metadata cut", [](Bytes& b) { b.resize(40); }, "truncated metadata"},
                      Damage{"content cut", [](Bytes& b) { b.pop_back(); }, "truncated content"},
                      Damage{"bytes appended", [](Bytes& b) { b.push_back(0); }, "trailing bytes"},
                      Damage{"metadata not JSON", [](Bytes& b) { b[16] = '['; }, "metadata"}),
    [](const auto& info) {
        // GoogleTest accepts letters, digits and underscores in parameter names, so the spaces
        // must go; the labels must also stay distinct.
        std::string name = info.param.what;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

TEST_F(AQuaFile, InfoLookupRefusesNamesThatAreNotReadableItems)
{
    std::wstring good = QuaFile::WriteItem(folder, content, "/x/y.bin", 0644, L"T");
    const std::string link = quarantine + "/link.qua";
    ASSERT_EQ(::symlink(Narrow(good).c_str(), link.c_str()), 0);
    root.MakeFolder("quarantine/dir.qua");
    WriteFile(quarantine + "/plain.txt", content);

    // The link and the path through ".." both lead to the good item, so what is refused is the way
    // it is named, not its content.
    for (const std::string& name :
         {std::string("relative.qua"), quarantine + "/plain.txt", link, quarantine + "/dir.qua",
          quarantine + "/missing.qua", quarantine + "/../quarantine/" + Narrow(good).substr(quarantine.size() + 1)}) {
        EXPECT_THROW(Quarantine::GetQuarantineFileInfo(Text::FromUtf8(name)), std::runtime_error) << name;
    }
    // The control case: the same item opens by its plain path.
    EXPECT_EQ(Quarantine::GetQuarantineFileInfo(good)->GetFilePath(), good);
}

} // namespace
