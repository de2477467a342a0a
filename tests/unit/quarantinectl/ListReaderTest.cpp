/*
 * Checks ReplyReader, which reads a reply from its text, against the library's parser reading the
 * same line. Each table row pairs a raw line with the kind the reader must give it. For a line
 * read as Reply the extracted data must equal the parsed data, and for Other the parsed value must
 * not be the reply looked for. For Unusual only the kind is compared. One test covers the Page
 * shape, the other the Details shape.
 */
#include <gtest/gtest.h>

#include <string>

#include "ListReader.h"

namespace {

using namespace QuarantineCtl;
using Json = nlohmann::ordered_json;

// The id each Read call looks for. Reply() puts it in by default, so a row that passes another id
// must come out as Other.
const std::string me = "quarantinectl-1-2";

// Pastes the payload in as raw text, so that a row can hold what a Json object could not, such as
// the same member twice.
std::string Reply(const std::string& payload, const std::string& id = me)
{
    return R"({"type":"reply","name":"n","id":")" + id + R"(","success":true,"payload":)" + payload + "}";
}

// What reading the line as a whole JSON value makes of it: whether it is
// the reply to `me`.
bool IsOurReply(const Json& message)
{
    // The order matters: a discarded value is no object and stops at the first test, and a member
    // is looked up only once contains has found it. An id of another type, such as 5, just
    // compares unequal.
    return message.is_object() && message.contains("type") && message["type"] == "reply" && message.contains("id") &&
           message["id"] == me;
}

// The line is raw text and need not be valid JSON.
struct Case {
    std::string line;
    LineKind kind;
};

// A line read straight from its text gives what the whole value gives, or is
// left to the whole value's reading: a reply read as Reply has the entries
// of its parsed list, and a line read as Other is not the reply.
TEST(AReplyReader, ReadsAPageAsTheParsedReplyGivesItOrLeavesItToThatReading)
{
    // The Reply rows show that members may come in any order, that lookalikes inside nested values
    // do not count, and that an empty string passes for an empty list. The Other rows lack our id
    // or the reply type, or are not one whole JSON object: the cut to 40 characters ends inside
    // the id, after "quarant". The Unusual rows all carry our id, but something else is off: a
    // success that is not true, a payload or list of the wrong type, a repeated member, or an
    // entry member that is not text.
    const Case cases[] = {
        {Reply(R"({"quarantinelist":[{"id":"/q/1.qua","filename":"a","timestamp":"T","clean":"false","type":"file"},)"
               R"({"filename":"b\u00fc\n","id":"/q/2.qua"}]})"),
         LineKind::Reply},
        {Reply(R"({"quarantinelist":""})"), LineKind::Reply},
        {Reply(R"({"before":{"x":[1,{"y":2}]},"quarantinelist":[{"id":"/q/1.qua","extra":{"filename":"no"},)"
               R"("more":[{"id":"no"}],"n":7,"b":true,"z":null}],"after":[[]]})"),
         LineKind::Reply},
        {R"({"extra":{"type":"event","id":"x"},"payload":{"quarantinelist":[]},"success":true,"id":")" + me +
             R"(","type":"reply"})",
         LineKind::Reply},
        {Reply(R"({"quarantinelist":[]})", "other"), LineKind::Other},
        {R"({"type":"event","name":"service.quarantine","payload":{"quarantinelist":[{"id":"/q/1.qua"}]}})",
         LineKind::Other},
        {R"({"type":"reply","id":5,"success":true,"payload":{"quarantinelist":[]}})", LineKind::Other},
        {R"({"id":")" + me + R"(","success":true,"payload":{"quarantinelist":[]}})", LineKind::Other},
        {R"([{"type":"reply"}])", LineKind::Other},
        {R"("reply")", LineKind::Other},
        {Reply(R"({"quarantinelist":[]})").substr(0, 40), LineKind::Other},
        {Reply(R"({"quarantinelist":[]})") + " x", LineKind::Other},
        {R"({"type":"reply","id":")" + me + R"(","success":false,"payload":{"errormsg":"No"}})", LineKind::Unusual},
        {R"({"type":"reply","id":")" + me + R"(","payload":{"quarantinelist":[]}})", LineKind::Unusual},
        {R"({"type":"reply","id":")" + me + R"(","success":1,"payload":{"quarantinelist":[]}})", LineKind::Unusual},
        {R"({"type":"reply","id":")" + me + R"(","success":true})", LineKind::Unusual},
        {R"({"type":"reply","id":")" + me + R"(","success":true,"payload":[]})", LineKind::Unusual},
        {R"({"type":1,"id":")" + me + R"(","success":true,"payload":{"quarantinelist":[]}})", LineKind::Unusual},
        {R"({"type":"reply","type":"event","id":")" + me + R"(","success":true,"payload":{"quarantinelist":[]}})",
         LineKind::Unusual},
        {Reply(R"({})"), LineKind::Unusual},
        {Reply(R"({"quarantinelist":"x"})"), LineKind::Unusual},
        {Reply(R"({"quarantinelist":{}})"), LineKind::Unusual},
        {Reply(R"({"quarantinelist":[],"quarantinelist":[]})"), LineKind::Unusual},
        {Reply(R"({"quarantinelist":["/q/1.qua"]})"), LineKind::Unusual},
        {Reply(R"({"quarantinelist":[{"id":"/q/1.qua","clean":false}]})"), LineKind::Unusual},
        {Reply(R"({"quarantinelist":[{"id":"/q/1.qua","filename":"a","filename":"b"}]})"), LineKind::Unusual},
    };
    for (const auto& c : cases) {
        // A fresh reader for each line, so that no entries carry over from the row before.
        ReplyReader reader(ReplyReader::Shape::Page);
        const LineKind kind = reader.Read(c.line, me);
        EXPECT_EQ(kind, c.kind) << c.line;
        // With false as the third argument, bad text gives a discarded value instead of an
        // exception; the cut line and the one with trailing text need that.
        const Json parsed = Json::parse(c.line, nullptr, false);
        if (kind == LineKind::Reply) {
            // An ASSERT, because the lookups below need a parsed reply to work on. A failure here
            // ends the test and leaves the later rows unread.
            ASSERT_TRUE(IsOurReply(parsed)) << c.line;
            const Json& list = parsed["payload"]["quarantinelist"];
            // The type is tested first because size() of a JSON string is 1, even for "", while
            // the reader must give no entries for it.
            ASSERT_EQ(reader.entries.size(), list.is_array() ? list.size() : 0u) << c.line;
            for (std::size_t at = 0; at < reader.entries.size(); ++at) {
                const ListEntry expected = ListEntryOf(list[at]);
                EXPECT_EQ(reader.entries[at].object, expected.object) << c.line;
                EXPECT_EQ(reader.entries[at].texts, expected.texts) << c.line;
            }
        } else if (kind == LineKind::Other) {
            EXPECT_FALSE(!parsed.is_discarded() && IsOurReply(parsed)) << c.line;
        }
    }
}

