#include <gtest/gtest.h>

#include <string>

#include "JsonReader.h"

namespace {

using QuarantineCtl::ParseJson;
using Json = nlohmann::ordered_json;

// The reader must give exactly what the library's parser gives: the same
// values in the same member order, and no value for what is not JSON.
TEST(JsonReader, GivesWhatTheLibrarysParserGives)
{
    const std::string texts[] = {
        R"({"type":"reply","id":"x","success":true,"payload":{"quarantinelist":[{"id":"/q/a.qua","filename":"a"},{"id":"/q/b.qua","filename":"b"}]}})",
        R"({"z":1,"a":2,"m":{"y":[],"b":{}},"k":[[1,[2]],{"q":null}]})",
        R"({"a":1,"b":2,"a":3})",
        R"({"n":[-1,0,18446744073709551615,-9223372036854775808,1.5,2e3,1e400,-0.0]})",
        R"({"s":"\u00fc\ud83d\ude00\n\"\\","t":false,"u":null})",
        R"([{"a":{"b":{"c":{"d":[{"e":"f","e":"g"}]}}}},"x",7])",
        R"("top")",
        "42",
        "null",
        " {} ",
        "[]",
        "",
        "{",
        R"({"a":1,})",
        R"({"a" 1})",
        R"([1,2)",
        R"({"a":1} x)",
        R"({"a":"\x"})",
        "tru",
        "{\"a\":\"\xff\"}",
    };
    for (const auto& text : texts) {
        const Json expected = Json::parse(text, nullptr, false);
        const Json parsed = ParseJson(text);
        EXPECT_EQ(parsed.is_discarded(), expected.is_discarded()) << text;
        if (!expected.is_discarded()) {
            EXPECT_EQ(parsed.dump(), expected.dump()) << text;
        }
    }
}

} // namespace
