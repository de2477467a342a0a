// A rescan marks an item clean only after the engine has seen all of its
// content: large items, items over the configured limits and rewrites that
// cannot be written, with real files and the engine on the project's own
// signatures.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include "Pelgrin/QuaFile.h"
#include "Pelgrin/QuaItemReader.h"
#include "Pelgrin/Quarantine.h"
#include "Pelgrin/Settings.h"
#include "integration/store/StoreTestSupport.h"

using namespace Nimbex::Utilities;
using namespace StoreTest;

namespace {

constexpr std::uint64_t MiB = 1 << 20;

// The place matters: a scan that gives up early can still find a virus at the start but misses one
// at the end.
enum class Virus { None, AtTheStart, AtTheEnd };

// Content of the size, the test virus at the given place, harmless text elsewhere.
Bytes Content(std::uint64_t size, Virus virus)
{
    Bytes content(size);
    for (std::size_t i = 0; i < content.size(); ++i) {
        // Repeats the letters a to w, so the filler depends only on the position and can be built
        // again for a comparison.
        content[i] = static_cast<std::uint8_t>('a' + i % 23);
    }
    // Overwrites filler and does not lengthen the content, so the size must be at least that of
    // the test virus text.
    const Bytes text = ToBytes(TestVirusText());
    if (virus == Virus::AtTheStart) {
        std::copy(text.begin(), text.end(), content.begin());
    } else if (virus == Virus::AtTheEnd) {
        std::copy(text.begin(), text.end(), content.end() - static_cast<std::ptrdiff_t>(text.size()));
    }
    return content;
}

// The CRC-32 that a gzip trailer carries, computed bit by bit from the lowest bit up, starting
// from all ones and inverted at the end.
std::uint32_t Crc32(const Bytes& data)
{
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::uint8_t byte : data) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) {
            // The subtraction gives all ones if the lowest bit is set and 0 if not, so the
            // polynomial is applied only in the first case.
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// Lowest byte first, as gzip wants it: the value 0x0102 in 2 bytes is appended as 02 01.
void PutLe(Bytes& out, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// The data as a gzip file of stored (uncompressed) blocks, wrapped depth times.
Bytes Gzip(Bytes data, int depth)
{
    // Depth 0 returns the data unchanged, which is what the cases without layers use. Up to 65535
    // bytes, a layer adds 23: 10 of header, 5 of block header and 8 of trailer, so 1024 bytes in
    // four layers become 1116.
    for (int level = 0; level < depth; ++level) {
        Bytes out = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3};
        std::size_t at = 0;
        // The body runs at least once, so empty data still gets its final block. A stored block
        // holds at most 65535 bytes: 70000 are split into 65535 and 4465.
        do {
            const std::size_t n = std::min<std::size_t>(0xFFFF, data.size() - at);
            out.push_back(at + n == data.size() ? 1 : 0); // final block flag; type "stored"
            PutLe(out, static_cast<std::uint32_t>(n), 2);
            // A stored block repeats its length with all bits inverted: 1024 is 0x0400, followed
            // by 0xFBFF.
            PutLe(out, static_cast<std::uint32_t>(~n & 0xFFFF), 2);
            out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                       data.begin() + static_cast<std::ptrdiff_t>(at + n));
            at += n;
        } while (at < data.size());
        // Checksum and length describe the unwrapped data, so both are written before data is
        // replaced by this layer.
        PutLe(out, Crc32(data), 4);
        PutLe(out, static_cast<std::uint32_t>(data.size()), 4);
        data = std::move(out);
    }
    return data;
}

// Puts the item into the folder without going through a store, so a test can choose the clean flag
// it starts with.
std::shared_ptr<QuarantineItem> WriteItem(const std::wstring& folder, const Bytes& content, bool clean)
{
    QuaFile::WriteOptions options;
    options.clean = clean;
    return Quarantine::GetQuarantineFileInfo(QuaFile::WriteItem(folder, content, "/home/u/big", 0644, L"T", options));
}

// Reads the flag as the store lists it. An item that is not listed counts as not clean.
bool ListedClean(Quarantine& store, const std::wstring& name)
{
    IQuarantine::ItemList items;
    store.GetItems(0, 100, items);
    auto found =
        std::find_if(items.begin(), items.end(), [&](const auto& item) { return item->GetFilePath() == name; });
    return found != items.end() && (*found)->IsClean();
}

struct Case {
    const char* name;
    std::uint64_t size;
    Virus virus;
    bool cleanBefore;
    const char* settings; // the test's settings file
    // False if the scan could not cover the whole item; the flag then keeps its earlier value.
    bool rescanSucceeds;
    bool cleanAfter;
    int gzipLayers = 0; // the content wrapped in this many gzip files
};

class ARescanOfAWholeItem : public ::testing::TestWithParam<Case> {
protected:
    // Initialised in this order: quarantine is created inside root, and folder is made from its
    // path.
    TempFolder root;
    std::string quarantine = root.MakeFolder("quarantine", 0700);
    std::wstring folder = Text::FromUtf8(quarantine);

    ScanLimits LimitsFromSettings(const std::string& json)
    {
        const std::string file = root / "corvisk.json";
        std::ofstream(file) << json;
        ScanLimits limits = Settings::Load(Text::FromUtf8(file)).scan;
        limits.testSignatureOnly = true; // the engine has only the product's test signatures here
        return limits;
    }
};

