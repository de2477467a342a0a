/*
 * Checks what counts as an item by building files that are almost one: a valid item with a second
 * name, one metadata member with an odd value, or metadata text changed by hand. A case starts
 * from an item the library wrote itself and changes a single thing, so a refusal can be traced to
 * that change. The file is then read directly and looked up in a newly built store, and the two
 * answers have to agree; where a restore is tried, the target must stay absent. The parameter
 * tables hold the cases and the test bodies hold the rules.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <functional>

#include "Pelgrin/QuaFile.h"
#include "Pelgrin/Quarantine.h"
#include "integration/store/StoreTestSupport.h"

using namespace Nimbex::Utilities;
using namespace StoreTest;

namespace {

using ItemPtr = std::shared_ptr<QuarantineItem>;

// How often a fresh store of the folder lists the name.
std::size_t Listed(const std::wstring& folder, const std::wstring& name)
{
    // A new store reads the folder as it is now, so nothing remembered from before a change can
    // affect the count.
    Quarantine store(folder);
    IQuarantine::ItemList items;
    // Starts at the first item and sets no practical limit on their number.
    store.GetItems(0, UINT_MAX, items);
    return static_cast<std::size_t>(
        std::count_if(items.begin(), items.end(), [&](const ItemPtr& item) { return item->GetFilePath() == name; }));
}

class AnItemFile : public ::testing::Test {
protected:
    TempFolder root;
    std::string quarantine = root.MakeFolder("quarantine", 0700);
    std::wstring folder = Text::FromUtf8(quarantine);

    // The tables below depend on these values: mode 0644 appears in the metadata as 420, the
    // threat name is T, and the default content is one byte long.
    std::wstring Write(const std::wstring& into, const std::string& originalPath, const Bytes& content = {'x'})
    {
        return QuaFile::WriteItem(into, content, originalPath, 0644, L"T");
    }
};

// What the store may do with an item; each must refuse a ".qua" file that has
// a second name, while it still works on a plain item.
struct Operation {
    const char* what;
    // Returns true when the operation worked. Operations that report a refusal by throwing turn it
    // into false, so the test can treat them all alike.
    std::function<bool(const std::wstring& folder, const ItemPtr& item)> works;
};

void PrintTo(const Operation& operation, std::ostream* out)
{
    *out << operation.what;
}

class AHardLinkedItem : public AnItemFile, public ::testing::WithParamInterface<Operation> {};

TEST_P(AHardLinkedItem, IsNoItemOfTheFolder)
{
    // A valid item outside the folder (it could be any file of the same
    // owner), given a second name inside it.
    TempFolder elsewhere;
    const std::string outside = Narrow(Write(elsewhere.Wide(), root / "from-outside"));
    const Bytes outsideBytes = ReadFile(outside);
    const std::string linked = quarantine + "/" + std::string(32, 'a') + ".qua";
    // Read before the link is made, because a file with two names can no longer be read as an
    // item.
    QuarantineItem::Fields fields = QuaFile::ReadInfo(Text::FromUtf8(outside)).GetFields();
    fields.filePath = Text::FromUtf8(linked);
    ASSERT_EQ(::link(outside.c_str(), linked.c_str()), 0);
    // Built by hand from the copied fields, since the usual way of describing the file would
    // refuse it. This way the operation itself has to notice the second name.
    auto linkedItem = std::make_shared<QuarantineItem>(fields);
    auto plainItem = Quarantine::GetQuarantineFileInfo(Write(folder, root / "from-inside"));

    // The plain item goes first and must succeed; otherwise an operation that fails for some other
    // reason would seem to refuse the linked one correctly.
    EXPECT_TRUE(GetParam().works(folder, plainItem));
    EXPECT_FALSE(GetParam().works(folder, linkedItem));

    // The path recorded in the linked item. It would exist if one of the restoring operations had
    // accepted the item.
    EXPECT_FALSE(Exists(root / "from-outside"));
    // Both names share one inode, so a write through the name in the folder would show up here.
    EXPECT_EQ(ReadFile(outside), outsideBytes);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, AHardLinkedItem,
    ::testing::Values(Operation{"listed", [](const std::wstring& folder,
                                             const ItemPtr& item) { return Listed(folder, item->GetFilePath()) == 1; }},
                      Operation{"described",
                                [](const std::wstring&, const ItemPtr& item) {
                                    try {
                                        return Quarantine::GetQuarantineFileInfo(item->GetFilePath()) != nullptr;
                                    } catch (const std::runtime_error&) {
                                        return false;
                                    }
                                }},
                      Operation{"read",
                                [](const std::wstring&, const ItemPtr& item) {
                                    try {
                                        // Compares the content as well, so returning without an
                                        // exception is not enough to count as read.
                                        return QuaFile::ReadContent(item->GetFilePath()) == Bytes{'x'};
                                    } catch (const std::runtime_error&) {
                                        return false;
                                    }
                                }},
                      Operation{"added",
                                [](const std::wstring& folder, const ItemPtr& item) {
                                    Quarantine store(folder);
                                    return store.AddFiles({item->GetFilePath()});
                                }},
                      Operation{"restored",
                                [](const std::wstring& folder, const ItemPtr& item) {
                                    Quarantine store(folder);
                                    return store.RestoreFiles({item});
                                }},
                      Operation{"restored for its owner",
                                [](const std::wstring& folder, const ItemPtr& item) {
                                    Quarantine store(folder);
                                    // The expected owner is the account that wrote the files, so
                                    // ownership cannot be why the linked item is refused.
                                    return store.RestoreFilesOwnedBy({item}, static_cast<std::uint32_t>(::geteuid()));
                                }},
                      Operation{"rescanned",
                                [](const std::wstring& folder, const ItemPtr& item) {
                                    ScanLimits onlyTheTestSignatures;
                                    onlyTheTestSignatures.testSignatureOnly = true;
                                    Quarantine store(folder, onlyTheTestSignatures);
                                    return store.RescanFiles({item});
                                }}),
    [](const auto& info) { return TestName(info.param.what); });

// One member of a valid item's metadata set to a JSON value; the item must
// stay an item exactly when the value is an integer in the member's range.
struct Crafted {
    const char* what;
    const char* member; // nullptr: the item as written
    // Kept as text so that the JSON type survives: 420, 420.0 and "420" are three different values
    // to the parser, and only the first is an integer.
    const char* value;  // JSON text
    // The expected outcome, for reading the file as well as for listing it.
    bool item;
};

void PrintTo(const Crafted& crafted, std::ostream* out)
{
    *out << crafted.what;
}

class ACraftedItem : public AnItemFile, public ::testing::WithParamInterface<Crafted> {};

TEST_P(ACraftedItem, IsAnItemOnlyWithIntegersInRange)
{
    // One byte of content, so that a size that rounds or converts to 1 fits.
    const std::wstring name = Write(folder, "/home/u/file");
    if (GetParam().member != nullptr) {
        // Only the named member changes; the rest of the metadata keeps its valid values.
        EditMetadata(Narrow(name),
                     [](nlohmann::json& meta) { meta[GetParam().member] = nlohmann::json::parse(GetParam().value); });
    }

    bool described = true;
    try {
        QuaFile::ReadInfo(name);
    } catch (const std::runtime_error& e) {
        described = false;
        // The reason must name the file as no item, so an unrelated failure such as one of reading
        // cannot pass for the expected refusal.
        EXPECT_NE(std::string(e.what()).find("is not a quarantine item"), std::string::npos) << e.what();
    }
    EXPECT_EQ(described, GetParam().item);
    // The listing has to agree with the direct read: an item appears exactly once, anything else
    // not at all.
    EXPECT_EQ(Listed(folder, name), GetParam().item ? 1u : 0u);
}

// The cases sit on both sides of a limit. Mode 4095 is 07777 and passes, while 4096 needs one more
// bit. Uid 4294967294 passes, but 4294967295 is (uid_t)-1, which chown takes as "leave unchanged".
// Time 253402300799 is the last second of the year 9999, and one more is refused. Values such as
// 1e0 and 1.9 would become 1 in a careless conversion and then match the one byte of content, so
// they must fail by their type.
INSTANTIATE_TEST_SUITE_P(
    Members, ACraftedItem,
    ::testing::Values(Crafted{"as written", nullptr, "", true}, Crafted{"mode 07777", "mode", "4095", true},
                      Crafted{"mode -1", "mode", "-1", false}, Crafted{"mode 010000", "mode", "4096", false},
                      Crafted{"mode 420.0", "mode", "420.0", false},
                      Crafted{"mode as string", "mode", "\"420\"", false}, Crafted{"mode true", "mode", "true", false},
                      Crafted{"uid 4294967294", "uid", "4294967294", true}, Crafted{"uid -1", "uid", "-1", false},
                      Crafted{"uid 2^32-1", "uid", "4294967295", false},
                      Crafted{"uid 2^32", "uid", "4294967296", false}, Crafted{"uid 0.5", "uid", "0.5", false},
                      Crafted{"gid -1", "gid", "-1", false}, Crafted{"gid 2^32", "gid", "4294967296", false},
                      Crafted{"gid null", "gid", "null", false}, Crafted{"size 1", "size", "1", true},
                      Crafted{"size -1", "size", "-1", false}, Crafted{"size 1.9", "size", "1.9", false},
                      Crafted{"size 1e0", "size", "1e0", false}, Crafted{"size true", "size", "true", false},
                      Crafted{"size as string", "size", "\"1\"", false}, Crafted{"time 0", "time", "0", true},
                      Crafted{"time 9999-12-31", "time", "253402300799", true}, Crafted{"time -5", "time", "-5", false},
                      Crafted{"time 1e300", "time", "1e300", false}, Crafted{"time 1.5", "time", "1.5", false},
                      Crafted{"time year 10000", "time", "253402300800", false},
                      Crafted{"time 2^64-1", "time", "18446744073709551615", false},
                      Crafted{"time as string", "time", "\"0\"", false}, Crafted{"type 2", "type", "2", true},
                      Crafted{"type 1.9", "type", "1.9", false}, Crafted{"type as string", "type", "\"1\"", false},
                      Crafted{"type 3", "type", "3", false}, Crafted{"type -1", "type", "-1", false},
                      Crafted{"type true", "type", "true", false}, Crafted{"type array", "type", "[1]", false},
                      Crafted{"clean 1", "clean", "1", false}),
    [](const auto& info) { return TestName(info.param.what); });

// The metadata text of a valid item changed as a crafted file would have
// it; such a file must be no item to describe, list or restore.
struct CraftedText {
    const char* what;
    // "PATH" stands for the item's original path in its JSON quotes, which is known only at run
    // time.
    std::string from; // replaced once in the metadata text
    std::string to;   // "ROOT" in it stands for the test's own folder
};

void PrintTo(const CraftedText& crafted, std::ostream* out)
{
    *out << crafted.what;
}

class ACraftedMetadataText : public AnItemFile, public ::testing::WithParamInterface<CraftedText> {};

TEST_P(ACraftedMetadataText, IsNoItem)
{
    // The folder "restored" is never made, so a restore that went ahead would have to create it
    // along with the file.
    const std::string original = root / "restored/file";
    const std::wstring name = Write(folder, original);
    // Described while the file is still valid. The restore below gets this good object and must
    // refuse because of the changed file.
    auto item = Quarantine::GetQuarantineFileInfo(name);
    Bytes bytes = ReadFile(Narrow(name));
    // Bytes 12 to 15 hold the length of the metadata text, lowest byte first, and the text starts
    // at byte 16. For example, 44, 1, 0, 0 gives 44 + 256 = 300. The last byte is widened before
    // the shift, because as an int a value of 128 or more would run into the sign bit.
    const std::size_t length = bytes[12] | bytes[13] << 8 | bytes[14] << 16 | static_cast<std::size_t>(bytes[15]) << 24;
    std::string text(bytes.begin() + 16, bytes.begin() + 16 + static_cast<std::ptrdiff_t>(length));
    const std::string from = GetParam().from == "PATH" ? "\"" + original + "\"" : GetParam().from;
    // Guards the table: if the writer's text no longer contained the part to replace, the case
    // would test an unchanged item.
    ASSERT_NE(text.find(from), std::string::npos) << text;
    std::string to = GetParam().to;
    if (const auto at = to.find("ROOT"); at != std::string::npos) {
        to.replace(at, 4, root.Path());
    }
    // Edited as text because a parsed JSON object cannot hold the same member twice. Just the
    // first match is replaced, so for "{" the new members land right after the opening brace.
    text.replace(text.find(from), from.size(), to);
    Bytes out(bytes.begin(), bytes.begin() + 12);
    // Writes the new length in the same byte order: 300 becomes 44, 1, 0, 0. With the old length
    // the file would be refused for its layout and not for the text under test.
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(text.size() >> (8 * i)));
    }
    out.insert(out.end(), text.begin(), text.end());
    // The content follows unchanged, so the metadata text and its length are all that differ from
    // the valid item.
    out.insert(out.end(), bytes.begin() + 16 + static_cast<std::ptrdiff_t>(length), bytes.end());
    WriteFile(Narrow(name), out, 0600);

    try {
        QuaFile::ReadInfo(name);
        ADD_FAILURE() << "described: " << text;
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("is not a quarantine item"), std::string::npos) << e.what();
    }
    EXPECT_EQ(Listed(folder, name), 0u);
    Quarantine store(folder);
    EXPECT_FALSE(store.RestoreFiles({item}));
    EXPECT_FALSE(Exists(original));
    // Where the spellings with "x/..", "." and "//" would lead if a restore tidied the path
    // instead of refusing it.
    EXPECT_FALSE(Exists(root / "file"));
}

// The doubled mode comes in both orders because parsers differ in whether the first or the last
// value counts. 420 is the harmless 0644 and 3583 is 06777 with both set-id bits, so one order
// alone could hide the wrong choice. A doubled member is refused even when its name means nothing
// to the store.
INSTANTIATE_TEST_SUITE_P(
    Texts, ACraftedMetadataText,
    ::testing::Values(CraftedText{"mode twice, set-id last", "\"mode\":420", "\"mode\":420,\"mode\":3583"},
                      CraftedText{"mode twice, set-id first", "\"mode\":420", "\"mode\":3583,\"mode\":420"},
                      CraftedText{"an unknown member twice", "{", "{\"note\":1,\"note\":2,"},
                      CraftedText{"both original paths", "{", "{\"originalPathBase64\":\"L2ZpbGU=\","},
                      CraftedText{"NUL in the threat name", "\"threatName\":\"T\"", "\"threatName\":\"T\\u0000x\""},
                      CraftedText{"NUL in the original path", "PATH", "\"ROOT/file\\u0000/x\""},
                      CraftedText{"relative original path", "PATH", "\"file\""},
                      CraftedText{"dot-dot in the original path", "PATH", "\"ROOT/x/../file\""},
                      CraftedText{"dot in the original path", "PATH", "\"ROOT/./file\""},
                      CraftedText{"empty component in the original path", "PATH", "\"ROOT//file\""},
                      CraftedText{"file name with a slash", "\"fileName\":\"file\"", "\"fileName\":\"a/file\""},
                      CraftedText{"file name dot-dot", "\"fileName\":\"file\"", "\"fileName\":\"..\""},
                      CraftedText{"empty file name", "\"fileName\":\"file\"", "\"fileName\":\"\""}),
    [](const auto& info) { return TestName(info.param.what); });

} // namespace