// In this shape the reader gives a pair of id and threat for each item, in the items' order.
TEST(AReplyReader, ReadsTheThreatsOfTheDetailsOrLeavesThemToTheParsedReply)
{
    // Members other than id and threat may have any type here, so a boolean clean is fine, though
    // it makes a Page line Unusual. In the first row the threat inside "nested" is ignored,
    // {"threat":"T2"} gives an empty id with "T2", and {} gives two empty texts. An empty string
    // in place of the list is Unusual here, and so is a "missing" member beside the items.
    const Case cases[] = {
        {Reply(R"({"items":[{"id":"/q/1.qua","filename":"a","threat":"EICAR","time":17,"clean":false,"size":2048,)"
               R"("mode":420,"x":null,"nested":{"threat":"no","id":["no"]}},{"threat":"T2"},{}]})"),
         LineKind::Reply},
        {Reply(R"({"items":[]})"), LineKind::Reply},
        {Reply(R"({"items":[]})", "other"), LineKind::Other},
        {Reply(R"({"items":[{"id":"/q/1.qua","threat":"T"}],"missing":["/q/2.qua"]})"), LineKind::Unusual},
        {R"({"type":"reply","id":")" + me + R"(","success":false,"payload":{"items":[],"missing":["/q/2.qua"]}})",
         LineKind::Unusual},
        {Reply(R"({"items":[{"id":"/q/1.qua","threat":7}]})"), LineKind::Unusual},
        {Reply(R"({"items":[{"id":"/q/1.qua","id":"/q/2.qua"}]})"), LineKind::Unusual},
        {Reply(R"({"items":[{"id":{"a":1}}]})"), LineKind::Unusual},
        {Reply(R"({"items":["/q/1.qua"]})"), LineKind::Unusual},
        {Reply(R"({"items":""})"), LineKind::Unusual},
    };
    for (const auto& c : cases) {
        ReplyReader reader(ReplyReader::Shape::Details);
        const LineKind kind = reader.Read(c.line, me);
        EXPECT_EQ(kind, c.kind) << c.line;
        const Json parsed = Json::parse(c.line, nullptr, false);
        if (kind == LineKind::Reply) {
            ASSERT_TRUE(IsOurReply(parsed)) << c.line;
            const Json& items = parsed["payload"]["items"];
            ASSERT_EQ(reader.threats.size(), items.size()) << c.line;
            for (std::size_t at = 0; at < items.size(); ++at) {
                // value() gives "" for an absent member, which is what the reader must give too.
                EXPECT_EQ(reader.threats[at].first, items[at].value("id", "")) << c.line;
                EXPECT_EQ(reader.threats[at].second, items[at].value("threat", "")) << c.line;
            }
        } else if (kind == LineKind::Other) {
            EXPECT_FALSE(!parsed.is_discarded() && IsOurReply(parsed)) << c.line;
        }
    }
}

} // namespace
