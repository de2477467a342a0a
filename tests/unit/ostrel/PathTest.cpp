/*
 * Runs the path helpers over tables of input and expected text. The paths need not exist, as the
 * cases are about the text alone. Extension, file name and parent share one row type, while
 * combining has its own with two inputs.
 */
#include <gtest/gtest.h>

#include "Ostrel/Path.h"

using Nimbex::Utilities::Path;

namespace {

struct OneArgumentCase {
    const wchar_t* path;
    const wchar_t* expected;
};

TEST(APathExtension, IsTheLastComponentsSuffixWithItsDotAndCaseKept)
{
    // A dot that starts the name is no extension, so .bashrc has none but .x.qua has .qua. Dots in
    // earlier components do not count, yet a trailing separator is skipped, so /q/dir.d/ gives .d.
    const OneArgumentCase cases[] = {
        {L"/q/a.qua", L".qua"},
        {L"/q/a.QUA", L".QUA"},
        {L"/q/a.qua.tmp", L".tmp"},
        {L"a.qua", L".qua"},
        {L"/q/a", L""},
        {L"/q/.bashrc", L""},
        {L"/q/.x.qua", L".qua"},
        {L"/q/dir.d/file", L""},
        {L"/q/a.", L"."},
        {L"/q/dir.d/", L".d"},
        {L"/q/..", L""},
        {L"", L""},
        {L"/gone/x\u00e9.qu\u00e4", L".qu\u00e4"},
    };
    for (const auto& c : cases) {
        // The pointer is wrapped in a wstring so that the failure message shows the text.
        EXPECT_EQ(Path::GetExtension(c.path), c.expected) << "path: " << testing::PrintToString(std::wstring(c.path));
    }
}

TEST(APathFileName, IsTheLastComponentIgnoringTrailingSeparators)
{
    const OneArgumentCase cases[] = {
        {L"/a/b.txt", L"b.txt"}, {L"/a/b/", L"b"}, {L"b", L"b"}, {L"/", L""}, {L"", L""}, {L"/a//b", L"b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Path::GetFileName(c.path), c.expected) << testing::PrintToString(std::wstring(c.path));
    }
}

TEST(APathParent, IsEverythingBeforeTheLastComponentWithoutTrailingSeparator)
{
    // The root is kept as the parent of /a, while a bare name such as a has an empty parent, and
    // so has the root itself.
    const OneArgumentCase cases[] = {
        {L"/a/b.txt", L"/a"}, {L"/a", L"/"},     {L"a", L""}, {L"/a/b/", L"/a"},
        {L"a/b", L"a"},       {L"/a//b", L"/a"}, {L"/", L""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Path::GetParent(c.path), c.expected) << testing::PrintToString(std::wstring(c.path));
    }
}

TEST(APathCombination, JoinsWithOneSeparatorAndKeepsAnAbsoluteSecondPart)
{
    struct Case {
        const wchar_t* first;
        const wchar_t* second;
        const wchar_t* expected;
    };
    // All separators ending the first part shrink to one, so /opt/app// and /opt/app give the same
    // result. An empty part on either side adds no separator.
    const Case cases[] = {
        {L"/opt/app", L"Elevon.exe", L"/opt/app/Elevon.exe"},
        {L"/opt/app/", L"Elevon.exe", L"/opt/app/Elevon.exe"},
        {L"/opt/app//", L"Elevon.exe", L"/opt/app/Elevon.exe"},
        {L"/", L"x", L"/x"},
        {L"/opt/app", L"/bin/x", L"/bin/x"},
        {L"", L"x", L"x"},
        {L"/opt/app", L"", L"/opt/app"},
        {L"rel", L"sub/x", L"rel/sub/x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Path::Combine(c.first, c.second), c.expected)
            << testing::PrintToString(std::wstring(c.first)) << " + " << testing::PrintToString(std::wstring(c.second));
    }
}

} // namespace
