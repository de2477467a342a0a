// The item's compact texts give back exactly the wide strings it was made
// of, whatever values they hold, and order paths as the wide strings do.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Ostrel/Text.h"
#include "Pelgrin/QuarantineItem.h"

using namespace Nimbex::Utilities;

namespace {

// The lone surrogate and the values beyond Unicode have no valid UTF-8 form, so an item must keep
// them some other way. The leading NUL catches lengths found by a terminator.
const std::vector<std::wstring> Texts = {
    L"",
    L"a",
    L"sample-1.exe",
    L"\u00e9t\u00e9 \u20ac \U0001F600",
    std::wstring(1, static_cast<wchar_t>(0xD800)) + L"x", // a lone surrogate
    std::wstring(1, static_cast<wchar_t>(0x110000)),      // beyond Unicode
    std::wstring(1, static_cast<wchar_t>(0x7FFFFFFF)),
    std::wstring(1, static_cast<wchar_t>(-1)),
    std::wstring(1, L'\0') + L"nul",
    std::wstring(300, L'\u0416'),
};

TEST(AQuarantineItem, GivesBackEveryTextExactly)
{
    auto folder = std::make_shared<const std::wstring>(L"/q");
    for (const auto& text : Texts) {
        // The first path lies in the item's folder and ends in .qua, the other three do neither:
        // for "a" they are /q/a.qua, a, /a and /other/a.
        for (const std::wstring& path : {L"/q/" + text + L".qua", text, L"/" + text, L"/other/" + text}) {
            QuarantineItem::Fields fields;
            fields.filePath = path;
            fields.sourceFileName = text;
            fields.threatName = text + L"!";
            // The byte 0xFF occurs in no valid UTF-8, so the original path has to come back as raw
            // bytes, not as converted text.
            fields.originalPath = "/bytes\xff\x00" + std::string(text.size(), 'x');
            const QuarantineItem item(fields, folder);
            const auto back = item.GetFields();
            EXPECT_EQ(back.filePath, path);
            EXPECT_EQ(back.sourceFileName, text);
            EXPECT_EQ(back.threatName, text + L"!");
            EXPECT_EQ(back.originalPath, fields.originalPath);
            EXPECT_EQ(item.GetLeafKey(), QuarantineItem::LeafKeyOf(path));
        }
    }
}

// Items of the store's list are made from the stored UTF-8 texts; they must
// be the very items the wide texts make.
TEST(AQuarantineItem, MadeFromUtf8TextsEqualsTheOneMadeFromWideTexts)
{
    auto folder = std::make_shared<const std::wstring>(L"/q");
    for (const auto& text : Texts) {
        std::string utf8;
        try {
            utf8 = Text::ToUtf8(text);
        } catch (const std::invalid_argument&) {
            continue; // no UTF-8 form: never stored as such
        }
        QuarantineItem::Fields fields;
        fields.filePath = L"/q/" + text + L".qua";
        fields.sourceFileName = text;
        fields.threatName = text + L"!";
        fields.originalPath = "/bytes\xff";
        fields.size = 7;
        fields.mode = 0640;
        fields.clean = true;
        const QuarantineItem wide(fields, folder);
        // The UTF-8 texts alone: the fields' own texts are not read.
        QuarantineItem::Fields bare = fields;
        bare.filePath = bare.sourceFileName = bare.threatName = L"";
        bare.originalPath.clear();
        // The path goes in as a leaf name alone and the shared folder supplies the rest:
        // "sample-1.exe.qua" must read back as "/q/sample-1.exe.qua".
        const QuarantineItem narrow(bare, utf8 + ".qua", utf8, utf8 + "!", fields.originalPath, folder);
        const auto a = wide.GetFields();
        const auto b = narrow.GetFields();
        EXPECT_EQ(b.filePath, a.filePath);
        EXPECT_EQ(b.sourceFileName, a.sourceFileName);
        EXPECT_EQ(b.threatName, a.threatName);
        EXPECT_EQ(b.originalPath, a.originalPath);
        EXPECT_EQ(b.size, a.size);
        EXPECT_EQ(b.mode, a.mode);
        EXPECT_EQ(b.clean, a.clean);
        EXPECT_EQ(narrow.GetLeafKey(), wide.GetLeafKey());
        // Neither sorts before the other, which is how a strict ordering expresses equality.
        EXPECT_FALSE(narrow.FilePathBefore(wide));
        EXPECT_FALSE(wide.FilePathBefore(narrow));
    }
}

TEST(AQuarantineItem, OrdersPathsAsTheWideStringsDo)
{
    auto folder = std::make_shared<const std::wstring>(L"/q");
    std::vector<QuarantineItem> items;
    for (const auto& text : Texts) {
        // Paths that share a beginning are the hard cases. For "a" these are /q/a, /q/ab, /r/a and
        // /qa; the last sorts after the first two, because '/' is less than 'a', though it has the
        // same first two characters.
        for (const std::wstring& path : {L"/q/" + text, L"/q/" + text + L"b", L"/r/" + text, L"/q" + text}) {
            QuarantineItem::Fields fields;
            fields.filePath = path;
            items.emplace_back(fields, folder);
        }
    }
    // Compares 40 items in both directions and with themselves. Where wchar_t is signed, as on x86
    // Linux, the text holding -1 sorts below ordinary characters, so an ordering by unsigned code
    // values would fail here.
    for (const auto& a : items) {
        for (const auto& b : items) {
            EXPECT_EQ(a.FilePathBefore(b), a.GetFilePath() < b.GetFilePath())
                << testing::PrintToString(a.GetFilePath()) << " " << testing::PrintToString(b.GetFilePath());
        }
    }
}

} // namespace