TEST_P(ARescanOfAWholeItem, MarksItCleanOnlyWhenTheEngineSawAllOfIt)
{
    const Case& c = GetParam();
    auto item = WriteItem(folder, Gzip(Content(c.size, c.virus), c.gzipLayers), c.cleanBefore);
    Quarantine store(folder, LimitsFromSettings(c.settings));

    EXPECT_EQ(store.RescanFiles({item}), c.rescanSucceeds);

    EXPECT_EQ(QuaFile::ReadInfo(item->GetFilePath()).IsClean(), c.cleanAfter);
    EXPECT_EQ(ListedClean(store, item->GetFilePath()), c.cleanAfter);
    EXPECT_EQ(Entries(quarantine).size(), 1u) << "a temporary file was left behind";
    // The item keeps what the scan found: a scan that did not see all of it, as failed and why.
    using Result = QuaFile::RescanRecord::Result;
    const auto rescan = QuaItemReader(folder, item->GetFilePath()).LastRescan();
    ASSERT_TRUE(rescan);
    EXPECT_EQ(rescan->result, !c.rescanSucceeds ? Result::Failed : c.cleanAfter ? Result::Clean : Result::Infected);
    EXPECT_EQ(rescan->failure.empty(), c.rescanSucceeds) << rescan->failure;
    EXPECT_EQ(rescan->detection.empty(), !c.rescanSucceeds || c.cleanAfter) << rescan->detection;
}

constexpr const char* Defaults = "{}";

// Finding a virus is a successful rescan that takes the clean flag away. Hitting a limit is a
// failed one that leaves the flag alone: 4 MiB against a limit of 1 MiB keeps false for the
// harmless item and true for the infected one. Four gzip layers pass under the default settings
// but not with maxRecursion 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, ARescanOfAWholeItem,
    ::testing::Values(Case{"VirusAtTheStartOfA120MiBItem", 120 * MiB, Virus::AtTheStart, true, Defaults, true, false},
                      Case{"VirusAtTheEndOfA120MiBItem", 120 * MiB, Virus::AtTheEnd, true, Defaults, true, false},
                      Case{"Harmless120MiBItem", 120 * MiB, Virus::None, false, Defaults, true, true},
                      Case{"HarmlessItemOverTheFileSizeLimit", 4 * MiB, Virus::None, false,
                           R"({"scan": {"maxFileSize": 1048576}})", false, false},
                      Case{"VirusOverTheFileSizeLimitKeepsTheOldFlag", 4 * MiB, Virus::AtTheEnd, true,
                           R"({"scan": {"maxFileSize": 1048576}})", false, true},
                      Case{"HarmlessItemOverTheScanSizeLimit", 4 * MiB, Virus::None, false,
                           R"({"scan": {"maxScanSize": 1048576}})", false, false},
                      Case{"VirusInsideFourGzipLayers", 1024, Virus::AtTheEnd, true, Defaults, true, false, 4},
                      Case{"HarmlessGzipLayersOverTheRecursionLimit", 1024, Virus::None, false,
                           R"({"scan": {"maxRecursion": 2}})", false, false, 4}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A small file system of its own, mounted for the test and detached after it.
class SmallFileSystem {
public:
    // Mounting needs privileges that a test run may lack, so a failure is kept for the test to
    // skip on. error means something only while mounted is false.
    SmallFileSystem(const std::string& path, const char* size) : path(path)
    {
        const std::string options = std::string("size=") + size + ",mode=0700";
        mounted = ::mount("corvisk-test", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        error = errno;
    }
    ~SmallFileSystem()
    {
        // MNT_DETACH takes the mount out of the tree at once, even if something in it is still in
        // use.
        if (mounted) {
            ::umount2(path.c_str(), MNT_DETACH);
        }
    }
    // A copy would unmount the same path a second time.
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted = false;
    int error = 0;

private:
    std::string path;
};

TEST(ARescanThatCannotRewriteTheItem, FailsAndLeavesTheItemAsItWas)
{
    TempFolder root;
    const std::string quarantine = root.MakeFolder("quarantine", 0700);
    SmallFileSystem disk(quarantine, "1m");
    if (!disk.mounted) {
        GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(disk.error);
    }
    const std::wstring folder = Text::FromUtf8(quarantine);
    // Fits once, but not twice: the rewrite of the clean flag runs out of
    // space. (The engine's copy of these zeros is all holes: it takes no space.)
    const Bytes zeros(600 * 1024, 0);
    auto item = WriteItem(folder, zeros, false);
    ScanLimits limits;
    limits.testSignatureOnly = true;
    Quarantine store(folder, limits);

    EXPECT_FALSE(store.RescanFiles({item}));

    EXPECT_FALSE(QuaFile::ReadInfo(item->GetFilePath()).IsClean());
    EXPECT_FALSE(ListedClean(store, item->GetFilePath()));
    EXPECT_EQ(QuaFile::ReadContent(item->GetFilePath()), zeros);
    EXPECT_EQ(Entries(quarantine).size(), 1u) << "a temporary file was left behind";
    EXPECT_FALSE(QuaItemReader(folder, item->GetFilePath()).LastRescan());
}

} // namespace
