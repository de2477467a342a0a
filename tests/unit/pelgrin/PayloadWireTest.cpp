// A payload set as text reaches the wire, GetJson and GetValue with the same
// bytes as when the text is parsed into the message's object and dumped
// (the way every payload went before), for the texts a tree writer makes and
// for texts that take the full parser.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "CompactJson.h"
#include "Ostrel/Text.h"
#include "Pelgrin/Message.h"

namespace {

using Nimbex::Utilities::Message;
using Nimbex::Utilities::ParseBusJson;
namespace Text = Nimbex::Utilities::Text;
using Tree = boost::property_tree::wptree;

// Holds either the three texts with an empty error, or an error with the three texts empty, so
// that two outcomes can be compared field by field.
struct Outcome {
    std::string wire;
    std::wstring json;
    std::wstring value;
    std::string error;
};

// The payload is the last member and starts as an empty object. Later checks rely on this: the
// wire text ends with the brace of the payload followed by that of the message.
std::shared_ptr<Message> Reply()
{
    nlohmann::ordered_json object = {{"type", "reply"},
                                     {"name", "quarantine.getfiles"},
                                     {"id", "cmd-9"},
                                     {"success", true},
                                     {"payload", nlohmann::ordered_json::object()}};
    return Message::FromJson(object, 3);
}

// Reads the same message in three ways, since the wire text, the wide JSON and a single value
// could differ from each other after a payload was set as text.
Outcome Observe(const Message& message, const wchar_t* key)
{
    return {message.ToWire(), message.GetJson(), message.GetValue(key), {}};
}

// Through the message's own SetPayload.
Outcome Today(const std::wstring& text, const wchar_t* key)
{
    // Starts from a new message each time, so nothing carries over from one text to the next. Only
    // std::invalid_argument counts as a refusal; other exceptions fail the test.
    auto message = Reply();
    try {
        message->SetPayload(text);
    } catch (const std::invalid_argument& error) {
        return {{}, {}, {}, error.what()};
    }
    return Observe(*message, key);
}

// The text parsed into the object, then dumped: the bytes to keep.
Outcome Parsed(const std::wstring& text, const wchar_t* key)
{
    nlohmann::ordered_json payload;
    try {
        payload = ParseBusJson(Text::ToUtf8(text));
        if (!payload.is_object()) {
            // Thrown inside the try block, so it is reported like a parser error. The wording has
            // to equal that of SetPayload, because the two errors are compared as text.
            throw std::invalid_argument("a payload must be a JSON object");
        }
    } catch (const std::invalid_argument& error) {
        return {{}, {}, {}, error.what()};
    }
    auto object = Reply()->ToJsonObject();
    // Assigns to the existing member, which keeps its place at the end of the ordered object.
    object["payload"] = std::move(payload);
    return Observe(*Message::FromJson(object, 3), key);
}

std::wstring Written(const Tree& tree)
{
    std::wostringstream stream;
    // The last argument asks for the indented form, so the text is full of line ends and blanks
    // that must not reach the wire.
    boost::property_tree::write_json(stream, tree, true);
    return stream.str();
}

// A list payload as the plug-in writes it, one entry per value.
std::wstring ListOf(const std::vector<std::wstring>& values)
{
    // Entries with an empty key make the tree writer produce a JSON array. With no values the list
    // has no children, and Boost writes such a node as the empty string "" and not as [].
    Tree list;
    for (const auto& value : values) {
        Tree entry;
        entry.put(L"id", value);
        entry.put(L"filename", value);
        list.push_back(Tree::value_type(L"", entry));
    }
    Tree root;
    root.add_child(L"quarantinelist", list);
    return Written(root);
}

// Runs of blanks and of plain text of every length around the steps of four
// the compaction takes, each ended by each kind of character that ends one.
std::wstring EveryRunLength()
{
    const std::vector<std::wstring> enders = {L"\\n", L"\\\"", L"\u00e9", L"\\u0041", L"\U0001F600"};
    std::wstring text = L"{";
    for (int n = 0; n < 10; ++n) {
        for (std::size_t e = 0; e < enders.size(); ++e) {
            // The sum is zero for the very first member only, which therefore gets no comma before
            // it.
            text += n + e == 0 ? L"" : L",";
            text += (n % 2 ? L"\r\n" : L"\n\t") + std::wstring(n, L' ') + L"\"k" + std::to_wstring(n * 10 + e) +
                    L"\":" + std::wstring(n % 3, L' ') + L"\"" + std::wstring(n, L'x') + enders[e] +
                    std::wstring(n, L'y') + L"\"";
        }
    }
    return text + L"\n}\n";
}

// The default key names the list itself. An array has no text of its own, so for those rows
// GetValue gives empty text and the comparison rests on the wire and the JSON.
struct Case {
    const char* name;
    std::wstring text;
    const wchar_t* key = L"payload.quarantinelist";
};

std::vector<Case> Cases()
{
    std::wstring deep;
    // Seventy nested objects with a string at the core. The text holds nothing but objects and a
    // string, so its depth is what keeps the compaction from taking it.
    for (int i = 0; i < 70; ++i) {
        deep += L"{\"a\":";
    }
    deep += L"\"x\"" + std::wstring(70, L'}');
    Tree nested;
    // The tree splits the path at its dots and makes the objects a and b around c. The list on the
    // next line has one child with an empty key and so is written as an array.
    nested.put(L"a.b.c", L"deep");
    nested.add_child(L"list", Tree()).push_back(Tree::value_type(L"", Tree(L"one")));
    // Rows come in three kinds: texts the compaction handles alone, valid texts it leaves to the
    // full parser, and texts that both ways refuse. Copying a number would not do, since 1.50 is
    // dumped as 1.5, and a repeated key needs the parser to settle which value stays. In the
    // control character row the length of 15 is given explicitly, because the embedded null
    // character would otherwise end the string after "nul".
    return {
        {"EmptyList", ListOf({})},
        {"PlainItems", ListOf({L"/var/lib/corvisk/quarantine/a.qua", L"sample.exe"})},
        {"NonAscii", ListOf({L"caf\u00e9 \u00fc\u00df \u4e2d\u6587 \u20ac \u00ff\u0100"})},
        // The plug-in writes these as surrogate pairs; Boost alone clamps them to \uFFFF.
        {"OutsideTheBasicPlane", L"{\"quarantinelist\": [{\"id\": \"smile \\uD83D\\uDE00 \\uDBFF\\uDFFF\"}]}"},
        {"OutsideTheBasicPlaneClamped", ListOf({L"\U0001F600 \U0010FFFF"})},
        {"QuotesAndBackslashes", ListOf({L"C:\\dir\\a \"quoted\" name/with/slashes"})},
        {"ControlCharacters", ListOf({std::wstring(L"nul\0 \x01\x1f\x7f\b\f\n\r\t\x80\x9f", 15), L"\u2028\u2029"})},
        {"EmptyKeysAndValues", ListOf({L""})},
        {"NestedObjectsAndArrays", Written(nested), L"payload.a.b.c"},
        {"EmptyObject", L"{}", L"payload.x"},
        {"RunsOfEveryLength", EveryRunLength(), L"payload.k93"},
        {"SpacesEverywhere", L" \t\r\n{ \"a\" : [ { } , [ ] , \"b\" ] , \"c\" : { \"d\" : \"e\" } }\n ",
         L"payload.c.d"},
        {"EscapesInAnyCase", L"{\"a\":\"\\u00e9\\u00C9\\u20aC\\u001f\\u001F\\u0000\\/\\b\\ud83d\\ude00\"}",
         L"payload.a"},
        {"EscapedKeys", L"{\"\\u0061\":\"1\",\"a\\\"b\":\"2\"}", L"payload.a"},
        {"Numbers", L"{\"a\":1.50,\"b\":-0,\"c\":1e2}", L"payload.a"},
        {"Literals", L"{\"a\":true,\"b\":false,\"c\":null}", L"payload.a"},
        {"DuplicateKeys", L"{\"a\":\"1\",\"b\":\"2\",\"a\":\"3\"}", L"payload.a"},
        {"ByteOrderMark", L"\uFEFF{\"a\":\"1\"}", L"payload.a"},
        {"TooDeep", deep, L"payload.a"},
        {"LoneHighSurrogate", L"{\"a\":\"\\ud800\"}", L"payload.a"},
        {"LoneLowSurrogate", L"{\"a\":\"\\udc00x\"}", L"payload.a"},
        {"RawSurrogateInText", std::wstring(L"{\"a\":\"") + static_cast<wchar_t>(0xD800) + L"\"}", L"payload.a"},
        {"RawControlCharacter", L"{\"a\":\"\x01\"}", L"payload.a"},
        {"RawTextOfEveryKindInTurn", L"{\"a\":\"x\u00e9y\u4e2d\\n\U0001F600\\\"z\x7f\u00ff\\u0041\"}", L"payload.a"},
        {"RawNoCharacter", std::wstring(L"{\"a\":\"x") + static_cast<wchar_t>(0x110000) + L"\"}", L"payload.a"},
        {"UnterminatedAfterRawNonAscii", L"{\"a\":\"x\u00e9", L"payload.a"},
        {"BadEscape", L"{\"a\":\"\\x41\"}", L"payload.a"},
        {"ShortUnicodeEscape", L"{\"a\":\"\\u12\"}", L"payload.a"},
        {"Unterminated", L"{\"a\":\"1", L"payload.a"},
        {"TrailingText", L"{\"a\":\"1\"} x", L"payload.a"},
        {"TrailingComma", L"{\"a\":\"1\",}", L"payload.a"},
        {"MissingColon", L"{\"a\" \"1\"}", L"payload.a"},
        {"KeyThatIsNoString", L"{[]:\"1\"}", L"payload.a"},
        {"TopLevelArray", L"[\"a\"]", L"payload.a"},
        {"TopLevelString", L"\"a\"", L"payload.a"},
        {"Empty", L"", L"payload.a"},
        {"TwoObjects", L"{}{}", L"payload.a"},
    };
}

class APayloadText : public testing::TestWithParam<Case> {};

TEST_P(APayloadText, ReachesTheWireAndTheValuesAsWhenParsedIntoTheMessage)
{
    const Case& c = GetParam();
    const Outcome today = Today(c.text, c.key);
    const Outcome parsed = Parsed(c.text, c.key);
    // Either both ways refuse with the same words, or both errors are empty and the three texts
    // below decide.
    EXPECT_EQ(today.error, parsed.error);
    EXPECT_EQ(today.wire, parsed.wire);
    EXPECT_EQ(today.json, parsed.json);
    EXPECT_EQ(today.value, parsed.value);
}

// The texts of objects, arrays and strings only, valid and without a key
// twice: the one-pass compaction vouches for them (the others take the full
// parser), with the bytes the parser and the dump give.
TEST_P(APayloadText, IsCompactedInOnePassWhenItHoldsObjectsArraysAndStringsOnly)
{
    // Lists rows of Cases by name. A new row that the compaction can take has to be added here,
    // and a renamed one changed here too, or the check on the return value fails.
    static const std::set<std::string> onePass = {"EmptyList",
                                                  "PlainItems",
                                                  "NonAscii",
                                                  "OutsideTheBasicPlane",
                                                  "OutsideTheBasicPlaneClamped",
                                                  "QuotesAndBackslashes",
                                                  "ControlCharacters",
                                                  "EmptyKeysAndValues",
                                                  "NestedObjectsAndArrays",
                                                  "EmptyObject",
                                                  "RunsOfEveryLength",
                                                  "SpacesEverywhere",
                                                  "EscapesInAnyCase",
                                                  "EscapedKeys",
                                                  "RawTextOfEveryKindInTurn"};
    const Case& c = GetParam();
    std::string compact;
    const bool vouched = Nimbex::Utilities::CompactJsonObject(c.text, Message::MaxDepth, compact);
    // Checked in both directions: taking a text that needs the parser is as much a failure as
    // giving up on one of the listed texts.
    ASSERT_EQ(vouched, onePass.count(c.name) == 1);
    if (vouched) {
        EXPECT_EQ(
            compact,
            ParseBusJson(Text::ToUtf8(c.text)).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }
}

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique,
// which limits how a case may be called.
INSTANTIATE_TEST_SUITE_P(Texts, APayloadText, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(AMessageWithAWrittenPayload, ChangesItsWireTextWithEveryChange)
{
    auto message = Reply();
    message->SetPayload(ListOf({L"a"}));
    const std::string first = message->ToWire();
    // Asking twice without a change must give the same bytes.
    EXPECT_EQ(message->ToWire(), first);
    message->SetValue(L"payload.extra", L"x");
    // The first text ends with two closing braces, of the payload and of the message. Cutting both
    // and adding the new member before them gives the expected text, so the list set as text must
    // survive a later SetValue unchanged.
    EXPECT_EQ(message->ToWire(),
              first.substr(0, first.size() - 2) + ",\"extra\":\"x\"}}"); // after the list, inside the payload
    // A new payload replaces the old one completely, including the member added by SetValue.
    message->SetPayload(L"{\"b\":\"2\"}");
    EXPECT_EQ(message->ToWire(),
              "{\"type\":\"reply\",\"name\":\"quarantine.getfiles\",\"id\":\"cmd-9\",\"success\":true,"
              "\"payload\":{\"b\":\"2\"}}");
    // Removing the member must also drop a payload that was set as text, or it would still appear
    // on the wire.
    message->RemoveMember(L"payload");
    EXPECT_EQ(message->ToWire(),
              "{\"type\":\"reply\",\"name\":\"quarantine.getfiles\",\"id\":\"cmd-9\",\"success\":true}");
}

} // namespace
