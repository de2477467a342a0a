// The plug-in's tree writer against Boost's own JSON writer: the same bytes
// for every tree, in pretty and compact form, and the same error for the
// trees Boost refuses. The writer is also run over each tree's UTF-16 form
// (char16_t text, as a 2-byte wchar_t holds it, surrogate pairs included),
// which must give the same text.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>

#include "commands/Conventions.h"
#include "commands/TreeJson.h"
#include "support/SurrogatePairs.h"

namespace {

using Tree = boost::property_tree::wptree;

// The reference is Boost's writer on the tree with code points above
// U+FFFF turned into surrogate pairs (see SurrogatePairs.h).
using TestSupport::Paired;

// The tree's text in UTF-16 units, as a platform with a 2-byte wchar_t holds
// it: code points above U+FFFF as surrogate pairs, lone surrogates as they
// are, values beyond U+10FFFF (no character) as U+FFFF, which the writer
// escapes as it escapes them.
using Tree16 = CorviskCommands::BasicTree<char16_t>;

std::u16string Utf16(const std::wstring& text)
{
    std::u16string result;
    for (const wchar_t c : Paired(text)) {
        const auto code = static_cast<std::uint32_t>(c);
        result += static_cast<char16_t>(code > 0xFFFF ? 0xFFFF : code);
    }
    return result;
}

Tree16 Utf16(const Tree& tree)
{
    Tree16 result(Utf16(tree.data()));
    for (const auto& [key, child] : tree) {
        result.push_back(Tree16::value_type(Utf16(key), Utf16(child)));
    }
    return result;
}

// The writer's text for the tree's UTF-16 form, each unit as a wchar_t (all
// of them are ASCII or Latin-1: the rest is escaped).
std::wstring Written16(const Tree& tree, bool pretty)
{
    std::u16string text;
    CorviskCommands::AppendTreeJson(Utf16(tree), pretty, text);
    return std::wstring(text.begin(), text.end());
}

// Boost's json_parser_error passes through to the caller, which the test of refused trees relies
// on.
std::wstring BoostWritten(const Tree& tree, bool pretty)
{
    std::wostringstream stream;
    boost::property_tree::write_json(stream, Paired(tree), pretty);
    return stream.str();
}

Tree Value(const std::wstring& data)
{
    return Tree(data);
}

Tree Object(const std::vector<std::pair<std::wstring, Tree>>& members)
{
    Tree tree;
    for (const auto& [key, child] : members) {
        // Appending takes the key literally. The tree's put would split it at dots and overwrite
        // an earlier member with the same key, and some cases need two empty keys.
        tree.push_back(Tree::value_type(key, child));
    }
    return tree;
}

// A property tree has no array type: Boost's writer recognises an array below the root by children
// whose keys are all empty. Without elements the result equals an empty value and is written as
// "".
Tree Array(const std::vector<Tree>& elements)
{
    Tree tree;
    for (const auto& element : elements) {
        tree.push_back(Tree::value_type(L"", element));
    }
    return tree;
}

// Takes numbers because lone surrogates and values above 0x10FFFF cannot be spelled as universal
// character names in a literal.
std::wstring Chars(std::initializer_list<std::uint32_t> codes)
{
    std::wstring text;
    for (const auto code : codes) {
        text += static_cast<wchar_t>(code);
    }
    return text;
}

std::wstring AllControlCharacters()
{
    std::wstring text;
    // The text begins with a null character, so it is built one character at a time; construction
    // from a C string would stop there.
    for (wchar_t c = 0; c < 0x20; ++c) {
        text += c;
    }
    return text;
}

struct Case {
    // Used unchanged as the test's name, so it must be unique and without spaces.
    const char* name;
    Tree tree;
};

// The list payload as the plug-in builds it, for a few awkward items.
Tree ListPayload()
{
    Tree list;
    const std::vector<std::wstring> names = {L"/var/lib/corvisk/quarantine/a.qua", L"C:\\dir\\\"x\"/y\t\n",
                                             L"caf\u00e9 \u4e2d \U0001F600"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        list.push_back(Tree::value_type(L"", Object({{L"id", Value(names[i])},
                                                     {L"filename", Value(L"src-" + names[i])},
                                                     {L"timestamp", Value(L"2026-12-23 22:07:31")},
                                                     {L"clean", Value(i % 2 ? L"true" : L"false")},
                                                     {L"type", Value(L"file")}})));
    }
    return Object({{L"quarantinelist", list}});
}

// Text well beyond the writer's chunk of 4096 characters: long values,
// escapes and indentation that straddle its end, a long list.
Tree Long()
{
    std::wstring escapes;
    for (int i = 0; i < 3000; ++i) {
        escapes += i % 3 ? L'\x01' : L'\n';
        escapes += static_cast<wchar_t>(0x1F600 + i % 2);
    }
    Tree list;
    for (int i = 0; i < 1000; ++i) {
        // The ids run from 0 to 40 letters and start over, which shifts the quote and the
        // indentation against the chunk's end.
        list.push_back(Tree::value_type(L"", Object({{L"id", Value(std::wstring(i % 41, L'a') + L"\"")}})));
    }
    // The value of 10007 characters is longer than two chunks, and the key of 5003 is longer than
    // one.
    return Object(
        {{L"plain", Value(std::wstring(10007, L'p'))}, {std::wstring(5003, L'k'), Value(escapes)}, {L"list", list}});
}

// Several trees turn on Boost's choice between array and object. Below the root, children with
// only empty keys make an array, and a single named key among them makes an object. The root is
// written as an object even if its keys are all empty. NoCharacters holds values beyond the last
// code point, which Paired hands to Boost as they are.
std::vector<Case> Cases()
{
    return {
        {"EmptyRoot", Tree()},
        {"OneValue", Object({{L"a", Value(L"b")}})},
        {"EmptyData", Object({{L"a", Value(L"")}, {L"", Value(L"")}})},
        {"QuotesBackslashSlash", Object({{L"k\"\\/", Value(L"\"quoted\" C:\\dir\\ a/b//")}})},
        {"ControlCharacters", Object({{AllControlCharacters(), Value(AllControlCharacters())}})},
        {"DelAndLatin1", Object({{L"x", Value(Chars({0x7F, 0x80, 0x9F, 0xA0, 0xE9, 0xFF}))}})},
        {"BasicPlane", Object({{L"\u4e2d", Value(Chars({0x100, 0x2028, 0x4E2D, 0xFFFE, 0xFFFF}))}})},
        {"LoneSurrogates", Object({{L"s", Value(Chars({0xD800, 0x41, 0xDC00, 0xDBFF, 0xDFFF}))}})},
        {"AboveTheBasicPlane", Object({{Chars({0x1F600}), Value(Chars({0x10000, 0x1F600, 0x10FFFF}))}})},
        {"NoCharacters", Object({{L"v", Value(Chars({0x110000, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF}))}})},
        {"EmptyKeysAtTheRoot", Object({{L"", Value(L"a")}, {L"", Value(L"b")}})},
        {"ArrayOfValues", Object({{L"list", Array({Value(L"one"), Value(L""), Value(L"three")})}})},
        {"MixedKeysMakeAnObject", Object({{L"o", Object({{L"", Value(L"a")}, {L"b", Value(L"c")}})}})},
        {"NestedArraysAndObjects",
         Object({{L"a", Array({Array({Value(L"x")}), Object({{L"b", Object({{L"c", Value(L"d")}})}}),
                               Array({Array({Value(L"")})})})}})},
        {"EmptyListIsTheEmptyString", Object({{L"quarantinelist", Tree()}})},
        {"ListPayload", ListPayload()},
        {"LongerThanTheWritersChunk", Long()},
    };
}

class TheTreeWriter : public testing::TestWithParam<Case> {};

TEST_P(TheTreeWriter, WritesTheBytesOfBoostsWriter)
{
    for (const bool pretty : {true, false}) {
        SCOPED_TRACE(pretty ? "pretty" : "compact");
        const std::wstring expected = BoostWritten(GetParam().tree, pretty);
        EXPECT_EQ(CorviskCommands::WriteJson(GetParam().tree, pretty), expected);
        EXPECT_EQ(Written16(GetParam().tree, pretty), expected) << "16-bit text";
    }
}

TEST(TheTreeWriterOn16BitText, WritesEachUnitAndSoEachSurrogatePairAsAnEscape)
{
    Tree16 tree;
    tree.push_back(Tree16::value_type(u"\U0001F600 k", Tree16(u"a\U0001F600\U0010FFFFb\u00e9\u4e2d")));
    tree.push_back(Tree16::value_type(u"lone", Tree16(std::u16string{u'x', 0xD83D, u'y', 0xDE00})));
    std::u16string text = u"kept|";
    CorviskCommands::AppendTreeJson(tree, false, text);
    EXPECT_EQ(text, u"kept|{\"\\uD83D\\uDE00 k\":\"a\\uD83D\\uDE00\\uDBFF\\uDFFFb\u00e9\\u4E2D\","
                    u"\"lone\":\"x\\uD83Dy\\uDE00\"}\n");
}

INSTANTIATE_TEST_SUITE_P(Trees, TheTreeWriter, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(TheTreeWriterOnRandomTrees, WritesTheBytesOfBoostsWriter)
{
    // Characters from every class the escaper tells apart.
    const std::vector<std::uint32_t> alphabet = {
        0x00, 0x08, 0x09, 0x0A, 0x0C,  0x0D,   0x1F,   0x20,   0x21,    0x22,     0x2F,     0x30,      0x5C,
        0x5D, 0x7F, 0x80, 0xFF, 0x100, 0xD800, 0xDFFF, 0xFFFF, 0x10000, 0x10FFFF, 0x110000, 0xFFFFFFFF};
    std::mt19937 random(20261223);
    const auto text = [&] {
        std::wstring result;
        for (auto n = random() % 6; n > 0; --n) {
            result += random() % 3 ? static_cast<wchar_t>(L'a' + random() % 26)
                                   : static_cast<wchar_t>(alphabet[random() % alphabet.size()]);
        }
        return result;
    };
    const auto tree = [&](auto& self, int depth) -> Tree {
        Tree node;
        const auto children = depth < 4 ? random() % 5 : 0;
        if (children == 0) {
            // Below the root a leaf holds data; the root never does.
            return depth > 0 ? Tree(text()) : node;
        }
        const bool array = random() % 2;
        for (auto i = children; i > 0; --i) {
            node.push_back(Tree::value_type(array ? std::wstring() : text(), self(self, depth + 1)));
        }
        return node;
    };
    for (int i = 0; i < 300; ++i) {
        const Tree t = tree(tree, 0);
        for (const bool pretty : {true, false}) {
            const std::wstring expected = BoostWritten(t, pretty);
            ASSERT_EQ(CorviskCommands::WriteJson(t, pretty), expected) << "tree " << i;
            ASSERT_EQ(Written16(t, pretty), expected) << "tree " << i << ", 16-bit text";
        }
    }
}

TEST(TheTreeWriter, RefusesWhatBoostRefusesWithTheSameError)
{
    Tree dataAndChildren = Object({{L"a", Value(L"x")}});
    dataAndChildren.get_child(L"a").push_back(Tree::value_type(L"b", Value(L"y")));
    const std::vector<std::pair<const char*, Tree>> refused = {
        {"data at the root", Value(L"x")},
        {"data and children", dataAndChildren},
    };
    for (const auto& [what, tree] : refused) {
        SCOPED_TRACE(what);
        std::string boostError;
        try {
            BoostWritten(tree, true);
        } catch (const boost::property_tree::json_parser_error& error) {
            boostError = error.what();
        }
        ASSERT_FALSE(boostError.empty());
        try {
            CorviskCommands::WriteJson(tree);
            ADD_FAILURE() << "no error";
        } catch (const boost::property_tree::json_parser_error& error) {
            EXPECT_EQ(error.what(), boostError);
            EXPECT_EQ(error.line(), 0u);
            EXPECT_EQ(error.filename(), "");
        }
        try {
            Written16(tree, true);
            ADD_FAILURE() << "no error for 16-bit text";
        } catch (const boost::property_tree::json_parser_error& error) {
            EXPECT_EQ(error.what(), boostError);
        }
    }
}

} // namespace
