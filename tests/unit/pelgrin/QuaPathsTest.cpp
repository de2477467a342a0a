// The original paths an item may record, of either system: which are plain
// absolute paths, how they split into a root and components, and their one
// recorded form. The same table holds on Linux and on Windows; only which
// kind a store writes and restores to differs.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "QuaPaths.h"

namespace paths = Nimbex::Utilities::QuaPaths;
using paths::Kind;

namespace {

struct SplitCase {
    std::string path;
    Kind kind;
    std::string root;
    std::vector<std::string> parts;
    std::string joined; // the recorded form
};

TEST(OriginalPaths, SplitIntoARootAndComponentsOfEitherSystem)
{
    const std::vector<SplitCase> cases = {
        {"/home/u/a.exe", Kind::Posix, "/", {"home", "u", "a.exe"}, "/home/u/a.exe"},
        {"/a", Kind::Posix, "/", {"a"}, "/a"},
        // On Linux a backslash is an ordinary byte of a name.
        {"/home/u/a\\b.exe", Kind::Posix, "/", {"home", "u", "a\\b.exe"}, "/home/u/a\\b.exe"},
        {"/C:/x", Kind::Posix, "/", {"C:", "x"}, "/C:/x"},
        {"C:\\x\\y", Kind::Windows, "C:\\", {"x", "y"}, "C:\\x\\y"},
        {"c:/x/y.txt", Kind::Windows, "c:\\", {"x", "y.txt"}, "c:\\x\\y.txt"},
        {"D:\\mixed/sep\\f", Kind::Windows, "D:\\", {"mixed", "sep", "f"}, "D:\\mixed\\sep\\f"},
        {"\\\\server\\share\\dir\\f.doc",
         Kind::Windows,
         "\\\\server\\share\\",
         {"dir", "f.doc"},
         "\\\\server\\share\\dir\\f.doc"},
        {"//server/share/f", Kind::Windows, "\\\\server\\share\\", {"f"}, "\\\\server\\share\\f"},
        {"C:\\\xf0\x9f\x98\x80.txt", Kind::Windows, "C:\\", {"\xf0\x9f\x98\x80.txt"}, "C:\\\xf0\x9f\x98\x80.txt"},
        {"C:\\CONSOLE.txt", Kind::Windows, "C:\\", {"CONSOLE.txt"}, "C:\\CONSOLE.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const paths::Split split = paths::SplitPath(c.path);
        EXPECT_EQ(split.kind, c.kind);
        EXPECT_EQ(split.root, c.root);
        EXPECT_EQ(split.parts, c.parts);
        EXPECT_EQ(paths::Join(split), c.joined);
    }
}

// Anything that is not one plain absolute path of either system names no
// file the same way everywhere, and a reader refuses it.
TEST(OriginalPaths, RefuseWhatIsNoPlainAbsolutePath)
{
    const std::vector<std::string> refused = {
        "", "a", "/", "/a/", "/a//b", "/a/./b", "/a/../b", std::string("/a\0b", 4),
        // Windows: relative to a drive's current folder, a bare root, empty,
        // "." and ".." components.
        "C:", "C:x", "C:\\", "C:\\x\\", "C:\\x\\\\y", "C:\\x\\..\\y", "C:\\.\\y", "\\x\\y",
        // Shares without a file, device and long-path namespaces.
        "\\\\server", "\\\\server\\share", "\\\\server\\share\\", "\\\\?\\C:\\x", "\\\\.\\C:\\x", "//home/a.exe",
        // Characters Windows refuses, and endings it drops.
        "C:\\a<b", "C:\\a>b", "C:\\a\"b", "C:\\a|b", "C:\\a?b", "C:\\a*b", "C:\\a:b", "C:\\a\tb", "C:\\dir.\\f",
        "C:\\dir\\f ",
        // Device names, with or without an extension, in any case.
        "C:\\NUL", "C:\\x\\con.txt", "C:\\Com1", "C:\\LPT9.log", "\\\\s\\share\\aux"};
    for (const auto& path : refused) {
        SCOPED_TRACE(path);
        EXPECT_EQ(paths::SplitPath(path).kind, Kind::None);
    }
}

TEST(OriginalPaths, StartAbsoluteAsThisSystemsPathsDo)
{
    EXPECT_EQ(paths::StartsAbsolute(std::string_view("/a")), paths::Native == Kind::Posix);
    EXPECT_FALSE(paths::StartsAbsolute(std::string_view("a/b")));
    EXPECT_EQ(paths::StartsAbsolute(std::string_view("C:\\a")), paths::Native == Kind::Windows);
    EXPECT_EQ(paths::StartsAbsolute(std::wstring_view(L"\\\\s\\share\\a")), paths::Native == Kind::Windows);
    EXPECT_EQ(paths::LastSeparator(std::string_view("/a/b\\c")), paths::Native == Kind::Windows ? 4U : 2U);
    EXPECT_EQ(paths::IsRoot(L"C:\\"), paths::Native == Kind::Windows);
    EXPECT_EQ(paths::IsRoot(L"/"), paths::Native == Kind::Posix);
}

} // namespace
