/*
 * Checks a single message as a JSON object with ordered members: reading and writing values by
 * dotted key, replacing the payload from text, and producing the wire text. Most tests start from
 * the same small command, change it, and compare GetJson, GetValue or ToWire with exact text.
 * Refused changes throw std::invalid_argument and must leave earlier content in place. The last
 * test uses one message from several threads without any locking of its own.
 */
#include "Pelgrin/Message.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

using Nimbex::Utilities::Message;

namespace {

// The arguments are type, name, id and sender. Each call makes a new message, so tests don't see
// each other's changes.
std::shared_ptr<Message> Command()
{
    return std::make_shared<Message>(L"command", L"quarantine.getfiles", L"cmd-1", 7);
}

} // namespace

TEST(AMessage, KeepsItsMembersInOrderAndCreatesObjectsAlongADottedKey)
{
    auto message = Command();
    message->SetValue(L"payload.filecount", L"7");
    message->SetValue(L"payload.deep.er.key", L"x");
    // The second write replaces the value where it stands: filecount stays ahead of deep. Values
    // are stored as strings, hence "8" in quotes.
    message->SetValue(L"payload.filecount", L"8");
    EXPECT_EQ(message->GetJson(), L"{\"type\":\"command\",\"name\":\"quarantine.getfiles\",\"id\":\"cmd-1\","
                                  L"\"payload\":{\"filecount\":\"8\",\"deep\":{\"er\":{\"key\":\"x\"}}}}");
    EXPECT_EQ(message->GetValue(L"payload.deep.er.key"), L"x");
    EXPECT_EQ(message->GetType(), L"command");
    EXPECT_EQ(message->GetName(), L"quarantine.getfiles");
    EXPECT_EQ(message->GetId(), L"cmd-1");
    EXPECT_FALSE(message->IsSuccess());
    EXPECT_EQ(message->Sender(), 7u);
}

TEST(AMessage, RefusesKeysThatCannotBeStoredAndLeavesTheMessageAsItWas)
{
    auto message = Command();
    message->SetValue(L"payload.name", L"value");
    const auto before = message->GetJson();
    // The first four keys contain an empty part, and the last would need a child below "value",
    // which is a string and not an object.
    for (const wchar_t* key : {L"", L".payload", L"payload.", L"payload..x", L"payload.name.sub"}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(key)));
        EXPECT_THROW(message->SetValue(key, L"v"), std::invalid_argument);
    }
    // Half of a surrogate pair is no character and has no valid UTF-8 form, so the value is
    // refused even though its key is fine.
    const std::wstring loneSurrogate(1, static_cast<wchar_t>(0xD800));
    EXPECT_THROW(message->SetValue(L"payload.bad", loneSurrogate.c_str()), std::invalid_argument);
    EXPECT_EQ(message->GetJson(), before);
}

TEST(AMessage, GivesTheTextOfScalarsAndNothingForOtherValues)
{
    auto message = Command();
    message->SetPayload(LR"({"s":"text","n":42,"neg":-3,"f":1.5,"t":true,"f2":false,"null":null,)"
                        LR"("o":{"a":"b"},"a":[1,2],"empty":""})");
    // Null, objects, arrays and missing members read as empty text, so a caller can't tell them
    // from a real empty string. Keys that SetValue refuses, such as "payload..s", don't throw here
    // and give empty text as well.
    const struct {
        const wchar_t* key;
        const wchar_t* value;
    } cases[] = {
        {L"payload.s", L"text"},   {L"payload.n", L"42"},
        {L"payload.neg", L"-3"},   {L"payload.f", L"1.5"},
        {L"payload.t", L"true"},   {L"payload.f2", L"false"},
        {L"payload.null", L""},    {L"payload.o", L""},
        {L"payload.a", L""},       {L"payload.missing", L""},
        {L"payload.s.below", L""}, {L"payload.o.a", L"b"},
        {L"payload.empty", L""},   {L"", L""},
        {L"payload..s", L""},      {L"type", L"command"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.key)));
        EXPECT_EQ(message->GetValue(c.key), c.value);
    }
}

TEST(AMessage, TakesOnlyAJsonObjectAsPayload)
{
    auto message = Command();
    message->SetValue(L"payload.kept", L"yes");
    // Some of these are valid JSON but no object, some are cut short or have text after the
    // object, and 1e999 doesn't fit a double.
    for (const wchar_t* text :
         {L"[1,2]", L"\"text\"", L"42", L"null", L"", L"{\"a\":", L"{} {}", L"{\"a\":1}x", L"{\"a\":1e999}"}) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(text)));
        EXPECT_THROW(message->SetPayload(text), std::invalid_argument);
    }
    // The old payload survives all the refusals, so a new text has to be accepted in full before
    // it replaces anything.
    EXPECT_EQ(message->GetValue(L"payload.kept"), L"yes");
}

TEST(AMessage, TurnsSurrogatePairEscapesIntoTheCharacterTheyStandFor)
{
    auto message = Command();
    message->SetPayload(L"{\"name\":\"a\\uD83D\\uDE00b \\u00e9\"}");
    // D83D and DE00 combine to 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600.
    EXPECT_EQ(message->GetValue(L"payload.name"), L"a\U0001F600b \u00e9");
    // The literal is split after \x80 because the following b is a hex digit and would otherwise
    // become part of the escape.
    EXPECT_EQ(message->ToWire(), "{\"type\":\"command\",\"name\":\"quarantine.getfiles\",\"id\":\"cmd-1\","
                                 "\"payload\":{\"name\":\"a\xF0\x9F\x98\x80"
                                 "b \xC3\xA9\"}}");
    EXPECT_THROW(message->SetPayload(L"{\"name\":\"\\uD83D\"}"), std::invalid_argument);
}

TEST(AMessage, WritesOneLineEvenWhenValuesHoldLineEnds)
{
    auto message = Command();
    message->SetValue(L"payload.text", L"one\ntwo\r\n\u2028");
    const auto wire = message->ToWire();
    // The line ends must leave as JSON escapes. Parsing the wire text again has to bring back the
    // same characters.
    EXPECT_EQ(wire.find('\n'), std::string::npos);
    EXPECT_EQ(Message::FromJson(nlohmann::ordered_json::parse(wire), 0)->GetValue(L"payload.text"),
              L"one\ntwo\r\n\u2028");
}

TEST(AMessage, RemovesTopLevelMembersOnly)
{
    auto message =
        Message::FromJson(nlohmann::ordered_json::parse(
                              R"({"type":"command","name":"n","id":"1","payload":{"password":"p"},"password":"s"})"),
                          3);
    message->RemoveMember(L"password");
    EXPECT_EQ(message->GetValue(L"password"), L"");
    // The member of the same name inside the payload stays, because the name is looked up at the
    // top level only. Removing a name that isn't there does nothing.
    EXPECT_EQ(message->GetValue(L"payload.password"), L"p");
    message->RemoveMember(L"absent");
    EXPECT_THROW(Message::FromJson(nlohmann::ordered_json::array(), 0), std::invalid_argument);
}

TEST(AMessage, AcceptsWritersAndReadersOnSeveralThreads)
{
    auto message = Command();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value because the loop changes t while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // Each thread writes ten keys of its own, over and over, below the one payload
                // object that all of them share. Writers therefore add members while others read
                // or dump the same object.
                const auto key = L"payload.k" + std::to_wstring(t) + L"." + std::to_wstring(i % 10);
                message->SetValue(key.c_str(), L"v");
                (void)message->GetJson();
                (void)message->GetValue(key.c_str());
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(message->GetValue(L"payload.k3.9"), L"v");
}
