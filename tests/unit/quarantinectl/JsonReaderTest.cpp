#include <gtest/gtest.h>

#include <string>

#include "JsonReader.h"

namespace {

using QuarantineCtl::ParseJson;
using Json = nlohmann::ordered_json;

// The reader must give exactly what the library's parser gives: the same
// values in the same member order, and no value for what
// is not JSON, including where the two parsers disagree on their own.
TEST(JsonReader, GivesWhatTheLibrarysParserGives)
{
    const std::string texts[] = {
        // What the host sends, and structure.
        R"({"type":"reply","id":"x","success":true,"payload":{"quarantinelist":[{"id":"/q/a.qua","filename":"a"},{"id":"/q/b.qua","filename":"b"}]}})",
        R"({"z":1,"a":2,"m":{"y":[],"b":{}},"k":[[1,[2]],{"q":null}]})",
        R"({"a":1,"b":2,"a":3})",
        R"([{"a":{"b":{"c":{"d":[{"e":"f","e":"g"}]}}}},"x",7])",
        R"("top")",
        "42",
        "null",
        " {} ",
        "[]",
        // Numbers: signed, unsigned, out of range, rounding.
        R"([-1,0,-0,4294967296,18446744073709551615,18446744073709551616,-9223372036854775808,-9223372036854775809])",
        R"([1.5,2e3,-0.0,0.1,1e-400,2.2250738585072011e-308,9007199254740993,1e400])",
        // Strings: escapes, surrogates, encodings.
        R"({"s":"\u00fc\ud83d\ude00\n\"\\\/\u0000","t":false,"u":null})",
        R"(["\udc00"])",
        R"(["\ud800"])",
        R"(["\ud800x"])",
        R"({"\udfff":1})",
        "\xef\xbb\xbf{\"bom\":1}",
        "{\"a\":\"\xff\"}",
        "[\"\xed\xa0\x80\"]",
        "[\"\xc0\xaf\"]",
        "[\"\xf4\x90\x80\x80\"]",
        "[\"\x01\"]",
        std::string("{}\0x", 4),
        std::string("[\"a\0b\"]", 7),
        // Not JSON.
        "",
        " ",
        "{",
        R"({"a":1,})",
        R"({"a" 1})",
        R"([1,2)",
        R"({"a":1} x)",
        R"({"a":"\x"})",
        "tru",
        "NaN",
        "[01]",
        "{\"a\":1}/*c*/",
    };
    for (const auto& text : texts) {
        const Json expected = Json::parse(text, nullptr, false);
        const Json parsed = ParseJson(text);
        ASSERT_EQ(parsed.is_discarded(), expected.is_discarded()) << text;
        if (!expected.is_discarded()) {
            EXPECT_EQ(parsed.dump(), expected.dump()) << text;
        }
    }
}

} // namespace
