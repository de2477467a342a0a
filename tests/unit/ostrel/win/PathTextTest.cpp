#include <gtest/gtest.h>

#include <windows.h>

#include <aclapi.h>

#include <stdexcept>
#include <string>

#include "Ostrel/Base64.h"
#include "Ostrel/Directory.h"
#include "Ostrel/Path.h"
#include "Ostrel/Text.h"
#include "unit/ostrel/win/WinTestSupport.h"

using Nimbex::Utilities::Base64;
using Nimbex::Utilities::Directory;
using Nimbex::Utilities::Path;
namespace Text = Nimbex::Utilities::Text;
using OstrelWinTest::TempFolder;

namespace {

// U+1F600 and U+10437: two code points above U+FFFF, each a surrogate pair here.
const std::wstring NonBmp = L"\U0001F600\U00010437";

TEST(AWindowsPath, TakesApartDrivesSharesLongPrefixesAndBothSeparators)
{
    struct Case {
        const wchar_t* path;
        const wchar_t* parent;
        const wchar_t* name;
        const wchar_t* extension;
    };
    const Case cases[] = {
        {L"C:\\q\\a.qua", L"C:\\q", L"a.qua", L".qua"},
        {L"C:\\q\\", L"C:\\", L"q", L""},
        {L"C:\\a", L"C:\\", L"a", L""},
        {L"C:\\", L"", L"", L""},
        {L"C:/q/a.QUA", L"C:/q", L"a.QUA", L".QUA"},
        {L"C:\\q/mixed\\b.d/", L"C:\\q/mixed", L"b.d", L".d"},
        {L"\\\\server\\share\\q\\a.qua", L"\\\\server\\share\\q", L"a.qua", L".qua"},
        {L"\\\\server\\share\\a", L"\\\\server\\share\\", L"a", L""},
        {L"\\\\server\\share\\", L"", L"", L""},
        {L"\\\\?\\C:\\q\\a.qua", L"\\\\?\\C:\\q", L"a.qua", L".qua"},
        {L"\\\\?\\C:\\a", L"\\\\?\\C:\\", L"a", L""},
        {L"\\\\?\\UNC\\server\\share\\a.qua", L"\\\\?\\UNC\\server\\share\\", L"a.qua", L".qua"},
        {L"\\q\\a.qua", L"\\q", L"a.qua", L".qua"},
        {L"/a", L"/", L"a", L""},
        {L"a\\b", L"a", L"b", L""},
        {L"a", L"", L"a", L""},
        {L"C:\\q\\.profile", L"C:\\q", L".profile", L""},
        {L"C:\\q\\x\U0001F600.qu\U0001F600", L"C:\\q", L"x\U0001F600.qu\U0001F600", L".qu\U0001F600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.path)));
        EXPECT_EQ(Path::GetParent(c.path), c.parent);
        EXPECT_EQ(Path::GetFileName(c.path), c.name);
        EXPECT_EQ(Path::GetExtension(c.path), c.extension);
    }
}

TEST(AWindowsPath, JoinsWithTheSeparatorTheFirstPartUsesAndKeepsASecondPartWithARoot)
{
    struct Case {
        const wchar_t* first;
        const wchar_t* second;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {L"C:\\Program Files\\App", L"Elevon.exe", L"C:\\Program Files\\App\\Elevon.exe"},
        {L"C:\\Program Files\\App\\\\", L"Elevon.exe", L"C:\\Program Files\\App\\Elevon.exe"},
        {L"C:\\", L"x", L"C:\\x"},
        {L"C:", L"x", L"C:x"},
        {L"Z:/tmp/q", L"a.qua", L"Z:/tmp/q/a.qua"},
        {L"/opt/app", L"Elevon.exe", L"/opt/app/Elevon.exe"},
        {L"C:\\app", L"D:\\other", L"D:\\other"},
        {L"C:\\app", L"\\\\server\\share\\x", L"\\\\server\\share\\x"},
        {L"C:\\app", L"\\rooted", L"\\rooted"},
        {L"", L"x", L"x"},
        {L"C:\\app", L"", L"C:\\app"},
        {L"rel", L"sub\\x", L"rel\\sub\\x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Path::Combine(c.first, c.second), c.expected)
            << testing::PrintToString(std::wstring(c.first)) << " + " << testing::PrintToString(std::wstring(c.second));
    }
}

// With a 2-byte wchar_t a code point above U+FFFF is a surrogate pair; it
// survives every conversion whole, and half of one is refused.
TEST(WideTextOfTwoBytes, KeepsSurrogatePairsWholeThroughEveryConversion)
{
    static_assert(sizeof(wchar_t) == 2);
    const std::string utf8 = "\xF0\x9F\x98\x80\xF0\x90\x90\xB7";
    ASSERT_EQ(NonBmp.size(), 4u);
    EXPECT_EQ(Text::ToUtf8(NonBmp), utf8);
    EXPECT_EQ(Text::FromUtf8(utf8), NonBmp);
    EXPECT_EQ(Text::FromUtf8Lossy(utf8 + "\xFF"), NonBmp + L"\uFFFD");
    std::string out = "x";
    Text::AppendUtf8(out, NonBmp);
    EXPECT_EQ(out, "x" + utf8);
    EXPECT_EQ(Base64::Decode(Base64::Encode(NonBmp)), NonBmp);
    EXPECT_EQ(Base64::Encode(L"\U0001F600"), L"8J+YgA==");

    const std::wstring halves[] = {NonBmp.substr(0, 1), NonBmp.substr(1, 1), NonBmp.substr(1, 2),
                                   L"a" + NonBmp.substr(0, 1) + L"b"};
    for (const auto& half : halves) {
        SCOPED_TRACE(testing::PrintToString(half));
        EXPECT_THROW(Text::ToUtf8(half), std::invalid_argument);
        std::string kept = "kept";
        EXPECT_THROW(Text::AppendUtf8(kept, half), std::invalid_argument);
        EXPECT_EQ(kept, "kept");
    }
}

// The folder's security admits its maker, the system and the
// administrators only, and takes nothing over from the parent.
TEST(AWindowsDirectory, CreatesMissingParentsPrivatelyWithNamesBeyondThePlane)
{
    TempFolder folder;
    const Directory directory;
    const std::wstring deep = folder / (L"a" + NonBmp + L"\\b\\c");
    EXPECT_FALSE(directory.Exists(deep));
    ASSERT_TRUE(directory.Create(deep));
    EXPECT_TRUE(directory.Exists(deep));
    EXPECT_TRUE(directory.Exists(folder / (L"a" + NonBmp)));
    EXPECT_TRUE(directory.Create(deep));
    EXPECT_TRUE(directory.Create(folder / (L"a" + NonBmp + L"\\\\b/d\\")));
    EXPECT_TRUE(directory.Exists(folder / (L"a" + NonBmp + L"\\b\\d")));

    if (OstrelWinTest::RunsUnderWine()) {
        return; // Wine keeps no security descriptor on a file system without extended attributes: it shows one
                // made from the Unix mode.
    }
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(::GetNamedSecurityInfoW(deep.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl,
                                      nullptr, &descriptor),
              static_cast<DWORD>(ERROR_SUCCESS));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(descriptor, &control, &revision);
    EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "nothing inherited from the parent";
    ASSERT_NE(acl, nullptr);
    EXPECT_EQ(acl->AceCount, 3u);
    ::LocalFree(descriptor);
}

TEST(AWindowsDirectory, RefusesPathsThatAreNoFolderOrCannotBecomeOne)
{
    TempFolder folder;
    const Directory directory;
    const std::wstring file = folder.Write(L"file", "x");
    EXPECT_FALSE(directory.Exists(file));
    EXPECT_FALSE(directory.Exists(L""));
    EXPECT_FALSE(directory.Create(file));
    EXPECT_FALSE(directory.Create(file + L"\\below"));
    EXPECT_FALSE(directory.Create(L""));
    EXPECT_FALSE(directory.Create(folder / std::wstring(1, static_cast<wchar_t>(0xD800))));
    EXPECT_FALSE(directory.Create(folder / std::wstring(L"x\0hidden", 8)));
}

} // namespace
