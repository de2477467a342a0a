#include <gtest/gtest.h>

#include <string>

#include "ItemSearch.h"

namespace {

using namespace Nimbex::Utilities::ItemSearch;

TEST(AMatcher, FindsTheNeedleIgnoringTheCaseOfTheLettersItFolds)
{
    const struct {
        std::string needle;
        std::string text;
        bool found;
    } cases[] = {
        {"", "anything", true},
        {"", "", true},
        {"REPORT", "q3-report.txt", true},
        {"report", "Q3-REPORT.TXT", true},
        {"reports", "report", false},
        {"t.tx", "report.txt", true},
        {"txt", "report.TXT", true},                            // at the very end
        {"abc", "ab", false},                                   // a text shorter than the needle
        {"sample-1", "/home/sample-2/Sample-3/SAMPLE-1", true}, // after candidates that fail
        {"aab", "aaab", true},                                  // candidates that overlap
        {"1.exe", "sample-1.EXE", true},                        // a needle that starts with a digit
        {"[x", "{x", false},                                    // '[' and '{' differ by the case bit
        {"a", "\xc1\xe1", false},                               // nor is a byte above ASCII a letter's case
        {"\xc3\xa9t\xc3\xa9", "\xc3\x89T\xc3\x89.doc", true},   // été in ÉTÉ (Latin-1)
        {"\xc5\x81\xc3\xb3"
         "d\xc5\xba",
         "\xc5\x82\xc3\x93"
         "D\xc5\xb9",
         true},                                                 // Łódź in łÓDŹ (Extended-A, both runs)
        {"\xce\xb1\xce\xb2", "\xce\x91\xce\x92\xce\x93", true}, // αβ in ΑΒΓ
        {"\xd0\xb4\xd0\xb0", "\xd0\x94\xd0\x90", true},         // да in ДА
        {"\xd1\x91", "\xd0\x81", true},                         // ё in Ё
        {"\xc3\x97", "\xc3\xb7", false},                        // × is no letter: not ÷
        {"e", "\xc3\xa9", false},                               // é is not e
        {"k", "\xe2\x84\xaa", false},                           // the Kelvin sign stays itself
        {"a\xff", "xA\xffy", true},                             // bytes that are not UTF-8 match themselves
        {"\xff", "abc", false},
        {"\xc3\xa9", "caf\xc3", false}, // a sequence cut short
    };
    for (const auto& c : cases) {
        Matcher matcher(c.needle);
        EXPECT_EQ(matcher.In(c.text), c.found) << '"' << c.needle << "\" in \"" << c.text << '"';
        // The same matcher again: its buffer keeps nothing of the last text.
        EXPECT_EQ(matcher.In(c.text), c.found) << c.needle;
    }
}

TEST(TheSearchOrder, ComparesBytesWithAsciiLettersInOneCase)
{
    EXPECT_TRUE(LessIgnoringAsciiCase("apple", "Banana"));
    EXPECT_TRUE(LessIgnoringAsciiCase("Apple", "banana"));
    EXPECT_FALSE(LessIgnoringAsciiCase("ABC", "abc"));
    EXPECT_FALSE(LessIgnoringAsciiCase("abc", "ABC"));
    EXPECT_TRUE(LessIgnoringAsciiCase("ab", "abc"));
    EXPECT_TRUE(LessIgnoringAsciiCase("zeta", "\xc3\xa9t\xc3\xa9")); // bytes above ASCII after it
}

} // namespace
